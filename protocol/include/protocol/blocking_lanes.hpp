// Serial executors for work that may wait on hardware.
//
// Each lane runs its jobs one after another, in the order they came, on a thread of its own. A
// job queued on a lane holds no thread while it waits for its turn, and a lane's slow job never
// delays another lane or an event loop.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <vector>

namespace protocol {

// What a job learns when its turn comes.
struct LaneTurn {
    // When the job began to wait behind other jobs of its lane; empty when the lane was idle.
    std::optional<std::chrono::steady_clock::time_point> queued_since;
};

class BlockingLanes {
  public:
    using Job = std::move_only_function<void(const LaneTurn&)>;

    explicit BlockingLanes(std::size_t count);
    // Stops every lane (see stop).
    ~BlockingLanes();
    BlockingLanes(const BlockingLanes&) = delete;
    BlockingLanes& operator=(const BlockingLanes&) = delete;

    std::size_t size() const { return lanes_.size(); }

    // Jobs queued on lane `lane` behind the one it runs.
    std::size_t waiting(std::size_t lane) const;

    // Queues `job` on lane `lane`. `stop` is requested if the lanes stop before the job ends.
    void post(std::size_t lane, std::stop_source stop, Job job);

    // Runs `work(turn)` on lane `lane` and completes with its result on the executor
    // associated with the completion token's handler (the caller's event loop).
    template <typename Work, typename Token>
    auto async_run(std::size_t lane, std::stop_source stop, Work work, Token&& token) {
        using Result = std::invoke_result_t<Work&, const LaneTurn&>;
        return asio::async_initiate<Token, void(Result)>(
            [this, lane, stop](auto handler, Work work_to_run) mutable {
                post(lane, std::move(stop),
                     [handler = std::move(handler),
                      work_to_run = std::move(work_to_run)](const LaneTurn& turn) mutable {
                         Result result = work_to_run(turn);
                         const auto executor = asio::get_associated_executor(handler);
                         asio::post(executor, [handler = std::move(handler),
                                               result = std::move(result)]() mutable {
                             std::move(handler)(std::move(result));
                         });
                     });
            },
            token, std::move(work));
    }

    // Requests stop for every queued and running job, runs what is queued to its end (jobs
    // see the stop and give up early where they can) and joins the threads. Idempotent.
    void stop();

  private:
    struct Lane {
        std::mutex mutex;
        std::condition_variable wake;
        struct Queued {
            std::stop_source stop;
            Job job;
            LaneTurn turn;
        };
        std::deque<Queued> queue;
        std::optional<std::stop_source> running;
        bool stopping = false;
        std::thread thread;

        void run();
    };

    std::vector<std::unique_ptr<Lane>> lanes_;
};

}  // namespace protocol

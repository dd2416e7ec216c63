// Serial executors for work that may wait on hardware.
//
// Each lane runs its jobs one after another, in the order they came, on a thread of its own. A
// job queued on a lane holds no thread while it waits for its turn, and a lane's slow job never
// delays another lane or an event loop. A job still waiting for its turn can be taken back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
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

    // Names one posted job, so that it can be taken back while it waits.
    struct Ticket {
        std::size_t lane = 0;
        std::uint64_t id = 0;
    };

    explicit BlockingLanes(std::size_t count);
    // Stops every lane (see stop).
    ~BlockingLanes();
    BlockingLanes(const BlockingLanes&) = delete;
    BlockingLanes& operator=(const BlockingLanes&) = delete;

    std::size_t size() const { return lanes_.size(); }

    // Jobs queued on lane `lane` behind the one it runs.
    std::size_t waiting(std::size_t lane) const;

    // Queues `job` on lane `lane`. `stop` is requested if the lanes stop before the job ends.
    // Once the lanes have stopped, the job runs at once on the calling thread, told to stop.
    Ticket post(std::size_t lane, std::stop_source stop, Job job);

    // Takes a job back that has not started. Returns: the job, which has not run and will not;
    // nothing when it has started (or ended) already.
    std::optional<Job> withdraw(const Ticket& ticket);

    // Requests stop for every queued and running job, runs what is queued to its end (jobs
    // see the stop and give up early where they can) and joins the threads. Idempotent.
    void stop();

  private:
    struct Lane {
        std::mutex mutex;
        std::condition_variable wake;
        struct Queued {
            std::uint64_t id;
            std::stop_source stop;
            Job job;
            LaneTurn turn;
        };
        std::deque<Queued> queue;
        std::optional<std::stop_source> running;
        std::uint64_t next_id = 1;
        bool stopping = false;
        std::thread thread;

        void run();
    };

    std::vector<std::unique_ptr<Lane>> lanes_;
};

}  // namespace protocol

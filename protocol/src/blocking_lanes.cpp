#include "protocol/blocking_lanes.hpp"

#include <algorithm>

namespace protocol {

BlockingLanes::BlockingLanes(std::size_t count) {
    lanes_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        auto lane = std::make_unique<Lane>();
        lane->thread = std::thread([raw = lane.get()] { raw->run(); });
        lanes_.push_back(std::move(lane));
    }
}

BlockingLanes::~BlockingLanes() {
    stop();
}

BlockingLanes::Ticket BlockingLanes::post(std::size_t lane, std::stop_source stop, Job job) {
    Lane& target = *lanes_.at(lane);
    {
        std::unique_lock held(target.mutex);
        if (!target.stopping) {
            LaneTurn turn;
            if (target.running || !target.queue.empty()) {
                turn.queued_since = std::chrono::steady_clock::now();
            }
            const std::uint64_t id = target.next_id++;
            target.queue.push_back({id, std::move(stop), std::move(job), turn});
            held.unlock();
            target.wake.notify_one();
            return {.lane = lane, .id = id};
        }
    }
    // The lanes have stopped: the job still runs, told to give up early, so that whoever waits
    // for it is not left waiting.
    stop.request_stop();
    job(LaneTurn{});
    return {.lane = lane, .id = 0};
}

std::optional<BlockingLanes::Job> BlockingLanes::withdraw(const Ticket& ticket) {
    Lane& target = *lanes_.at(ticket.lane);
    std::optional<Job> taken;
    {
        std::lock_guard held(target.mutex);
        const auto queued = std::find_if(target.queue.begin(), target.queue.end(),
                                         [&](const Lane::Queued& q) { return q.id == ticket.id; });
        if (queued == target.queue.end()) {
            return std::nullopt;
        }
        taken.emplace(std::move(queued->job));
        target.queue.erase(queued);
    }
    return taken;
}

std::size_t BlockingLanes::waiting(std::size_t lane) const {
    Lane& target = *lanes_.at(lane);
    std::lock_guard held(target.mutex);
    return target.queue.size();
}

void BlockingLanes::stop() {
    for (auto& lane : lanes_) {
        {
            std::lock_guard held(lane->mutex);
            lane->stopping = true;
            for (auto& queued : lane->queue) {
                queued.stop.request_stop();
            }
            if (lane->running) {
                lane->running->request_stop();
            }
        }
        lane->wake.notify_one();
    }
    for (auto& lane : lanes_) {
        if (lane->thread.joinable()) {
            lane->thread.join();
        }
    }
}

void BlockingLanes::Lane::run() {
    std::unique_lock held(mutex);
    for (;;) {
        wake.wait(held, [this] { return stopping || !queue.empty(); });
        if (queue.empty()) {
            return;
        }
        Lane::Queued next = std::move(queue.front());
        queue.pop_front();
        running = next.stop;
        held.unlock();
        next.job(next.turn);
        // The job is done with whatever it captured before the next one starts.
        next.job = nullptr;
        held.lock();
        running.reset();
    }
}

}  // namespace protocol

#include "runtime/event_loops.hpp"

#include <algorithm>

namespace runtime {

EventLoops::EventLoops(std::size_t count) {
    for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) {
        auto loop = std::make_unique<Loop>();
        loop->thread = std::thread([raw = loop.get()] { raw->context.run(); });
        loops_.push_back(std::move(loop));
    }
}

EventLoops::~EventLoops() {
    stop();
}

std::vector<asio::any_io_executor> EventLoops::executors() const {
    std::vector<asio::any_io_executor> executors;
    for (const auto& loop : loops_) {
        executors.emplace_back(loop->context.get_executor());
    }
    return executors;
}

void EventLoops::stop() {
    for (auto& loop : loops_) {
        loop->work.reset();
        loop->context.stop();
    }
    for (auto& loop : loops_) {
        if (loop->thread.joinable()) {
            loop->thread.join();
        }
    }
}

}  // namespace runtime

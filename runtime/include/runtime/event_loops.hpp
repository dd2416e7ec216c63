// Event loops, one thread each. A connection placed on a loop is served there for its whole
// life, so its reads, handlers and writes never move between threads.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace runtime {

class EventLoops {
  public:
    // Starts `count` loops (at least one).
    explicit EventLoops(std::size_t count);
    // Stops the loops and joins their threads.
    ~EventLoops();
    EventLoops(const EventLoops&) = delete;
    EventLoops& operator=(const EventLoops&) = delete;

    std::vector<asio::any_io_executor> executors() const;

    // Ends every loop; what is still running on them is dropped. Idempotent.
    void stop();

  private:
    using Work = asio::executor_work_guard<asio::io_context::executor_type>;
    struct Loop {
        // Run by one thread; sockets are registered with it from the accept thread, so its
        // locks stay on.
        asio::io_context context{1};
        Work work{context.get_executor()};
        std::thread thread;
    };
    std::vector<std::unique_ptr<Loop>> loops_;
};

}  // namespace runtime

#include "error_log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>

#include "log/log.hpp"

namespace panel_test {

namespace {

constexpr const char* MARK_TARGET = "panel_test";

struct Sink {
    std::mutex mutex;
    std::condition_variable written;
    std::string text;
};

Sink& sink() {
    static Sink instance;
    return instance;
}

ssize_t append(void*, const char* bytes, std::size_t size) {
    Sink& s = sink();
    {
        std::lock_guard lock(s.mutex);
        s.text.append(bytes, size);
    }
    s.written.notify_all();
    return static_cast<ssize_t>(size);
}

bool install() {
    cookie_io_functions_t functions{};
    functions.write = append;
    std::FILE* out = fopencookie(nullptr, "w", functions);
    if (out == nullptr) {
        return false;
    }
    std::setvbuf(out, nullptr, _IONBF, 0);
    auto logger = std::make_unique<logging::Logger>(
        logging::LoggerOptions{out, false, logging::QUEUE_CAPACITY, logging::LevelFilter::Error});
    const logging::Logger* mine = logger.get();
    logging::install(std::move(logger));
    return logging::installed() == mine;
}

}  // namespace

std::vector<std::string> take_error_lines() {
    static const bool installed = install();
    EXPECT_TRUE(installed) << "another logger was installed first";
    static unsigned sequence = 0;
    const std::string mark = fmt::format("mark {}", ++sequence);
    LOG_ERROR(MARK_TARGET, "{}", mark);
    const std::string mark_line = fmt::format("ERROR {}: {}\n", MARK_TARGET, mark);

    Sink& s = sink();
    std::unique_lock lock(s.mutex);
    // The bound only keeps a broken logger from hanging the suite.
    s.written.wait_for(lock, std::chrono::seconds(10),
                       [&] { return s.text.find(mark_line) != std::string::npos; });
    const std::string text = std::exchange(s.text, {});
    lock.unlock();

    const std::string mark_prefix = fmt::format("ERROR {}:", MARK_TARGET);
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        // "ERROR target: message"
        if (line.starts_with("ERROR ") && !line.starts_with(mark_prefix)) {
            lines.push_back(line.substr(6));
        }
    }
    return lines;
}

}  // namespace panel_test

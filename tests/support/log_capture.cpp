#include "support/log_capture.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>

#include "log/log.hpp"

namespace test_support {

namespace {

constexpr const char* SYNC_TARGET = "test_support::sync";

// Written by the log writer thread through a stdio cookie, read by the test thread.
struct Sink {
    std::mutex mutex;
    std::condition_variable written;
    std::string text;
};

// Never destroyed: the log writer thread may still write into it while the process exits.
Sink& sink() {
    static Sink* const instance = new Sink;
    return *instance;
}

ssize_t write_to_sink(void*, const char* bytes, std::size_t size) {
    Sink& s = sink();
    {
        std::lock_guard lock(s.mutex);
        s.text.append(bytes, size);
    }
    s.written.notify_all();
    return static_cast<ssize_t>(size);
}

bool install_capture() {
    cookie_io_functions_t functions{};
    functions.write = write_to_sink;
    std::FILE* out = fopencookie(nullptr, "w", functions);
    if (out == nullptr) {
        return false;
    }
    std::setvbuf(out, nullptr, _IONBF, 0);
    auto logger = std::make_unique<logging::Logger>(
        logging::LoggerOptions{out, false, logging::QUEUE_CAPACITY, logging::LevelFilter::Debug});
    logging::Logger* mine = logger.get();
    logging::install(std::move(logger));
    return logging::installed() == mine;
}

std::optional<LogLine> parse(std::string_view line) {
    // "LEVEL target: message", the level label padded to five characters.
    if (line.size() < 6) {
        return std::nullopt;
    }
    std::string_view level = line.substr(0, 5);
    level.remove_prefix(std::min(level.find_first_not_of(' '), level.size()));
    const std::string_view rest = line.substr(6);
    const auto colon = rest.find(": ");
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    return LogLine{std::string(level), std::string(rest.substr(0, colon)),
                   std::string(rest.substr(colon + 2))};
}

}  // namespace

LogCapture* LogCapture::instance() {
    static const bool installed = install_capture();
    static LogCapture capture;
    return installed ? &capture : nullptr;
}

std::vector<LogLine> LogCapture::take() {
    static unsigned sequence = 0;
    const std::string marker = fmt::format("mark {}", ++sequence);
    LOG_DEBUG(SYNC_TARGET, "{}", marker);
    const std::string marker_line = fmt::format("DEBUG {}: {}\n", SYNC_TARGET, marker);

    Sink& s = sink();
    std::unique_lock lock(s.mutex);
    // A generous bound only keeps a broken logger from hanging the suite.
    s.written.wait_for(lock, std::chrono::seconds(10),
                       [&] { return s.text.find(marker_line) != std::string::npos; });
    std::string text;
    text.swap(s.text);
    lock.unlock();

    std::vector<LogLine> lines;
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (auto parsed = parse(line); parsed && parsed->target != SYNC_TARGET) {
            lines.push_back(std::move(*parsed));
        }
    }
    return lines;
}

std::vector<LogLine> LogCapture::take(std::string_view target) {
    std::vector<LogLine> lines = take();
    std::erase_if(lines, [&](const LogLine& line) { return line.target != target; });
    return lines;
}

std::vector<std::string> LogCapture::messages(std::string_view target) {
    std::vector<std::string> result;
    for (LogLine& line : take(target)) {
        result.push_back(std::move(line.message));
    }
    return result;
}

}  // namespace test_support

// Process-wide logging: level + target + message, formatted on the calling thread and written
// to standard output by one writer thread through a bounded queue.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

namespace logging {

// Ordered from most to least verbose; a call passes when its level is at or above the filter.
enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// A filter is a level or Off (nothing passes).
enum class LevelFilter : std::uint8_t {
    Trace = 0,
    Debug = 1,
    Info = 2,
    Warn = 3,
    Error = 4,
    Off = 5
};

inline constexpr std::size_t QUEUE_CAPACITY = 128000;

// Lowercase name of a level ("trace" ... "error").
std::string_view level_name(Level level);
// Parses a lowercase level name; nullopt for anything else.
std::optional<Level> parse_level(std::string_view name);

// Formats one complete line: five-character label, blank, target, ": ", message, line feed.
std::string format_line(Level level, std::string_view target, std::string_view message, bool color);

// Colour is on unless NO_COLOR holds a non-empty value that is valid text (UTF-8), or the
// output `fd` is the journal stream that JOURNAL_STREAM ("<device>:<inode>") names.
bool color_for(const char* no_color, const char* journal_stream, int fd);
// color_for with the process's environment and standard output.
bool color_from_environment();

namespace detail {
// Most verbose level that the installed logger lets through; Off (5) while none is installed.
inline std::atomic<std::uint8_t> max_level{static_cast<std::uint8_t>(LevelFilter::Off)};
void dispatch(Level level, std::string_view target, std::string_view message);
}  // namespace detail

// The one check every log call makes first: a single relaxed atomic load.
inline bool enabled(Level level) {
    return static_cast<std::uint8_t>(level) >= detail::max_level.load(std::memory_order_relaxed);
}

class Logger;

// Changes the level of a logger that may be gone by the time it is used.
class ReloadHandle {
  public:
    // Returns: the error text "subscriber no longer exists" when the logger was torn down.
    std::expected<void, std::string> modify(LevelFilter filter) const;

  private:
    friend class Logger;
    struct State;
    explicit ReloadHandle(std::weak_ptr<State> state) : state_(std::move(state)) {}
    std::weak_ptr<State> state_;
};

struct LoggerOptions {
    std::FILE* out = stdout;
    bool color = true;
    std::size_t capacity = QUEUE_CAPACITY;
    LevelFilter filter = LevelFilter::Info;
};

// Filter + queue + writer thread. The process installs one with `install`; tests may own
// private instances and use `log` on them directly.
class Logger {
  public:
    explicit Logger(LoggerOptions options);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    bool enabled(Level level) const;
    // Formats and enqueues a line if the level passes; drops it silently when the queue is full.
    void log(Level level, std::string_view target, std::string_view message);
    ReloadHandle reload_handle() const;
    LevelFilter filter() const;
    // Lines dropped because the queue was full.
    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

    // Stops the writer after the lines queued so far are written: posts the shutdown message
    // (waiting up to 100 ms for room), then waits up to 1 s for the writer to acknowledge.
    void shutdown();

  private:
    friend class ReloadHandle;
    friend void install(std::unique_ptr<Logger> logger);
    struct Item {
        std::string line;
        bool shutdown = false;
    };
    void writer_loop();

    std::shared_ptr<ReloadHandle::State> state_;
    std::FILE* out_;
    bool color_;
    std::size_t capacity_;

    mutable std::mutex queue_mutex_;
    std::condition_variable not_empty_;
    std::condition_variable not_full_;
    std::condition_variable acknowledged_;
    std::deque<Item> queue_;
    bool writer_done_ = false;
    bool shutdown_posted_ = false;
    std::atomic<std::uint64_t> dropped_{0};
    std::thread writer_;
};

// Installs the process-wide logger. Only the first call takes effect.
void install(std::unique_ptr<Logger> logger);
// The installed logger, or null.
Logger* installed();

// Releasing the guard shuts the installed logger's writer down (flushes queued lines).
class WriterGuard {
  public:
    WriterGuard() = default;
    ~WriterGuard();
    WriterGuard(const WriterGuard&) = delete;
    WriterGuard& operator=(const WriterGuard&) = delete;
    void release();

  private:
    bool released_ = false;
};

}  // namespace logging

// Log calls: nothing is formatted or evaluated unless the level passes the fast check.
#define BOARD_LOG(level, target, ...)                                               \
    do {                                                                            \
        if (::logging::enabled(level)) {                                            \
            ::logging::detail::dispatch(level, target, ::fmt::format(__VA_ARGS__)); \
        }                                                                           \
    } while (false)

#define LOG_TRACE(target, ...) BOARD_LOG(::logging::Level::Trace, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) BOARD_LOG(::logging::Level::Debug, target, __VA_ARGS__)
#define LOG_INFO(target, ...) BOARD_LOG(::logging::Level::Info, target, __VA_ARGS__)
#define LOG_WARN(target, ...) BOARD_LOG(::logging::Level::Warn, target, __VA_ARGS__)
#define LOG_ERROR(target, ...) BOARD_LOG(::logging::Level::Error, target, __VA_ARGS__)

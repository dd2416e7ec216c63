#include "log/log.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace logging {

struct ReloadHandle::State {
    mutable std::shared_mutex mutex;
    LevelFilter filter;
    // The installed logger mirrors its filter into detail::max_level as well.
    bool installed = false;
    std::atomic<std::uint8_t> fast;

    explicit State(LevelFilter initial)
        : filter(initial), fast(static_cast<std::uint8_t>(initial)) {}

    void set(LevelFilter new_filter) {
        std::unique_lock lock(mutex);
        filter = new_filter;
        fast.store(static_cast<std::uint8_t>(new_filter), std::memory_order_relaxed);
        if (installed) {
            detail::max_level.store(static_cast<std::uint8_t>(new_filter),
                                    std::memory_order_relaxed);
        }
    }
};

namespace {

constexpr std::array<std::string_view, 5> LABELS = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
constexpr std::array<std::string_view, 5> NAMES = {"trace", "debug", "info", "warn", "error"};
// Magenta, blue, green, yellow, red.
constexpr std::array<std::string_view, 5> COLORS = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m",
                                                    "\x1b[31m"};
constexpr std::string_view RESET = "\x1b[0m";
constexpr std::string_view DIM = "\x1b[2m";

std::atomic<Logger*> g_logger{nullptr};

}  // namespace

std::string_view level_name(Level level) {
    return NAMES[static_cast<std::size_t>(level)];
}

std::optional<Level> parse_level(std::string_view name) {
    for (std::size_t i = 0; i < NAMES.size(); ++i) {
        if (NAMES[i] == name) {
            return static_cast<Level>(i);
        }
    }
    return std::nullopt;
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        bool color) {
    const auto index = static_cast<std::size_t>(level);
    std::string line;
    line.reserve(target.size() + message.size() + (color ? 32 : 10));
    if (color) {
        line.append(COLORS[index]).append(LABELS[index]).append(RESET);
        line.push_back(' ');
        line.append(DIM).append(target).push_back(':');
        line.append(RESET);
    } else {
        line.append(LABELS[index]).append(" ").append(target).push_back(':');
    }
    line.push_back(' ');
    line.append(message);
    line.push_back('\n');
    return line;
}

bool color_from_environment() {
    const char* value = std::getenv("NO_COLOR");
    return value == nullptr || value[0] == '\0';
}

std::expected<void, std::string> ReloadHandle::modify(LevelFilter filter) const {
    auto state = state_.lock();
    if (!state) {
        return std::unexpected(std::string("subscriber no longer exists"));
    }
    state->set(filter);
    return {};
}

Logger::Logger(LoggerOptions options)
    : state_(std::make_shared<ReloadHandle::State>(options.filter)),
      out_(options.out),
      color_(options.color),
      capacity_(options.capacity),
      writer_([this] { writer_loop(); }) {}

Logger::~Logger() {
    shutdown();
    // shutdown() may give up waiting while the writer still runs on this object's queue and
    // output; it must end before the members do.
    {
        std::lock_guard lock(queue_mutex_);
        if (!writer_done_) {
            queue_.push_back(Item{{}, true});
            not_empty_.notify_one();
        }
    }
    if (writer_.joinable()) {
        writer_.join();
    }
}

bool Logger::enabled(Level level) const {
    return static_cast<std::uint8_t>(level) >= state_->fast.load(std::memory_order_relaxed);
}

LevelFilter Logger::filter() const {
    std::shared_lock lock(state_->mutex);
    return state_->filter;
}

ReloadHandle Logger::reload_handle() const {
    return ReloadHandle(state_);
}

void Logger::log(Level level, std::string_view target, std::string_view message) {
    if (!enabled(level)) {
        return;
    }
    {
        std::shared_lock lock(state_->mutex);
        if (static_cast<std::uint8_t>(level) < static_cast<std::uint8_t>(state_->filter)) {
            return;
        }
    }
    Item item{format_line(level, target, message, color_)};
    std::lock_guard lock(queue_mutex_);
    if (writer_done_ || shutdown_posted_) {
        return;
    }
    if (queue_.size() >= capacity_) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    queue_.push_back(std::move(item));
    not_empty_.notify_one();
}

void Logger::writer_loop() {
    std::deque<Item> batch;
    std::unique_lock lock(queue_mutex_);
    for (;;) {
        not_empty_.wait(lock, [this] { return !queue_.empty(); });
        batch.swap(queue_);
        not_full_.notify_all();
        lock.unlock();

        bool stop = false;
        for (const Item& item : batch) {
            if (item.shutdown) {
                stop = true;
                break;
            }
            // A line that cannot be written is lost; the next one is tried as usual.
            std::fwrite(item.line.data(), 1, item.line.size(), out_);
        }
        batch.clear();
        std::fflush(out_);

        lock.lock();
        if (stop) {
            writer_done_ = true;
            acknowledged_.notify_all();
            lock.unlock();
            if (std::fflush(out_) != 0) {
                std::fprintf(stderr, "Failed to flush. Error: %s\n", std::strerror(errno));
            }
            return;
        }
    }
}

void Logger::shutdown() {
    using namespace std::chrono_literals;
    std::unique_lock lock(queue_mutex_);
    if (writer_done_ || shutdown_posted_) {
        return;
    }
    if (!not_full_.wait_for(lock, 100ms, [this] { return queue_.size() < capacity_; })) {
        shutdown_posted_ = true;
        lock.unlock();
        std::fprintf(
            out_, "Failed to send shutdown signal to logging worker. Error: Timeout(Shutdown)\n");
        return;
    }
    queue_.push_back(Item{{}, true});
    shutdown_posted_ = true;
    not_empty_.notify_one();
    if (acknowledged_.wait_for(lock, 1s, [this] { return writer_done_; })) {
        lock.unlock();
        writer_.join();
    }
}

void install(std::unique_ptr<Logger> logger) {
    Logger* expected = nullptr;
    Logger* raw = logger.get();
    if (!g_logger.compare_exchange_strong(expected, raw)) {
        return;
    }
    // The installed logger lives until the process ends; log calls from any thread may still
    // reach it after its writer has stopped, and are then dropped.
    logger.release();
    {
        std::unique_lock lock(raw->state_->mutex);
        raw->state_->installed = true;
        detail::max_level.store(static_cast<std::uint8_t>(raw->state_->filter),
                                std::memory_order_relaxed);
    }
}

Logger* installed() {
    return g_logger.load(std::memory_order_acquire);
}

void detail::dispatch(Level level, std::string_view target, std::string_view message) {
    if (Logger* logger = installed()) {
        logger->log(level, target, message);
    }
}

WriterGuard::~WriterGuard() {
    release();
}

void WriterGuard::release() {
    if (released_) {
        return;
    }
    released_ = true;
    if (Logger* logger = installed()) {
        logger->shutdown();
    }
}

}  // namespace logging

/*
 * Implements the logger. A shared State carries the filter for one Logger and its ReloadHandles.
 * log formats each line on the calling thread and appends it to a bounded deque. One writer thread
 * swaps the whole deque out and writes it without holding the lock. Shutdown posts a marker item;
 * the writer acknowledges it after writing every line queued before it, and the destructor makes
 * sure the writer has ended before members are destroyed. install publishes one logger
 * process-wide and mirrors its filter into detail::max_level, so the macros' first check follows
 * later changes.
 */
#include "log/log.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace logging {

// The Logger holds State through a shared_ptr and its handles through weak_ptr, so a handle can
// tell when the logger is gone.
struct ReloadHandle::State {
    mutable std::shared_mutex mutex;
    LevelFilter filter;
    // The installed logger mirrors its filter into detail::max_level as well.
    bool installed = false;
    // A copy of filter, readable without the lock for the first check in Logger::enabled.
    std::atomic<std::uint8_t> fast;

    explicit State(LevelFilter initial)
        : filter(initial), fast(static_cast<std::uint8_t>(initial)) {}

    // Updates every copy under the exclusive lock. install sets installed under the same lock, so
    // it never misses a change and never mirrors a stale one.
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

// Labels are padded to five characters so targets line up. LABELS, NAMES and COLORS are all
// indexed by Level value.
constexpr std::array<std::string_view, 5> LABELS = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
constexpr std::array<std::string_view, 5> NAMES = {"trace", "debug", "info", "warn", "error"};
// Magenta, blue, green, yellow, red.
constexpr std::array<std::string_view, 5> COLORS = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m",
                                                    "\x1b[31m"};
constexpr std::string_view RESET = "\x1b[0m";
constexpr std::string_view DIM = "\x1b[2m";

// Set once by install and never reset.
std::atomic<Logger*> g_logger{nullptr};

}  // namespace

// Indexes by enum value, so only the five declared levels are in range.
std::string_view level_name(Level level) {
    return NAMES[static_cast<std::size_t>(level)];
}

// Exact match only: "info" gives Info, while "INFO" or " info" give nullopt.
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
        // Example without colour: Info, target "net" and message "up" give " INFO net: up"
        // followed by a line feed.
        line.append(LABELS[index]).append(" ").append(target).push_back(':');
    }
    line.push_back(' ');
    line.append(message);
    line.push_back('\n');
    return line;
}

namespace {

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF).
bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // C0 and C1 are refused as lead bytes, since they could only start overlong two-byte
        // forms.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            // After E0 the second byte must be A0..BF, because lower values would be overlong;
            // "\xE0\x80\x80" fails. After ED it must be 80..9F, because higher values would encode
            // surrogates.
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            // After F0 the second byte must be 90..BF, because lower values would be overlong.
            // After F4 it must be 80..8F, because higher values lie past U+10FFFF.
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        // A sequence cut short by the end of the text makes it invalid.
        if (i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

}  // namespace

bool color_for(const char* no_color, const char* journal_stream, int fd) {
    // An unset, empty or non-UTF-8 NO_COLOR leaves colour on.
    if (no_color != nullptr && no_color[0] != '\0' && valid_utf8(no_color)) {
        return false;
    }
    // systemd names the journal stream it connected the service's output to as
    // "<device>:<inode>"; escape sequences would only clutter the journal.
    struct stat output {};
    if (journal_stream != nullptr && ::fstat(fd, &output) == 0) {
        unsigned long long device = 0;
        unsigned long long inode = 0;
        // Both numbers must parse and must match the output's device and inode; "8:1234" matches
        // only st_dev 8 with st_ino 1234.
        if (std::sscanf(journal_stream, "%llu:%llu", &device, &inode) == 2 &&
            device == output.st_dev && inode == output.st_ino) {
            return false;
        }
    }
    return true;
}

bool color_from_environment() {
    return color_for(std::getenv("NO_COLOR"), std::getenv("JOURNAL_STREAM"), STDOUT_FILENO);
}

std::expected<void, std::string> ReloadHandle::modify(LevelFilter filter) const {
    // The lock fails once the Logger has been destroyed, because that drops the State's only
    // owner.
    auto state = state_.lock();
    if (!state) {
        return std::unexpected(std::string("subscriber no longer exists"));
    }
    state->set(filter);
    return {};
}

// writer_ is declared last, so the thread starts only after the queue and its condition variables
// exist.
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
        // If writer_done_ is still false here, shutdown gave up waiting. A marker is pushed
        // without the capacity check so that join does not wait on an idle writer.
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
        // The filter is checked again under the shared lock, against the value of record rather
        // than the relaxed copy.
        if (static_cast<std::uint8_t>(level) < static_cast<std::uint8_t>(state_->filter)) {
            return;
        }
    }
    // The line is formatted before queue_mutex_ is taken, so the critical section is only the
    // checks and the push.
    Item item{format_line(level, target, message, color_)};
    std::lock_guard lock(queue_mutex_);
    // Once shutdown is posted, no line is queued behind the marker.
    if (writer_done_ || shutdown_posted_) {
        return;
    }
    // When the queue is full, the line is counted in dropped_ and lost, and the caller never
    // blocks.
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
        // Taking the whole queue in one swap frees room for producers at once and lets the writes
        // run without the mutex.
        batch.swap(queue_);
        not_full_.notify_all();
        lock.unlock();

        bool stop = false;
        for (const Item& item : batch) {
            // Items behind the marker in the same batch are not written.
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
            // writer_done_ is set under the lock, so shutdown's and the destructor's checks see
            // it.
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
    // Waits up to 100 ms for room for the marker. On timeout the marker is not posted, but log
    // still stops queueing lines.
    if (!not_full_.wait_for(lock, 100ms, [this] { return queue_.size() < capacity_; })) {
        shutdown_posted_ = true;
        lock.unlock();
        // The writer is stuck on an output nobody reads: the notice goes out only if the
        // output takes it at once, past the stream that the stuck writer holds.
        constexpr std::string_view NOTICE =
            "Failed to send shutdown signal to logging worker. Error: Timeout(Shutdown)\n";
        pollfd output{.fd = ::fileno(out_), .events = POLLOUT, .revents = 0};
        // A zero timeout makes poll report readiness at once; the notice is written only if the
        // output can take it now.
        if (output.fd >= 0 && ::poll(&output, 1, 0) == 1 && (output.revents & POLLOUT) != 0) {
            [[maybe_unused]] const auto written = ::write(output.fd, NOTICE.data(), NOTICE.size());
        }
        return;
    }
    queue_.push_back(Item{{}, true});
    shutdown_posted_ = true;
    not_empty_.notify_one();
    // The writer is joined only after it acknowledges; otherwise the destructor joins it later.
    if (acknowledged_.wait_for(lock, 1s, [this] { return writer_done_; })) {
        lock.unlock();
        writer_.join();
    }
}

void install(std::unique_ptr<Logger> logger) {
    Logger* expected = nullptr;
    Logger* raw = logger.get();
    // Only the first call wins. A later logger is destroyed when its unique_ptr leaves this
    // function.
    if (!g_logger.compare_exchange_strong(expected, raw)) {
        return;
    }
    // The installed logger lives until the process ends; log calls from any thread may still
    // reach it after its writer has stopped, and are then dropped.
    logger.release();
    {
        // The same lock as State::set orders this against a concurrent modify.
        std::unique_lock lock(raw->state_->mutex);
        raw->state_->installed = true;
        detail::max_level.store(static_cast<std::uint8_t>(raw->state_->filter),
                                std::memory_order_relaxed);
    }
}

Logger* installed() {
    // The acquire load pairs with the compare-exchange in install, so the caller sees a fully
    // built logger.
    return g_logger.load(std::memory_order_acquire);
}

void detail::dispatch(Level level, std::string_view target, std::string_view message) {
    // With no logger installed, the message is discarded.
    if (Logger* logger = installed()) {
        logger->log(level, target, message);
    }
}

WriterGuard::~WriterGuard() {
    release();
}

void WriterGuard::release() {
    // A second call does nothing, so release followed by the destructor shuts down only once.
    if (released_) {
        return;
    }
    released_ = true;
    if (Logger* logger = installed()) {
        logger->shutdown();
    }
}

}  // namespace logging

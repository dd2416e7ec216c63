/*
 * Tests for the logging library. They check format_line's plain and coloured text, the colour
 * choice made from NO_COLOR and the journal stream, and the Logger's level filter and reload
 * handle. They also cover its queue under many threads, a full queue and shutdown, and the
 * process-wide logger with its macros. The file-backed tests read a tmpfile back after shutdown,
 * so every queued line has been written before the comparison. The queue tests write into
 * BlockedPipe, which stalls the logger's writer thread until start_draining is called. Only the
 * last test installs the process logger, and that works once per process.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log/log.hpp"

namespace logging {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// Splits text on '\n' and drops the terminators, so "a\nb\n" gives {"a", "b"} with start ending at
// 4, the text's size. A trailing fragment with no newline is not returned and fails the current
// test.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    EXPECT_EQ(start, text.size()) << "output ends inside a line";
    return lines;
}

// Flushes pending stdio output and rewinds first, so every call reads the whole file from its
// start, even after an earlier call left the position at EOF.
std::string read_all(std::FILE* file) {
    std::fflush(file);
    std::rewind(file);
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
        text.append(buffer, n);
    }
    return text;
}

// Removes each escape sequence from ESC up to and including the next 'm' and copies the rest, so
// "\x1b[31mERROR" becomes "ERROR".
std::string strip_escapes(std::string_view text) {
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\x1b') {
            // Jumps to the 'm' that ends the sequence; the loop's ++i then steps past it.
            i = text.find('m', i);
            continue;
        }
        plain.push_back(text[i]);
    }
    return plain;
}

// The lines log_numbered produces, as the logger writes them without colour and without the
// newline. Labels are five characters wide, hence the leading space in " INFO".
std::vector<std::string> numbered_lines(std::size_t count) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < count; ++i) {
        lines.push_back(fmt::format(" INFO test: line {}", i));
    }
    return lines;
}

void log_numbered(Logger& logger, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        logger.log(Level::Info, "test", fmt::format("line {}", i));
    }
}

// A pipe whose buffer is already full, so the first write of a logger's writer thread blocks
// until the test starts draining it.
class BlockedPipe {
  public:
    // Sets the write end to non-blocking only while filling, so a full buffer ends the loop with
    // an error instead of hanging. Blocking mode is then restored, so the logger's writes wait
    // rather than fail.
    BlockedPipe() {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        read_fd_ = fds[0];
        ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
        const char chunk[256] = {};
        // Halves the write size from 256 down to 1, so the last few free bytes are filled even
        // when a whole chunk no longer fits. filler_ counts every byte written so that lines() can
        // skip them later.
        for (std::size_t size = sizeof chunk; size > 0; size /= 2) {
            for (ssize_t n; (n = ::write(fds[1], chunk, size)) > 0;) {
                filler_ += static_cast<std::size_t>(n);
            }
        }
        ::fcntl(fds[1], F_SETFL, 0);
        // The FILE* handed to the Logger; closing it also closes the pipe's write end.
        out_ = ::fdopen(fds[1], "w");
    }
    // The write end is closed before the join so the reader sees EOF and its loop ends. A reader
    // exists only if start_draining was called.
    ~BlockedPipe() {
        close_writer();
        if (reader_.joinable()) {
            reader_.join();
        }
        ::close(read_fd_);
    }

    std::FILE* out() const { return out_; }

    void start_draining() {
        // Appends everything read under the mutex until read returns 0 at EOF, or an error.
        reader_ = std::thread([this] {
            char buffer[4096];
            for (ssize_t n; (n = ::read(read_fd_, buffer, sizeof buffer)) > 0;) {
                std::lock_guard lock(mutex_);
                received_.append(buffer, static_cast<std::size_t>(n));
            }
        });
    }

    // Lines received so far, after the filler.
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        // Until all the filler has come back, no logger output can have arrived yet.
        if (received_.size() < filler_) {
            return {};
        }
        std::string text = received_.substr(filler_);
        // Cuts off a trailing partial line that is still arriving, so split_lines never sees an
        // unterminated fragment.
        text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
        return split_lines(text);
    }

    // Waits until `count` lines have arrived; the deadline only guards against a hang.
    void wait_for_lines(std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (lines().size() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Everything the logger wrote, once the write end is closed and the reader has seen EOF.
    std::vector<std::string> all_lines() {
        // Needs start_draining to have been called first, because join on a thread that was never
        // started throws std::system_error.
        close_writer();
        reader_.join();
        return lines();
    }

    // Nulling out_ makes a second call, such as the one in the destructor, do nothing.
    void close_writer() {
        if (out_ != nullptr) {
            std::fclose(out_);
            out_ = nullptr;
        }
    }

  private:
    int read_fd_ = -1;
    std::FILE* out_ = nullptr;
    // Filler bytes written before the logger's first byte; lines() skips exactly this many.
    std::size_t filler_ = 0;
    std::thread reader_;
    // Guards received_, which the reader thread appends to while lines() reads it from the test
    // thread.
    std::mutex mutex_;
    std::string received_;
};

// A plain line is the five-character, right-aligned label, a space, the target, ": ", the message
// and '\n'.
TEST(FormatLine, PlainLineIsLabelTargetAndMessage) {
    struct Case {
        Level level;
        std::string_view line;
    };
    for (const Case& c : {Case{Level::Trace, "TRACE protocol: message\n"},
                          Case{Level::Debug, "DEBUG protocol: message\n"},
                          Case{Level::Info, " INFO protocol: message\n"},
                          Case{Level::Warn, " WARN protocol: message\n"},
                          Case{Level::Error, "ERROR protocol: message\n"}}) {
        EXPECT_EQ(format_line(c.level, "protocol", "message", false), c.line);
    }
}

// Colour must only add escape sequences: stripping them gives the plain line, and the message at
// the end stays uncoloured.
TEST(FormatLine, ColourWrapsTheSameTextAndGivesEachLevelItsOwn) {
    std::set<std::string> label_colours;
    for (const Level level : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error}) {
        const std::string coloured = format_line(level, "server::handler", "New connection", true);
        EXPECT_THAT(coloured, HasSubstr("\x1b["));
        EXPECT_EQ(strip_escapes(coloured),
                  format_line(level, "server::handler", "New connection", false));
        EXPECT_TRUE(coloured.ends_with("New connection\n")) << "message is not coloured";
        // The text up to the first 'm' is the label's opening escape sequence. There are five
        // distinct ones, one per level.
        label_colours.insert(coloured.substr(0, coloured.find('m') + 1));
    }
    EXPECT_EQ(label_colours.size(), 5u);
}

// NO_COLOR is saved and restored so later tests see the process's original environment.
TEST(ColorFromEnvironment, OnlyANonEmptyNoColorTurnsColourOff) {
    const char* saved = std::getenv("NO_COLOR");
    const std::optional<std::string> original =
        saved ? std::optional<std::string>(saved) : std::nullopt;
    struct Case {
        const char* value;
        bool color;
    };
    // Unset and empty leave colour on; any non-empty value, even "0", turns it off.
    for (const Case& c :
         {Case{nullptr, true}, Case{"", true}, Case{"1", false}, Case{"0", false}}) {
        if (c.value == nullptr) {
            ::unsetenv("NO_COLOR");
        } else {
            ::setenv("NO_COLOR", c.value, 1);
        }
        EXPECT_EQ(color_from_environment(), c.color) << (c.value ? c.value : "unset");
    }
    if (original) {
        ::setenv("NO_COLOR", original->c_str(), 1);
    } else {
        ::unsetenv("NO_COLOR");
    }
}

// color_for compares journal_stream, in "device:inode" form, with fstat of the given fd. A
// matching stream turns colour off whatever NO_COLOR says, even when it is empty. A NO_COLOR value
// only counts when its bytes are valid UTF-8.
TEST(ColorFor, NoColorTurnsColourOffOnlyAsValidTextAndTheJournalNeverGetsIt) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    struct stat output {};
    ASSERT_EQ(::fstat(fds[1], &output), 0);
    const std::string journal = fmt::format("{}:{}", output.st_dev, output.st_ino);
    // The same device with the next inode, so it names a different file than fds[1].
    const std::string elsewhere = fmt::format("{}:{}", output.st_dev, output.st_ino + 1);
    struct Case {
        const char* no_color;
        const char* journal_stream;
        bool color;
    };
    const Case cases[] = {
        {nullptr, nullptr, true},        {"", nullptr, true},
        {"1", nullptr, false},           {"\xc3\xa9", nullptr, false},
        {"\xff\xfe", nullptr, true},     {"1\xc0\xaf", nullptr, true},
        {"\xed\xa0\x80", nullptr, true}, {nullptr, journal.c_str(), false},
        {"", journal.c_str(), false},    {nullptr, elsewhere.c_str(), true},
        {nullptr, "journal", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(color_for(c.no_color, c.journal_stream, fds[1]), c.color)
            << (c.no_color ? c.no_color : "unset") << " / "
            << (c.journal_stream ? c.journal_stream : "unset");
    }
    ::close(fds[0]);
    ::close(fds[1]);
}

// Each test gets a fresh tmpfile, closed in TearDown. written() shuts the logger down before
// reading, so every queued line is in the file first.
class LoggerToFile : public ::testing::Test {
  protected:
    void TearDown() override { std::fclose(file_); }

    std::vector<std::string> written(Logger& logger) {
        logger.shutdown();
        return split_lines(read_all(file_));
    }

    void log_every_level(Logger& logger, std::string_view message) {
        for (const Level level :
             {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error}) {
            logger.log(level, "test", message);
        }
    }

    std::FILE* file_ = std::tmpfile();
};

TEST_F(LoggerToFile, PassesOnlyLevelsAtOrAboveTheFilter) {
    Logger logger({.out = file_, .color = false});
    // With no filter given the logger passes Info and above.
    EXPECT_FALSE(logger.enabled(Level::Debug));
    EXPECT_TRUE(logger.enabled(Level::Info));
    log_every_level(logger, "at info");
    EXPECT_THAT(written(logger), ElementsAreArray({" INFO test: at info", " WARN test: at info",
                                                   "ERROR test: at info"}));
}

TEST_F(LoggerToFile, ReloadHandleChangesTheLevelForLaterCalls) {
    Logger logger({.out = file_, .color = false});
    const ReloadHandle handle = logger.reload_handle();

    ASSERT_TRUE(handle.modify(LevelFilter::Debug).has_value());
    EXPECT_EQ(logger.filter(), LevelFilter::Debug);
    log_every_level(logger, "at debug");
    ASSERT_TRUE(handle.modify(LevelFilter::Error).has_value());
    log_every_level(logger, "at error");
    // Off suppresses every level, Error included.
    ASSERT_TRUE(handle.modify(LevelFilter::Off).has_value());
    EXPECT_FALSE(logger.enabled(Level::Error));
    log_every_level(logger, "off");

    EXPECT_THAT(written(logger), ElementsAreArray({"DEBUG test: at debug", " INFO test: at debug",
                                                   " WARN test: at debug", "ERROR test: at debug",
                                                   "ERROR test: at error"}));
}

// A handle kept past its logger must report an error rather than touch the destroyed logger.
TEST(ReloadHandle, FailsOnceTheLoggerIsGone) {
    std::FILE* file = std::tmpfile();
    std::optional<Logger> logger(LoggerOptions{.out = file, .color = false});
    const ReloadHandle handle = logger->reload_handle();
    logger.reset();

    const auto result = handle.modify(LevelFilter::Debug);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "subscriber no longer exists");
    std::fclose(file);
}

// Eight threads write 2000 coloured lines each. The jthreads join when the block ends.
TEST_F(LoggerToFile, LinesFromManyThreadsStayWhole) {
    constexpr std::size_t THREADS = 8;
    constexpr std::size_t LINES = 2000;
    Logger logger({.out = file_, .color = true});
    {
        std::vector<std::jthread> threads;
        for (std::size_t t = 0; t < THREADS; ++t) {
            threads.emplace_back([&logger, t] {
                const std::string filler(120, static_cast<char>('a' + t));
                for (std::size_t i = 0; i < LINES; ++i) {
                    logger.log(Level::Warn, "protocol", fmt::format("{} {} {}", t, i, filler));
                }
            });
        }
    }
    const auto lines = written(logger);
    EXPECT_EQ(logger.dropped(), 0u);
    ASSERT_EQ(lines.size(), THREADS * LINES);

    // Each thread's next expected line number. Lines must come out whole and in each thread's own
    // order, though threads may interleave line by line.
    std::vector<std::size_t> next(THREADS, 0);
    for (const std::string& line : lines) {
        const std::string plain = strip_escapes(line);
        std::size_t t = 0;
        std::size_t i = 0;
        ASSERT_EQ(std::sscanf(plain.c_str(), " WARN protocol: %zu %zu", &t, &i), 2) << line;
        ASSERT_LT(t, THREADS);
        ASSERT_EQ(i, next[t]) << "lines of one thread out of order";
        ++next[t];
        // An exact match with format_line shows no bytes from another line were mixed into this
        // one.
        EXPECT_EQ(
            line + "\n",
            format_line(Level::Warn, "protocol",
                        fmt::format("{} {} {}", t, i, std::string(120, static_cast<char>('a' + t))),
                        true));
    }
}

// The pipe starts full, so the writer blocks on its first write and the queue of 8 fills behind
// it.
TEST(LoggerQueue, FullQueueDropsTheNewLineAndKeepsTheQueuedOnes) {
    constexpr std::size_t CAPACITY = 8;
    constexpr std::size_t LOGGED = 200;
    BlockedPipe pipe;
    std::size_t kept = 0;
    {
        Logger logger({.out = pipe.out(), .color = false, .capacity = CAPACITY});
        log_numbered(logger, LOGGED);
        // The writer is stuck on its first batch, which the bounded queue kept small.
        kept = LOGGED - static_cast<std::size_t>(logger.dropped());
        // Kept lines are the batch the writer took before blocking plus up to CAPACITY queued
        // behind it, so between 8 and 16.
        EXPECT_GE(kept, CAPACITY);
        EXPECT_LE(kept, 2 * CAPACITY);
        pipe.start_draining();
        // Waits until every kept line has reached the pipe before the logger is destroyed at the
        // end of the block.
        pipe.wait_for_lines(kept);
    }
    std::vector<std::size_t> numbers;
    for (const std::string& line : pipe.all_lines()) {
        std::size_t number = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), " INFO test: line %zu", &number), 1) << line;
        numbers.push_back(number);
    }
    ASSERT_EQ(numbers.size(), kept);
    // Nothing queued is ever pushed out: the oldest lines all survive, and whatever got in
    // once there was room again keeps its order.
    for (std::size_t i = 0; i < CAPACITY; ++i) {
        // The first eight lines logged, 0 to 7, must all be among those written.
        EXPECT_EQ(numbers[i], i);
    }
    // greater_equal finds the first pair that is not strictly increasing, so reaching end() means
    // the numbers only rise.
    EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end(), std::greater_equal<>()),
              numbers.end());
}

// With the default capacity all 1000 lines fit in the queue while the writer is blocked.
TEST(LoggerQueue, ShutdownWritesEveryQueuedLineFirst) {
    constexpr std::size_t LOGGED = 1000;
    BlockedPipe pipe;
    Logger logger({.out = pipe.out(), .color = false});
    // The writer blocks on the full pipe, so these lines are still queued at shutdown.
    log_numbered(logger, LOGGED);
    EXPECT_EQ(logger.dropped(), 0u);
    pipe.start_draining();
    // Returns only once every queued line has been written; the line logged afterwards must not
    // appear.
    logger.shutdown();
    logger.log(Level::Error, "test", "after shutdown");

    EXPECT_EQ(pipe.all_lines(), numbered_lines(LOGGED));
}

// A writer stuck on an output nobody reads with its queue full: shutdown still returns after
// its bounded waits instead of blocking on the output itself.
TEST(LoggerQueue, ShutdownReturnsWhileTheWriterIsStuck) {
    // A tiny queue, so it fills after a few lines.
    constexpr std::size_t CAPACITY = 4;
    BlockedPipe pipe;
    Logger logger({.out = pipe.out(), .color = false, .capacity = CAPACITY});
    // Returns whether the line was accepted, meaning the drop count did not rise.
    const auto log_one = [&] {
        const std::uint64_t before = logger.dropped();
        logger.log(Level::Info, "test", "line");
        return logger.dropped() == before;
    };
    log_numbered(logger, CAPACITY);
    // Once a line gets in again, the writer has taken a batch and is stuck writing it.
    while (!log_one()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Then the queue fills up behind it.
    while (log_one()) {
    }
    // Runs shutdown on another thread so the test can time it instead of hanging.
    auto stopping = std::async(std::launch::async, [&] { logger.shutdown(); });
    // Only guards against a hang; the waits inside shutdown are 100 ms and 1 s.
    const bool returned = stopping.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // Draining only after the wait unblocks the writer, so the logger's and the pipe's destructors
    // can finish.
    pipe.start_draining();
    EXPECT_TRUE(returned);
}

// The only test in this binary that installs the process-wide logger (once per process).
TEST(InstalledLogger, MacrosCheckTheLevelBeforeFormatting) {
    // Under --gtest_repeat the logger from the first run stays installed, and install cannot
    // replace it.
    if (installed() != nullptr) {
        GTEST_SKIP() << "installed by an earlier repetition of this test";
    }
    // With nothing installed, enabled is false and the macro logs nothing.
    EXPECT_FALSE(logging::enabled(Level::Error)) << "nothing is installed yet";
    LOG_ERROR("test", "dropped while nothing is installed");

    std::FILE* file = std::tmpfile();
    auto owned = std::make_unique<Logger>(LoggerOptions{.out = file, .color = false});
    // The raw pointer is taken before ownership moves into install.
    Logger* logger = owned.get();
    const ReloadHandle handle = logger->reload_handle();
    install(std::move(owned));
    ASSERT_EQ(installed(), logger);

    int evaluated = 0;
    auto count = [&evaluated] { return ++evaluated; };
    // The filter is Info here, so LOG_DEBUG must not evaluate count() while LOG_INFO does. That
    // gives evaluated == 1 and the message "info 1".
    LOG_DEBUG("test", "debug {}", count());
    LOG_INFO("test", "info {}", count());
    EXPECT_EQ(evaluated, 1);

    ASSERT_TRUE(handle.modify(LevelFilter::Debug).has_value());
    EXPECT_TRUE(logging::enabled(Level::Debug));
    // Debug now passes, so count() runs again and logs "debug 2". Under the Error filter, LOG_WARN
    // must leave it at 2.
    LOG_DEBUG("test", "debug {}", count());
    ASSERT_TRUE(handle.modify(LevelFilter::Error).has_value());
    LOG_WARN("test", "warn {}", count());
    EXPECT_EQ(evaluated, 2);

    // The second logger is not installed; the earlier one stays in place.
    install(std::make_unique<Logger>(LoggerOptions{.out = stderr, .color = false}));
    EXPECT_EQ(installed(), logger) << "a second install must not replace the first";

    WriterGuard guard;
    // After release, a logged error must not reach the file, while the two earlier lines must
    // already be there.
    guard.release();
    LOG_ERROR("test", "after the writer stopped");
    EXPECT_THAT(split_lines(read_all(file)),
                ElementsAreArray({" INFO test: info 1", "DEBUG test: debug 2"}));
    // read_all rewinds, so reading the file a second time sees all of it again.
    EXPECT_THAT(read_all(file), Not(HasSubstr("after the writer stopped")));
}

}  // namespace
}  // namespace logging

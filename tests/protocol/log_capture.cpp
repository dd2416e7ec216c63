/*
 * Captures this test binary's log output in a temporary file so tests can check which lines were
 * logged. Because a writer thread writes lines later, sync logs a uniquely numbered marker line
 * and polls the file until that marker shows up. lines_since reads from a remembered position up
 * to the next marker and keeps only the protocol targets. All reads go through pread on the file
 * descriptor, and the instance is created once per process.
 */
#include "protocol/log_capture.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string_view>
#include <thread>

#include "log/log.hpp"

namespace {

// A line from this target marks the end of a window in lines_since.
constexpr std::string_view MARKER_TARGET = "capture";
// Only a safety net against a line that never comes; a passing test never waits this long.
constexpr auto DEADLINE = std::chrono::seconds(10);

// Log lines start with a six-character level field, so the target begins at column 6. A line
// shorter than that leaves an empty string, which matches nothing.
bool is_protocol_line(std::string_view line) {
    // " INFO protocol: ..." / "ERROR protocol::error: ..."
    const std::string_view target = line.substr(std::min<std::size_t>(6, line.size()));
    return target.starts_with("protocol: ") || target.starts_with("protocol::error: ");
}

}  // namespace

LogCapture& LogCapture::instance() {
    // A function-local static is built once, and thread-safely, on the first call, which also
    // installs the logger.
    static LogCapture capture;
    return capture;
}

LogCapture::LogCapture() : file_(std::tmpfile()) {
    logging::install(
        std::make_unique<logging::Logger>(logging::LoggerOptions{.out = file_, .color = false}));
}

std::string LogCapture::read_from(std::size_t from) const {
    std::string text;
    char buffer[4096];
    auto offset = static_cast<off_t>(from);
    for (;;) {
        // pread reads at an explicit offset without moving the FILE's own position. It returns 0
        // at end of file and -1 on error, and both end the read.
        const ssize_t n = ::pread(fileno(file_), buffer, sizeof buffer, offset);
        if (n <= 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        offset += n;
    }
}

std::size_t LogCapture::sync() {
    // The expected text copies the logger's output with colour off. Numbering each marker keeps
    // find from matching an earlier marker in the same file.
    const std::string marker = fmt::format("ERROR {}: marker {}\n", MARKER_TARGET, ++marker_count_);
    LOG_ERROR(MARKER_TARGET, "marker {}", marker_count_);
    const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
    for (;;) {
        // The whole file is reread from the start on each poll, so the returned offset is an
        // absolute file position.
        const std::string text = read_from(0);
        if (const auto at = text.find(marker); at != std::string::npos) {
            return at + marker.size();
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "log marker never written";
            // On timeout the failure is recorded, and the file's current size is returned so
            // callers can go on.
            return text.size();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::vector<std::string> LogCapture::lines_since(std::size_t from) const {
    std::vector<std::string> lines;
    const std::string text = read_from(from);
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        // A last line without its line feed is not yet complete and is left out.
        if (end == std::string_view::npos) {
            break;
        }
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        // Reaching a marker ends the window, so lines logged after a later sync are not counted.
        if (line.substr(std::min<std::size_t>(6, line.size())).starts_with(MARKER_TARGET)) {
            break;
        }
        if (is_protocol_line(line)) {
            lines.emplace_back(line);
        }
    }
    return lines;
}

std::vector<std::string> LogCapture::wait_for_lines(std::size_t from, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
    // Polls until enough lines appear or the deadline passes. A timeout adds no failure here,
    // because the short result fails the caller's comparison instead.
    while (lines_since(from).size() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Syncing after the wait also collects any further lines logged before this point, so they are
    // returned too.
    sync();
    return lines_since(from);
}

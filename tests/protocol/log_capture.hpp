// The process-wide logger of this test binary: colour off, writing to a temporary file that the
// tests read back. Installed on first use; installing works once per process.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

class LogCapture {
  public:
    static LogCapture& instance();

    // Writes a marker line and waits until the writer thread has written it, so every line
    // logged before it is in the file as well.
    // Returns: the file position just after the marker.
    std::size_t sync();

    // Lines of the targets "protocol" and "protocol::error" written since `from`, without
    // their line feed; stops at the next marker.
    std::vector<std::string> lines_since(std::size_t from) const;

    // Waits until at least `count` lines have appeared since `from` (a missing line fails the
    // test after a generous deadline), then syncs and returns every line up to that point.
    std::vector<std::string> wait_for_lines(std::size_t from, std::size_t count);

  private:
    LogCapture();
    std::string read_from(std::size_t from) const;

    std::FILE* file_;
    unsigned marker_count_ = 0;
};

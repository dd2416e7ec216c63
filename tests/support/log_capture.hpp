// Captures the process's log lines so that tests can check the exact texts. The first use
// installs the process logger at DEBUG, writing into memory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace test_support {

struct LogLine {
    std::string level;  // the five-character label, trimmed ("DEBUG", "ERROR")
    std::string target;
    std::string message;

    bool operator==(const LogLine&) const = default;
};

class LogCapture {
  public:
    // Returns: null when another logger was installed in this process first.
    static LogCapture* instance();

    // Every line logged since the previous take. Waits until every line logged before the
    // call has been written.
    std::vector<LogLine> take();
    // The lines of `target` from take() (lines of other targets are dropped).
    std::vector<LogLine> take(std::string_view target);
    // The messages of take(target).
    std::vector<std::string> messages(std::string_view target);
};

}  // namespace test_support

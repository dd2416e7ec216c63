/*
 * Returns every ERROR line held by the in-memory LogCapture as "target: message", draining it. It
 * fails the test when the installed logger is not the capture.
 */
#include "error_log.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace panel_test {

std::vector<std::string> take_error_lines() {
    test_support::LogCapture* capture = test_support::LogCapture::instance();
    if (capture == nullptr) {
        ADD_FAILURE() << "another logger was installed first";
        return {};
    }
    std::vector<std::string> lines;
    for (const test_support::LogLine& line : capture->take()) {
        if (line.level == "ERROR") {
            lines.push_back(line.target + ": " + line.message);
        }
    }
    return lines;
}

}  // namespace panel_test

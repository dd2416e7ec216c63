#include "support/log_capture.hpp"

#include "bus_rig.hpp"

namespace bus_test {

std::vector<std::string> logged(std::string_view target) {
    test_support::LogCapture* capture = test_support::LogCapture::instance();
    if (capture == nullptr) {
        ADD_FAILURE() << "another logger was installed first";
        return {};
    }
    std::vector<std::string> messages;
    for (test_support::LogLine& line : capture->take(target)) {
        if (line.level == "DEBUG") {
            messages.push_back(std::move(line.message));
        }
    }
    return messages;
}

}  // namespace bus_test

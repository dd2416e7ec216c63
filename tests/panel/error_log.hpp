// The process's ERROR log lines, captured in memory so that tests can check release failures.
// The first use installs the process logger.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace panel_test {

// "target: message" of every ERROR line logged since the previous call, once every line logged
// before the call has been written.
std::vector<std::string> take_error_lines();

}  // namespace panel_test

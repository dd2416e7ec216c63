// The process-wide device context through which the handlers reach the instruments.
#pragma once

#include <memory>
#include <source_location>

#include "driver/module/clock.hpp"
#include "driver/module/hw.hpp"
#include "driver/module/osc.hpp"

namespace server {

struct Board {
    std::unique_ptr<driver::Hw> hw;
    driver::Osc osc;
    driver::Clock clock;
};

// The board, created by the first caller (exactly once; concurrent first callers wait).
// When creation fails, or failed before, the message goes to standard error with the
// caller's source position and protocol::AbortConnection ends the caller's connection.
const Board& DRIVER(std::source_location where = std::source_location::current());

// Whether the board has been created (one atomic load).
bool board_created();

}  // namespace server

// Stopping on SIGINT and SIGTERM without losing what was done: the signal only records that a
// stop was asked for; a wait of a connection that the signal interrupts then gives up, and a
// capture campaign ends between two steps, keeping the captures recorded.
#pragma once

#include <string>

namespace client {

// Installs handlers of SIGINT and SIGTERM that ask for a stop. They do not restart the system
// call they interrupt, so a blocking wait returns at once.
void stop_on_signals();

// The signal that asked for a stop, or 0.
int stop_signal() noexcept;

// "interrupted by SIGINT" (or SIGTERM).
std::string stop_text();

}  // namespace client

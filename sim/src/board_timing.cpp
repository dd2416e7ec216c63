#include "sim/board_timing.hpp"

#include <sys/prctl.h>

#include <algorithm>
#include <thread>

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;

struct Debt {
    std::chrono::nanoseconds owed{0};
    std::chrono::nanoseconds credit{0};
    bool precise = false;
};

thread_local Debt debt;

}  // namespace

void CostMeter::charge(std::chrono::nanoseconds cost) {
    const auto credited = std::min(cost, debt.credit);
    debt.credit -= credited;
    debt.owed += cost - credited;
    if (debt.owed < SLACK) {
        return;
    }
    if (!debt.precise) {
        // Sleeps of tens of microseconds: the default timer slack of 50 us would double them.
        ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        debt.precise = true;
    }
    const auto start = Clock::now();
    std::this_thread::sleep_for(debt.owed);
    const auto slept = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
    debt.credit = std::min<std::chrono::nanoseconds>(slept - debt.owed, SLACK);
    debt.owed = std::chrono::nanoseconds{0};
}

}  // namespace sim

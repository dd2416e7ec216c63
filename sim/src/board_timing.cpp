#include "sim/board_timing.hpp"

#include <sys/prctl.h>

#include <algorithm>
#include <thread>

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;

// What a sleep overshoots is credited to the costs that follow at once; credit older than
// CREDIT_LIFE lapses, so that idle time never pays for later work.
constexpr std::chrono::milliseconds CREDIT_LIFE{1};
constexpr std::chrono::milliseconds CREDIT_LIMIT{1};

struct Debt {
    std::chrono::nanoseconds owed{0};
    std::chrono::nanoseconds credit{0};
    Clock::time_point credit_until{};
    bool precise = false;
};

thread_local Debt debt;

}  // namespace

void CostMeter::charge(std::chrono::nanoseconds cost) {
    if (debt.credit.count() > 0 && Clock::now() > debt.credit_until) {
        debt.credit = std::chrono::nanoseconds{0};
    }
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
    const auto end = Clock::now();
    const auto slept = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start);
    debt.credit = std::min<std::chrono::nanoseconds>(slept - debt.owed, CREDIT_LIMIT);
    debt.credit_until = end + CREDIT_LIFE;
    debt.owed = std::chrono::nanoseconds{0};
}

}  // namespace sim

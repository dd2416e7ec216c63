// Register accesses where no device answers: the fault is caught inside a guarded access and
// nowhere else.
#include "driver/core/access_fault.hpp"

#include <gtest/gtest.h>

#include <csignal>

#include "driver/core/axi.hpp"
#include "sim_board.hpp"

namespace instr_test {
namespace {

using driver::Axi;

// EMPTY is a base where no device answers, and both windows in these tests are WINDOW bytes long.
constexpr std::uint32_t EMPTY = 0x50000000;
constexpr std::uint32_t WINDOW = 0x10000;
constexpr std::uint32_t HW_BASE = 0x43C10000;

class AccessFault : public ::testing::Test {
  protected:
    SimBoard board{Wiring::Recorded};
};

TEST_F(AccessFault, AFaultInsideTheGuardedWindowIsReturned) {
    auto empty = Axi::create(EMPTY, WINDOW);
    ASSERT_TRUE(empty) << empty.error().message();
    // guard_access gets the window's mapped address and size. A fault inside that range comes back
    // as an error holding the signal and the offset from the window's start, here 0x10.
    const auto read = driver::guard_access(empty->mapped(), empty->size(),
                                           [&] { return empty->read_register(0x10); });
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().signal, SIGSEGV);
    EXPECT_EQ(read.error().offset, 0x10U);
    EXPECT_EQ(read.error().describe("here"), "SIGSEGV (invalid access) at here");

    // 0xFFFC is the last word of the 0x10000 window, so a fault right at the window's edge is
    // still caught.
    const auto written = driver::guard_access(empty->mapped(), empty->size(),
                                              [&] { return empty->write_register(0xFFFC, 1); });
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().offset, 0xFFFCU);

    // The thread goes on with ordinary accesses, guarded or not.
    auto hw = Axi::create(HW_BASE, WINDOW);
    ASSERT_TRUE(hw);
    const auto identity =
        driver::guard_access(hw->mapped(), hw->size(), [&] { return hw->read_register(0x0C); });
    ASSERT_TRUE(identity);
    // The guarded result wraps read_register's own result, so a successful access gives a value
    // inside a value.
    EXPECT_TRUE(identity->has_value());
}

TEST_F(AccessFault, AFaultOutsideTheGuardedWindowStillEndsTheProcess) {
    auto empty = Axi::create(EMPTY, WINDOW);
    auto other = Axi::create(EMPTY + WINDOW, WINDOW);
    ASSERT_TRUE(empty && other);
    // The fault happens in empty's window while only other's window, which follows it, is guarded.
    // The signal is therefore not caught, and the process that EXPECT_DEATH runs dies; the empty
    // pattern accepts any output.
    EXPECT_DEATH(
        {
            const auto read = driver::guard_access(other->mapped(), other->size(),
                                                   [&] { return empty->read_register(0); });
            (void)read;
        },
        "");
}

}  // namespace
}  // namespace instr_test

// Gpio against the simulated chip: the exact error texts, claims and the values on the lines.
#include "driver/core/gpio.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cerrno>
#include <thread>
#include <vector>

#include "error_log.hpp"
#include "sim_panel.hpp"

namespace panel_test {
namespace {

using driver::Gpio;

// The message is "Failed to open GPIO chip:" followed by the strerror text of the open error. Each
// case uses a fresh board.
TEST(GpioOpen, FailsWithTheDescriptionOfTheOpenError) {
    struct Case {
        int error;
        const char* message;
    };
    const Case cases[] = {
        {ENOENT, "Failed to open GPIO chip:No such file or directory"},
        {EACCES, "Failed to open GPIO chip:Permission denied"},
    };
    for (const Case& c : cases) {
        SimBoard board;
        board.platform.fail_open(driver::GPIO_DEVICE, c.error);
        const auto gpio = Gpio::create();
        ASSERT_FALSE(gpio.has_value());
        EXPECT_EQ(gpio.error().messages(), std::vector<std::string>{c.message});
    }
}

// A bare SimPlatform with no chip. The real platform is restored before any ASSERT can return
// early and leave the simulation installed.
TEST(GpioOpen, WithoutAChipTheDeviceIsMissing) {
    sim::SimPlatform platform;
    driver::install_platform(platform);
    const auto gpio = Gpio::create();
    driver::install_platform(driver::linux_platform());
    ASSERT_FALSE(gpio.has_value());
    EXPECT_EQ(gpio.error().message(), "Failed to open GPIO chip:No such file or directory");
}

class GpioTest : public ::testing::Test {
  protected:
    // Declared before gpio, so the board's platform already exists when Gpio::create runs in
    // member order.
    SimBoard board;
    Gpio gpio = Gpio::create().value();
};

TEST_F(GpioTest, AClaimedLineIsBusyForEveryoneElse) {
    const auto first = gpio.set_output(SCL);
    ASSERT_TRUE(first.has_value());
    // A hold from outside the driver also makes a line busy.
    ASSERT_TRUE(board.chip.hold_line(SDA));

    for (const std::uint32_t line : {SCL, SDA}) {
        const auto second = gpio.set_output(line);
        ASSERT_FALSE(second.has_value()) << "line " << line;
        EXPECT_EQ(second.error().message(), "Failed to set GPIO as output:Device or resource busy");
    }

    // Closing the handle ends the claim.
    ASSERT_EQ(driver::platform().close(*first), 0);
    EXPECT_FALSE(board.chip.claimed(SCL));
    const auto again = gpio.set_output(SCL);
    EXPECT_TRUE(again.has_value());
}

TEST_F(GpioTest, ALineBeyondTheControllerIsRefused) {
    // lines() is one past the last valid offset.
    const auto handle = gpio.set_output(board.chip.lines());
    ASSERT_FALSE(handle.has_value());
    EXPECT_EQ(handle.error().message(), "Failed to set GPIO as output:Invalid argument");
    EXPECT_TRUE(gpio.set_output(board.chip.lines() - 1).has_value());
}

TEST_F(GpioTest, AClaimedLineIsLowUntilWrittenAndFollowsEachWrite) {
    // Left high by an earlier holder.
    const int earlier = gpio.set_output(SDA).value();
    ASSERT_TRUE(gpio.write(earlier, 1).has_value());
    ASSERT_EQ(board.chip.value(SDA), 1);
    ASSERT_EQ(driver::platform().close(earlier), 0);

    const int handle = gpio.set_output(SDA).value();
    EXPECT_EQ(board.chip.value(SDA), 0);
    for (const std::uint8_t value : {std::uint8_t{1}, std::uint8_t{0}, std::uint8_t{1}}) {
        ASSERT_TRUE(gpio.write(handle, value).has_value());
        EXPECT_EQ(board.chip.value(SDA), value);
    }
    // One write by the earlier holder plus three here make 4; claiming a line adds none.
    EXPECT_EQ(board.chip.writes(SDA), 4U);
}

TEST_F(GpioTest, WriteErrorsNameTheDescriptor) {
    const int held = gpio.set_output(SDA).value();
    const int closed = gpio.set_output(SCL).value();
    ASSERT_EQ(driver::platform().close(closed), 0);
    board.chip.fail_writes(SDA, EIO);

    struct Case {
        int fd;
        std::string message;
    };
    // A closed handle, a number never opened and -1 all give EBADF. The held line fails with the
    // injected EIO. The message names the descriptor in each case.
    const Case cases[] = {
        {closed, fmt::format("Failed to write GPIO for pin_fd {}:Bad file descriptor", closed)},
        {99, "Failed to write GPIO for pin_fd 99:Bad file descriptor"},
        {-1, "Failed to write GPIO for pin_fd -1:Bad file descriptor"},
        {held, fmt::format("Failed to write GPIO for pin_fd {}:Input/output error", held)},
    };
    for (const Case& c : cases) {
        const auto written = gpio.write(c.fd, 1);
        ASSERT_FALSE(written.has_value()) << c.fd;
        EXPECT_EQ(written.error().messages(), std::vector<std::string>{c.message});
    }
    // None of the failed writes reached the chip.
    EXPECT_EQ(board.chip.writes(), 0U);
}

TEST_F(GpioTest, AHandleOutlivesTheGpioAndAnyGpioDrivesIt) {
    int handle = -1;
    {
        Gpio owner = Gpio::create().value();
        handle = owner.set_output(SCL).value();
        // Three descriptors: the fixture's chip, owner's chip and the SCL handle. After owner is
        // destroyed only its chip descriptor closes, leaving 2.
        ASSERT_EQ(board.platform.open_descriptors(), 3U);
    }
    EXPECT_EQ(board.platform.open_descriptors(), 2U);
    EXPECT_TRUE(board.chip.claimed(SCL));
    ASSERT_TRUE(gpio.write(handle, 1).has_value());
    EXPECT_EQ(board.chip.value(SCL), 1);
}

TEST_F(GpioTest, MovingHandsOverTheController) {
    Gpio moved = std::move(gpio);
    // The moved-from Gpio holds no descriptor, so only the chip now in moved is open.
    EXPECT_EQ(board.platform.open_descriptors(), 1U);
    EXPECT_TRUE(moved.set_output(SCL).has_value());
    {
        Gpio target = Gpio::create().value();
        ASSERT_EQ(board.platform.open_descriptors(), 3U);
        // Move assignment closes target's own chip descriptor (3 to 2). At the end of the block
        // target closes the one it took, leaving only the SCL handle.
        target = std::move(moved);
        EXPECT_EQ(board.platform.open_descriptors(), 2U);
    }
    EXPECT_EQ(board.platform.open_descriptors(), 1U);
}

TEST(GpioRelease, AFailedCloseIsLoggedAndNotRaised) {
    SimBoard board;
    LineRecorder recorder(board.chip);
    ClosingPlatform closing(board.platform, recorder);
    driver::install_platform(closing);
    // Drains lines logged earlier so that only this test's lines are compared.
    take_error_lines();
    {
        const Gpio gpio = Gpio::create().value();
        closing.close_error = EIO;
    }
    driver::install_platform(board.platform);
    EXPECT_EQ(take_error_lines(),
              std::vector<std::string>{"driver::core::gpio: Failed to close gpio fd"});
    // The descriptor still counts as closed even though close reported EIO.
    EXPECT_EQ(board.platform.open_descriptors(), 0U);
}

// Exactly one line, with the output flag, at an offset the chip has, is accepted; every other
// request gets EINVAL.
TEST(SimGpioChip, RefusesRequestsOutsideOneOutputLine) {
    SimBoard board;
    const int chip = driver::platform().open(driver::GPIO_DEVICE, 0);
    ASSERT_GE(chip, 0);
    struct Case {
        const char* what;
        std::uint32_t lines;
        std::uint32_t flags;
        std::uint32_t offset;
        int error;  // 0: accepted
    };
    const Case cases[] = {
        {"one output line", 1, driver::GPIOHANDLE_REQUEST_OUTPUT, 5, 0},
        {"two lines", 2, driver::GPIOHANDLE_REQUEST_OUTPUT, 6, EINVAL},
        {"no line", 0, driver::GPIOHANDLE_REQUEST_OUTPUT, 7, EINVAL},
        {"an input", 1, 1U << 0, 8, EINVAL},
        {"a line past the end", 1, driver::GPIOHANDLE_REQUEST_OUTPUT, 54, EINVAL},
    };
    for (const Case& c : cases) {
        driver::GpioHandleRequest request{};
        request.lineoffsets[0] = c.offset;
        request.flags = c.flags;
        request.lines = c.lines;
        // Reset so a stale errno cannot make a refused case pass.
        errno = 0;
        const int result =
            driver::platform().ioctl(chip, driver::GPIO_GET_LINEHANDLE_IOCTL, &request);
        if (c.error == 0) {
            EXPECT_EQ(result, 0) << c.what;
            // The line handle is a new descriptor numbered above the chip's.
            EXPECT_GT(request.fd, chip) << c.what;
        } else {
            EXPECT_EQ(result, -1) << c.what;
            EXPECT_EQ(errno, c.error) << c.what;
            EXPECT_FALSE(board.chip.claimed(c.offset)) << c.what;
        }
    }
    // The chip takes no set-values request, a handle no get-line-handle request.
    driver::GpioHandleData data{};
    EXPECT_EQ(driver::platform().ioctl(chip, driver::GPIOHANDLE_SET_LINE_VALUES_IOCTL, &data), -1);
    EXPECT_EQ(errno, EINVAL);
}

// hold_line and release_line return false on a line a handle has claimed, a double hold or
// release, and an offset past the end.
TEST(SimGpioChip, OutsideHoldsAreSeparateFromHandleClaims) {
    SimBoard board;
    const Gpio gpio = Gpio::create().value();
    const int handle = gpio.set_output(SCL).value();
    EXPECT_FALSE(board.chip.hold_line(SCL));
    EXPECT_FALSE(board.chip.release_line(SCL));
    EXPECT_TRUE(board.chip.claimed(SCL));

    EXPECT_TRUE(board.chip.hold_line(SDA));
    EXPECT_FALSE(board.chip.hold_line(SDA));
    EXPECT_TRUE(board.chip.release_line(SDA));
    EXPECT_FALSE(board.chip.release_line(SDA));
    EXPECT_FALSE(board.chip.hold_line(board.chip.lines()));
    EXPECT_EQ(driver::platform().close(handle), 0);
}

TEST(SimGpioChip, RacingClaimsOfOneLineAdmitExactlyOne) {
    SimBoard board;
    constexpr int THREADS = 4;
    constexpr int ROUNDS = 200;
    std::atomic<int> winners{0};
    std::atomic<int> busy{0};
    std::atomic<int> handle{-1};
    // The completion step runs once per round after all four threads arrive, so the winner's
    // handle is closed before the next round starts.
    std::barrier sync(THREADS, [&]() noexcept {
        // Between rounds: the winner's handle is closed so the line is free again.
        if (const int fd = handle.exchange(-1); fd >= 0) {
            driver::platform().close(fd);
        }
    });
    std::vector<std::jthread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
            const Gpio gpio = Gpio::create().value();
            for (int round = 0; round < ROUNDS; ++round) {
                if (const auto claimed = gpio.set_output(SCL)) {
                    ++winners;
                    handle = *claimed;
                } else {
                    ++busy;
                }
                sync.arrive_and_wait();
            }
        });
    }
    // Clearing the jthreads joins them.
    threads.clear();
    // Exactly one claim succeeds each round: 200 winners and 600 refusals.
    EXPECT_EQ(winners.load(), ROUNDS);
    EXPECT_EQ(busy.load(), ROUNDS * (THREADS - 1));
    // The handles are closed by the completion step and the chip descriptors by each Gpio's
    // destructor.
    EXPECT_EQ(board.platform.open_descriptors(), 0U);
}

}  // namespace
}  // namespace panel_test

// The panel driver on the simulated chip: the line changes it makes, what the panel model
// decodes from them, and how the lines are claimed and released.
#include "driver/module/oled.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "error_log.hpp"
#include "sim_panel.hpp"

namespace panel_test {
namespace {

using driver::Oled;
using Kind = LineEvent::Kind;

LineEvent scl(std::uint8_t value) {
    return {Kind::Written, SCL, value};
}
LineEvent sda(std::uint8_t value) {
    return {Kind::Written, SDA, value};
}

// Most significant bit first, so 0x78 gives 0,1,1,1,1,0,0,0.
std::vector<int> bits_of(std::uint8_t byte) {
    std::vector<int> bits;
    for (int bit = 7; bit >= 0; --bit) {
        bits.push_back((byte >> bit) & 1);
    }
    return bits;
}

// Line changes per command transaction: start 4, three bytes of 8 x 3 plus an acknowledge of
// 3, stop 3.
constexpr std::uint64_t COMMAND_WRITES = 4 + 3 * (8 * 3 + 3) + 3;

class OledTest : public ::testing::Test {
  protected:
    SimBoard board;
};

// Each initialisation command is one transaction, so the chip sees the command count times
// COMMAND_WRITES, which is 88.
TEST_F(OledTest, CreateClaimsSclThenSdaLowAndInitialisesThePanel) {
    LineRecorder recorder(board.chip);
    auto oled = Oled::create();
    ASSERT_TRUE(oled.has_value()) << oled.error().message();

    const auto events = recorder.take();
    ASSERT_GE(events.size(), 2U);
    EXPECT_EQ(events[0], (LineEvent{Kind::Claimed, SCL, 0}));
    EXPECT_EQ(events[1], (LineEvent{Kind::Claimed, SDA, 0}));
    EXPECT_EQ(board.chip.writes(), driver::OLED_INIT_COMMANDS.size() * COMMAND_WRITES);

    const auto counters = board.panel.counters();
    EXPECT_EQ(counters.transactions, driver::OLED_INIT_COMMANDS.size());
    EXPECT_EQ(counters.commands, driver::OLED_INIT_COMMANDS.size());
    EXPECT_EQ(counters.unknown_commands, 0U);
    EXPECT_EQ(counters.foreign_transactions, 0U);
    EXPECT_TRUE(board.panel.display_on());
}

TEST_F(OledTest, ACommandTransactionOnTheWire) {
    auto oled = Oled::create().value();
    // Created after Oled::create, so only the events of this one wr_byte are recorded.
    LineRecorder recorder(board.chip);
    ASSERT_TRUE(oled.wr_byte(0xAE).has_value());
    const auto events = recorder.take();

    ASSERT_EQ(events.size(), COMMAND_WRITES);
    // Start: SDA falls while SCL is high. Stop: SDA rises while SCL is high.
    EXPECT_EQ(std::vector(events.begin(), events.begin() + 4),
              (std::vector{sda(1), scl(1), sda(0), scl(0)}));
    EXPECT_EQ(std::vector(events.end() - 3, events.end()), (std::vector{sda(0), scl(1), sda(1)}));
    // In between, SDA changes only while SCL is low.
    std::uint8_t clock = 0;
    // Skips the four start events and the three stop events.
    for (std::size_t i = 4; i + 3 < events.size(); ++i) {
        if (events[i].line == SCL) {
            clock = events[i].value;
        } else {
            EXPECT_EQ(clock, 0) << "SDA change " << i << " while SCL is high";
        }
    }

    // 0x78 goes out most significant bit first; each byte is followed by a clock with SDA high.
    EXPECT_EQ(bits_of(0x78), (std::vector{0, 1, 1, 1, 1, 0, 0, 0}));
    std::vector<int> expected;
    // The address byte, the 0x00 control byte and the command. The 1 after each byte is the
    // acknowledge clock.
    for (const std::uint8_t byte : std::initializer_list<std::uint8_t>{0x78, 0x00, 0xAE}) {
        const auto bits = bits_of(byte);
        expected.insert(expected.end(), bits.begin(), bits.end());
        expected.push_back(1);
    }
    EXPECT_EQ(clocked_bits(events), expected);
    // The panel model treats 0xAE as display off.
    EXPECT_FALSE(board.panel.display_on());
}

TEST_F(OledTest, ADataTransactionLandsAtThePanelsPageAndColumn) {
    auto oled = Oled::create().value();
    for (const std::uint8_t command :
         std::initializer_list<std::uint8_t>{0xB6, 0x0A, 0x13}) {  // page 6, column 0x3A
        ASSERT_TRUE(oled.wr_byte(command).has_value());
    }
    const std::uint64_t before = board.chip.writes();
    const std::array<std::uint8_t, 3> bytes = {0x81, 0x42, 0x18};
    ASSERT_TRUE(oled.send_data(bytes).has_value());

    // Start 4, then the address and control bytes plus the three data bytes, 5 × 27, then stop 3:
    // 142 writes.
    EXPECT_EQ(board.chip.writes() - before, 4 + (2 + bytes.size()) * 27 + 3);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        EXPECT_EQ(board.panel.ram(6, static_cast<int>(0x3A + i)), bytes[i]);
    }
    // The column after the last data byte stays untouched.
    EXPECT_EQ(board.panel.ram(6, 0x3A + 3), 0);
    EXPECT_EQ(board.panel.counters().data_bytes, bytes.size());
}

TEST_F(OledTest, TheFrameBufferStartsZeroWhateverThePanelShows) {
    // The panel's RAM is written before this Oled exists; the new frame buffer must still be all
    // zeros.
    ASSERT_TRUE(driver::clear_line_and_display(0, "full of text here").has_value());
    ASSERT_NE(board.panel.ram(0, 7), 0);
    const auto oled = Oled::create().value();
    const auto buffer = oled.frame_buffer();
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](std::uint8_t b) { return b == 0; }));
    // Re-initialising keeps the panel's RAM.
    EXPECT_NE(board.panel.ram(0, 7), 0);
}

TEST_F(OledTest, ReleaseClosesSclSdaThenTheController) {
    LineRecorder recorder(board.chip);
    ClosingPlatform closing(board.platform, recorder);
    driver::install_platform(closing);
    {
        auto oled = Oled::create().value();
        ASSERT_EQ(closing.opened.size(), 1U);
        recorder.take();
    }
    const auto events = recorder.take();
    // The SCL handle is closed and the line released, then the same for SDA, then the controller
    // descriptor, opened[0].
    ASSERT_EQ(events.size(), 5U);
    EXPECT_EQ(events[0].kind, Kind::Closed);
    EXPECT_EQ(events[1], (LineEvent{Kind::Released, SCL, 0}));
    EXPECT_EQ(events[2].kind, Kind::Closed);
    EXPECT_EQ(events[3], (LineEvent{Kind::Released, SDA, 0}));
    EXPECT_EQ(events[4],
              (LineEvent{Kind::Closed, static_cast<std::uint32_t>(closing.opened[0]), 0}));
    EXPECT_EQ(board.platform.open_descriptors(), 0U);
}

TEST_F(OledTest, FailedClosesAreLoggedAndReleaseGoesOn) {
    LineRecorder recorder(board.chip);
    ClosingPlatform closing(board.platform, recorder);
    driver::install_platform(closing);
    take_error_lines();
    {
        auto oled = Oled::create().value();
        closing.close_error = EIO;
    }
    // Both line close errors are logged with the errno name, then the controller's own close
    // failure.
    EXPECT_EQ(
        take_error_lines(),
        (std::vector<std::string>{
            "driver::module::oled: Error closing SCL file descriptor: EIO: Input/output error",
            "driver::module::oled: Error closing SDA file descriptor: EIO: Input/output error",
            "driver::core::gpio: Failed to close gpio fd"}));
    // Every descriptor is gone even though each close failed.
    EXPECT_EQ(board.platform.open_descriptors(), 0U);
}

TEST_F(OledTest, ABusyDataLineFailsCreateAndFreesTheClockLine) {
    ASSERT_TRUE(board.chip.hold_line(SDA));
    const auto refused = Oled::create();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().messages(),
              std::vector<std::string>{"Failed to set GPIO as output:Device or resource busy"});
    // The failed create must release the SCL line it already claimed and make no line change.
    EXPECT_FALSE(board.chip.claimed(SCL));
    EXPECT_EQ(board.platform.open_descriptors(), 0U);
    EXPECT_EQ(board.chip.writes(), 0U);

    ASSERT_TRUE(board.chip.release_line(SDA));
    EXPECT_TRUE(Oled::create().has_value());
}

TEST_F(OledTest, ALineChangeFailingDuringInitialisationStopsThereAndReleasesAll) {
    constexpr std::uint64_t GOOD_WRITES = 40;
    // SDA fails after 40 good writes, partway through the initialisation commands.
    board.chip.fail_writes(SDA, EIO, GOOD_WRITES);
    const auto failed = Oled::create();
    ASSERT_FALSE(failed.has_value());
    const std::string& message = failed.error().message();
    EXPECT_TRUE(message.starts_with("Failed to write GPIO for pin_fd ")) << message;
    EXPECT_TRUE(message.ends_with(":Input/output error")) << message;
    EXPECT_EQ(failed.error().messages().size(), 1U);

    // No SDA write happens after the failure, and both lines are released.
    EXPECT_EQ(board.chip.writes(SDA), GOOD_WRITES);
    EXPECT_FALSE(board.chip.claimed(SCL));
    EXPECT_FALSE(board.chip.claimed(SDA));
    EXPECT_EQ(board.platform.open_descriptors(), 0U);
}

TEST_F(OledTest, TheChipCountsWhatTheTransactionArithmeticSays) {
    auto oled = Oled::create().value();
    const std::uint64_t before = board.chip.writes();
    ASSERT_TRUE(oled.send_byte(0x5A).has_value());
    ASSERT_TRUE(oled.i2c_wait_ack().has_value());
    ASSERT_TRUE(oled.i2c_stop().has_value());
    // A byte is 8 × 3 writes, the acknowledge 3 and the stop 3: 30.
    EXPECT_EQ(board.chip.writes() - before, 8U * 3 + 3 + 3);
}

}  // namespace
}  // namespace panel_test

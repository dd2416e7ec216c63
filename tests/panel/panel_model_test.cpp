// The panel model on its own bus: addressing, control bytes, commands and their arguments, and
// the renderings, with transactions the driver itself never sends.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "driver/module/oled.hpp"
#include "sim/png.hpp"
#include "sim_panel.hpp"

namespace panel_test {
namespace {

class PanelModelTest : public ::testing::Test {
  protected:
    // Constructing the board installs the simulated platform for the test, so the driver and each
    // BusWriter reach this chip and panel; its destructor puts the Linux platform back.
    SimBoard board;
};

TEST_F(PanelModelTest, DataGoesToThePageAndColumnAndTheColumnWraps) {
    BusWriter bus;
    // 0x78 is the panel's address, and a 0x00 control byte makes the rest commands; 0xB1 selects
    // page 1, as the reads on page 1 below show.
    bus.transaction({0x78, 0x00, 0xB1});
    bus.transaction({0x78, 0x00, 0x0E});
    bus.transaction({0x78, 0x00, 0x17});  // column 0x7E
    // Control byte 0x40 makes the rest data: three bytes from column 126 fill 126 and 127, then
    // the column wraps to 0 on the same page, leaving page 2 untouched.
    bus.transaction({0x78, 0x40, 0x11, 0x22, 0x33});
    EXPECT_EQ(board.panel.ram(1, 126), 0x11);
    EXPECT_EQ(board.panel.ram(1, 127), 0x22);
    EXPECT_EQ(board.panel.ram(1, 0), 0x33);
    EXPECT_EQ(board.panel.ram(2, 0), 0x00);
    // Each of the four addressed transactions counts once.
    EXPECT_EQ(board.panel.counters().transactions, 4U);
}

TEST_F(PanelModelTest, OtherAddressesAreIgnored) {
    BusWriter bus;
    // Neither 0x7A nor 0x79 is the panel's address, so their data never reaches the RAM and both
    // count only as foreign.
    bus.transaction({0x7A, 0x40, 0xFF, 0xFF});
    bus.transaction({0x79, 0x40, 0xFF});
    EXPECT_EQ(board.panel.ram(0, 0), 0x00);
    EXPECT_EQ(board.panel.counters().foreign_transactions, 2U);
    EXPECT_EQ(board.panel.counters().transactions, 0U);
}

TEST_F(PanelModelTest, TheContinuationBitAlternatesControlAndPayloadBytes) {
    BusWriter bus;
    // Command page 3, then one data byte, then commands for the rest of the transaction.
    bus.transaction({0x78, 0x80, 0xB3, 0xC0, 0x5A, 0x00, 0x05, 0x10});
    // After 0xC0 only 0x5A was data, and it went to column 0; the final 0x00 made 0x05 and 0x10
    // commands that left the column at 5, where this byte lands.
    bus.transaction({0x78, 0x40, 0xA5});
    EXPECT_EQ(board.panel.ram(3, 0), 0x5A);
    EXPECT_EQ(board.panel.ram(3, 5), 0xA5);
}

TEST_F(PanelModelTest, MultiByteCommandsConsumeTheirArguments) {
    BusWriter bus;
    // The expected column assumes that each data byte advances the column and that the page
    // command leaves it where it is.
    int column = 0;
    for (const std::uint8_t command : std::initializer_list<std::uint8_t>{
             0x20, 0x81, 0x8D, 0xA8, 0xD3, 0xD5, 0xD9, 0xDA, 0xDB}) {
        // An argument that would be a page address if taken as a command.
        bus.transaction({0x78, 0x00, 0xB0});
        // Each command here takes one argument; if 0xB5 were read as a command, it would select
        // page 5 and the check on page 0 would fail.
        bus.transaction({0x78, 0x00, command, 0xB5});
        bus.transaction({0x78, 0x40, 0xEE});
        EXPECT_EQ(board.panel.ram(0, column), 0xEE) << std::hex << int{command};
        ++column;
    }
    for (const std::uint8_t command : std::initializer_list<std::uint8_t>{0x21, 0x22}) {
        // These two take two arguments each; no page command is sent, so the page stays 0 only if
        // both 0xB6 and 0xB7 are consumed.
        bus.transaction({0x78, 0x00, command, 0xB6, 0xB7});
        bus.transaction({0x78, 0x40, 0xDD});
        EXPECT_EQ(board.panel.ram(0, column), 0xDD) << std::hex << int{command};
        ++column;
    }
    // Neither the commands nor their arguments fell outside what the model knows.
    EXPECT_EQ(board.panel.counters().unknown_commands, 0U);
}

TEST_F(PanelModelTest, DisplayOffShowsDarkAndKeepsTheRam) {
    // Lit pixels drawn through the driver give the off state something to hide.
    ASSERT_TRUE(driver::clear_line_and_display(0, "ON").has_value());
    const std::string shown = board.panel.render_text();
    ASSERT_NE(shown.find('#'), std::string::npos);
    {
        BusWriter bus;
        // 0xAE turns the display off: the rendering shows no lit pixel, while the RAM is left as
        // it was.
        bus.transaction({0x78, 0x00, 0xAE});
        EXPECT_FALSE(board.panel.display_on());
        EXPECT_EQ(board.panel.render_text().find('#'), std::string::npos);
        // 0xAF turns it back on; the block then ends, and the writer closes its lines.
        bus.transaction({0x78, 0x00, 0xAF});
    }
    // The rendering matches the one from before the off command, so the RAM survived.
    EXPECT_EQ(board.panel.render_text(), shown);
}

TEST_F(PanelModelTest, TextRenderingIsSixtyFourRowsOfTheRam) {
    ASSERT_TRUE(driver::clear_line_and_display(7, "A").has_value());
    const auto lines = rows(board.panel.render_text());
    ASSERT_EQ(lines.size(), 64U);
    for (int y = 0; y < 64; ++y) {
        ASSERT_EQ(lines[static_cast<std::size_t>(y)].size(), 128U);
        for (int x = 0; x < 128; ++x) {
            // Pixel (x, y) is bit y % 8 of the RAM byte at page y / 8 and column x; for example, y
            // = 58 is bit 2 of page 7.
            const bool lit = ((board.panel.ram(y / 8, x) >> (y % 8)) & 1) != 0;
            ASSERT_EQ(lines[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)],
                      lit ? '#' : '.');
        }
    }
    EXPECT_TRUE(shows_glyph(board.panel, 0, 56, 'A'));
}

TEST_F(PanelModelTest, UpdateCallbacksFireOncePerUpdateThatReachedTheBus) {
    std::vector<std::string> renderings;
    // The callback runs after each update and captures the rendering as it is then.
    board.panel.on_update(
        [&](const sim::Panel& panel) { renderings.push_back(panel.render_text()); });

    ASSERT_TRUE(driver::clear_line_and_display(1, "one").has_value());
    // One driver call is one update.
    ASSERT_EQ(renderings.size(), 1U);
    EXPECT_EQ(renderings[0], board.panel.render_text());

    ASSERT_TRUE(driver::clear_partial_line_and_display(1, 30, 60, "two").has_value());
    EXPECT_EQ(renderings.size(), 2U);

    // A claim that fails before any line change is no update.
    ASSERT_TRUE(board.chip.hold_line(SDA));
    // With SDA held, the driver cannot claim its lines, so it fails before writing anything, and
    // no callback runs.
    EXPECT_FALSE(driver::clear_line_and_display(1, "three").has_value());
    ASSERT_TRUE(board.chip.release_line(SDA));
    EXPECT_EQ(renderings.size(), 2U);
    // The panel's own count agrees with the callbacks.
    EXPECT_EQ(board.panel.counters().updates, 2U);
}

}  // namespace
}  // namespace panel_test

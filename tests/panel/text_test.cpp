// The status lines as the panel shows them: whole-line and field updates, what they leave
// alone, the glyph drawing underneath, and the errors of an update.
#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "driver/module/oled.hpp"
#include "driver/module/oled_font.hpp"
#include "sim_panel.hpp"

namespace panel_test {
namespace {

using driver::clear_line_and_display;
using driver::clear_partial_line_and_display;
using driver::Oled;

// The width in pixels of a size-8 character cell.
constexpr int CELL = 6;

class TextTest : public ::testing::Test {
  protected:
    // Every line full of text, so that what an update must leave alone is not dark.
    void fill_panel() {
        // 21 cells of 6 columns reach column 125, and each line gets its own letter.
        for (std::uint8_t line = 0; line < 8; ++line) {
            const std::string text(21, static_cast<char>('a' + line));
            ASSERT_TRUE(clear_line_and_display(line, text).has_value());
        }
        ASSERT_NE(board.panel.ram(7, 127 - 2), 0);
    }

    // Rows of the rendering outside text line `line` are equal; inside it, the columns outside
    // [first, end) are equal.
    ::testing::AssertionResult unchanged_outside(const std::string& before, int line, int first,
                                                 int end) {
        // Both renderings are 64 rows of 128 characters.
        const auto old_rows = rows(before);
        const auto new_rows = rows(board.panel.render_text());
        for (int y = 0; y < 64; ++y) {
            const std::string& was = old_rows[static_cast<std::size_t>(y)];
            const std::string& now = new_rows[static_cast<std::size_t>(y)];
            const bool in_line = y / 8 == line;
            for (int x = 0; x < 128; ++x) {
                if (in_line && x >= first && x < end) {
                    continue;
                }
                if (was[static_cast<std::size_t>(x)] != now[static_cast<std::size_t>(x)]) {
                    return ::testing::AssertionFailure()
                           << "pixel (" << x << ", " << y << ") changed";
                }
            }
        }
        return ::testing::AssertionSuccess();
    }

    SimBoard board;
};

TEST_F(TextTest, AFullLineShowsItsTextAndLeavesTheOtherLinesAlone) {
    fill_panel();
    const std::string before = board.panel.render_text();

    ASSERT_TRUE(clear_line_and_display(2, "Tgt:").has_value());

    const std::string text = "Tgt:";
    for (std::size_t i = 0; i < text.size(); ++i) {
        EXPECT_TRUE(shows_glyph(board.panel, static_cast<int>(i) * CELL, 16,
                                static_cast<std::uint8_t>(text[i])));
    }
    // Four cells cover columns 0 to 23, and the whole rest of the line is blanked, which erases
    // the fill.
    EXPECT_TRUE(dark(board.panel, 2, 24, 128));
    EXPECT_TRUE(unchanged_outside(before, 2, 0, 128));
}

TEST_F(TextTest, AFieldIsBlankedAndDrawnWithinItsColumnsOnly) {
    fill_panel();
    ASSERT_TRUE(clear_line_and_display(5, "OSC:").has_value());
    // This second field, at 46..64, must survive the next update.
    ASSERT_TRUE(clear_partial_line_and_display(5, 46, 64, "999").has_value());
    const std::string before = board.panel.render_text();

    // The field 24..42 holds exactly three cells of 6 columns.
    ASSERT_TRUE(clear_partial_line_and_display(5, 24, 42, "12M").has_value());

    EXPECT_TRUE(shows_glyph(board.panel, 24, 40, '1'));
    EXPECT_TRUE(shows_glyph(board.panel, 30, 40, '2'));
    EXPECT_TRUE(shows_glyph(board.panel, 36, 40, 'M'));
    // The label before the field survives.
    EXPECT_TRUE(shows_glyph(board.panel, 0, 40, 'O'));
    EXPECT_TRUE(unchanged_outside(before, 5, 24, 42));
}

TEST_F(TextTest, TextLongerThanItsFieldIsCutAtTheFieldsEnd) {
    fill_panel();
    const std::string before = board.panel.render_text();

    // Twelve columns hold two cells, so only "12" is drawn and the rest is dropped.
    ASSERT_TRUE(clear_partial_line_and_display(2, 30, 42, "12345").has_value());

    EXPECT_TRUE(shows_glyph(board.panel, 30, 16, '1'));
    EXPECT_TRUE(shows_glyph(board.panel, 36, 16, '2'));
    // The unchanged check also covers column 42 onward, so no part of '3' spilled out.
    EXPECT_TRUE(unchanged_outside(before, 2, 30, 42));
}

TEST_F(TextTest, BytesWithoutAGlyphAreSkippedWithoutAGap) {
    // Newlines, other control bytes, 0x7F and above, tab, carriage return and an embedded NUL
    // (kept by the length 5) all lack a glyph; the literal is split after \x1F so that B is not
    // read into the hex escape.
    for (const std::string& text : {std::string("A\nB"),
                                    std::string("A\x01\x7F\xFF\x1F"
                                                "B"),
                                    std::string("\tA\rB\0", 5)}) {
        ASSERT_TRUE(clear_line_and_display(0, text).has_value());
        EXPECT_TRUE(shows_glyph(board.panel, 0, 0, 'A'));
        // B follows A in the very next cell; no blank cell is left for the skipped bytes.
        EXPECT_TRUE(shows_glyph(board.panel, 6, 0, 'B'));
        // Nothing is drawn after B, and clearing the line wipes out the previous case's text.
        EXPECT_TRUE(dark(board.panel, 0, 12, 128));
    }
}

TEST_F(TextTest, AnEmptyTextBlanksTheRegion) {
    fill_panel();
    const std::string before = board.panel.render_text();
    // An empty text still blanks the whole field.
    ASSERT_TRUE(clear_partial_line_and_display(6, 24, 72, "").has_value());
    EXPECT_TRUE(dark(board.panel, 6, 24, 72));
    EXPECT_TRUE(unchanged_outside(before, 6, 24, 72));

    // An empty text for a whole line blanks all 128 columns.
    ASSERT_TRUE(clear_line_and_display(3, "").has_value());
    EXPECT_TRUE(dark(board.panel, 3, 0, 128));
}

TEST_F(TextTest, AnEmptyFieldChangesNothing) {
    fill_panel();
    const std::string before = board.panel.render_text();
    struct Case {
        std::uint8_t start;
        std::uint8_t end;
    };
    // Start equal to end, a reversed pair, a field wholly past column 127 and 255..0 are all empty
    // fields; the call still succeeds and leaves the panel exactly as it was.
    for (const Case c : {Case{40, 40}, Case{42, 30}, Case{128, 200}, Case{255, 0}}) {
        ASSERT_TRUE(clear_partial_line_and_display(4, c.start, c.end, "XYZ").has_value())
            << int{c.start} << ".." << int{c.end};
        EXPECT_EQ(board.panel.render_text(), before) << int{c.start} << ".." << int{c.end};
    }
}

TEST_F(TextTest, NothingIsDrawnBeyondThePanelsRightEdge) {
    fill_panel();
    const std::string before = board.panel.render_text();

    // 25 characters: the 22nd keeps its first two columns, the rest falls off the edge.
    ASSERT_TRUE(clear_line_and_display(1, "0123456789ABCDEFGHIJKLMNO").has_value());
    // Cell 21 (index 20) covers columns 120 to 125, so 'L' starts at 126.
    EXPECT_TRUE(shows_glyph(board.panel, 120, 8, 'K'));
    const auto l = driver::oled_font::glyph(8, 'L');
    // Only glyph columns 0 and 1 of 'L' fit, in columns 126 and 127.
    EXPECT_EQ(board.panel.ram(1, 126), l[0]);
    EXPECT_EQ(board.panel.ram(1, 127), l[1]);
    EXPECT_TRUE(unchanged_outside(before, 1, 0, 128));

    // A field reaching past column 127 ends there.
    const std::string with_line = board.panel.render_text();
    // The field is cut to 120..127: 'A' fills 120 to 125, and 'B' gets two columns.
    ASSERT_TRUE(clear_partial_line_and_display(3, 120, 200, "AB").has_value());
    EXPECT_TRUE(shows_glyph(board.panel, 120, 24, 'A'));
    const auto b = driver::oled_font::glyph(8, 'B');
    EXPECT_EQ(board.panel.ram(3, 126), b[0]);
    EXPECT_EQ(board.panel.ram(3, 127), b[1]);
    // The comparison is against the rendering taken after the first update.
    EXPECT_TRUE(unchanged_outside(with_line, 3, 120, 128));
}

TEST_F(TextTest, ALineBelowThePanelIsRefusedBeforeTheBusIsTouched) {
    fill_panel();
    const std::string before = board.panel.render_text();
    // The write count taken before the calls shows that an invalid line is refused before any
    // write.
    const std::uint64_t writes = board.chip.writes();

    const auto full = clear_line_and_display(8, "X");
    const auto partial = clear_partial_line_and_display(255, 0, 12, "X");
    ASSERT_FALSE(full.has_value());
    ASSERT_FALSE(partial.has_value());
    // 8 is one past the last line, 7, and the message quotes the number given.
    EXPECT_EQ(full.error().message(), "Invalid line 8");
    EXPECT_EQ(partial.error().message(), "Invalid line 255");
    EXPECT_EQ(board.chip.writes(), writes);
    EXPECT_EQ(board.panel.render_text(), before);
}

TEST_F(TextTest, AnUpdateWhileAnotherHoldsTheLinesFailsAtOnce) {
    ASSERT_TRUE(clear_line_and_display(2, "Tgt:").has_value());
    const std::string before = board.panel.render_text();
    {
        // While this object lives, it holds the bus lines, so both text calls must fail when they
        // try to claim them.
        const auto first = Oled::create().value();
        for (const auto& second :
             {clear_line_and_display(2, "X"), clear_partial_line_and_display(2, 30, 42, "Y")}) {
            ASSERT_FALSE(second.has_value());
            // The outer message names the phase, and the inner one the GPIO claim failing with
            // EBUSY.
            EXPECT_EQ(
                second.error().messages(),
                (std::vector<std::string>{"Initializing OLED",
                                          "Failed to set GPIO as output:Device or resource busy"}));
        }
    }
    // The failed calls drew nothing, and once the Oled is destroyed the lines are free again.
    EXPECT_EQ(board.panel.render_text(), before);
    EXPECT_TRUE(clear_line_and_display(2, "X").has_value());
}

TEST_F(TextTest, ConcurrentUpdatesNeverInterleaveOnTheBus) {
    constexpr int THREADS = 3;
    constexpr int UPDATES = 4;
    // Each thread has its own message list, so no two threads push to the same vector.
    std::vector<std::vector<std::string>> failures(THREADS);
    {
        // The jthreads join at the end of this block, before any check reads failures or counters.
        std::vector<std::jthread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < UPDATES; ++i) {
                    // Each thread updates its own line.
                    const auto line = static_cast<std::uint8_t>(t);
                    if (auto done = clear_partial_line_and_display(line, 0, 60, "busy?"); !done) {
                        failures[static_cast<std::size_t>(t)].push_back(done.error().message());
                    }
                }
            });
        }
    }
    for (const auto& messages : failures) {
        for (const std::string& message : messages) {
            // A call may lose the race for the lines, but only at initialization.
            EXPECT_EQ(message, "Initializing OLED");
        }
    }
    const auto counters = board.panel.counters();
    // Interleaved bit streams from two threads would show up as a foreign address or an unknown
    // command.
    EXPECT_EQ(counters.foreign_transactions, 0U);
    EXPECT_EQ(counters.unknown_commands, 0U);
    // Every descriptor was closed, whether the update succeeded or failed.
    EXPECT_EQ(board.platform.open_descriptors(), 0U);
}

TEST_F(TextTest, AFailingLineChangeIsReportedWithThePhaseItHitAndReleasesAll) {
    // Where the phases end, measured on clean updates.
    std::uint64_t create_writes = 0;
    {
        // The SCL writes of creation alone, counted from the fresh board's zero.
        const auto oled = Oled::create().value();
        create_writes = board.chip.writes(driver::OLED_SCL_LINE);
    }
    const std::uint64_t start = board.chip.writes(driver::OLED_SCL_LINE);
    ASSERT_TRUE(clear_line_and_display(4, "Z").has_value());
    // The SCL writes of a whole update, creation included.
    const std::uint64_t update_writes = board.chip.writes(driver::OLED_SCL_LINE) - start;

    struct Case {
        std::uint64_t good_writes;
        const char* context;
    };
    // As the expected contexts show, the cases fail the very first write, the last write of
    // creation, the first write after it, and the last write of the update.
    const Case cases[] = {
        {0, "Initializing OLED"},
        {create_writes - 1, "Initializing OLED"},
        {create_writes, "Clearing OLED"},
        {update_writes - 1, "Refreshing OLED"},
    };
    for (const Case& c : cases) {
        // The failure is set just around the call and cleared right after it, before any assertion
        // can return early.
        board.chip.fail_writes(driver::OLED_SCL_LINE, EIO, c.good_writes);
        const auto failed = clear_line_and_display(4, "Z");
        board.chip.fail_writes(driver::OLED_SCL_LINE, 0);
        ASSERT_FALSE(failed.has_value()) << c.good_writes;
        const auto& messages = failed.error().messages();
        ASSERT_EQ(messages.size(), 2U) << c.good_writes;
        EXPECT_EQ(messages[0], c.context) << c.good_writes;
        // The cause comes from the GPIO write and names the descriptor.
        EXPECT_TRUE(messages[1].starts_with("Failed to write GPIO for pin_fd ")) << messages[1];
        EXPECT_TRUE(messages[1].ends_with(":Input/output error")) << messages[1];
        // Each failure releases every descriptor and both lines.
        EXPECT_EQ(board.platform.open_descriptors(), 0U);
        EXPECT_FALSE(board.chip.claimed(SCL));
        EXPECT_FALSE(board.chip.claimed(SDA));
    }
}

// The glyph drawing under the text calls, read back from the frame buffer.
class ShowCharTest : public ::testing::Test {
  protected:
    // The frame buffer stores 8 bytes per column, one bit per row; (50, 20), for example, is bit 4
    // of byte 402.
    static bool lit(const Oled& oled, int x, int y) {
        const auto buffer = oled.frame_buffer();
        return ((buffer[static_cast<std::size_t>(x * 8 + y / 8)] >> (y % 8)) & 1) != 0;
    }
    static int lit_count(const Oled& oled) {
        const auto buffer = oled.frame_buffer();
        int count = 0;
        for (const std::uint8_t byte : buffer) {
            // Counting every lit bit shows whether anything was drawn outside the expected cell.
            count += std::popcount(byte);
        }
        return count;
    }

    SimBoard board;
};

TEST_F(ShowCharTest, EachSizeDrawsItsGlyphBandByBand) {
    struct Case {
        std::uint8_t size;
        int width;
        int height;  // rows the stored bands cover
    };
    // Sizes 8 and 12 are both 6 columns wide, but the glyph for 12 is stored as two 8-row bands
    // covering 16 rows; 16 is 8 x 16 and 24 is 12 x 24.
    for (const Case c : {Case{8, 6, 8}, Case{12, 6, 16}, Case{16, 8, 16}, Case{24, 12, 24}}) {
        SCOPED_TRACE(int{c.size});
        Oled oled = Oled::create().value();
        const int x = 50;
        // Since 20 is not a multiple of 8, every band straddles two frame-buffer bytes.
        const int y = 20;
        ASSERT_TRUE(oled.show_char(x, y, 'R', c.size, 1).has_value());
        const auto glyph = driver::oled_font::glyph(c.size, 'R');
        // For size 24, for example, this is 12 * 24 / 8 = 36 bytes.
        ASSERT_EQ(glyph.size(), static_cast<std::size_t>(c.width * c.height / 8));
        int expected_lit = 0;
        for (int band = 0; band < c.height / 8; ++band) {
            for (int column = 0; column < c.width; ++column) {
                // The bands are stored one after another, each as `width` column bytes.
                const std::uint8_t byte = glyph[static_cast<std::size_t>(band * c.width + column)];
                for (int bit = 0; bit < 8; ++bit) {
                    const bool expected = ((byte >> bit) & 1) != 0;
                    expected_lit += expected ? 1 : 0;
                    ASSERT_EQ(lit(oled, x + column, y + band * 8 + bit), expected)
                        << "column " << column << " row " << band * 8 + bit;
                }
            }
        }
        // No pixel outside the glyph's ink was lit.
        EXPECT_EQ(lit_count(oled), expected_lit);
    }
}

TEST_F(ShowCharTest, ModesDrawInvertOrFillTheCell) {
    const auto glyph = driver::oled_font::glyph(8, 'R');
    int ink = 0;
    for (const std::uint8_t byte : glyph) {
        ink += std::popcount(byte);
    }
    struct Case {
        std::uint8_t mode;
        int lit;
    };
    // Mode 1 draws the ink and mode 0 its inverse within the 6 x 8 = 48 pixel cell, while modes 2
    // and 255 are expected to light the whole cell.
    for (const Case c : {Case{1, ink}, Case{0, 48 - ink}, Case{2, 48}, Case{255, 48}}) {
        Oled oled = Oled::create().value();
        ASSERT_TRUE(oled.show_char(10, 3, 'R', 8, c.mode).has_value());
        EXPECT_EQ(lit_count(oled), c.lit) << "mode " << int{c.mode};
    }
}

TEST_F(ShowCharTest, OnlyTheCellsPixelsChangeEvenAcrossPages) {
    Oled oled = Oled::create().value();
    // Fills the cells at rows 0..7 and 8..15.
    ASSERT_TRUE(oled.show_char(0, 0, 'A', 8, 2).has_value());
    ASSERT_TRUE(oled.show_char(0, 8, 'A', 8, 2).has_value());
    // A space at row 4 spans rows 4..11 across both pages; in mode 1 its blank pixels clear those
    // rows, leaving rows 0..3 and 12..15 lit.
    ASSERT_TRUE(oled.show_char(0, 4, ' ', 8, 1).has_value());
    for (int x = 0; x < 6; ++x) {
        for (int y = 0; y < 16; ++y) {
            EXPECT_EQ(lit(oled, x, y), y < 4 || y >= 12) << x << ", " << y;
        }
    }
    // 6 columns by 8 remaining rows; nothing outside columns 0..5 was touched.
    EXPECT_EQ(lit_count(oled), 6 * 8);
}

TEST_F(ShowCharTest, PixelsBeyondThePanelAreNotDrawn) {
    struct Case {
        std::uint8_t x;
        std::uint8_t y;
        std::uint8_t size;
        int lit;
    };
    // Mode 2 fills the cell, so the count is the part of the cell that lies on the 128 x 64 panel;
    // a cell at or past the edge, even at 255, 255 with the largest size, lights nothing.
    const Case cases[] = {
        {125, 60, 8, 3 * 4},    // three columns and four rows remain
        {120, 50, 24, 8 * 14},  // a 12 x 24 cell with 8 columns and 14 rows on the panel
        {128, 0, 8, 0},        {0, 64, 8, 0}, {255, 255, 24, 0},
    };
    for (const Case& c : cases) {
        Oled oled = Oled::create().value();
        ASSERT_TRUE(oled.show_char(c.x, c.y, 'W', c.size, 2).has_value());
        EXPECT_EQ(lit_count(oled), c.lit) << int{c.x} << ", " << int{c.y};
    }
}

TEST_F(ShowCharTest, UnsupportedSizesAndCodes) {
    Oled oled = Oled::create().value();
    for (const std::uint8_t size : std::initializer_list<std::uint8_t>{0, 1}) {
        // Sizes 0 and 1 are accepted without error, yet the final count shows that they drew
        // nothing.
        EXPECT_TRUE(oled.show_char(0, 0, 'A', size, 2).has_value()) << int{size};
    }
    for (const std::uint8_t size : std::initializer_list<std::uint8_t>{2, 7, 9, 10, 32, 255}) {
        const auto drawn = oled.show_char(0, 0, 'A', size, 2);
        ASSERT_FALSE(drawn.has_value()) << int{size};
        // Every other size listed is refused with this message.
        EXPECT_EQ(drawn.error().message(), "Invalid size");
    }
    const auto control = oled.show_char(0, 0, 0x7F, 8, 2);
    ASSERT_FALSE(control.has_value());
    // The code is quoted in lowercase hex.
    EXPECT_EQ(control.error().message(), "No glyph for code 0x7f");
    EXPECT_EQ(lit_count(oled), 0);
}

TEST(OledFont, QuotedEntriesOfTheSmallFont) {
    using driver::oled_font::glyph;
    // Turns a glyph span into a vector, so that whole glyphs can be compared with EXPECT_EQ.
    const auto bytes = [](std::span<const std::uint8_t> g) {
        return std::vector(g.begin(), g.end());
    };
    // A space is six blank columns.
    EXPECT_EQ(bytes(glyph(8, ' ')), std::vector<std::uint8_t>(6, 0x00));
    EXPECT_EQ(bytes(glyph(8, '0')),
              (std::vector<std::uint8_t>{0x00, 0x3E, 0x51, 0x49, 0x45, 0x3E}));
    EXPECT_EQ(bytes(glyph(8, 'A')),
              (std::vector<std::uint8_t>{0x00, 0x7C, 0x12, 0x11, 0x12, 0x7C}));
    EXPECT_EQ(bytes(glyph(8, 0x7B)), std::vector<std::uint8_t>(6, 0x14));
    // The spacing column: blank in every glyph but the table's last.
    for (int code = 0x20; code <= 0x7E; ++code) {
        // 0x7B has the one entry whose first column is not blank, as its check above shows.
        if (code == 0x7B) {
            continue;
        }
        const auto g = glyph(8, static_cast<std::uint8_t>(code));
        ASSERT_EQ(g.size(), 6U) << code;
        EXPECT_EQ(g[0], 0) << code;
        if (code != ' ') {
            // Every printable code except space has some ink.
            EXPECT_NE(bytes(g), std::vector<std::uint8_t>(6, 0)) << code;
        }
    }
    // Codes below 0x20, 0x7F and an unknown size each give an empty span.
    EXPECT_TRUE(glyph(8, 0x1F).empty());
    EXPECT_TRUE(glyph(8, 0x7F).empty());
    EXPECT_TRUE(glyph(10, 'A').empty());
    for (const std::uint8_t size : std::initializer_list<std::uint8_t>{12, 16, 24}) {
        // The size is the number of 8-row bands times half the size in columns: 12 gives 2 * 6 =
        // 12 bytes, 16 gives 2 * 8 = 16, and 24 gives 3 * 12 = 36.
        EXPECT_EQ(glyph(size, '~').size(), static_cast<std::size_t>((size + 7) / 8 * (size / 2)));
    }
}

}  // namespace
}  // namespace panel_test

// The text layer of the panel: glyphs drawn into the frame buffer, pages sent to the panel, and
// the two self-contained update calls of the status screen.
#include <algorithm>
#include <array>
#include <mutex>

#include "driver/module/oled.hpp"
#include "driver/module/oled_font.hpp"
#include "log/log.hpp"

namespace driver {

namespace {

constexpr std::uint8_t TEXT_SIZE = 8;
constexpr std::uint8_t TEXT_MODE = 1;
constexpr unsigned TEXT_CELL_WIDTH = 6;

// One update at a time from this process: two updates would compete for the GPIO lines and the
// later one would fail its claim. Only another process holding the lines makes the claim fail.
std::mutex g_panel_updates;

Result<void> check_line(std::uint8_t line) {
    if (line >= OLED_PAGES) {
        return std::unexpected(protocol::ErrorChain(fmt::format("Invalid line {}", line)));
    }
    return {};
}

// Columns [start, end) of the panel that a field covers: cut at the panel's edge, and empty
// when end is not above start.
unsigned field_width(std::uint8_t start, std::uint8_t end) {
    const unsigned stop = std::min<unsigned>(end, OLED_WIDTH);
    return start < stop ? stop - start : 0;
}

// Draws the printable bytes of `text` on `line` from frame buffer column 0. Other bytes take no
// space. Drawing stops at the panel's edge; what lies beyond it would not be shown anyway.
Result<void> draw_text(Oled& oled, std::uint8_t line, std::string_view text) {
    unsigned x = 0;
    for (const char byte : text) {
        const auto code = static_cast<std::uint8_t>(byte);
        if (code < oled_font::FIRST_CODE || code > oled_font::LAST_CODE) {
            continue;
        }
        if (x >= OLED_WIDTH) {
            break;
        }
        if (auto drawn =
                oled.show_char(static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(line * 8U),
                               code, TEXT_SIZE, TEXT_MODE);
            !drawn) {
            return drawn;
        }
        x += TEXT_CELL_WIDTH;
    }
    return {};
}

}  // namespace

void Oled::set_pixel(unsigned x, unsigned y, bool lit) {
    if (x >= OLED_WIDTH || y >= OLED_HEIGHT) {
        return;
    }
    std::uint8_t& byte = frame_buffer_[x * OLED_PAGES + y / 8];
    const auto mask = static_cast<std::uint8_t>(1U << (y % 8));
    byte = static_cast<std::uint8_t>(lit ? byte | mask : byte & ~mask);
}

Result<void> Oled::show_char(std::uint8_t x, std::uint8_t y, std::uint8_t code, std::uint8_t size,
                             std::uint8_t mode) {
    const unsigned bytes = size == TEXT_SIZE ? TEXT_CELL_WIDTH : (size + 7U) / 8U * (size / 2U);
    if (bytes == 0) {
        return {};
    }
    if (size != 8 && size != 12 && size != 16 && size != 24) {
        return std::unexpected(protocol::ErrorChain("Invalid size"));
    }
    const auto glyph = oled_font::glyph(size, code);
    if (glyph.size() != bytes) {
        return std::unexpected(
            protocol::ErrorChain(fmt::format("No glyph for code {:#04x}", code)));
    }
    // A glyph taller than 8 rows is a series of bands of `width` columns, top band first.
    const unsigned width = size == TEXT_SIZE ? TEXT_CELL_WIDTH : size / 2U;
    for (unsigned i = 0; i < bytes; ++i) {
        const unsigned column = x + i % width;
        const unsigned top = y + 8U * (i / width);
        for (unsigned bit = 0; bit < 8; ++bit) {
            const bool set = ((glyph[i] >> bit) & 1U) != 0;
            const bool lit = mode == 1 ? set : mode == 0 ? !set : true;
            set_pixel(column, top + bit, lit);
        }
    }
    return {};
}

void Oled::clear_columns(std::uint8_t line, std::uint8_t first, std::uint8_t end) {
    if (line >= OLED_PAGES) {
        return;
    }
    for (unsigned column = first; column < std::min<unsigned>(end, OLED_WIDTH); ++column) {
        frame_buffer_[column * OLED_PAGES + line] = 0;
    }
}

Result<void> Oled::send_page(std::uint8_t line, std::uint8_t column, std::size_t count) {
    const std::array<std::uint8_t, 3> address = {
        static_cast<std::uint8_t>(OLED_PAGE_ADDRESS + line),
        static_cast<std::uint8_t>(OLED_LOWER_COLUMN | (column & 0x0FU)),
        static_cast<std::uint8_t>(OLED_HIGHER_COLUMN | (column >> 4U))};
    for (const std::uint8_t command : address) {
        if (auto sent = wr_byte(command); !sent) {
            return sent;
        }
    }
    std::array<std::uint8_t, OLED_WIDTH> bytes{};
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = frame_buffer_[i * OLED_PAGES + line];
    }
    return send_data(std::span(bytes).first(count));
}

Result<void> Oled::clear_line(std::uint8_t line) {
    if (auto valid = check_line(line); !valid) {
        return valid;
    }
    clear_columns(line, 0, OLED_WIDTH);
    return refresh_line(line);
}

Result<void> Oled::refresh_line(std::uint8_t line) {
    if (auto valid = check_line(line); !valid) {
        return valid;
    }
    return send_page(line, 0, OLED_WIDTH);
}

Result<void> Oled::refresh_partial_line(std::uint8_t line, std::uint8_t start, std::uint8_t end) {
    if (auto valid = check_line(line); !valid) {
        return valid;
    }
    const unsigned width = field_width(start, end);
    if (width == 0) {
        return {};
    }
    return send_page(line, start, width);
}

Result<void> clear_line_and_display(std::uint8_t line, std::string_view text) {
    if (auto valid = check_line(line); !valid) {
        return valid;
    }
    const std::lock_guard update(g_panel_updates);
    auto oled = Oled::create();
    if (!oled) {
        return std::unexpected(std::move(oled.error()).context("Initializing OLED"));
    }
    if (auto cleared = oled->clear_line(line); !cleared) {
        return std::unexpected(std::move(cleared.error()).context("Clearing OLED"));
    }
    if (auto drawn = draw_text(*oled, line, text); !drawn) {
        return drawn;
    }
    if (auto refreshed = oled->refresh_line(line); !refreshed) {
        return std::unexpected(std::move(refreshed.error()).context("Refreshing OLED"));
    }
    return {};
}

Result<void> clear_partial_line_and_display(std::uint8_t line, std::uint8_t start, std::uint8_t end,
                                            std::string_view text) {
    if (auto valid = check_line(line); !valid) {
        return valid;
    }
    const std::lock_guard update(g_panel_updates);
    auto oled = Oled::create();
    if (!oled) {
        return std::unexpected(std::move(oled.error()).context("Initializing OLED"));
    }
    // The frame buffer's first columns stand for the field: they are what refresh_partial_line
    // sends to panel columns start onwards, so those are the ones blanked and drawn into.
    oled->clear_columns(line, 0, static_cast<std::uint8_t>(field_width(start, end)));
    if (auto cleared = oled->refresh_partial_line(line, start, end); !cleared) {
        return std::unexpected(std::move(cleared.error()).context("Clearing OLED"));
    }
    if (auto drawn = draw_text(*oled, line, text); !drawn) {
        return drawn;
    }
    if (auto refreshed = oled->refresh_partial_line(line, start, end); !refreshed) {
        return std::unexpected(std::move(refreshed.error()).context("Refreshing OLED"));
    }
    return {};
}

}  // namespace driver

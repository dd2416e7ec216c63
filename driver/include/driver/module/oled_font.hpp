// The panel's bitmap fonts, one table per size, in the column-byte layout the frame buffer uses.
//
//   size  cell (columns x rows)  bytes per glyph     codes
//   8     6 x 8                  6                   0x20 to 0x7B (+ 0x7C to 0x7E, see below)
//   12    6 x 16 (12 used)       12 (2 bands of 6)   0x20 to 0x7E
//   16    8 x 16                 16 (2 bands of 8)   0x20 to 0x7E
//   24    12 x 24                36 (3 bands of 12)  0x20 to 0x7E
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace driver::oled_font {

inline constexpr std::uint8_t FIRST_CODE = 0x20;
inline constexpr std::uint8_t LAST_CODE = 0x7E;
// The 6x8 table ends at 0x7B; 0x7C to 0x7E ('|', '}', '~') come from a supplement of three glyphs
// in the same style, kept apart so the table itself has its fixed size.
inline constexpr std::uint8_t F6X8_LAST_CODE = 0x7B;

inline constexpr std::size_t F6X8_BYTES = 552;
inline constexpr std::size_t F6X8_SUPPLEMENT_BYTES = 18;
inline constexpr std::size_t F6X12_BYTES = 1140;
inline constexpr std::size_t F8X16_BYTES = 1520;
inline constexpr std::size_t F12X24_BYTES = 3420;

extern const std::array<std::uint8_t, F6X8_BYTES> F6X8;
extern const std::array<std::uint8_t, F6X8_SUPPLEMENT_BYTES> F6X8_SUPPLEMENT;
extern const std::array<std::uint8_t, F6X12_BYTES> F6X12;
extern const std::array<std::uint8_t, F8X16_BYTES> F8X16;
extern const std::array<std::uint8_t, F12X24_BYTES> F12X24;

// Returns: the glyph bytes of `code` in the font of height `size` (8, 12, 16 or 24), or an empty
// span when that font has no such size or no glyph for the code.
std::span<const std::uint8_t> glyph(std::uint8_t size, std::uint8_t code);

}  // namespace driver::oled_font

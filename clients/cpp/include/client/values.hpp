// Values the service accepts where a field's wire width allows more: the clock table, the
// target supply range, gains in percent, phases in degrees.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace client {

// The frequencies, in kHz, that the sample clock and the target clock accept.
inline constexpr std::array<std::uint32_t, 6> CLOCK_TABLE_KHZ = {4000,  8000,  12000,
                                                                 24000, 48000, 65000};
inline constexpr std::uint32_t SUPPLY_MIN_MV = 2000;
inline constexpr std::uint32_t SUPPLY_MAX_MV = 4100;
inline constexpr std::uint32_t GAIN_MAX_PERCENT = 100;
inline constexpr std::uint32_t PHASE_MAX_DEGREES = 359;

// "4000, 8000, 12000, 24000, 48000 or 65000".
inline std::string clock_table_text() {
    std::string text;
    for (std::size_t i = 0; i < CLOCK_TABLE_KHZ.size(); ++i) {
        if (i > 0) {
            text += i + 1 == CLOCK_TABLE_KHZ.size() ? " or " : ", ";
        }
        text += std::to_string(CLOCK_TABLE_KHZ[i]);
    }
    return text;
}

}  // namespace client

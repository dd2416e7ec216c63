// The UART's line as the simulated board times it: how long one character takes for a
// configuration word, and the bytes that travel on the line with the time each one has fully
// arrived.
//
// Configuration word (register 0x4C of the Hw block):
//   19..16 stop bits code: 0 one, 1 one and a half, 2 and above two
//   15..12 parity code: 0 none, 1 to 15 one parity bit
//   11..8  data bits: 5 to 8 (below 5 counts as 5, above 8 as 8)
//   7..0   baud-rate code: BAUD_RATES[code], codes beyond the table run at BAUD_RATES[0]
// A character is one start bit, the data bits, the parity bit if any, and the stop bits.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

namespace sim {

inline constexpr std::array<std::uint32_t, 11> BAUD_RATES = {
    9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600, 1000000, 2000000, 3000000};

struct LineTiming {
    std::chrono::nanoseconds character{0};
    unsigned data_bits = 8;

    // The bits of a byte that a character of this line carries.
    std::uint8_t carried(std::uint8_t byte) const {
        return static_cast<std::uint8_t>(byte & ((1U << data_bits) - 1));
    }
};

std::uint32_t baud_rate(std::uint8_t code);
LineTiming line_timing(std::uint32_t config_word);

// One byte on the line, with the time its last stop bit has passed.
struct LineByte {
    std::chrono::steady_clock::time_point at;
    std::uint8_t value = 0;
};

}  // namespace sim

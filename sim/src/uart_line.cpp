#include "sim/uart_line.hpp"

#include <algorithm>

namespace sim {

namespace {
constexpr unsigned MIN_DATA_BITS = 5;
constexpr unsigned MAX_DATA_BITS = 8;
}  // namespace

std::uint32_t baud_rate(std::uint8_t code) {
    return code < BAUD_RATES.size() ? BAUD_RATES[code] : BAUD_RATES[0];
}

LineTiming line_timing(std::uint32_t config_word) {
    const auto baud = baud_rate(static_cast<std::uint8_t>(config_word & 0xFF));
    const unsigned data_bits = std::clamp((config_word >> 8) & 0xFU, MIN_DATA_BITS, MAX_DATA_BITS);
    const unsigned parity_bits = ((config_word >> 12) & 0xFU) != 0 ? 1 : 0;
    const unsigned stop_code = (config_word >> 16) & 0xFU;
    // Counted in half bits, for the one and a half stop bits of code 1.
    const unsigned stop_half_bits = stop_code == 0 ? 2 : stop_code == 1 ? 3 : 4;
    const unsigned half_bits = 2 * (1 + data_bits + parity_bits) + stop_half_bits;
    const auto nanoseconds = (std::uint64_t{half_bits} * 1'000'000'000ULL + baud) / (2ULL * baud);
    return {std::chrono::nanoseconds(nanoseconds), data_bits};
}

}  // namespace sim

// Samples of a channel read-out: signed 16-bit values, two bytes each in the board's native
// little-endian order, exactly as the sample memory holds them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace client {

inline constexpr std::size_t SAMPLE_BYTES = 2;

inline std::int16_t sample_at(std::span<const std::uint8_t> bytes, std::size_t index) {
    const auto low = bytes[SAMPLE_BYTES * index];
    const auto high = bytes[SAMPLE_BYTES * index + 1];
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
}

// Every whole sample of `bytes`; a trailing odd byte is not a sample.
inline std::vector<std::int16_t> samples_from_bytes(std::span<const std::uint8_t> bytes) {
    std::vector<std::int16_t> samples(bytes.size() / SAMPLE_BYTES);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = sample_at(bytes, i);
    }
    return samples;
}

}  // namespace client

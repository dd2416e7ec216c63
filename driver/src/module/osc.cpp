/*
 * Drives a capture engine through four memory-mapped register windows: a control window (sample
 * length, pre-sample length, trigger settings, status and the single and force strobes), one
 * sample window per channel, and a gain window. The gain register also holds fields this file does
 * not own, so writes to it start from a read of its current value. create opens all four windows,
 * and every other method is a const call on them, so the methods can be called in any order. Wave
 * reads turn sample positions into byte ranges of the chosen channel's window. Gains are percent
 * in the API and 0–255 raw in the register.
 */
#include "driver/module/osc.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "log/log.hpp"

namespace driver {

namespace {

constexpr const char* TARGET = "driver::module::osc";

// Capture control window.
constexpr std::uint32_t OSC_CTL_OFFSET_STATUS = 0x00;
// Single and force are strobe registers; they are only written through pulse.
constexpr std::uint32_t OSC_CTL_OFFSET_SINGLE = 0x08;
constexpr std::uint32_t OSC_CTL_OFFSET_FORCE = 0x0C;
// The sample length register receives the capture length rounded up to whole steps of 1024. The
// pre-sample register receives the delay unchanged.
constexpr std::uint32_t OSC_CTL_OFFSET_SAMPLE_LEN = 0x14;
constexpr std::uint32_t OSC_CTL_OFFSET_PRE_SAMPLE_LEN = 0x18;
constexpr std::uint32_t OSC_CTL_TRIGGER_SOURCE = 0x1C;
constexpr std::uint32_t OSC_CTL_TRIGGER_MODE = 0x20;
constexpr std::uint32_t OSC_CTL_TRIGGER_EDGE = 0x24;
constexpr std::uint32_t OSC_CTL_TRIGGER_EDGE_LEVEL = 0x28;

constexpr std::uint32_t OSC_STROBE_HIGH = 0xFFFFFFFF;
constexpr std::uint32_t OSC_STROBE_LOW = 0;

// Sample lengths go in steps of 1024; this mask holds the remainder below one step.
constexpr std::uint32_t OSC_SAMPLE_LEN_STEP_MASK = 1024 - 1;
// This is the largest multiple of 1024 that fits in 32 bits (0xFFFFFC00). Any length above it
// would wrap to 0 when rounded up.
constexpr std::uint32_t OSC_SAMPLE_LEN_MAX = ~OSC_SAMPLE_LEN_STEP_MASK;
// Each sample takes two bytes of a channel window, so sample offsets and lengths are doubled to
// get byte ranges.
constexpr std::uint32_t OSC_BYTES_PER_SAMPLE = 2;

// Gain window; the register is shared with the Hw block's TGT supply level.
//   31..26  25          24          23..16       15..8         7..0
//   zero    ch0 strobe  ch1 strobe  not ours     ch0 raw gain  ch1 raw gain
constexpr std::uint32_t OSC_GAIN_OFFSET = 0x04;
// ANDing with this mask keeps the three low bytes, so the result has both strobes and the zero
// bits cleared.
constexpr std::uint32_t OSC_GAIN_LOW_MASK = 0x00FFFFFF;
constexpr std::uint32_t OSC_GAIN_CH0_SHIFT = 8;
// Keeps every low-24 bit except channel 0's gain byte, so bits 23..16 and channel 1's gain survive
// while both strobes start low.
constexpr std::uint32_t OSC_GAIN_CH0_KEPT_MASK = 0x00FF00FF;
constexpr std::uint32_t OSC_GAIN_CH0_STROBE = 1U << 25;
constexpr std::uint32_t OSC_GAIN_CH1_SHIFT = 0;
// Same for channel 1: keeps bits 23..8 and clears channel 1's gain byte and both strobes.
constexpr std::uint32_t OSC_GAIN_CH1_KEPT_MASK = 0x00FFFF00;
constexpr std::uint32_t OSC_GAIN_CH1_STROBE = 1U << 24;
constexpr std::uint32_t OSC_GAIN_RAW_MASK = 0xFF;

// Gains above 100 percent are refused before scaling.
constexpr std::uint8_t OSC_GAIN_PERCENT_MAX = 100;
// Percent to raw level, in single precision as the engine's scale is defined.
constexpr float OSC_GAIN_SCALE = 2.55f;
constexpr float OSC_GAIN_RAW_MAX = 255.0f;

// The trigger source, mode and edge getters keep the low byte; the edge level getter keeps the low
// 16 bits.
constexpr std::uint32_t LOW_BYTE_MASK = 0xFF;
constexpr std::uint32_t LOW_HALF_MASK = 0xFFFF;

// std::clamp brings the value into 0..255 first, because converting a float outside the uint8_t
// range is undefined. The cast then drops any fraction.
std::uint8_t clamp_to_byte(float value) {
    return static_cast<std::uint8_t>(std::clamp(value, 0.0f, OSC_GAIN_RAW_MAX));
}

}  // namespace

Result<Osc> Osc::create() {
    // Each early return releases the windows opened before it, latest first.
    auto control = Axi::create(OSC_CTL_BASE, OSC_CTL_SIZE);
    if (!control) {
        return std::unexpected(std::move(control.error()));
    }
    auto channel0 = Axi::create(OSC_CH0_BASE, OSC_SAMPLE_MEMORY_SIZE);
    if (!channel0) {
        return std::unexpected(std::move(channel0.error()));
    }
    auto channel1 = Axi::create(OSC_CH1_BASE, OSC_SAMPLE_MEMORY_SIZE);
    if (!channel1) {
        return std::unexpected(std::move(channel1.error()));
    }
    auto gain = Axi::create(OSC_GAIN_BASE, OSC_GAIN_SIZE);
    if (!gain) {
        return std::unexpected(std::move(gain.error()));
    }
    return Osc(std::move(*control), std::move(*channel0), std::move(*channel1), std::move(*gain));
}

// Reads a control register and logs it at debug level only on success. The result, value or error,
// is returned unchanged.
Result<std::uint32_t> Osc::read_logged(std::uint32_t offset, const char* name) const {
    auto value = control_.read_register(offset);
    if (value) {
        LOG_DEBUG(TARGET, "Read {} with value: {}", name, *value);
    }
    return value;
}

Result<void> Osc::set_sample_length(std::uint32_t length) const {
    LOG_DEBUG(TARGET, "Starting set_sample_length with sample_length: {}", length);
    // Lengths above OSC_SAMPLE_LEN_MAX are refused, because rounding them up would wrap past 32
    // bits.
    if (length > OSC_SAMPLE_LEN_MAX) {
        return std::unexpected(protocol::ErrorChain("Invalid sample length"));
    }
    // Rounds up to the next multiple of 1024: 1500 becomes 2048, 1024 stays 1024 and 0 stays 0.
    // The register gets the rounded value, not the length asked for.
    const std::uint32_t rounded = (length + OSC_SAMPLE_LEN_STEP_MASK) & ~OSC_SAMPLE_LEN_STEP_MASK;
    LOG_DEBUG(TARGET, "Calculated actual sample length: {}", rounded);
    return control_.write_register(OSC_CTL_OFFSET_SAMPLE_LEN, rounded);
}

Result<std::uint32_t> Osc::get_sample_length() const {
    LOG_DEBUG(TARGET, "Starting get_sample_length");
    return read_logged(OSC_CTL_OFFSET_SAMPLE_LEN, "OSC_CTL_OFFSET_SAMPLE_LEN");
}

// A strobe register starts its action on all ones and is returned to zero at once.
Result<void> Osc::pulse(std::uint32_t strobe_offset) const {
    // A failed high write returns at once, without the low write.
    if (auto high = control_.write_register(strobe_offset, OSC_STROBE_HIGH); !high) {
        return high;
    }
    return control_.write_register(strobe_offset, OSC_STROBE_LOW);
}

Result<void> Osc::single() const {
    LOG_DEBUG(TARGET, "Starting single");
    return pulse(OSC_CTL_OFFSET_SINGLE);
}

Result<void> Osc::force() const {
    LOG_DEBUG(TARGET, "Starting force");
    return pulse(OSC_CTL_OFFSET_FORCE);
}

// Returns the raw status word; no bits are decoded here.
Result<std::uint32_t> Osc::get_trigger_status() const {
    LOG_DEBUG(TARGET, "Starting get_trigger_status");
    return read_logged(OSC_CTL_OFFSET_STATUS, "OSC_CTL_OFFSET_STATUS");
}

// Maps a channel and a sample range to that channel's window and a byte range inside it. Only
// channels 0 and 1 are accepted.
Result<Osc::ByteRange> Osc::sample_range(std::uint8_t channel, std::uint32_t offset,
                                         std::uint32_t length) const {
    LOG_DEBUG(TARGET, "Starting get_wave with channel: {}, offset: {}, length: {}", channel, offset,
              length);
    const Axi* window = nullptr;
    switch (channel) {
        case 0:
            window = &channel0_;
            break;
        case 1:
            window = &channel1_;
            break;
        default:
            return std::unexpected(protocol::ErrorChain("Invalid channel"));
    }
    // Doubled in 64 bits: a range whose byte offset or length does not fit the 32-bit window
    // arithmetic lies outside every window and is refused, never wrapped into one.
    const std::uint64_t byte_offset = std::uint64_t{offset} * OSC_BYTES_PER_SAMPLE;
    // For offset 1000 and length 512 samples, the range starts at byte 2000 and is 1024 bytes
    // long.
    const std::uint64_t byte_length = std::uint64_t{length} * OSC_BYTES_PER_SAMPLE;
    // This check only keeps both values within 32 bits; it does not compare them with
    // window->size().
    if (byte_offset > UINT32_MAX || byte_length > UINT32_MAX) {
        return std::unexpected(
            protocol::ErrorChain(fmt::format("AXI invalid offset {} and size {} , total size: {}",
                                             byte_offset, byte_length, window->size())));
    }
    // The window pointer points at a member of this Osc, so it is only meaningful while this
    // object lives.
    return ByteRange{window, static_cast<std::uint32_t>(byte_offset),
                     static_cast<std::uint32_t>(byte_length)};
}

// Reads the byte range through the window's read_u8_buffer. An error from sample_range is passed
// back as it is.
Result<protocol::Bytes> Osc::get_wave(std::uint8_t channel, std::uint32_t offset,
                                      std::uint32_t length) const {
    auto range = sample_range(channel, offset, length);
    if (!range) {
        return std::unexpected(std::move(range.error()));
    }
    return range->window->read_u8_buffer(range->offset, range->length);
}

// Uses the same range as get_wave, but returns the window's view of those bytes instead of a read
// buffer.
Result<std::span<const std::uint8_t>> Osc::wave_view(std::uint8_t channel, std::uint32_t offset,
                                                     std::uint32_t length) const {
    auto range = sample_range(channel, offset, length);
    if (!range) {
        return std::unexpected(std::move(range.error()));
    }
    return range->window->view(range->offset, range->length);
}

Result<void> Osc::set_channel_gain(std::uint8_t channel, std::uint8_t gain) const {
    LOG_DEBUG(TARGET, "Starting set_channel_gain with channel: {}, gain: {}", channel, gain);
    if (gain > OSC_GAIN_PERCENT_MAX) {
        return std::unexpected(protocol::ErrorChain("Invalid gain value"));
    }
    // Scales percent to raw by 2.55 and truncates: 50 percent gives 127.5, which is stored as 127.
    // The clamp keeps float rounding from leaving 0..255.
    const std::uint8_t raw = clamp_to_byte(std::trunc(static_cast<float>(gain) * OSC_GAIN_SCALE));
    LOG_DEBUG(TARGET, "Calculated raw gain: {}", raw);
    return set_channel_gain_raw(channel, raw);
}

Result<std::pair<std::uint8_t, std::uint8_t>> Osc::get_channel_gain() const {
    LOG_DEBUG(TARGET, "Starting get_channel_gain");
    auto value = gain_.read_register(OSC_GAIN_OFFSET);
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    const auto percent = [&](std::uint32_t shift) {
        const auto raw = static_cast<float>((*value >> shift) & OSC_GAIN_RAW_MASK);
        // Divides each raw byte by 2.55 and rounds to nearest. Raw 128 gives 50.2, reported as 50.
        // Raw 127, written for 50 percent, gives 49.8 and reads back as 50.
        return clamp_to_byte(std::round(raw / OSC_GAIN_SCALE));
    };
    // Channel 0 comes first in the pair, channel 1 second.
    return std::pair{percent(OSC_GAIN_CH0_SHIFT), percent(OSC_GAIN_CH1_SHIFT)};
}

// The engine takes a channel's gain on the rise of that channel's strobe: the first write
// drops both strobes, the second sets the gain and raises the strobe. Both start from one read.
Result<void> Osc::set_channel_gain_raw(std::uint8_t channel, std::uint8_t raw) const {
    LOG_DEBUG(TARGET, "Starting set_channel_gain_raw with channel: {}, gain: {}", channel, raw);
    auto current = gain_.read_register(OSC_GAIN_OFFSET);
    if (!current) {
        return std::unexpected(std::move(current.error()));
    }
    std::uint32_t raised = 0;
    switch (channel) {
        case 0:
            raised = (*current & OSC_GAIN_CH0_KEPT_MASK) |
                     (std::uint32_t{raw} << OSC_GAIN_CH0_SHIFT) | OSC_GAIN_CH0_STROBE;
            break;
        case 1:
            raised = (*current & OSC_GAIN_CH1_KEPT_MASK) |
                     (std::uint32_t{raw} << OSC_GAIN_CH1_SHIFT) | OSC_GAIN_CH1_STROBE;
            break;
        default:
            // An invalid channel returns after the read but before any write, so the register is
            // left as it was.
            return std::unexpected(protocol::ErrorChain("Invalid channel"));
    }
    // Example with register 0x02AB1020, channel 0 and raw 0x33. The first write is 0x00AB1020,
    // which drops the strobes. The second write is 0x02AB3320, which sets the new gain and raises
    // channel 0's strobe.
    if (auto dropped = gain_.write_register(OSC_GAIN_OFFSET, *current & OSC_GAIN_LOW_MASK);
        !dropped) {
        return dropped;
    }
    return gain_.write_register(OSC_GAIN_OFFSET, raised);
}

Result<void> Osc::set_sample_delay(std::uint32_t delay) const {
    LOG_DEBUG(TARGET, "Starting set_sample_delay with delay: {}", delay);
    // The delay is written to the pre-sample length register unchanged, with no range check.
    return control_.write_register(OSC_CTL_OFFSET_PRE_SAMPLE_LEN, delay);
}

Result<std::uint32_t> Osc::get_sample_delay() const {
    LOG_DEBUG(TARGET, "Starting get_sample_delay");
    return read_logged(OSC_CTL_OFFSET_PRE_SAMPLE_LEN, "OSC_CTL_OFFSET_PRE_SAMPLE_LEN");
}

Result<void> Osc::set_trigger_source(std::uint8_t source) const {
    LOG_DEBUG(TARGET, "Starting set_trigger_source with source: {}", source);
    return control_.write_register(OSC_CTL_TRIGGER_SOURCE, source);
}

Result<std::uint8_t> Osc::get_trigger_source() const {
    LOG_DEBUG(TARGET, "Starting get_trigger_source");
    auto value = read_logged(OSC_CTL_TRIGGER_SOURCE, "OSC_CTL_TRIGGER_SOURCE");
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    // Only the low byte is kept, matching the uint8_t that the setter writes.
    return static_cast<std::uint8_t>(*value & LOW_BYTE_MASK);
}

Result<void> Osc::set_trigger_mode(std::uint8_t mode) const {
    LOG_DEBUG(TARGET, "Starting set_trigger_mode with mode: {}", mode);
    return control_.write_register(OSC_CTL_TRIGGER_MODE, mode);
}

Result<std::uint8_t> Osc::get_trigger_mode() const {
    LOG_DEBUG(TARGET, "Starting get_trigger_mode");
    auto value = read_logged(OSC_CTL_TRIGGER_MODE, "OSC_CTL_TRIGGER_MODE");
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    return static_cast<std::uint8_t>(*value & LOW_BYTE_MASK);
}

Result<void> Osc::set_trigger_edge(std::uint8_t edge) const {
    LOG_DEBUG(TARGET, "Starting set_trigger_edge with edge: {}", edge);
    return control_.write_register(OSC_CTL_TRIGGER_EDGE, edge);
}

Result<std::uint8_t> Osc::get_trigger_edge() const {
    LOG_DEBUG(TARGET, "Starting get_trigger_edge");
    auto value = read_logged(OSC_CTL_TRIGGER_EDGE, "OSC_CTL_TRIGGER_EDGE");
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    return static_cast<std::uint8_t>(*value & LOW_BYTE_MASK);
}

Result<void> Osc::set_trigger_edge_level(std::int16_t level) const {
    LOG_DEBUG(TARGET, "Starting set_trigger_edge_level with level: {}", level);
    // The register holds the level sign-extended to 32 bits.
    return control_.write_register(OSC_CTL_TRIGGER_EDGE_LEVEL,
                                   static_cast<std::uint32_t>(std::int32_t{level}));
}

Result<std::int16_t> Osc::get_trigger_edge_level() const {
    LOG_DEBUG(TARGET, "Starting get_trigger_edge_level");
    auto value = read_logged(OSC_CTL_TRIGGER_EDGE_LEVEL, "OSC_CTL_TRIGGER_EDGE_LEVEL");
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    // Keeps the low 16 bits and reads them as signed. A written -1 is stored as 0xFFFFFFFF, masked
    // to 0xFFFF on read, and comes back as -1.
    return static_cast<std::int16_t>(*value & LOW_HALF_MASK);
}

}  // namespace driver

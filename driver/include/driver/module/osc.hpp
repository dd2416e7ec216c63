// The FPGA's two-channel oscilloscope capture engine: capture settings, trigger, channel gains
// and the read-out of the sample memories it fills.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "driver/core/axi.hpp"
#include "protocol/frame.hpp"

namespace driver {

inline constexpr std::uint32_t OSC_CTL_BASE = 0x43C20000;
inline constexpr std::uint32_t OSC_CTL_SIZE = 0x1000;
inline constexpr std::uint32_t OSC_CH0_BASE = 0x10000000;
inline constexpr std::uint32_t OSC_CH1_BASE = 0x20000000;
inline constexpr std::uint32_t OSC_SAMPLE_MEMORY_SIZE = 0x10000000;
// The gain register lives in the Hw block; the Osc maps the first 4 KiB of it again.
inline constexpr std::uint32_t OSC_GAIN_BASE = 0x43C10000;
inline constexpr std::uint32_t OSC_GAIN_SIZE = 0x1000;

// Holds only its four windows: every setting lives in the engine's registers and every getter
// reads them back. Channel numbers are 0 and 1.
class Osc {
  public:
    // Opens the capture control, channel 0, channel 1 and gain windows in that order; writes
    // no register. Returns: the first window error (windows already opened are released).
    static Result<Osc> create();

    // Rounds up to a multiple of 1024. Returns: "Invalid sample length" above 0xFFFFFC00,
    // which has no such multiple in 32 bits.
    Result<void> set_sample_length(std::uint32_t length) const;
    Result<std::uint32_t> get_sample_length() const;
    // Pulse the single-capture or forced-trigger strobe.
    Result<void> single() const;
    Result<void> force() const;
    Result<std::uint32_t> get_trigger_status() const;

    // A copy of `length` samples (2 bytes each, as the memory holds them) from sample `offset`.
    // Returns: "Invalid channel", or the block-read error naming the byte range.
    Result<protocol::Bytes> get_wave(std::uint8_t channel, std::uint32_t offset,
                                     std::uint32_t length) const;
    // The same samples as a view of the sample memory, valid while the Osc lives; it shows
    // what the memory holds when it is read, including a capture that overwrites it.
    Result<std::span<const std::uint8_t>> wave_view(std::uint8_t channel, std::uint32_t offset,
                                                    std::uint32_t length) const;

    // Gain in percent, 0 to 100. Returns: "Invalid gain value", "Invalid channel".
    Result<void> set_channel_gain(std::uint8_t channel, std::uint8_t gain) const;
    // Percent gains of channel 0 (first) and channel 1 (second).
    Result<std::pair<std::uint8_t, std::uint8_t>> get_channel_gain() const;
    // Raw gain level 0 to 255. Returns: "Invalid channel" (after reading, before writing).
    Result<void> set_channel_gain_raw(std::uint8_t channel, std::uint8_t raw) const;

    Result<void> set_sample_delay(std::uint32_t delay) const;
    Result<std::uint32_t> get_sample_delay() const;
    Result<void> set_trigger_source(std::uint8_t source) const;
    Result<std::uint8_t> get_trigger_source() const;
    Result<void> set_trigger_mode(std::uint8_t mode) const;
    Result<std::uint8_t> get_trigger_mode() const;
    Result<void> set_trigger_edge(std::uint8_t edge) const;
    Result<std::uint8_t> get_trigger_edge() const;
    Result<void> set_trigger_edge_level(std::int16_t level) const;
    Result<std::int16_t> get_trigger_edge_level() const;

  private:
    struct ByteRange {
        const Axi* window;
        std::uint32_t offset;
        std::uint32_t length;
    };

    Osc(Axi control, Axi channel0, Axi channel1, Axi gain)
        : gain_(std::move(gain)),
          channel1_(std::move(channel1)),
          channel0_(std::move(channel0)),
          control_(std::move(control)) {}

    Result<ByteRange> sample_range(std::uint8_t channel, std::uint32_t offset,
                                   std::uint32_t length) const;
    Result<void> pulse(std::uint32_t strobe_offset) const;
    Result<std::uint32_t> read_logged(std::uint32_t offset, const char* name) const;

    // Declared last to first: members are destroyed in reverse, so a released Osc unmaps its
    // windows in the order they were opened.
    Axi gain_;
    Axi channel1_;
    Axi channel0_;
    Axi control_;
};

}  // namespace driver

/*
 * Sets and reads two clock synthesizers, the sample clock and the target clock, each through its
 * own AXI window. A frequency is set by writing the table row's md and d0 and then a load command.
 * Only the six table frequencies can be set, and a read reports a frequency only when md and d0
 * match a row exactly. The sample synthesizer also takes a phase in whole degrees, stored as
 * millidegrees and made active by the same load.
 */
#include "driver/module/clock.hpp"

#include <array>
#include <optional>

#include "log/log.hpp"

namespace driver {

namespace {

constexpr const char* TARGET = "driver::module::clock";

// Both synthesizers share this layout.
//   md (0x200):  15..8 feedback multiplier M | 7..0 input divider D
constexpr std::uint32_t MD_OFFSET = 0x200;
constexpr std::uint32_t D0_OFFSET = 0x208;
constexpr std::uint32_t P0_OFFSET = 0x20C;
constexpr std::uint32_t LOAD_OFFSET = 0x25C;
constexpr std::uint32_t LOAD_TAKE_OVER = 3;

constexpr std::uint32_t MILLIDEGREES_PER_DEGREE = 1000;
// 4294967295 / 1000 = 4294967 degrees, the largest value whose millidegree product still fits in
// 32 bits.
constexpr std::uint32_t PHASE_MAX_DEGREES = UINT32_MAX / MILLIDEGREES_PER_DEGREE;

// From a 50 MHz reference: output = 50 MHz x M / D / d0, with M = 48, D = 5 (480 MHz) for all
// rows but the last, and M = 39, D = 5 (390 MHz) for 65 MHz.
struct ClockSetting {
    std::uint32_t khz;
    std::uint32_t md;
    std::uint32_t d0;
};
// Example row one: md 0x3005 is M = 0x30 = 48 and D = 5, so 50 MHz x 48 / 5 = 480 MHz, and 480 /
// 120 = 4 MHz = 4000 kHz. The last row, md 0x2705, gives M = 39: 390 MHz / 6 = 65 MHz.
constexpr std::array<ClockSetting, 6> CLOCK_SETTINGS = {{
    {4000, 0x3005, 120},
    {8000, 0x3005, 60},
    {12000, 0x3005, 40},
    {24000, 0x3005, 20},
    {48000, 0x3005, 10},
    {65000, 0x2705, 6},
}};

// Exact match only: 5000 kHz, or any value between rows, gives nullopt and then "Invalid clock".
std::optional<ClockSetting> setting_for(std::uint32_t khz) {
    for (const ClockSetting& setting : CLOCK_SETTINGS) {
        if (setting.khz == khz) {
            return setting;
        }
    }
    return std::nullopt;
}

protocol::ErrorChain invalid_clock() {
    return protocol::ErrorChain("Invalid clock");
}

// The synthesizer takes over md and d0 together on the load, so both are written first.
Result<void> set_clock(const Axi& window, std::uint32_t khz) {
    const auto setting = setting_for(khz);
    if (!setting) {
        return std::unexpected(invalid_clock());
    }
    LOG_DEBUG(TARGET, "Calculated md: {}, d0: {}", setting->md, setting->d0);
    // If this write or the d0 write fails, no load is written, so the synthesizer does not take
    // over a half-written pair.
    if (auto md = window.write_register(MD_OFFSET, setting->md); !md) {
        return md;
    }
    if (auto d0 = window.write_register(D0_OFFSET, setting->d0); !d0) {
        return d0;
    }
    return window.write_register(LOAD_OFFSET, LOAD_TAKE_OVER);
}

Result<std::uint32_t> get_clock(const Axi& window) {
    auto md = window.read_register(MD_OFFSET);
    if (!md) {
        return std::unexpected(std::move(md.error()));
    }
    auto d0 = window.read_register(D0_OFFSET);
    if (!d0) {
        return std::unexpected(std::move(d0.error()));
    }
    // A register pair that matches no row, for example one written by other means, reads as
    // "Invalid clock" even though the synthesizer may be running.
    for (const ClockSetting& setting : CLOCK_SETTINGS) {
        if (setting.md == *md && setting.d0 == *d0) {
            return setting.khz;
        }
    }
    return std::unexpected(invalid_clock());
}

}  // namespace

Result<Clock> Clock::create() {
    auto sample = Axi::create(CLOCK_OSC_BASE, CLOCK_SIZE);
    if (!sample) {
        return std::unexpected(std::move(sample.error()));
    }
    auto tgt = Axi::create(CLOCK_TGT_BASE, CLOCK_SIZE);
    if (!tgt) {
        return std::unexpected(std::move(tgt.error()));
    }
    // If the target window fails, the sample window is unmapped when its Axi goes out of scope.
    return Clock(std::move(*sample), std::move(*tgt));
}

Result<void> Clock::set_osc_clock_value(std::uint32_t khz) const {
    LOG_DEBUG(TARGET, "Starting set_osc_clock with clk: {}", khz);
    return set_clock(sample_, khz);
}

Result<std::uint32_t> Clock::get_osc_clock_value() const {
    LOG_DEBUG(TARGET, "Starting get_osc_clock_value");
    return get_clock(sample_);
}

Result<void> Clock::set_tgt_clock_value(std::uint32_t khz) const {
    LOG_DEBUG(TARGET, "Starting set_tgt_clock with clk: {}", khz);
    return set_clock(tgt_, khz);
}

Result<std::uint32_t> Clock::get_tgt_clock_value() const {
    LOG_DEBUG(TARGET, "Starting get_tgt_clock_value");
    return get_clock(tgt_);
}

// The load also re-applies whatever md and d0 the synthesizer holds; they are not rewritten.
Result<void> Clock::set_osc_sample_phase(std::uint32_t degrees) const {
    LOG_DEBUG(TARGET, "Starting set_osc_phase_shift with deg: {}", degrees);
    if (degrees > PHASE_MAX_DEGREES) {
        return std::unexpected(protocol::ErrorChain("Invalid phase value"));
    }
    // Cannot overflow: the check above caps degrees at 4294967, and 4294967 x 1000 = 4294967000 is
    // below 2^32.
    const std::uint32_t millidegrees = degrees * MILLIDEGREES_PER_DEGREE;
    if (auto phase = sample_.write_register(P0_OFFSET, millidegrees); !phase) {
        return phase;
    }
    LOG_DEBUG(TARGET, "Wrote P0_OFFSET with value: {}", millidegrees);
    return sample_.write_register(LOAD_OFFSET, LOAD_TAKE_OVER);
}

Result<std::uint32_t> Clock::get_osc_sample_phase() const {
    LOG_DEBUG(TARGET, "Starting get_osc_phase_shift");
    auto millidegrees = sample_.read_register(P0_OFFSET);
    if (!millidegrees) {
        return std::unexpected(std::move(millidegrees.error()));
    }
    LOG_DEBUG(TARGET, "Read P0_OFFSET with value: {}", *millidegrees);
    // Integer division truncates: a register holding 90500 reads as 90. Values written by
    // set_osc_sample_phase are whole degrees and come back unchanged.
    return *millidegrees / MILLIDEGREES_PER_DEGREE;
}

}  // namespace driver

// The Hw window and its TGT supply, TGT clock gate and bitstream identity registers.
#include "driver/module/hw.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "log/log.hpp"

namespace driver {

namespace {

constexpr const char* TARGET = "driver::module::hw";

constexpr std::uint32_t TGT_VOLTAGE_ENABLE_OFFSET = 0x00;
constexpr std::uint32_t TGT_VOLTAGE_LEVEL_OFFSET = 0x04;
constexpr std::uint32_t TGT_CLOCK_ENABLE_OFFSET = 0x08;
constexpr std::uint32_t TGT_BITSTREAM_ID_OFFSET = 0x0C;
constexpr std::uint32_t TGT_BITSTREAM_VERSION_OFFSET = 0x10;

// Supply level register (0x04):
//   31..27  26      25..24  23..16      15..0
//   zero    strobe  zero    level code  not ours (kept as read)
constexpr std::uint32_t TGT_LEVEL_KEPT_MASK = 0x0000FFFF;
constexpr std::uint32_t TGT_LEVEL_LOW_MASK = 0x00FFFFFF;
constexpr std::uint32_t TGT_LEVEL_CODE_SHIFT = 16;
constexpr std::uint32_t TGT_LEVEL_CODE_MASK = 0xFF;
constexpr std::uint32_t TGT_LEVEL_STROBE = 1U << 26;

// Bitstream identity, first word:   31..24 variant | 23..16 unused | 15..14 stage | 13..0 build
// Bitstream identity, second word:  31..24 unused  | 23..20 major | 19..12 minor | 11..0 patch
constexpr std::uint32_t ID_VARIANT_SHIFT = 24;
constexpr std::uint32_t ID_VARIANT_MASK = 0xFF;
constexpr std::uint32_t ID_STAGE_SHIFT = 14;
constexpr std::uint32_t ID_STAGE_MASK = 0x3;
constexpr std::uint32_t ID_BUILD_MASK = 0x3FFF;
constexpr std::uint32_t VERSION_MAJOR_SHIFT = 20;
constexpr std::uint32_t VERSION_MAJOR_MASK = 0xF;
constexpr std::uint32_t VERSION_MINOR_SHIFT = 12;
constexpr std::uint32_t VERSION_MINOR_MASK = 0xFF;
constexpr std::uint32_t VERSION_PATCH_MASK = 0xFFF;

constexpr std::uint32_t BYTE_MASK = 0xFF;

// The supply's 21 level codes. Each stands for the 100 mV band that starts at `millivolts`;
// the last band also takes its upper edge.
struct VoltageLevel {
    std::uint32_t millivolts;
    std::uint8_t code;
};
constexpr std::array<VoltageLevel, 21> VOLTAGE_LEVELS = {{
    {2000, 0x00}, {2100, 0x27}, {2200, 0x46}, {2300, 0x5F}, {2400, 0x74}, {2500, 0x86},
    {2600, 0x94}, {2700, 0xA1}, {2800, 0xAC}, {2900, 0xB6}, {3000, 0xBF}, {3100, 0xC7},
    {3200, 0xCE}, {3300, 0xD5}, {3400, 0xDA}, {3500, 0xE0}, {3600, 0xE5}, {3700, 0xE9},
    {3800, 0xED}, {3900, 0xF1}, {4000, 0xF5},
}};
constexpr std::uint32_t VOLTAGE_MIN = 2000;
constexpr std::uint32_t VOLTAGE_MAX = 4100;
constexpr std::uint32_t VOLTAGE_BAND = 100;

std::optional<std::uint8_t> level_code(std::uint32_t millivolts) {
    if (millivolts < VOLTAGE_MIN || millivolts > VOLTAGE_MAX) {
        return std::nullopt;
    }
    const std::size_t band = (millivolts - VOLTAGE_MIN) / VOLTAGE_BAND;
    return VOLTAGE_LEVELS[std::min(band, VOLTAGE_LEVELS.size() - 1)].code;
}

std::optional<std::uint32_t> level_millivolts(std::uint32_t code) {
    for (const VoltageLevel& level : VOLTAGE_LEVELS) {
        if (level.code == code) {
            return level.millivolts;
        }
    }
    return std::nullopt;
}

std::string_view variant_name(std::uint32_t variant) {
    switch (variant) {
        case 0:
            return "Q4";
        case 1:
            return "Z6";
        default:
            return "Unknown";
    }
}

std::string_view stage_name(std::uint32_t stage) {
    switch (stage) {
        case 0:
            return "alpha";
        case 1:
            return "beta";
        case 2:
            return "release";
        default:
            return "Unknown";
    }
}

// The supply latches the code on the strobe's rising edge, so the strobe is first dropped
// with the old code still in place, then raised together with the new code.
Result<void> load_level(const Axi& axi, std::uint8_t code) {
    auto current = axi.read_register(TGT_VOLTAGE_LEVEL_OFFSET);
    if (!current) {
        return std::unexpected(std::move(current.error()));
    }
    if (auto dropped = axi.write_register(TGT_VOLTAGE_LEVEL_OFFSET, *current & TGT_LEVEL_LOW_MASK);
        !dropped) {
        return dropped;
    }
    const std::uint32_t raised = (*current & TGT_LEVEL_KEPT_MASK) |
                                 (std::uint32_t{code} << TGT_LEVEL_CODE_SHIFT) | TGT_LEVEL_STROBE;
    return axi.write_register(TGT_VOLTAGE_LEVEL_OFFSET, raised);
}

}  // namespace

Result<std::unique_ptr<Hw>> Hw::create() {
    auto axi = Axi::create(HW_BASE, HW_SIZE);
    if (!axi) {
        return std::unexpected(std::move(axi.error()));
    }
    return std::make_unique<Hw>(std::move(*axi));
}

Result<void> Hw::tgt_set_voltage_enable(std::uint8_t enable) const {
    LOG_DEBUG(TARGET, "Starting voltage_enable with enable: {}", enable);
    return axi_.write_register(TGT_VOLTAGE_ENABLE_OFFSET, enable != 0 ? 1U : 0U);
}

Result<std::uint8_t> Hw::tgt_get_voltage_enable() const {
    LOG_DEBUG(TARGET, "Starting get_voltage_enable");
    auto value = axi_.read_register(TGT_VOLTAGE_ENABLE_OFFSET);
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    LOG_DEBUG(TARGET, "Read register: {:x}", *value);
    return static_cast<std::uint8_t>(*value & BYTE_MASK);
}

Result<void> Hw::tgt_set_voltage_value(std::uint32_t millivolts) const {
    LOG_DEBUG(TARGET, "Starting set_voltage with voltage: {}", millivolts);
    const auto code = level_code(millivolts);
    if (!code) {
        return std::unexpected(protocol::ErrorChain("Invalid voltage value"));
    }
    LOG_DEBUG(TARGET, "Calculated register value for voltage: {}", *code);
    return load_level(axi_, *code);
}

Result<std::uint32_t> Hw::tgt_get_voltage_value() const {
    LOG_DEBUG(TARGET, "Starting get_voltage");
    auto value = axi_.read_register(TGT_VOLTAGE_LEVEL_OFFSET);
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    LOG_DEBUG(TARGET, "Read register: {:x}", *value);
    const auto millivolts =
        level_millivolts((*value >> TGT_LEVEL_CODE_SHIFT) & TGT_LEVEL_CODE_MASK);
    if (!millivolts) {
        return std::unexpected(protocol::ErrorChain("Invalid voltage register value"));
    }
    return *millivolts;
}

Result<void> Hw::tgt_set_voltage_raw_value(std::uint8_t code) const {
    LOG_DEBUG(TARGET, "Starting set_voltage_raw with raw: {}", code);
    return load_level(axi_, code);
}

Result<void> Hw::tgt_set_clock_enable(std::uint8_t enable) const {
    LOG_DEBUG(TARGET, "Starting tgt_clock_enable with enable: {}", enable);
    return axi_.write_register(TGT_CLOCK_ENABLE_OFFSET, enable);
}

Result<std::uint8_t> Hw::tgt_get_clock_enable() const {
    LOG_DEBUG(TARGET, "Starting tgt_get_clock_enable");
    auto value = axi_.read_register(TGT_CLOCK_ENABLE_OFFSET);
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    LOG_DEBUG(TARGET, "Read register: {:x}", *value);
    return static_cast<std::uint8_t>(*value & BYTE_MASK);
}

Result<std::string> Hw::get_bitstream_version() const {
    LOG_DEBUG(TARGET, "Starting get_bitstream_version");
    auto id = axi_.read_register(TGT_BITSTREAM_ID_OFFSET);
    if (!id) {
        return std::unexpected(std::move(id.error()));
    }
    auto version = axi_.read_register(TGT_BITSTREAM_VERSION_OFFSET);
    if (!version) {
        return std::unexpected(std::move(version.error()));
    }
    LOG_DEBUG(TARGET, "Read registers: {:x}, {:x}", *id, *version);
    return fmt::format(
        "{}-{}.{}.{}-{}.{}", variant_name((*id >> ID_VARIANT_SHIFT) & ID_VARIANT_MASK),
        (*version >> VERSION_MAJOR_SHIFT) & VERSION_MAJOR_MASK,
        (*version >> VERSION_MINOR_SHIFT) & VERSION_MINOR_MASK, *version & VERSION_PATCH_MASK,
        stage_name((*id >> ID_STAGE_SHIFT) & ID_STAGE_MASK), *id & ID_BUILD_MASK);
}

}  // namespace driver

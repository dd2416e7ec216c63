// Payload records. Each record is a plain struct; its declarative description (name, fields in
// wire order, per-field validation, source location) drives decode, encode and the debug form
// (`decode<R>`, `encode`, `debug` in record_description.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "protocol/decode_error.hpp"
#include "protocol/frame.hpp"
#include "protocol/record_description.hpp"

namespace protocol {

struct U8Wrapper {
    std::uint8_t self_0 = 0;

    bool operator==(const U8Wrapper&) const = default;
};
struct I16Wrapper {
    std::int16_t self_0 = 0;

    bool operator==(const I16Wrapper&) const = default;
};
struct U32Wrapper {
    std::uint32_t self_0 = 0;

    bool operator==(const U32Wrapper&) const = default;
};
template <std::uint8_t MIN, std::uint8_t MAX>
struct U8Range {
    std::uint8_t value = 0;

    bool operator==(const U8Range&) const = default;
};

struct ReadRegister {
    std::uint32_t base_addr = 0;
    std::uint32_t offset = 0;

    bool operator==(const ReadRegister&) const = default;
};
struct WriteRegister {
    std::uint32_t base_addr = 0;
    std::uint32_t offset = 0;
    std::uint32_t value = 0;

    bool operator==(const WriteRegister&) const = default;
};

struct ChannelGain {
    std::uint8_t channel = 0;
    std::uint8_t gain = 0;

    bool operator==(const ChannelGain&) const = default;
};
struct ChannelWave {
    std::uint8_t channel = 0;
    std::uint32_t offset = 0;
    std::uint32_t length = 0;

    bool operator==(const ChannelWave&) const = default;
};

struct I2cConfig {
    std::uint8_t addr = 0;
    std::uint8_t speed = 0;

    bool operator==(const I2cConfig&) const = default;
};
struct SpiConfig {
    std::uint16_t psc = 0;
    std::uint8_t cpol = 0;
    std::uint8_t cpha = 0;
    std::uint8_t mode = 0;
    std::uint8_t csn_delay = 0;

    bool operator==(const SpiConfig&) const = default;
};
struct UartConfig {
    std::uint8_t stop_bits = 0;
    std::uint8_t parity = 0;
    std::uint8_t bytesize = 0;
    std::uint8_t baudrate = 0;

    bool operator==(const UartConfig&) const = default;
};

struct I2cTransceive {
    std::uint8_t is_delay = 0;
    std::uint32_t delay = 0;
    std::uint8_t tsf1_count = 0;
    std::uint8_t tsf2_count = 0;
    std::uint8_t tsf_rw = 0;
    std::array<std::uint16_t, 8> tsf_lens{};
    std::uint8_t is_trigger = 0;
    Bytes tx_data;

    bool operator==(const I2cTransceive&) const = default;
};
struct SpiTransceive {
    std::uint8_t is_delay = 0;
    std::uint32_t delay = 0;
    std::uint16_t rx_len = 0;
    std::uint8_t is_trigger = 0;
    Bytes tx_data;

    bool operator==(const SpiTransceive&) const = default;
};
struct UartTransceive {
    std::uint16_t rx_len = 0;
    std::uint8_t is_trigger = 0;
    std::uint32_t timeout = 0;
    Bytes tx_data;

    bool operator==(const UartTransceive&) const = default;
};

// The response of get_configuration: every setting of the board in one fixed 50-byte record;
// the three bus configurations are embedded in their own wire form.
struct Configuration {
    std::uint8_t tgt_voltage_enable = 0;
    std::uint32_t tgt_voltage_value = 0;
    std::uint8_t tgt_clock_enable = 0;
    std::uint32_t tgt_clock_value = 0;
    std::uint32_t osc_clock_value = 0;
    std::uint32_t osc_sample_phase = 0;
    std::uint32_t sample_length = 0;
    std::uint32_t sample_delay = 0;
    // Channels cannot be switched off, so both always report enabled.
    std::uint8_t channel0_enable = 1;
    std::uint8_t channel0_gain = 0;
    std::uint8_t channel1_enable = 1;
    std::uint8_t channel1_gain = 0;
    std::uint8_t trigger_mode = 0;
    std::uint8_t trigger_source = 0;
    std::uint8_t trigger_edge = 0;
    std::int16_t trigger_edge_level = 0;
    std::uint8_t i2c_enable = 0;
    I2cConfig i2c_config;
    std::uint8_t uart_enable = 0;
    UartConfig uart_config;
    std::uint8_t spi_enable = 0;
    SpiConfig spi_config;

    bool operator==(const Configuration&) const = default;
};

inline constexpr Validation CHANNEL_0_OR_1{0, 1, "Channel must be 0 or 1"};
inline constexpr Validation IS_DELAY_0_OR_1{0, 1, "IsDelay must be 0 or 1"};
inline constexpr Validation IS_TRIGGER_0_OR_1{0, 1, "IsTrigger must be 0 or 1"};

constexpr auto description(RecordTag<U8Wrapper>) {
    return describe<U8Wrapper>("U8Wrapper", field("self_0", &U8Wrapper::self_0));
}

constexpr auto description(RecordTag<I16Wrapper>) {
    return describe<I16Wrapper>("I16Wrapper", field("self_0", &I16Wrapper::self_0));
}

constexpr auto description(RecordTag<U32Wrapper>) {
    return describe<U32Wrapper>("U32Wrapper", field("self_0", &U32Wrapper::self_0));
}

template <std::uint8_t MIN, std::uint8_t MAX>
inline constexpr FixedText U8_RANGE_MESSAGE = FixedText()
                                              << "Value must be between " << MIN << " and " << MAX;

// Every instance shares the name "U8Range" and this location.
template <std::uint8_t MIN, std::uint8_t MAX>
constexpr auto description(RecordTag<U8Range<MIN, MAX>>) {
    using Range = U8Range<MIN, MAX>;
    return describe<Range>(
        "U8Range", field("value", &Range::value, {MIN, MAX, U8_RANGE_MESSAGE<MIN, MAX>.view()}));
}

constexpr auto description(RecordTag<ReadRegister>) {
    return describe<ReadRegister>("ReadRegister", field("base_addr", &ReadRegister::base_addr),
                                  field("offset", &ReadRegister::offset));
}

constexpr auto description(RecordTag<WriteRegister>) {
    return describe<WriteRegister>("WriteRegister", field("base_addr", &WriteRegister::base_addr),
                                   field("offset", &WriteRegister::offset),
                                   field("value", &WriteRegister::value));
}

constexpr auto description(RecordTag<ChannelGain>) {
    return describe<ChannelGain>("ChannelGain",
                                 field("channel", &ChannelGain::channel, CHANNEL_0_OR_1),
                                 field("gain", &ChannelGain::gain));
}

constexpr auto description(RecordTag<ChannelWave>) {
    return describe<ChannelWave>(
        "ChannelWave", field("channel", &ChannelWave::channel, CHANNEL_0_OR_1),
        field("offset", &ChannelWave::offset), field("length", &ChannelWave::length));
}

constexpr auto description(RecordTag<I2cConfig>) {
    return describe<I2cConfig>(
        "I2cConfig", field("addr", &I2cConfig::addr),
        field("speed", &I2cConfig::speed, {0, 4, "Speed must be between 0 and 4"}));
}

constexpr auto description(RecordTag<SpiConfig>) {
    return describe<SpiConfig>(
        "SpiConfig", field("psc", &SpiConfig::psc),
        field("cpol", &SpiConfig::cpol, {0, 1, "Cpol must be 0 or 1"}),
        field("cpha", &SpiConfig::cpha, {0, 1, "Cpha must be 0 or 1"}),
        field("mode", &SpiConfig::mode, {0, 1, "CS Mode must be 0 or 1"}),
        field("csn_delay", &SpiConfig::csn_delay, {0, 1, "CSN Delay must be 0 or 1"}));
}

constexpr auto description(RecordTag<UartConfig>) {
    return describe<UartConfig>(
        "UartConfig",
        field("stop_bits", &UartConfig::stop_bits, {0, 2, "StopBits must be between 0 and 2"}),
        field("parity", &UartConfig::parity, {0, 4, "Parity must be between 0 and 4"}),
        field("bytesize", &UartConfig::bytesize, {5, 8, "ByteSize must be between 5 and 8"}),
        field("baudrate", &UartConfig::baudrate));
}

constexpr auto description(RecordTag<I2cTransceive>) {
    return describe<I2cTransceive>(
        "I2cTransceive", field("is_delay", &I2cTransceive::is_delay, IS_DELAY_0_OR_1),
        field("delay", &I2cTransceive::delay), field("tsf1_count", &I2cTransceive::tsf1_count),
        field("tsf2_count", &I2cTransceive::tsf2_count), field("tsf_rw", &I2cTransceive::tsf_rw),
        field("tsf_lens", &I2cTransceive::tsf_lens),
        field("is_trigger", &I2cTransceive::is_trigger, IS_TRIGGER_0_OR_1),
        field("tx_data", &I2cTransceive::tx_data));
}

constexpr auto description(RecordTag<SpiTransceive>) {
    return describe<SpiTransceive>(
        "SpiTransceive", field("is_delay", &SpiTransceive::is_delay, IS_DELAY_0_OR_1),
        field("delay", &SpiTransceive::delay), field("rx_len", &SpiTransceive::rx_len),
        field("is_trigger", &SpiTransceive::is_trigger, IS_TRIGGER_0_OR_1),
        field("tx_data", &SpiTransceive::tx_data));
}

constexpr auto description(RecordTag<UartTransceive>) {
    return describe<UartTransceive>(
        "UartTransceive", field("rx_len", &UartTransceive::rx_len),
        field("is_trigger", &UartTransceive::is_trigger, IS_TRIGGER_0_OR_1),
        field("timeout", &UartTransceive::timeout), field("tx_data", &UartTransceive::tx_data));
}

constexpr auto description(RecordTag<Configuration>) {
    using C = Configuration;
    return describe<C>(
        "Configuration", field("tgt_voltage_enable", &C::tgt_voltage_enable),
        field("tgt_voltage_value", &C::tgt_voltage_value),
        field("tgt_clock_enable", &C::tgt_clock_enable),
        field("tgt_clock_value", &C::tgt_clock_value),
        field("osc_clock_value", &C::osc_clock_value),
        field("osc_sample_phase", &C::osc_sample_phase), field("sample_length", &C::sample_length),
        field("sample_delay", &C::sample_delay), field("channel0_enable", &C::channel0_enable),
        field("channel0_gain", &C::channel0_gain), field("channel1_enable", &C::channel1_enable),
        field("channel1_gain", &C::channel1_gain), field("trigger_mode", &C::trigger_mode),
        field("trigger_source", &C::trigger_source), field("trigger_edge", &C::trigger_edge),
        field("trigger_edge_level", &C::trigger_edge_level), field("i2c_enable", &C::i2c_enable),
        field("i2c_config", &C::i2c_config), field("uart_enable", &C::uart_enable),
        field("uart_config", &C::uart_config), field("spi_enable", &C::spi_enable),
        field("spi_config", &C::spi_config));
}

// Fixed parts of the wire layouts; a transfer record's data follows its fixed part.
static_assert(wire_width<I2cConfig>() == 2);
static_assert(wire_width<SpiConfig>() == 6);
static_assert(wire_width<UartConfig>() == 4);
static_assert(wire_width<I2cTransceive>() == 25);
static_assert(wire_width<SpiTransceive>() == 8);
static_assert(wire_width<UartTransceive>() == 7);
static_assert(wire_width<ChannelWave>() == 9);
static_assert(wire_width<WriteRegister>() == 12);
static_assert(wire_width<Configuration>() == 50);

}  // namespace protocol

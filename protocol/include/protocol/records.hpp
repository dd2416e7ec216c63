// Payload records. Each record is a plain struct; its declarative description (name, fields in
// wire order, per-field validation, source location) drives decode, encode and the debug form.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "protocol/decode_error.hpp"
#include "protocol/frame.hpp"

namespace protocol {

struct U8Wrapper {
    std::uint8_t self_0 = 0;
};
struct I16Wrapper {
    std::int16_t self_0 = 0;
};
struct U32Wrapper {
    std::uint32_t self_0 = 0;
};
template <std::uint8_t MIN, std::uint8_t MAX>
struct U8Range {
    std::uint8_t value = 0;
};

struct ReadRegister {
    std::uint32_t base_addr = 0;
    std::uint32_t offset = 0;
};
struct WriteRegister {
    std::uint32_t base_addr = 0;
    std::uint32_t offset = 0;
    std::uint32_t value = 0;
};

struct ChannelGain {
    std::uint8_t channel = 0;
    std::uint8_t gain = 0;
};
struct ChannelWave {
    std::uint8_t channel = 0;
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
};

struct I2cConfig {
    std::uint8_t addr = 0;
    std::uint8_t speed = 0;
};
struct SpiConfig {
    std::uint16_t psc = 0;
    std::uint8_t cpol = 0;
    std::uint8_t cpha = 0;
    std::uint8_t mode = 0;
    std::uint8_t csn_delay = 0;
};
struct UartConfig {
    std::uint8_t stop_bits = 0;
    std::uint8_t parity = 0;
    std::uint8_t bytesize = 0;
    std::uint8_t baudrate = 0;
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
};
struct SpiTransceive {
    std::uint8_t is_delay = 0;
    std::uint32_t delay = 0;
    std::uint16_t rx_len = 0;
    std::uint8_t is_trigger = 0;
    Bytes tx_data;
};
struct UartTransceive {
    std::uint16_t rx_len = 0;
    std::uint8_t is_trigger = 0;
    std::uint32_t timeout = 0;
    Bytes tx_data;
};

}  // namespace protocol

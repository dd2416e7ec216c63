// Typed calls, one per command of the service. Each takes the record the service decodes and
// returns what the command answers; a refused request comes back as a Refused error carrying
// the status and the service's text. Responses of a fixed size are checked against it.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "client/commands.hpp"
#include "client/connection.hpp"
#include "client/error.hpp"
#include "protocol/records.hpp"

namespace client {

class BoardClient {
  public:
    // Returns: the Connection error of `Connection::open`.
    static Result<BoardClient> connect(std::string_view host, std::uint16_t port = DEFAULT_PORT,
                                       std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);
    explicit BoardClient(Connection connection) : connection_(std::move(connection)) {}

    Connection& connection() { return connection_; }

    // Any command code with any payload; the reply carries the status as sent.
    Result<Reply> request(std::uint16_t command, std::span<const std::uint8_t> payload = {},
                          const Limits& limits = {});

    // System.
    Result<protocol::Configuration> get_configuration();
    Result<std::uint32_t> read_register(const protocol::ReadRegister& record);
    Result<void> write_register(const protocol::WriteRegister& record);
    // The level name as text ("debug"); the service judges it.
    Result<void> set_log_level(std::string_view level);
    Result<std::string> get_bitstream_version();

    // Oscilloscope.
    Result<void> osc_set_channel_enable(protocol::U8Wrapper mask);
    Result<void> osc_set_channel_gain(const protocol::ChannelGain& record);
    Result<void> osc_set_channel_gain_raw(const protocol::ChannelGain& record);
    Result<void> osc_set_sample_clock_phase(protocol::U32Wrapper degrees);
    Result<void> osc_set_trigger_delay(protocol::U32Wrapper samples);
    Result<void> osc_set_sample_length(protocol::U32Wrapper samples);
    Result<void> osc_set_single();
    Result<std::uint32_t> osc_get_trigger_status();
    Result<void> osc_set_sample_clock(protocol::U32Wrapper khz);
    Result<void> osc_set_force();
    // The samples as sent: two bytes each, little-endian (see samples.hpp).
    Result<protocol::Bytes> osc_get_channel_wave(const protocol::ChannelWave& record);
    // The same read-out handed to `sink` in parts, for read-outs too large to hold.
    Result<void> osc_get_channel_wave(const protocol::ChannelWave& record, const PayloadSink& sink);
    Result<void> osc_set_trigger_source(protocol::U8Range<0, 3> source);
    Result<void> osc_set_trigger_mode(protocol::U8Range<0, 1> mode);
    Result<void> osc_set_trigger_edge(protocol::U8Range<0, 2> edge);
    Result<void> osc_set_trigger_edge_level(protocol::I16Wrapper level);

    // Target power and clock.
    Result<void> tgt_set_voltage_enable(protocol::U8Wrapper enable);
    Result<void> tgt_set_voltage_value(protocol::U32Wrapper millivolts);
    Result<void> tgt_set_clock_value(protocol::U32Wrapper khz);
    Result<void> tgt_set_voltage_raw_value(protocol::U8Wrapper code);
    Result<void> tgt_set_clock_enable(protocol::U8Wrapper enable);

    // Serial buses. A transfer answers exactly the bytes it reads: `rx_len` for SPI and UART,
    // the lengths of the read segments for I2C.
    Result<protocol::Bytes> spi_transceive(const protocol::SpiTransceive& record);
    Result<void> spi_enable(protocol::U8Range<0, 1> enable);
    Result<void> spi_reset();
    Result<void> spi_config(const protocol::SpiConfig& record);
    Result<protocol::Bytes> i2c_transceive(const protocol::I2cTransceive& record);
    Result<void> i2c_enable(protocol::U8Range<0, 1> enable);
    Result<void> i2c_reset();
    Result<void> i2c_config(const protocol::I2cConfig& record);
    Result<void> uart_enable(protocol::U8Range<0, 1> enable);
    Result<void> uart_reset();
    Result<void> uart_config(const protocol::UartConfig& record);
    // The time limit of this call is extended by the record's `timeout` (milliseconds), which
    // the board may spend waiting for the bytes.
    Result<protocol::Bytes> uart_transceive(const protocol::UartTransceive& record);
    Result<std::uint16_t> uart_receive_fifo_remained();
    Result<protocol::Bytes> uart_receive_fifo_dump();
    Result<void> uart_receive_fifo_clear();

  private:
    // Sends `command`, turns a non-zero status into a Refused error and checks the size of a
    // success payload against `expected_size` (when given).
    Result<protocol::Bytes> call(Command command, std::span<const std::uint8_t> payload,
                                 std::optional<std::size_t> expected_size,
                                 std::chrono::milliseconds extra_time = {});
    template <class R>
    Result<void> set(Command command, const R& record);
    Result<void> set(Command command);

    Connection connection_;
};

// Bytes an I2C transfer reads: the lengths of the segments whose bit is set in `tsf_rw`.
std::size_t i2c_read_total(const protocol::I2cTransceive& record);

// The settings as get_configuration reports them, from its payload of exactly
// `wire_width<Configuration>()` bytes: fields in wire order, without the range checks that
// guard requests (a UART that was never configured reports a byte size of 0).
protocol::Configuration decode_configuration(std::span<const std::uint8_t> payload);

}  // namespace client

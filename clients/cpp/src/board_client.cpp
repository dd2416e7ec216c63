#include "client/board_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <tuple>
#include <type_traits>

namespace client {

namespace {

// Two bytes per sample; saturated where a size_t cannot hold it (no frame could carry it).
std::size_t wave_bytes(const protocol::ChannelWave& record) {
    const std::uint64_t bytes = std::uint64_t{2} * record.length;
    return static_cast<std::size_t>(std::min<std::uint64_t>(bytes, SIZE_MAX));
}

Error wrong_size(Command command, std::size_t size, std::size_t expected) {
    return Error::protocol(fmt::format("malformed response: {} answered {} bytes instead of {}",
                                       command_name(command), size, expected));
}

Result<void> discard(Result<protocol::Bytes> result) {
    if (!result) {
        return std::unexpected(std::move(result.error()));
    }
    return {};
}

// Reads a record the service reports as the hardware holds it: fields in wire order by the
// record's description, without the range checks that guard requests (a UART that was never
// configured reports a byte size of 0). `bytes` holds at least the record's wire width.
template <class T>
void read_reported(std::span<const std::uint8_t> bytes, std::size_t& at, T& value) {
    if constexpr (std::integral<T>) {
        std::make_unsigned_t<T> bits = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            bits = static_cast<std::make_unsigned_t<T>>((bits << 8U) | bytes[at + i]);
        }
        value = static_cast<T>(bits);
        at += sizeof(T);
    } else if constexpr (protocol::Record<T>) {
        std::apply(
            [&](const auto&... fields) { (read_reported(bytes, at, value.*fields.member), ...); },
            protocol::DESCRIPTION<T>.fields);
    } else {
        for (auto& element : value) {
            read_reported(bytes, at, element);
        }
    }
}

// The payload of a successful call converted by `convert`; errors pass through.
template <class F>
auto converted(Result<protocol::Bytes> result, F convert)
    -> Result<std::invoke_result_t<F, const protocol::Bytes&>> {
    if (!result) {
        return std::unexpected(std::move(result.error()));
    }
    return convert(*result);
}

}  // namespace

protocol::Configuration decode_configuration(std::span<const std::uint8_t> payload) {
    protocol::Configuration configuration;
    std::size_t at = 0;
    read_reported(payload, at, configuration);
    return configuration;
}

std::size_t i2c_read_total(const protocol::I2cTransceive& record) {
    std::size_t total = 0;
    for (std::size_t i = 0; i < record.tsf_lens.size(); ++i) {
        if ((record.tsf_rw >> i) & 1U) {
            total += record.tsf_lens[i];
        }
    }
    return total;
}

Result<BoardClient> BoardClient::connect(std::string_view host, std::uint16_t port,
                                         std::chrono::milliseconds timeout) {
    auto connection = Connection::open(host, port, timeout);
    if (!connection) {
        return std::unexpected(std::move(connection.error()));
    }
    return BoardClient(std::move(*connection));
}

Result<Reply> BoardClient::request(std::uint16_t command, std::span<const std::uint8_t> payload,
                                   const Limits& limits) {
    return connection_.request(command, payload, limits);
}

Result<protocol::Bytes> BoardClient::call(Command command, std::span<const std::uint8_t> payload,
                                          std::optional<std::size_t> expected_size,
                                          std::chrono::milliseconds extra_time) {
    Limits limits;
    limits.max_payload = expected_size.value_or(DEFAULT_MAX_PAYLOAD);
    limits.extra_time = extra_time;
    auto reply = connection_.request(static_cast<std::uint16_t>(command), payload, limits);
    if (!reply) {
        return std::unexpected(std::move(reply.error()));
    }
    if (reply->status != 0) {
        return std::unexpected(Error::refused(
            reply->status, std::string(reply->payload.begin(), reply->payload.end())));
    }
    if (expected_size && reply->payload.size() != *expected_size) {
        return std::unexpected(wrong_size(command, reply->payload.size(), *expected_size));
    }
    return std::move(reply->payload);
}

template <class R>
Result<void> BoardClient::set(Command command, const R& record) {
    const protocol::Bytes payload = protocol::encode(record);
    return discard(call(command, payload, 0));
}

Result<void> BoardClient::set(Command command) {
    return discard(call(command, {}, 0));
}

Result<protocol::Configuration> BoardClient::get_configuration() {
    constexpr std::size_t SIZE = protocol::wire_width<protocol::Configuration>();
    auto payload = call(Command::GetConfiguration, {}, SIZE);
    if (!payload) {
        return std::unexpected(std::move(payload.error()));
    }
    return decode_configuration(*payload);
}

Result<std::uint32_t> BoardClient::read_register(const protocol::ReadRegister& record) {
    const protocol::Bytes request = protocol::encode(record);
    return converted(call(Command::ReadRegister, request, 4), [](const protocol::Bytes& payload) {
        return protocol::decode<protocol::U32Wrapper>(payload)->self_0;
    });
}

Result<void> BoardClient::write_register(const protocol::WriteRegister& record) {
    return set(Command::WriteRegister, record);
}

Result<void> BoardClient::set_log_level(std::string_view level) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(level.data());
    return discard(call(Command::SetLogLevel, std::span(bytes, level.size()), 0));
}

Result<std::string> BoardClient::get_bitstream_version() {
    return converted(
        call(Command::GetBitstreamVersion, {}, std::nullopt),
        [](const protocol::Bytes& payload) { return std::string(payload.begin(), payload.end()); });
}

Result<void> BoardClient::osc_set_channel_enable(protocol::U8Wrapper mask) {
    return set(Command::OscSetChannelEnable, mask);
}

Result<void> BoardClient::osc_set_channel_gain(const protocol::ChannelGain& record) {
    return set(Command::OscSetChannelGain, record);
}

Result<void> BoardClient::osc_set_channel_gain_raw(const protocol::ChannelGain& record) {
    return set(Command::OscSetChannelGainRaw, record);
}

Result<void> BoardClient::osc_set_sample_clock_phase(protocol::U32Wrapper degrees) {
    return set(Command::OscSetSampleClockPhase, degrees);
}

Result<void> BoardClient::osc_set_trigger_delay(protocol::U32Wrapper samples) {
    return set(Command::OscSetTriggerDelay, samples);
}

Result<void> BoardClient::osc_set_sample_length(protocol::U32Wrapper samples) {
    return set(Command::OscSetSampleLength, samples);
}

Result<void> BoardClient::osc_set_single() {
    return set(Command::OscSetSingle);
}

Result<std::uint32_t> BoardClient::osc_get_trigger_status() {
    return converted(call(Command::OscGetTriggerStatus, {}, 4), [](const protocol::Bytes& payload) {
        return protocol::decode<protocol::U32Wrapper>(payload)->self_0;
    });
}

Result<void> BoardClient::osc_set_sample_clock(protocol::U32Wrapper khz) {
    return set(Command::OscSetSampleClock, khz);
}

Result<void> BoardClient::osc_set_force() {
    return set(Command::OscSetForce);
}

Result<protocol::Bytes> BoardClient::osc_get_channel_wave(const protocol::ChannelWave& record) {
    const protocol::Bytes request = protocol::encode(record);
    return call(Command::OscGetChannelWave, request, wave_bytes(record));
}

Result<void> BoardClient::osc_get_channel_wave(const protocol::ChannelWave& record,
                                               const PayloadSink& sink) {
    const protocol::Bytes request = protocol::encode(record);
    const std::size_t expected = wave_bytes(record);
    std::size_t received = 0;
    Limits limits;
    limits.max_payload = expected;
    auto streamed =
        connection_.request_streamed(static_cast<std::uint16_t>(Command::OscGetChannelWave),
                                     request, limits, [&](std::span<const std::uint8_t> part) {
                                         received += part.size();
                                         return sink(part);
                                     });
    if (!streamed) {
        return streamed;
    }
    if (received != expected) {
        return std::unexpected(wrong_size(Command::OscGetChannelWave, received, expected));
    }
    return {};
}

Result<void> BoardClient::osc_set_trigger_source(protocol::U8Range<0, 3> source) {
    return set(Command::OscSetTriggerSource, source);
}

Result<void> BoardClient::osc_set_trigger_mode(protocol::U8Range<0, 1> mode) {
    return set(Command::OscSetTriggerMode, mode);
}

Result<void> BoardClient::osc_set_trigger_edge(protocol::U8Range<0, 2> edge) {
    return set(Command::OscSetTriggerEdge, edge);
}

Result<void> BoardClient::osc_set_trigger_edge_level(protocol::I16Wrapper level) {
    return set(Command::OscSetTriggerEdgeLevel, level);
}

Result<void> BoardClient::tgt_set_voltage_enable(protocol::U8Wrapper enable) {
    return set(Command::TgtSetVoltageEnable, enable);
}

Result<void> BoardClient::tgt_set_voltage_value(protocol::U32Wrapper millivolts) {
    return set(Command::TgtSetVoltageValue, millivolts);
}

Result<void> BoardClient::tgt_set_clock_value(protocol::U32Wrapper khz) {
    return set(Command::TgtSetClockValue, khz);
}

Result<void> BoardClient::tgt_set_voltage_raw_value(protocol::U8Wrapper code) {
    return set(Command::TgtSetVoltageRawValue, code);
}

Result<void> BoardClient::tgt_set_clock_enable(protocol::U8Wrapper enable) {
    return set(Command::TgtSetClockEnable, enable);
}

Result<protocol::Bytes> BoardClient::spi_transceive(const protocol::SpiTransceive& record) {
    const protocol::Bytes request = protocol::encode(record);
    return call(Command::SpiTransceive, request, record.rx_len);
}

Result<void> BoardClient::spi_enable(protocol::U8Range<0, 1> enable) {
    return set(Command::SpiEnable, enable);
}

Result<void> BoardClient::spi_reset() {
    return set(Command::SpiReset);
}

Result<void> BoardClient::spi_config(const protocol::SpiConfig& record) {
    return set(Command::SpiConfig, record);
}

Result<protocol::Bytes> BoardClient::i2c_transceive(const protocol::I2cTransceive& record) {
    const protocol::Bytes request = protocol::encode(record);
    return call(Command::I2cTransceive, request, i2c_read_total(record));
}

Result<void> BoardClient::i2c_enable(protocol::U8Range<0, 1> enable) {
    return set(Command::I2cEnable, enable);
}

Result<void> BoardClient::i2c_reset() {
    return set(Command::I2cReset);
}

Result<void> BoardClient::i2c_config(const protocol::I2cConfig& record) {
    return set(Command::I2cConfig, record);
}

Result<void> BoardClient::uart_enable(protocol::U8Range<0, 1> enable) {
    return set(Command::UartEnable, enable);
}

Result<void> BoardClient::uart_reset() {
    return set(Command::UartReset);
}

Result<void> BoardClient::uart_config(const protocol::UartConfig& record) {
    return set(Command::UartConfig, record);
}

Result<protocol::Bytes> BoardClient::uart_transceive(const protocol::UartTransceive& record) {
    const protocol::Bytes request = protocol::encode(record);
    return call(Command::UartTransceive, request, record.rx_len,
                std::chrono::milliseconds(record.timeout));
}

Result<std::uint16_t> BoardClient::uart_receive_fifo_remained() {
    return converted(call(Command::UartReceiveFifoRemained, {}, 2),
                     [](const protocol::Bytes& payload) {
                         return static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
                     });
}

Result<protocol::Bytes> BoardClient::uart_receive_fifo_dump() {
    return call(Command::UartReceiveFifoDump, {}, std::nullopt);
}

Result<void> BoardClient::uart_receive_fifo_clear() {
    return set(Command::UartReceiveFifoClear);
}

}  // namespace client

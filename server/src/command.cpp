#include "server/command.hpp"

#include <array>
#include <chrono>
#include <optional>

#include "driver/module/hw.hpp"
#include "protocol/commands.hpp"
#include "runtime/base_server.hpp"
#include "server/board.hpp"
#include "server/handlers.hpp"

namespace server {

namespace {

using protocol::Command;

// One row per command: its code (and through it its name), its handler, and where that runs.
struct Entry {
    Command command;
    protocol::CommandHandler handler;
    Runs runs;
};

// clang-format off
constexpr auto COMMANDS = std::to_array<Entry>({
    {Command::GetConfiguration, get_configuration, Runs::LoopWithBoard},
    {Command::ReadRegister, read_register, Runs::Loop},
    {Command::WriteRegister, write_register, Runs::Loop},
    {Command::SetLogLevel, set_log_level, Runs::Loop},
    {Command::GetBitstreamVersion, get_bitstream_version, Runs::LoopWithBoard},
    {Command::OscSetChannelEnable, osc_set_channel_enable, Runs::Panel},
    {Command::OscSetChannelGain, osc_set_channel_gain, Runs::Panel},
    {Command::OscSetChannelGainRaw, osc_set_channel_gain_raw, Runs::LoopWithBoard},
    {Command::OscSetSampleClockPhase, osc_set_sample_clock_phase, Runs::Panel},
    {Command::OscSetTriggerDelay, osc_set_trigger_delay, Runs::Panel},
    {Command::OscSetSampleLength, osc_set_sample_length, Runs::Panel},
    {Command::OscSetSingle, osc_set_single, Runs::LoopWithBoard},
    {Command::OscGetTriggerStatus, osc_get_trigger_status, Runs::LoopWithBoard},
    {Command::OscSetSampleClock, osc_set_sample_clock, Runs::Panel},
    {Command::OscSetForce, osc_set_force, Runs::LoopWithBoard},
    {Command::OscGetChannelWave, osc_get_channel_wave, Runs::LoopWithBoard},
    {Command::OscSetTriggerSource, osc_set_trigger_source, Runs::Panel},
    {Command::OscSetTriggerMode, osc_set_trigger_mode, Runs::Panel},
    {Command::OscSetTriggerEdge, osc_set_trigger_edge, Runs::Panel},
    {Command::OscSetTriggerEdgeLevel, osc_set_trigger_edge_level, Runs::Panel},
    {Command::TgtSetVoltageEnable, tgt_set_voltage_enable, Runs::Panel},
    {Command::TgtSetVoltageValue, tgt_set_voltage_value, Runs::Panel},
    {Command::TgtSetClockValue, tgt_set_clock_value, Runs::Panel},
    {Command::TgtSetVoltageRawValue, tgt_set_voltage_raw_value, Runs::LoopWithBoard},
    {Command::TgtSetClockEnable, tgt_set_clock_enable, Runs::Panel},
    {Command::SpiTransceive, spi_transceive, Runs::Spi},
    {Command::SpiEnable, spi_enable, Runs::Panel},
    {Command::SpiReset, spi_reset, Runs::LoopWithBoard},
    {Command::SpiConfig, spi_config, Runs::LoopWithBoard},
    {Command::I2cTransceive, i2c_transceive, Runs::I2c},
    {Command::I2cEnable, i2c_enable, Runs::Panel},
    {Command::I2cReset, i2c_reset, Runs::LoopWithBoard},
    {Command::I2cConfig, i2c_config, Runs::LoopWithBoard},
    {Command::UartEnable, uart_enable, Runs::Panel},
    {Command::UartReset, uart_reset, Runs::LoopWithBoard},
    {Command::UartConfig, uart_config, Runs::LoopWithBoard},
    {Command::UartTransceive, uart_transceive, Runs::Uart},
    {Command::UartReceiveFifoRemained, uart_receive_fifo_remained, Runs::LoopWithBoard},
    {Command::UartReceiveFifoDump, uart_receive_fifo_dump, Runs::LoopWithBoard},
    {Command::UartReceiveFifoClear, uart_receive_fifo_clear, Runs::LoopWithBoard},
});
// clang-format on

// Every command of the protocol has its row, in the protocol's order.
constexpr bool covers_protocol() {
    if (COMMANDS.size() != protocol::COMMANDS.size()) {
        return false;
    }
    for (std::size_t i = 0; i < COMMANDS.size(); ++i) {
        if (COMMANDS[i].command != protocol::COMMANDS[i].command) {
            return false;
        }
    }
    return true;
}
static_assert(covers_protocol(), "one row per command of protocol::COMMANDS, in its order");

// Direct lookup on the 16-bit code: every code above the last command is unsupported.
constexpr std::size_t TABLE_SIZE = static_cast<std::size_t>(COMMANDS.back().command) + 1;

constexpr auto make_lookup() {
    std::array<const Entry*, TABLE_SIZE> table{};
    for (const Entry& entry : COMMANDS) {
        table[static_cast<std::size_t>(entry.command)] = &entry;
    }
    return table;
}

constexpr auto LOOKUP = make_lookup();

const Entry* find(std::uint16_t code) {
    return code < TABLE_SIZE ? LOOKUP[code] : nullptr;
}

// The time limit of a UART transfer: the client's, in milliseconds, at bytes 3 to 6 of the
// payload (after rx_len and is_trigger). A payload too short to hold it gets no limit here:
// its handler answers the decode error in its turn.
std::optional<std::chrono::milliseconds> uart_limit(const protocol::Bytes& payload) {
    constexpr std::size_t TIMEOUT_AT = 3;
    if (payload.size() < TIMEOUT_AT + 4) {
        return std::nullopt;
    }
    std::uint32_t timeout = 0;
    for (std::size_t i = TIMEOUT_AT; i < TIMEOUT_AT + 4; ++i) {
        timeout = (timeout << 8) | payload[i];
    }
    return std::chrono::milliseconds(timeout);
}

}  // namespace

protocol::HandlerResult Cmd::router(protocol::Request request) {
    if (const Entry* entry = find(request.header.command)) {
        return entry->handler(std::move(request));
    }
    return std::unexpected(protocol::ProtocolError::unsupport());
}

runtime::Route Cmd::route(const protocol::Request& request) {
    const Entry* entry = find(request.header.command);
    if (entry == nullptr) {
        return {};
    }
    const auto lane = static_cast<std::size_t>(entry->runs);
    switch (entry->runs) {
        case Runs::Loop:
            return {};
        case Runs::LoopWithBoard:
            // Creating the board opens and maps the hardware: never on a loop.
            return {.lane =
                        board_created() ? runtime::ON_LOOP : static_cast<std::size_t>(Runs::Board)};
        case Runs::Panel:
        case Runs::Board:
            return {.lane = lane};
        case Runs::I2c:
        case Runs::Spi:
            return {.lane = lane, .wait_limit = driver::I2C_SPI_TRANSFER_TIMEOUT};
        case Runs::Uart:
            return {.lane = lane, .wait_limit = uart_limit(request.payload)};
    }
    return {};
}

}  // namespace server

// The command codes of the service and their names: the one table that the service, the
// clients, the dissector, the fuzz dictionary and the documentation follow.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace protocol {

enum class Command : std::uint16_t {
    GetConfiguration = 0x0001,
    ReadRegister = 0x0004,
    WriteRegister = 0x0005,
    SetLogLevel = 0x0006,
    GetBitstreamVersion = 0x0007,
    OscSetChannelEnable = 0x0100,
    OscSetChannelGain = 0x0104,
    OscSetChannelGainRaw = 0x0105,
    OscSetSampleClockPhase = 0x0108,
    OscSetTriggerDelay = 0x0124,
    OscSetSampleLength = 0x0125,
    OscSetSingle = 0x0126,
    OscGetTriggerStatus = 0x0127,
    OscSetSampleClock = 0x0128,
    OscSetForce = 0x0129,
    OscGetChannelWave = 0x0130,
    OscSetTriggerSource = 0x0150,
    OscSetTriggerMode = 0x0151,
    OscSetTriggerEdge = 0x0152,
    OscSetTriggerEdgeLevel = 0x0153,
    TgtSetVoltageEnable = 0x0200,
    TgtSetVoltageValue = 0x0201,
    TgtSetClockValue = 0x0202,
    TgtSetVoltageRawValue = 0x0203,
    TgtSetClockEnable = 0x0204,
    SpiTransceive = 0x023C,
    SpiEnable = 0x023D,
    SpiReset = 0x023E,
    SpiConfig = 0x023F,
    I2cTransceive = 0x024A,
    I2cEnable = 0x024B,
    I2cReset = 0x024C,
    I2cConfig = 0x024D,
    UartEnable = 0x0260,
    UartReset = 0x0261,
    UartConfig = 0x0262,
    UartTransceive = 0x0263,
    UartReceiveFifoRemained = 0x0264,
    UartReceiveFifoDump = 0x0265,
    UartReceiveFifoClear = 0x0266,
};

struct CommandInfo {
    Command command;
    // The service's name of the command ("osc_set_sample_length").
    std::string_view name;
};

// Ordered by code.
inline constexpr auto COMMANDS = std::to_array<CommandInfo>({
    {Command::GetConfiguration, "get_configuration"},
    {Command::ReadRegister, "read_register"},
    {Command::WriteRegister, "write_register"},
    {Command::SetLogLevel, "set_log_level"},
    {Command::GetBitstreamVersion, "get_bitstream_version"},
    {Command::OscSetChannelEnable, "osc_set_channel_enable"},
    {Command::OscSetChannelGain, "osc_set_channel_gain"},
    {Command::OscSetChannelGainRaw, "osc_set_channel_gain_raw"},
    {Command::OscSetSampleClockPhase, "osc_set_sample_clock_phase"},
    {Command::OscSetTriggerDelay, "osc_set_trigger_delay"},
    {Command::OscSetSampleLength, "osc_set_sample_length"},
    {Command::OscSetSingle, "osc_set_single"},
    {Command::OscGetTriggerStatus, "osc_get_trigger_status"},
    {Command::OscSetSampleClock, "osc_set_sample_clock"},
    {Command::OscSetForce, "osc_set_force"},
    {Command::OscGetChannelWave, "osc_get_channel_wave"},
    {Command::OscSetTriggerSource, "osc_set_trigger_source"},
    {Command::OscSetTriggerMode, "osc_set_trigger_mode"},
    {Command::OscSetTriggerEdge, "osc_set_trigger_edge"},
    {Command::OscSetTriggerEdgeLevel, "osc_set_trigger_edge_level"},
    {Command::TgtSetVoltageEnable, "tgt_set_voltage_enable"},
    {Command::TgtSetVoltageValue, "tgt_set_voltage_value"},
    {Command::TgtSetClockValue, "tgt_set_clock_value"},
    {Command::TgtSetVoltageRawValue, "tgt_set_voltage_raw_value"},
    {Command::TgtSetClockEnable, "tgt_set_clock_enable"},
    {Command::SpiTransceive, "spi_transceive"},
    {Command::SpiEnable, "spi_enable"},
    {Command::SpiReset, "spi_reset"},
    {Command::SpiConfig, "spi_config"},
    {Command::I2cTransceive, "i2c_transceive"},
    {Command::I2cEnable, "i2c_enable"},
    {Command::I2cReset, "i2c_reset"},
    {Command::I2cConfig, "i2c_config"},
    {Command::UartEnable, "uart_enable"},
    {Command::UartReset, "uart_reset"},
    {Command::UartConfig, "uart_config"},
    {Command::UartTransceive, "uart_transceive"},
    {Command::UartReceiveFifoRemained, "uart_receive_fifo_remained"},
    {Command::UartReceiveFifoDump, "uart_receive_fifo_dump"},
    {Command::UartReceiveFifoClear, "uart_receive_fifo_clear"},
});

constexpr bool ordered_by_code() {
    for (std::size_t i = 1; i < COMMANDS.size(); ++i) {
        if (COMMANDS[i - 1].command >= COMMANDS[i].command) {
            return false;
        }
    }
    return true;
}
static_assert(ordered_by_code(), "every command once, ordered by code");

// The name of a command; "0x0002" style text is the caller's business for unknown codes.
constexpr std::optional<std::string_view> command_name(std::uint16_t code) {
    for (const CommandInfo& info : COMMANDS) {
        if (static_cast<std::uint16_t>(info.command) == code) {
            return info.name;
        }
    }
    return std::nullopt;
}

constexpr std::string_view command_name(Command command) {
    return *command_name(static_cast<std::uint16_t>(command));
}

}  // namespace protocol

#include "server/command.hpp"

#include <array>

#include "server/handlers.hpp"

namespace server {

namespace {

struct Entry {
    std::uint16_t code;
    std::string_view name;
    protocol::CommandHandler handler;
};

// clang-format off
constexpr std::array<Entry, 40> COMMANDS = {{
    {0x0001, "get_configuration", get_configuration},
    {0x0004, "read_register", read_register},
    {0x0005, "write_register", write_register},
    {0x0006, "set_log_level", set_log_level},
    {0x0007, "get_bitstream_version", get_bitstream_version},
    {0x0100, "osc_set_channel_enable", osc_set_channel_enable},
    {0x0104, "osc_set_channel_gain", osc_set_channel_gain},
    {0x0105, "osc_set_channel_gain_raw", osc_set_channel_gain_raw},
    {0x0108, "osc_set_sample_clock_phase", osc_set_sample_clock_phase},
    {0x0124, "osc_set_trigger_delay", osc_set_trigger_delay},
    {0x0125, "osc_set_sample_length", osc_set_sample_length},
    {0x0126, "osc_set_single", osc_set_single},
    {0x0127, "osc_get_trigger_status", osc_get_trigger_status},
    {0x0128, "osc_set_sample_clock", osc_set_sample_clock},
    {0x0129, "osc_set_force", osc_set_force},
    {0x0130, "osc_get_channel_wave", osc_get_channel_wave},
    {0x0150, "osc_set_trigger_source", osc_set_trigger_source},
    {0x0151, "osc_set_trigger_mode", osc_set_trigger_mode},
    {0x0152, "osc_set_trigger_edge", osc_set_trigger_edge},
    {0x0153, "osc_set_trigger_edge_level", osc_set_trigger_edge_level},
    {0x0200, "tgt_set_voltage_enable", tgt_set_voltage_enable},
    {0x0201, "tgt_set_voltage_value", tgt_set_voltage_value},
    {0x0202, "tgt_set_clock_value", tgt_set_clock_value},
    {0x0203, "tgt_set_voltage_raw_value", tgt_set_voltage_raw_value},
    {0x0204, "tgt_set_clock_enable", tgt_set_clock_enable},
    {0x023C, "spi_transceive", spi_transceive},
    {0x023D, "spi_enable", spi_enable},
    {0x023E, "spi_reset", spi_reset},
    {0x023F, "spi_config", spi_config},
    {0x024A, "i2c_transceive", i2c_transceive},
    {0x024B, "i2c_enable", i2c_enable},
    {0x024C, "i2c_reset", i2c_reset},
    {0x024D, "i2c_config", i2c_config},
    {0x0260, "uart_enable", uart_enable},
    {0x0261, "uart_reset", uart_reset},
    {0x0262, "uart_config", uart_config},
    {0x0263, "uart_transceive", uart_transceive},
    {0x0264, "uart_receive_fifo_remained", uart_receive_fifo_remained},
    {0x0265, "uart_receive_fifo_dump", uart_receive_fifo_dump},
    {0x0266, "uart_receive_fifo_clear", uart_receive_fifo_clear},
}};
// clang-format on

// Direct lookup on the 16-bit code: every code above the last command is unsupported.
constexpr std::size_t TABLE_SIZE = 0x0267;

constexpr auto make_dispatch() {
    std::array<protocol::CommandHandler, TABLE_SIZE> table{};
    for (const Entry& entry : COMMANDS) {
        table[entry.code] = entry.handler;
    }
    return table;
}

constexpr auto DISPATCH = make_dispatch();

}  // namespace

protocol::HandlerResult Cmd::router(protocol::Request request) {
    const std::uint16_t code = request.header.command;
    if (code < TABLE_SIZE && DISPATCH[code] != nullptr) {
        return DISPATCH[code](std::move(request));
    }
    return std::unexpected(protocol::ProtocolError::unsupport());
}

}  // namespace server

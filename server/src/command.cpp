#include "server/command.hpp"

#include <array>
#include <chrono>
#include <optional>

#include "driver/module/hw.hpp"
#include "protocol/base_server.hpp"
#include "server/board.hpp"
#include "server/handlers.hpp"

namespace server {

namespace {

// Where a handler runs.
enum class Runs {
    OnLoop,           // never waits and needs no board
    OnLoopWithBoard,  // never waits once the board exists
    Panel,
    I2c,
    Spi,
    Uart,
};

struct Entry {
    std::uint16_t code;
    std::string_view name;
    protocol::CommandHandler handler;
    Runs runs;
};

// clang-format off
constexpr std::array<Entry, 40> COMMANDS = {{
    {0x0001, "get_configuration", get_configuration, Runs::OnLoopWithBoard},
    {0x0004, "read_register", read_register, Runs::OnLoop},
    {0x0005, "write_register", write_register, Runs::OnLoop},
    {0x0006, "set_log_level", set_log_level, Runs::OnLoop},
    {0x0007, "get_bitstream_version", get_bitstream_version, Runs::OnLoopWithBoard},
    {0x0100, "osc_set_channel_enable", osc_set_channel_enable, Runs::Panel},
    {0x0104, "osc_set_channel_gain", osc_set_channel_gain, Runs::Panel},
    {0x0105, "osc_set_channel_gain_raw", osc_set_channel_gain_raw, Runs::OnLoopWithBoard},
    {0x0108, "osc_set_sample_clock_phase", osc_set_sample_clock_phase, Runs::Panel},
    {0x0124, "osc_set_trigger_delay", osc_set_trigger_delay, Runs::Panel},
    {0x0125, "osc_set_sample_length", osc_set_sample_length, Runs::Panel},
    {0x0126, "osc_set_single", osc_set_single, Runs::OnLoopWithBoard},
    {0x0127, "osc_get_trigger_status", osc_get_trigger_status, Runs::OnLoopWithBoard},
    {0x0128, "osc_set_sample_clock", osc_set_sample_clock, Runs::Panel},
    {0x0129, "osc_set_force", osc_set_force, Runs::OnLoopWithBoard},
    {0x0130, "osc_get_channel_wave", osc_get_channel_wave, Runs::OnLoopWithBoard},
    {0x0150, "osc_set_trigger_source", osc_set_trigger_source, Runs::Panel},
    {0x0151, "osc_set_trigger_mode", osc_set_trigger_mode, Runs::Panel},
    {0x0152, "osc_set_trigger_edge", osc_set_trigger_edge, Runs::Panel},
    {0x0153, "osc_set_trigger_edge_level", osc_set_trigger_edge_level, Runs::Panel},
    {0x0200, "tgt_set_voltage_enable", tgt_set_voltage_enable, Runs::Panel},
    {0x0201, "tgt_set_voltage_value", tgt_set_voltage_value, Runs::Panel},
    {0x0202, "tgt_set_clock_value", tgt_set_clock_value, Runs::Panel},
    {0x0203, "tgt_set_voltage_raw_value", tgt_set_voltage_raw_value, Runs::OnLoopWithBoard},
    {0x0204, "tgt_set_clock_enable", tgt_set_clock_enable, Runs::Panel},
    {0x023C, "spi_transceive", spi_transceive, Runs::Spi},
    {0x023D, "spi_enable", spi_enable, Runs::Panel},
    {0x023E, "spi_reset", spi_reset, Runs::OnLoopWithBoard},
    {0x023F, "spi_config", spi_config, Runs::OnLoopWithBoard},
    {0x024A, "i2c_transceive", i2c_transceive, Runs::I2c},
    {0x024B, "i2c_enable", i2c_enable, Runs::Panel},
    {0x024C, "i2c_reset", i2c_reset, Runs::OnLoopWithBoard},
    {0x024D, "i2c_config", i2c_config, Runs::OnLoopWithBoard},
    {0x0260, "uart_enable", uart_enable, Runs::Panel},
    {0x0261, "uart_reset", uart_reset, Runs::OnLoopWithBoard},
    {0x0262, "uart_config", uart_config, Runs::OnLoopWithBoard},
    {0x0263, "uart_transceive", uart_transceive, Runs::Uart},
    {0x0264, "uart_receive_fifo_remained", uart_receive_fifo_remained, Runs::OnLoopWithBoard},
    {0x0265, "uart_receive_fifo_dump", uart_receive_fifo_dump, Runs::OnLoopWithBoard},
    {0x0266, "uart_receive_fifo_clear", uart_receive_fifo_clear, Runs::OnLoopWithBoard},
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

constexpr auto make_runs() {
    std::array<Runs, TABLE_SIZE> table{};
    for (const Entry& entry : COMMANDS) {
        table[entry.code] = entry.runs;
    }
    return table;
}

constexpr auto DISPATCH = make_dispatch();
constexpr auto RUNS = make_runs();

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
    const std::uint16_t code = request.header.command;
    if (code < TABLE_SIZE && DISPATCH[code] != nullptr) {
        return DISPATCH[code](std::move(request));
    }
    return std::unexpected(protocol::ProtocolError::unsupport());
}

protocol::Route Cmd::route(const protocol::Request& request) {
    const std::uint16_t code = request.header.command;
    if (code >= TABLE_SIZE) {
        return {};
    }
    switch (RUNS[code]) {
        case Runs::OnLoop:
            return {};
        case Runs::OnLoopWithBoard:
            // Creating the board opens and maps the hardware: never on a loop.
            return {.lane = board_created() ? protocol::ON_LOOP : BOARD_LANE};
        case Runs::Panel:
            return {.lane = PANEL_LANE};
        case Runs::I2c:
            return {.lane = I2C_LANE, .wait_limit = driver::I2C_SPI_TRANSFER_TIMEOUT};
        case Runs::Spi:
            return {.lane = SPI_LANE, .wait_limit = driver::I2C_SPI_TRANSFER_TIMEOUT};
        case Runs::Uart:
            return {.lane = UART_LANE, .wait_limit = uart_limit(request.payload)};
    }
    return {};
}

}  // namespace server

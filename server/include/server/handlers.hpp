// Command handlers: each takes the request by value and returns the response payload or a
// ProtocolError.
#pragma once

#include <optional>

#include "log/log.hpp"
#include "protocol/error.hpp"

namespace server {

using protocol::HandlerResult;
using protocol::Request;

// The process-wide reload handle of the log level, filled once at start-up.
extern std::optional<logging::ReloadHandle> RELOAD_HANDLE;

// System.
HandlerResult get_configuration(Request request);
HandlerResult read_register(Request request);
HandlerResult write_register(Request request);
HandlerResult set_log_level(Request request);
HandlerResult get_bitstream_version(Request request);

// Oscilloscope.
HandlerResult osc_set_channel_enable(Request request);
HandlerResult osc_set_channel_gain(Request request);
HandlerResult osc_set_channel_gain_raw(Request request);
HandlerResult osc_set_sample_clock_phase(Request request);
HandlerResult osc_set_trigger_delay(Request request);
HandlerResult osc_set_sample_length(Request request);
HandlerResult osc_set_single(Request request);
HandlerResult osc_get_trigger_status(Request request);
HandlerResult osc_set_sample_clock(Request request);
HandlerResult osc_set_force(Request request);
HandlerResult osc_get_channel_wave(Request request);
HandlerResult osc_set_trigger_source(Request request);
HandlerResult osc_set_trigger_mode(Request request);
HandlerResult osc_set_trigger_edge(Request request);
HandlerResult osc_set_trigger_edge_level(Request request);

// Target power and clock.
HandlerResult tgt_set_voltage_enable(Request request);
HandlerResult tgt_set_voltage_value(Request request);
HandlerResult tgt_set_clock_value(Request request);
HandlerResult tgt_set_voltage_raw_value(Request request);
HandlerResult tgt_set_clock_enable(Request request);

// Serial buses.
HandlerResult spi_transceive(Request request);
HandlerResult spi_enable(Request request);
HandlerResult spi_reset(Request request);
HandlerResult spi_config(Request request);
HandlerResult i2c_transceive(Request request);
HandlerResult i2c_enable(Request request);
HandlerResult i2c_reset(Request request);
HandlerResult i2c_config(Request request);
HandlerResult uart_enable(Request request);
HandlerResult uart_reset(Request request);
HandlerResult uart_config(Request request);
HandlerResult uart_transceive(Request request);
HandlerResult uart_receive_fifo_remained(Request request);
HandlerResult uart_receive_fifo_dump(Request request);
HandlerResult uart_receive_fifo_clear(Request request);

}  // namespace server

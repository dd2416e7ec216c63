// A client's byte stream as the connection target sends it, and what the service must make of
// it: the request frames it serves, in order, and how the connection ends.
//
// Before it is sent, the stream is held to limits that keep one run short on the simulated
// board (see `limit_request`): every such change rewrites payload bytes in place, so the frames
// keep their places and lengths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "protocol/frame.hpp"

namespace fuzz {

// The longest capture (osc_set_sample_length, and the capture length register through
// write_register), in samples.
inline constexpr std::uint32_t MAX_CAPTURE_SAMPLES = 4096;
// The longest read-out of osc_get_channel_wave, in samples.
inline constexpr std::uint32_t MAX_WAVE_SAMPLES = 4096;
// The longest time limit of uart_transceive, in milliseconds.
inline constexpr std::uint32_t MAX_UART_TIMEOUT_MS = 1;
// The most bytes spi_transceive receives, and i2c_transceive per segment.
inline constexpr std::uint16_t MAX_SPI_RX = 4096;
inline constexpr std::uint16_t MAX_I2C_SEGMENT = 512;
// Writes into a sample memory through write_register land in its first MiB.
inline constexpr std::uint32_t SAMPLE_MEMORY_WRITE_SPAN = 0x100000;

// Rewrites the payload of a complete request in place so that the simulated board serves it in
// a short time:
// - osc_set_sample_length: at most MAX_CAPTURE_SAMPLES;
// - osc_get_channel_wave: length at most MAX_WAVE_SAMPLES;
// - uart_transceive: timeout at most MAX_UART_TIMEOUT_MS;
// - spi_transceive: rx_len at most MAX_SPI_RX; i2c_transceive: each segment length at most
//   MAX_I2C_SEGMENT;
// - write_register: the capture length register at most MAX_CAPTURE_SAMPLES; the simulation
//   control's "stays busy" switches and busy time kept at 0 and its enable read-back faults kept
//   on (a bus enable that succeeds waits 5 ms by design); a window in a sample memory moved into
//   the first SAMPLE_MEMORY_WRITE_SPAN bytes of that memory, so that written pages stay few.
void limit_request(const protocol::RequestHeader& header, std::span<std::uint8_t> payload);

struct PlannedFrame {
    protocol::RequestHeader header;
    std::size_t payload_offset;  // in Plan::bytes
    std::size_t end;             // offset just past the frame
};

struct Plan {
    // What the client sends: the stream with every complete request limited, cut after the
    // header of a framing error (the service reads nothing after it).
    std::vector<std::uint8_t> bytes;
    // The frames the service serves, in order.
    std::vector<PlannedFrame> frames;
    // The framing error that ends the connection after them, if any: "Invalid magic code",
    // "Invalid direction", "Payload too large", or "Read payload error" when the stream ends
    // inside a payload. Empty when it ends between frames or inside a header.
    std::string_view closing_error;
    // Where the header of a framing error ends; the service answers it once it has this many
    // bytes.
    std::optional<std::size_t> closing_error_at;

    std::span<const std::uint8_t> payload(const PlannedFrame& frame) const;
    // Answers due once the first `sent` bytes have arrived (the last one for a payload cut short
    // only comes after the end of the stream).
    std::size_t answers_due(std::size_t sent) const;
};

Plan plan_stream(std::span<const std::uint8_t> stream);

}  // namespace fuzz

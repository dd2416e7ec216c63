// Request and response frames. Every multi-byte field is big-endian on the wire.
//
// Request header (15 bytes):            Response header (13 bytes):
//   0  magic_code  "QVEX"                 0  magic_code  "QVEX"
//   4  marker      u16 (not examined)     4  marker      u16, always 1
//   6  direction   'S'                    6  direction   'R'
//   7  command     u16                    7  status      u16
//   9  reserved    2 bytes                9  length      u32
//  11  length      u32
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "protocol/error_chain.hpp"

namespace protocol {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t REQUEST_HEADER_LEN = 15;
inline constexpr std::size_t RESPONSE_HEADER_LEN = 13;
inline constexpr std::array<std::uint8_t, 4> MAGIC_CODE = {'Q', 'V', 'E', 'X'};
inline constexpr std::uint8_t DIRECTION_REQUEST = 'S';
inline constexpr std::uint8_t DIRECTION_RESPONSE = 'R';
inline constexpr std::uint16_t RESPONSE_MARKER = 1;
// The length a header may announce: a larger announcement is a framing error ("Payload too
// large").
inline constexpr std::uint32_t MAX_PAYLOAD_LEN = 1024 * 1024;

struct RequestHeader {
    std::array<std::uint8_t, 4> magic_code{};
    std::uint16_t marker = 0;
    std::uint8_t direction = 0;
    std::uint16_t command = 0;
    std::array<std::uint8_t, 2> reserved{};
    std::uint32_t length = 0;

    // Decodes the first 15 bytes; validates nothing but the size.
    // Returns: "Buffer too short" with fewer than 15 bytes.
    static Result<RequestHeader> parse(std::span<const std::uint8_t> bytes);
    // The 15 wire bytes (for clients and tests).
    std::array<std::uint8_t, REQUEST_HEADER_LEN> to_bytes() const;
};

// What the connection tells a handler about its request besides the frame. Only handlers that
// run away from the connection's event loop see anything but the defaults.
struct RequestContext {
    // Requested once nobody waits for the answer any more: the client reset its connection, or
    // closed it while the request was still queued behind others, or the service is stopping.
    std::stop_token abandon{};
    // When the request began to wait behind other requests for the resource its handler uses,
    // if it had to.
    std::optional<std::chrono::steady_clock::time_point> queued_since{};
};

// What a command handler receives: the header and exactly `length` payload bytes.
struct Request {
    RequestHeader header;
    Bytes payload;
    RequestContext context{};
};

struct Response {
    std::array<std::uint8_t, 4> magic_code = MAGIC_CODE;
    std::uint16_t marker = RESPONSE_MARKER;
    std::uint8_t direction = DIRECTION_RESPONSE;
    std::uint16_t status = 0;
    std::uint32_t length = 0;
    Bytes payload;

    // A response with the fixed header fields and `length` taken from the payload.
    static Response with_payload(std::uint16_t status, Bytes payload);
    std::array<std::uint8_t, RESPONSE_HEADER_LEN> header_bytes() const;
    // Header and payload as one contiguous frame.
    Bytes to_bytes() const;
};

// Response header bytes for a given status and payload length.
std::array<std::uint8_t, RESPONSE_HEADER_LEN> response_header(std::uint16_t status,
                                                              std::uint32_t length);

}  // namespace protocol

// What the service may answer to one complete request: the status and payload rules of
// docs/protocol.md (sections 4 and 5) per command code, worked out from the request alone.
#pragma once

#include <cstdint>
#include <span>

#include "protocol/frame.hpp"

namespace fuzz {

// Fails (fuzz::fail) unless `status` with `answer` as its payload is an answer the service may
// give to `header` with `payload`:
// - an unknown code: Unsupported (0x8001), empty;
// - a payload its record does not decode: 0x8000 with exactly the decode prefix and the decode
//   error text;
// - success: the command's payload size (4 for a register, 2 x length samples for a read-out,
//   the received bytes of a transfer, ...);
// - Busy (0x0001) and TimeOut (0x0002), empty, from i2c_transceive and uart_transceive only;
// - 0x8000 otherwise with a non-empty UTF-8 text that is no decode report.
void check_answer(const protocol::RequestHeader& header, std::span<const std::uint8_t> payload,
                  std::uint16_t status, std::span<const std::uint8_t> answer);

}  // namespace fuzz

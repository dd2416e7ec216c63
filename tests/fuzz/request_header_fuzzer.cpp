// libFuzzer target: the request header, and the response frame built around the same bytes.
//
// RequestHeader::parse must take exactly the first 15 bytes, field by field as the frame table of
// docs/protocol.md places them, and give them back unchanged through to_bytes; fewer than 15
// bytes are "Buffer too short". The response built from the header's command (as the status)
// and the rest of the input (as the payload) must be the 13-byte header of section 2.2 and
// the payload, with response_header giving the same 13 bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "check.hpp"
#include "protocol/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace protocol;
    const std::span bytes(data, size);
    const auto header = RequestHeader::parse(bytes);
    if (size < REQUEST_HEADER_LEN) {
        fuzz::check(!header.has_value() && header.error().messages().size() == 1 &&
                        header.error().message() == "Buffer too short",
                    "a header of {} bytes is not refused as too short", size);
        return 0;
    }
    fuzz::check(header.has_value(), "a header of {} bytes is refused", size);
    fuzz::check(
        std::equal(header->magic_code.begin(), header->magic_code.end(), bytes.begin()) &&
            header->marker == fuzz::be16(bytes.subspan(4)) && header->direction == bytes[6] &&
            header->command == fuzz::be16(bytes.subspan(7)) &&
            std::equal(header->reserved.begin(), header->reserved.end(), bytes.begin() + 9) &&
            header->length == fuzz::be32(bytes.subspan(11)),
        "header fields are not the bytes at their offsets");
    const auto wire = header->to_bytes();
    fuzz::check(std::equal(wire.begin(), wire.end(), bytes.begin()),
                "the header does not encode back to its bytes");

    const auto body = bytes.subspan(REQUEST_HEADER_LEN);
    const Response response =
        Response::with_payload(header->command, Bytes(body.begin(), body.end()));
    const Bytes frame = response.to_bytes();
    const auto expected_header =
        response_header(header->command, static_cast<std::uint32_t>(body.size()));
    fuzz::check(frame.size() == RESPONSE_HEADER_LEN + body.size() &&
                    std::equal(expected_header.begin(), expected_header.end(), frame.begin()) &&
                    std::equal(body.begin(), body.end(), frame.begin() + RESPONSE_HEADER_LEN),
                "the response frame is not its header and its payload");
    const std::span head(frame.data(), RESPONSE_HEADER_LEN);
    fuzz::check(std::equal(MAGIC_CODE.begin(), MAGIC_CODE.end(), head.begin()) &&
                    fuzz::be16(head.subspan(4)) == RESPONSE_MARKER &&
                    head[6] == DIRECTION_RESPONSE &&
                    fuzz::be16(head.subspan(7)) == header->command &&
                    fuzz::be32(head.subspan(9)) == body.size(),
                "the response header does not lay out \"QVEX\", 1, 'R', the status and the length");
    return 0;
}

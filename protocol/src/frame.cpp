#include "protocol/frame.hpp"

#include <algorithm>

namespace protocol {

namespace {

std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

void put32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace

Result<RequestHeader> RequestHeader::parse(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < REQUEST_HEADER_LEN) {
        return std::unexpected(ErrorChain("Buffer too short"));
    }
    RequestHeader header;
    std::copy_n(bytes.begin(), 4, header.magic_code.begin());
    header.marker = be16(&bytes[4]);
    header.direction = bytes[6];
    header.command = be16(&bytes[7]);
    std::copy_n(bytes.begin() + 9, 2, header.reserved.begin());
    header.length = be32(&bytes[11]);
    return header;
}

std::array<std::uint8_t, REQUEST_HEADER_LEN> RequestHeader::to_bytes() const {
    std::array<std::uint8_t, REQUEST_HEADER_LEN> out{};
    std::copy(magic_code.begin(), magic_code.end(), out.begin());
    put16(&out[4], marker);
    out[6] = direction;
    put16(&out[7], command);
    std::copy(reserved.begin(), reserved.end(), out.begin() + 9);
    put32(&out[11], length);
    return out;
}

Response Response::with_payload(std::uint16_t status, Bytes payload) {
    Response response;
    response.status = status;
    response.length = static_cast<std::uint32_t>(payload.size());
    response.payload = std::move(payload);
    return response;
}

std::array<std::uint8_t, RESPONSE_HEADER_LEN> Response::header_bytes() const {
    std::array<std::uint8_t, RESPONSE_HEADER_LEN> out{};
    std::copy(magic_code.begin(), magic_code.end(), out.begin());
    put16(&out[4], marker);
    out[6] = direction;
    put16(&out[7], status);
    put32(&out[9], length);
    return out;
}

Bytes Response::to_bytes() const {
    Bytes out(RESPONSE_HEADER_LEN + payload.size());
    const auto header = header_bytes();
    std::copy(header.begin(), header.end(), out.begin());
    std::copy(payload.begin(), payload.end(), out.begin() + RESPONSE_HEADER_LEN);
    return out;
}

std::array<std::uint8_t, RESPONSE_HEADER_LEN> response_header(std::uint16_t status,
                                                              std::uint32_t length) {
    Response response;
    response.status = status;
    response.length = length;
    return response.header_bytes();
}

}  // namespace protocol

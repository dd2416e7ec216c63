/*
 * Checks the fixed-size frame headers. A request header is 15 bytes: a four-byte magic code, a
 * two-byte marker, a direction byte, a two-byte command, two reserved bytes and a four-byte
 * length. Multi-byte fields are big-endian, and parsing fails only when fewer than 15 bytes are
 * given. A response header is 13 bytes, with a two-byte status where the request has its command
 * and no reserved bytes before the length.
 */
#include "protocol/frame.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace protocol {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Command 0x0004 sits at bytes 7 and 8, and length 8 sits at bytes 11 to 14.
constexpr std::array<std::uint8_t, 15> EXAMPLE_HEADER = {
    0x51, 0x56, 0x45, 0x58, 0x00, 0x00, 0x53, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08};

TEST(RequestHeaderParse, DecodesExampleHeader) {
    const auto header = RequestHeader::parse(EXAMPLE_HEADER);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->magic_code, MAGIC_CODE);
    EXPECT_EQ(header->marker, 0);
    EXPECT_EQ(header->direction, 'S');
    EXPECT_EQ(header->command, 0x0004);
    EXPECT_THAT(header->reserved, ElementsAre(0x00, 0x00));
    EXPECT_EQ(header->length, 8u);
}

// 0x12, 0x34 reads as marker 0x1234, and 0xDE, 0xAD, 0xBE, 0xEF as length 0xDEADBEEF. The reserved
// bytes stay two raw bytes in arrival order.
TEST(RequestHeaderParse, ReadsMultiByteFieldsBigEndian) {
    const std::vector<std::uint8_t> bytes = {'Q',  'V',  'E',  'X',  0x12, 0x34, 'S', 0xAB,
                                             0xCD, 0xEF, 0x01, 0xDE, 0xAD, 0xBE, 0xEF};
    const auto header = RequestHeader::parse(bytes);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->marker, 0x1234);
    EXPECT_EQ(header->command, 0xABCD);
    EXPECT_THAT(header->reserved, ElementsAre(0xEF, 0x01));
    EXPECT_EQ(header->length, 0xDEADBEEFu);
}

TEST(RequestHeaderParse, MarkerAndReservedDoNotChangeOtherFields) {
    struct Case {
        std::uint16_t marker;
        std::array<std::uint8_t, 2> reserved;
    };
    for (const Case& c : {Case{0, {0, 0}}, Case{1, {0xFF, 0xFF}}, Case{0xFFFF, {0x12, 0x80}}}) {
        auto bytes = EXAMPLE_HEADER;
        // Bytes 4 and 5 take the marker high byte first; bytes 9 and 10 take the reserved pair.
        bytes[4] = static_cast<std::uint8_t>(c.marker >> 8);
        bytes[5] = static_cast<std::uint8_t>(c.marker);
        bytes[9] = c.reserved[0];
        bytes[10] = c.reserved[1];
        const auto header = RequestHeader::parse(bytes);
        ASSERT_TRUE(header.has_value());
        EXPECT_EQ(header->marker, c.marker);
        EXPECT_EQ(header->reserved, c.reserved);
        EXPECT_EQ(header->magic_code, MAGIC_CODE);
        EXPECT_EQ(header->direction, 'S');
        EXPECT_EQ(header->command, 0x0004);
        EXPECT_EQ(header->length, 8u);
    }
}

TEST(RequestHeaderParse, FailsBelowFifteenBytes) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{14}}) {
        // Sizes 0, 1 and 14 cover empty input, a single byte and one byte short of a full header.
        const auto header = RequestHeader::parse(std::span(EXAMPLE_HEADER).first(size));
        ASSERT_FALSE(header.has_value()) << size << " bytes";
        EXPECT_EQ(header.error().message(), "Buffer too short");
        // The short-buffer error is a single message with no context chain above it.
        EXPECT_EQ(header.error().messages().size(), 1u);
    }
}

TEST(RequestHeaderParse, IgnoresBytesAfterTheHeader) {
    std::vector<std::uint8_t> bytes(EXAMPLE_HEADER.begin(), EXAMPLE_HEADER.end());
    bytes.push_back(0xFF);
    const auto header = RequestHeader::parse(bytes);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->length, 8u);
    // Only the first 15 bytes are read, so the trailing 0xFF neither changes the length nor
    // appears when the header is written back.
    EXPECT_EQ(header->to_bytes(), EXAMPLE_HEADER);
}

TEST(RequestHeaderParse, KeepsAForeignMagicCodeAsReceived) {
    auto bytes = EXAMPLE_HEADER;
    // copy_n copies the four letters without the string's terminating NUL, so the command bytes
    // after them stay intact. Parsing keeps whatever magic code arrived.
    std::copy_n("ABCD", 4, bytes.begin());
    const auto header = RequestHeader::parse(bytes);
    ASSERT_TRUE(header.has_value());
    EXPECT_THAT(header->magic_code, ElementsAre('A', 'B', 'C', 'D'));
    EXPECT_EQ(header->command, 0x0004);
}

TEST(RequestHeaderToBytes, IsTheInverseOfParse) {
    // Designated initialisers must follow the declaration order of the fields.
    const RequestHeader header{
        .magic_code = MAGIC_CODE,
        .marker = 0xBEEF,
        .direction = 'S',
        .command = 0x0125,
        .reserved = {0x01, 0x02},
        .length = 0x01020304,
    };
    // Writing, parsing and writing again must give the same bytes.
    const auto decoded = RequestHeader::parse(header.to_bytes());
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->to_bytes(), header.to_bytes());
    EXPECT_EQ(decoded->marker, 0xBEEF);
    EXPECT_EQ(decoded->length, 0x01020304u);
}

TEST(ResponseToBytes, EmptySuccessIsThirteenBytes) {
    // 13 bytes: the response header with status 0 and length 0, and no payload.
    EXPECT_THAT(
        Response::with_payload(0x0000, {}).to_bytes(),
        ElementsAre(0x51, 0x56, 0x45, 0x58, 0x00, 0x01, 0x52, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00));
}

TEST(ResponseToBytes, PayloadFollowsTheLength) {
    EXPECT_THAT(Response::with_payload(0x0000, {0xAA, 0xBB, 0xCC, 0xDD}).to_bytes(),
                ElementsAreArray({0x51, 0x56, 0x45, 0x58, 0x00, 0x01, 0x52, 0x00, 0x00, 0x00, 0x00,
                                  0x00, 0x04, 0xAA, 0xBB, 0xCC, 0xDD}));
}

TEST(ResponseToBytes, StatusIsBigEndianWhereTheRequestHasItsCommand) {
    // Status 0x8001 lands in bytes 7 and 8, and length 0x00010203 fills the last four bytes.
    EXPECT_THAT(
        response_header(0x8001, 0x00010203),
        ElementsAre(0x51, 0x56, 0x45, 0x58, 0x00, 0x01, 0x52, 0x80, 0x01, 0x00, 0x01, 0x02, 0x03));
}

}  // namespace
}  // namespace protocol

/*
 * Checks how a handler result becomes a response frame and which log lines it produces along the
 * way. Each case from response_cases pairs a result factory with the exact frame bytes and
 * protocol log lines expected. The parameterised suite runs to_response_bytes on every case and
 * reads the log between two LogCapture markers. The ToResponse tests run to_response on the same
 * cases, check that header plus payload gives the same frame, and check that the payload's storage
 * address is kept. In every frame here the 13-byte header ends with a four-byte big-endian payload
 * length.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "protocol/error.hpp"
#include "protocol/log_capture.hpp"

namespace protocol {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Takes the header by value so it can append the text's bytes to that copy and return it, building
// a frame whose payload is the message text.
Bytes concat(std::vector<std::uint8_t> header, std::string_view text) {
    header.insert(header.end(), text.begin(), text.end());
    return header;
}

// The result is a factory rather than a value, so each test that walks the cases builds its own
// fresh HandlerResult to consume.
struct ResponseCase {
    std::string name;
    std::function<HandlerResult()> result;
    Bytes frame;
    std::vector<std::string> log;
};

// Both the parameterised suite and the ToResponse loop call this, so a frame changed here is
// checked by both.
std::vector<ResponseCase> response_cases() {
    const ErrorChain opening =
        ErrorChain("No such file or directory (os error 2)").context("Opening Axi");
    const ErrorChain mapping =
        ErrorChain("Invalid argument (os error 22)").context("Failed to mmap AXI");
    // Busy and time-out become statuses 0x0001 and 0x0002 with no payload, while unsupport and
    // internal become 0x8001 and 0x8000. Only internal errors carry text.
    return {
        {"EmptySuccess",
         [] { return HandlerResult(Payload()); },
         {0x51, 0x56, 0x45, 0x58, 0x00, 0x01, 0x52, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
         {}},
        {"SuccessWithPayload",
         [] {
             // The length field 0x04 counts these four payload bytes.
             return HandlerResult(Bytes{0xAA, 0xBB, 0xCC, 0xDD});
         },
         {0x51, 0x56, 0x45, 0x58, 0x00, 0x01, 0x52, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0xAA, 0xBB,
          0xCC, 0xDD},
         {}},
        {"Busy",
         [] { return HandlerResult(std::unexpected(ProtocolError::busy())); },
         {0x51, 0x56, 0x45, 0x58, 0x00, 0x01, 0x52, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00},
         {"ERROR protocol::error: Device is busy"}},
        {"TimeOut",
         [] { return HandlerResult(std::unexpected(ProtocolError::time_out())); },
         {0x51, 0x56, 0x45, 0x58, 0x00, 0x01, 0x52, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00},
         {"ERROR protocol::error: Operation timed out"}},
        {"Unsupport",
         [] { return HandlerResult(std::unexpected(ProtocolError::unsupport())); },
         {0x51, 0x56, 0x45, 0x58, 0x00, 0x01, 0x52, 0x80, 0x01, 0x00, 0x00, 0x00, 0x00},
         {"ERROR protocol::error: Unsupported operation"}},
        {"InternalErrorSendsOnlyTheTopMessage",
         [opening] { return HandlerResult(std::unexpected(ProtocolError::internal(opening))); },
         concat({0x51, 0x56, 0x45, 0x58, 0x00, 0x01, 0x52, 0x80, 0x00, 0x00, 0x00, 0x00, 0x0B},
                "Opening Axi"),
         {"ERROR protocol::error: Opening Axi",
          "ERROR protocol::error: Caused by: No such file or directory (os error 2)"}},
        {"InternalErrorOfOneMessage",
         [] {
             // The text "Invalid log level" has 17 characters, which gives the length byte 0x11 in
             // the expected frame.
             return HandlerResult(std::unexpected(ProtocolError::internal("Invalid log level")));
         },
         concat({0x51, 0x56, 0x45, 0x58, 0x00, 0x01, 0x52, 0x80, 0x00, 0x00, 0x00, 0x00, 0x11},
                "Invalid log level"),
         {"ERROR protocol::error: Invalid log level"}},
        {"ContextOverInternalError",
         [mapping] {
             // An internal error wrapped inside another internal error logs its generic message as
             // one of the cause lines. The frame still carries only the outermost context, 16
             // characters, hence the length 0x10.
             return HandlerResult(std::unexpected(ProtocolError::internal(
                 ProtocolError::internal(mapping).context("Reading register"))));
         },
         concat({0x51, 0x56, 0x45, 0x58, 0x00, 0x01, 0x52, 0x80, 0x00, 0x00, 0x00, 0x00, 0x10},
                "Reading register"),
         {"ERROR protocol::error: Reading register",
          "ERROR protocol::error: Caused by: An internal error occurred",
          "ERROR protocol::error: Caused by: Failed to mmap AXI",
          "ERROR protocol::error: Caused by: Invalid argument (os error 22)"}},
        {"ContextOverBusy",
         [] {
             // Once busy is wrapped in internal, the frame reports status 0x8000 with the context
             // text, 14 bytes, rather than busy's 0x0001. The busy message survives only as a
             // logged cause.
             return HandlerResult(std::unexpected(
                 ProtocolError::internal(ProtocolError::busy().context("SPI transceive"))));
         },
         concat({0x51, 0x56, 0x45, 0x58, 0x00, 0x01, 0x52, 0x80, 0x00, 0x00, 0x00, 0x00, 0x0E},
                "SPI transceive"),
         {"ERROR protocol::error: SPI transceive",
          "ERROR protocol::error: Caused by: Device is busy"}},
    };
}

class ResponseBytes : public ::testing::TestWithParam<ResponseCase> {};

TEST_P(ResponseBytes, FrameAndLogLines) {
    const ResponseCase& c = GetParam();
    LogCapture& log = LogCapture::instance();
    // The first sync puts a fresh marker in the log, so only lines written after this position
    // count.
    const std::size_t from = log.sync();

    EXPECT_THAT(to_response_bytes(c.result()), ElementsAreArray(c.frame));

    // The second sync waits until everything logged during the conversion has reached the file;
    // lines_since then stops at this new marker.
    log.sync();
    EXPECT_EQ(log.lines_since(from), c.log);
}

// Each case name becomes the test name, so names must stay unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Results, ResponseBytes, ::testing::ValuesIn(response_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

TEST(ToResponse, SplitsTheSameFrameIntoHeaderAndPayload) {
    for (const ResponseCase& c : response_cases()) {
        const ResponseParts parts = to_response(c.result());
        Bytes joined(parts.header.begin(), parts.header.end());
        // Appending the payload after the header should rebuild exactly the bytes that
        // to_response_bytes produced for the same case.
        joined.insert(joined.end(), parts.payload.bytes().begin(), parts.payload.bytes().end());
        EXPECT_EQ(joined, c.frame) << c.name;
    }
}

TEST(ToResponse, SendsBorrowedAndOwnedPayloadsWithoutCopying) {
    // Static, so the borrowed view keeps pointing at storage that stays alive. Only the first
    // three of the 64 bytes are non-zero.
    static const std::array<std::uint8_t, 64> window{1, 2, 3};
    const ResponseParts borrowed = to_response(Payload::borrowed(window));
    EXPECT_EQ(borrowed.payload.bytes().data(), window.data());
    EXPECT_EQ(borrowed.payload.size(), window.size());

    Bytes owned(32, 0x5A);
    // The buffer address is taken before the move; moving a std::vector hands its buffer over, so
    // an unchanged address shows no copy was made.
    const std::uint8_t* storage = owned.data();
    const ResponseParts moved = to_response(Payload(std::move(owned)));
    EXPECT_EQ(moved.payload.bytes().data(), storage);
    // The last four header bytes hold the length big-endian, so 32 bytes appear as 0, 0, 0, 32.
    EXPECT_THAT(std::vector(moved.header.end() - 4, moved.header.end()), ElementsAre(0, 0, 0, 32));
}

}  // namespace
}  // namespace protocol

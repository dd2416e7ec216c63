#include "protocol/decode_error.hpp"

#include <gtest/gtest.h>

#include "protocol/records.hpp"

namespace protocol {
namespace {

// The whole block for the commonest failure: a missing field at the start of the payload.
constexpr std::string_view BACKTRACE_OF_MISSING_FIELD =
    "\n"
    " ╺━━━━━━━━━━━━━━━━━━━━┅ Backtrace ┅━━━━━━━━━━━━━━━━━━━━╸\n"
    "\n"
    " 0: \x1b[1m\x1b[1mError: failed to fill whole buffer\x1b[22m\n"
    "           \x1b[1mWhile parsing field 'self_0' in U32Wrapper\x1b[22m\x1b[22m\n"
    "     at protocol/include/protocol/records.hpp:57\n"
    "\n"
    " ╺━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━╸\n"
    "\n";

DecodeError missing_self_0_at_line_57() {
    return DecodeError::end_of_data().with_context({"While parsing field 'self_0' in U32Wrapper",
                                                    "protocol/include/protocol/records.hpp", 57});
}

TEST(DecodeErrorText, EndOfData) {
    EXPECT_EQ(DecodeError::end_of_data().text(), "failed to fill whole buffer");
}

TEST(DecodeErrorText, AssertionNamesPositionInLowercaseHexWithoutPadding) {
    struct Case {
        std::uint64_t position;
        std::string expected;
    };
    const Case cases[] = {
        {0, "Value must be between 0 and 2 at 0x0"},
        {0x2a, "Value must be between 0 and 2 at 0x2a"},
        {0xFFFFFFFFFFFFFFFF, "Value must be between 0 and 2 at 0xffffffffffffffff"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DecodeError::assertion(c.position, "Value must be between 0 and 2").text(),
                  c.expected);
    }
}

TEST(DecodeErrorText, WithContextIsTheBacktraceBlock) {
    EXPECT_EQ(missing_self_0_at_line_57().text(), BACKTRACE_OF_MISSING_FIELD);
}

TEST(DecodeErrorText, MissingWrapperFieldRendersTheBlockAtTheRecordsDescription) {
    const auto decoded = decode<U32Wrapper>({});
    ASSERT_FALSE(decoded);

    const auto& description = DESCRIPTION<U32Wrapper>;
    std::string expected(BACKTRACE_OF_MISSING_FIELD);
    const std::string pinned_location = "records.hpp:57";
    expected.replace(expected.find(pinned_location), pinned_location.size(),
                     fmt::format("records.hpp:{}", description.line));
    EXPECT_EQ(description.file, "protocol/include/protocol/records.hpp");
    EXPECT_EQ(decoded.error().text(), expected);
}

TEST(DecodeError, FurtherContextJoinsTheSameBacktraceInnermostFirst) {
    const DecodeError error = missing_self_0_at_line_57().with_context(
        {"While parsing field 'i2c_config' in Configuration", "outer.hpp", 9});

    ASSERT_EQ(error.kind(), DecodeError::Kind::WithContext);
    ASSERT_NE(error.inner(), nullptr);
    EXPECT_EQ(error.inner()->kind(), DecodeError::Kind::EndOfData);
    ASSERT_EQ(error.contexts().size(), 2U);
    EXPECT_EQ(error.contexts()[0].message, "While parsing field 'self_0' in U32Wrapper");
    EXPECT_EQ(error.contexts()[1].message, "While parsing field 'i2c_config' in Configuration");
    EXPECT_NE(error.text().find(" 1: \x1b[1mWhile parsing field 'i2c_config' in "
                                "Configuration\x1b[22m\n     at outer.hpp:9\n"),
              std::string::npos);
}

TEST(DecodeError, CopyKeepsTheWholeError) {
    const DecodeError original = missing_self_0_at_line_57();
    DecodeError copy = DecodeError::assertion(3, "replaced");
    copy = original;
    EXPECT_EQ(copy.text(), original.text());
    EXPECT_NE(copy.inner(), original.inner());
}

TEST(ParseError, PrefixIsFollowedImmediatelyByTheText) {
    struct Case {
        std::string_view prefix;
        DecodeError error;
        std::string expected;
    };
    const Case cases[] = {
        {"parse u8 range error:", DecodeError::assertion(0, "Value must be between 0 and 3"),
         "parse u8 range error:Value must be between 0 and 3 at 0x0"},
        {"parse u32 error:", missing_self_0_at_line_57(),
         "parse u32 error:" + std::string(BACKTRACE_OF_MISSING_FIELD)},
    };
    for (const Case& c : cases) {
        const ErrorChain chain = parse_error(c.prefix, c.error);
        ASSERT_EQ(chain.messages().size(), 1U);
        EXPECT_EQ(chain.message(), c.expected);
    }
}

}  // namespace
}  // namespace protocol

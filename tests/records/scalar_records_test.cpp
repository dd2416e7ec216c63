// Single-number payloads, the register records and the oscilloscope channel records.
#include <gtest/gtest.h>

#include "protocol/records.hpp"
#include "record_support.hpp"

namespace protocol {
namespace {

using test::at_record_start;
using test::missing;
using test::outcome;
using test::OutcomeCase;

TEST(ScalarRecords, WrappersReadBigEndianAndIgnoreTrailingBytes) {
    const OutcomeCase cases[] = {
        {"u32", outcome<U32Wrapper>, {0x00, 0x00, 0x04, 0x00}, "U32Wrapper { self_0: 1024 }"},
        {"u32 trailing",
         outcome<U32Wrapper>,
         {0x00, 0x00, 0x04, 0x00, 0xFF, 0xFF},
         "U32Wrapper { self_0: 1024 }"},
        {"u32 max",
         outcome<U32Wrapper>,
         {0xFF, 0xFF, 0xFF, 0xFE},
         "U32Wrapper { self_0: 4294967294 }"},
        {"i16 negative", outcome<I16Wrapper>, {0xFF, 0x38}, "I16Wrapper { self_0: -200 }"},
        {"i16 max", outcome<I16Wrapper>, {0x7F, 0xFF}, "I16Wrapper { self_0: 32767 }"},
        {"i16 min", outcome<I16Wrapper>, {0x80, 0x00}, "I16Wrapper { self_0: -32768 }"},
        {"u8 flag above 1", outcome<U8Wrapper>, {0x02}, "U8Wrapper { self_0: 2 }"},
        {"u8 max", outcome<U8Wrapper>, {0xFF, 0x01}, "U8Wrapper { self_0: 255 }"},
    };
    test::expect_outcomes(cases);
}

TEST(ScalarRecords, ShortPayloadNamesTheWrapperField) {
    const OutcomeCase cases[] = {
        {"u32 empty", outcome<U32Wrapper>, {}, missing("self_0", "U32Wrapper")},
        {"u32 three bytes",
         outcome<U32Wrapper>,
         {0x00, 0x00, 0x04},
         missing("self_0", "U32Wrapper")},
        {"i16 one byte", outcome<I16Wrapper>, {0xFF}, missing("self_0", "I16Wrapper")},
        {"u8 empty", outcome<U8Wrapper>, {}, missing("self_0", "U8Wrapper")},
    };
    test::expect_outcomes(cases);
}

TEST(ScalarRecords, U8RangeAcceptsItsInclusiveBoundsOnly) {
    const OutcomeCase cases[] = {
        {"0..3 upper", outcome<U8Range<0, 3>>, {0x03}, "U8Range { value: 3 }"},
        {"0..3 lower", outcome<U8Range<0, 3>>, {0x00}, "U8Range { value: 0 }"},
        {"0..3 above",
         outcome<U8Range<0, 3>>,
         {0x04},
         at_record_start("Value must be between 0 and 3")},
        {"0..1 above",
         outcome<U8Range<0, 1>>,
         {0x02},
         at_record_start("Value must be between 0 and 1")},
        {"0..2 far above",
         outcome<U8Range<0, 2>>,
         {0xFF},
         at_record_start("Value must be between 0 and 2")},
        {"0..2 trailing ignored", outcome<U8Range<0, 2>>, {0x02, 0x09}, "U8Range { value: 2 }"},
        {"nonzero lower bound",
         outcome<U8Range<10, 200>>,
         {0x09},
         at_record_start("Value must be between 10 and 200")},
        {"0..1 empty", outcome<U8Range<0, 1>>, {}, missing("value", "U8Range")},
        {"0..3 empty", outcome<U8Range<0, 3>>, {}, missing("value", "U8Range")},
    };
    test::expect_outcomes(cases);
}

TEST(ScalarRecords, U8RangeFailureIsABareAssertionAtTheStart) {
    const auto decoded = decode<U8Range<0, 3>>(Bytes{0x04});
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind(), DecodeError::Kind::Assertion);
    EXPECT_EQ(decoded.error().position(), 0U);
    EXPECT_EQ(parse_error("parse u8 range error:", decoded.error()).message(),
              "parse u8 range error:Value must be between 0 and 3 at 0x0");
}

TEST(RegisterRecords, DecodeInOrderAndNameTheFirstMissingField) {
    const OutcomeCase cases[] = {
        {"read",
         outcome<ReadRegister>,
         {0x43, 0xC1, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C},
         "ReadRegister { base_addr: 1136721920, offset: 12 }"},
        {"write with trailing byte",
         outcome<WriteRegister>,
         {0x43, 0xC1, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFC, 0xDE, 0xAD, 0xBE, 0xEF, 0x01},
         "WriteRegister { base_addr: 1136721920, offset: 65532, value: 3735928559 }"},
        {"read, offset cut",
         outcome<ReadRegister>,
         {0x43, 0xC1, 0x00, 0x00, 0x00},
         missing("offset", "ReadRegister")},
        {"read, empty", outcome<ReadRegister>, {}, missing("base_addr", "ReadRegister")},
        {"write, 8 bytes",
         outcome<WriteRegister>,
         {0x43, 0xC1, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C},
         missing("value", "WriteRegister")},
    };
    test::expect_outcomes(cases);
}

TEST(ChannelRecords, ChannelIsCheckedBeforeTheNextFieldIsRead) {
    const OutcomeCase cases[] = {
        {"gain", outcome<ChannelGain>, {0x01, 0x05}, "ChannelGain { channel: 1, gain: 5 }"},
        {"gain above 100 is the driver's business",
         outcome<ChannelGain>,
         {0x00, 0x65},
         "ChannelGain { channel: 0, gain: 101 }"},
        {"gain, bad channel",
         outcome<ChannelGain>,
         {0x02, 0x05},
         at_record_start("Channel must be 0 or 1")},
        {"gain, bad channel alone",
         outcome<ChannelGain>,
         {0x02},
         at_record_start("Channel must be 0 or 1")},
        {"gain, missing gain", outcome<ChannelGain>, {0x01}, missing("gain", "ChannelGain")},
        {"gain, empty", outcome<ChannelGain>, {}, missing("channel", "ChannelGain")},
        {"wave",
         outcome<ChannelWave>,
         {0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00},
         "ChannelWave { channel: 1, offset: 256, length: 1024 }"},
        {"wave, bad channel alone",
         outcome<ChannelWave>,
         {0x02},
         at_record_start("Channel must be 0 or 1")},
        {"wave, bad channel, full",
         outcome<ChannelWave>,
         {0xFF, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00},
         at_record_start("Channel must be 0 or 1")},
        {"wave, offset cut",
         outcome<ChannelWave>,
         {0x00, 0x00, 0x00},
         missing("offset", "ChannelWave")},
        {"wave, length cut",
         outcome<ChannelWave>,
         {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04},
         missing("length", "ChannelWave")},
    };
    test::expect_outcomes(cases);
}

}  // namespace
}  // namespace protocol

// Wire layouts of every record: each prefix of a valid payload must name the field that covers
// its first missing byte, and encoding a decoded record gives back the same bytes.
#include <gtest/gtest.h>

#include <map>

#include "protocol/records.hpp"
#include "record_support.hpp"

namespace protocol {
namespace {

using test::missing;
using test::outcome;

template <Record R>
Bytes reencode(std::span<const std::uint8_t> payload) {
    const auto decoded = decode<R>(payload);
    return decoded ? encode(*decoded) : Bytes{};
}

struct Layout {
    std::string record;
    test::Outcome decode;
    Bytes (*reencode)(std::span<const std::uint8_t>);
    // Offset of each field, as documented for the wire.
    std::map<std::size_t, std::string> fields;
    std::size_t fixed_size;
    // A valid payload, fixed part and for transfer records some data.
    Bytes valid;
};

template <Record R>
Layout layout(std::string record, std::map<std::size_t, std::string> fields, std::size_t fixed_size,
              Bytes valid) {
    return {std::move(record), outcome<R>, reencode<R>,
            std::move(fields), fixed_size, std::move(valid)};
}

std::vector<Layout> layouts() {
    return {
        layout<U8Wrapper>("U8Wrapper", {{0, "self_0"}}, 1, {0x07}),
        layout<I16Wrapper>("I16Wrapper", {{0, "self_0"}}, 2, {0x80, 0x01}),
        layout<U32Wrapper>("U32Wrapper", {{0, "self_0"}}, 4, {0x01, 0x02, 0x03, 0x04}),
        layout<U8Range<0, 3>>("U8Range", {{0, "value"}}, 1, {0x03}),
        layout<ReadRegister>("ReadRegister", {{0, "base_addr"}, {4, "offset"}}, 8,
                             {0x43, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10}),
        layout<WriteRegister>("WriteRegister", {{0, "base_addr"}, {4, "offset"}, {8, "value"}}, 12,
                              {0x43, 0xC0, 0, 0, 0, 0, 0, 0x10, 0xCA, 0xFE, 0xBA, 0xBE}),
        layout<ChannelGain>("ChannelGain", {{0, "channel"}, {1, "gain"}}, 2, {0x01, 0xFF}),
        layout<ChannelWave>("ChannelWave", {{0, "channel"}, {1, "offset"}, {5, "length"}}, 9,
                            {0x01, 0, 0, 0x10, 0, 0, 0, 0x20, 0}),
        layout<I2cConfig>("I2cConfig", {{0, "addr"}, {1, "speed"}}, 2, {0x3C, 0x03}),
        layout<SpiConfig>("SpiConfig",
                          {{0, "psc"}, {2, "cpol"}, {3, "cpha"}, {4, "mode"}, {5, "csn_delay"}}, 6,
                          {0x00, 0x08, 0x01, 0x01, 0x00, 0x01}),
        layout<UartConfig>("UartConfig",
                           {{0, "stop_bits"}, {1, "parity"}, {2, "bytesize"}, {3, "baudrate"}}, 4,
                           {0x01, 0x02, 0x07, 0x0B}),
        layout<I2cTransceive>("I2cTransceive",
                              {{0, "is_delay"},
                               {1, "delay"},
                               {5, "tsf1_count"},
                               {6, "tsf2_count"},
                               {7, "tsf_rw"},
                               {8, "tsf_lens"},
                               {24, "is_trigger"}},
                              25,
                              {0x01, 0, 0, 0x03, 0xE8, 0x01, 0x01, 0x02, 0, 1, 0,    2,    0,   3,
                               0,    4, 0, 5,    0,    6,    0,    7,    0, 8, 0x01, 0x50, 0x51}),
        layout<SpiTransceive>("SpiTransceive",
                              {{0, "is_delay"}, {1, "delay"}, {5, "rx_len"}, {7, "is_trigger"}}, 8,
                              {0x01, 0, 0, 0, 0x0A, 0x01, 0x00, 0x01, 0x9F}),
        layout<UartTransceive>("UartTransceive", {{0, "rx_len"}, {2, "is_trigger"}, {3, "timeout"}},
                               7, {0x00, 0x04, 0x01, 0x00, 0x00, 0x03, 0xE8, 0x41, 0x42}),
    };
}

TEST(RecordLayout, EveryShortPrefixNamesTheFieldOfItsFirstMissingByte) {
    for (const Layout& layout : layouts()) {
        for (std::size_t length = 0; length < layout.fixed_size; ++length) {
            const Bytes prefix(layout.valid.begin(), layout.valid.begin() + length);
            const std::string& field = std::prev(layout.fields.upper_bound(length))->second;
            EXPECT_EQ(layout.decode(prefix), missing(field, layout.record))
                << layout.record << " cut to " << length << " bytes";
        }
    }
}

TEST(RecordLayout, EncodingADecodedRecordGivesBackItsBytes) {
    for (const Layout& layout : layouts()) {
        EXPECT_EQ(layout.reencode(layout.valid), layout.valid) << layout.record;
    }
}

TEST(RecordLayout, BytesAfterAFixedRecordAreIgnored) {
    for (const Layout& layout : layouts()) {
        if (layout.valid.size() != layout.fixed_size) {
            continue;
        }
        Bytes longer = layout.valid;
        longer.insert(longer.end(), {0xFF, 0xFF, 0xFF});
        EXPECT_EQ(layout.decode(longer), layout.decode(layout.valid)) << layout.record;
        EXPECT_EQ(layout.reencode(longer), layout.valid) << layout.record;
    }
}

}  // namespace
}  // namespace protocol

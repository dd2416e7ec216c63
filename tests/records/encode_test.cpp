// Encoders of the configuration records and of the get_configuration response.
#include <gtest/gtest.h>

#include "protocol/records.hpp"
#include "record_support.hpp"

namespace protocol {
namespace {

TEST(ConfigEncoding, WritesFieldsInWireOrderBigEndian) {
    EXPECT_EQ(encode(SpiConfig{.psc = 0x1234, .cpol = 1, .cpha = 0, .mode = 1, .csn_delay = 0}),
              (Bytes{0x12, 0x34, 0x01, 0x00, 0x01, 0x00}));
    EXPECT_EQ(encode(I2cConfig{.addr = 0x50, .speed = 2}), (Bytes{0x50, 0x02}));
    EXPECT_EQ(encode(UartConfig{.stop_bits = 1, .parity = 2, .bytesize = 8, .baudrate = 11}),
              (Bytes{0x01, 0x02, 0x08, 0x0B}));
}

TEST(ConfigEncoding, ValidatesNothing) {
    EXPECT_EQ(encode(UartConfig{.stop_bits = 9, .parity = 9, .bytesize = 0, .baudrate = 9}),
              (Bytes{0x09, 0x09, 0x00, 0x09}));
    EXPECT_EQ(encode(SpiConfig{.psc = 0, .cpol = 7, .cpha = 7, .mode = 7, .csn_delay = 7}),
              (Bytes{0x00, 0x00, 0x07, 0x07, 0x07, 0x07}));
}

TEST(ConfigEncoding, AppendsToWhatTheWriterHolds) {
    Bytes out = {0xAA};
    encode(I2cConfig{.addr = 0x3C, .speed = 4}, out);
    EXPECT_EQ(out, (Bytes{0xAA, 0x3C, 0x04}));
}

Configuration sample_configuration() {
    Configuration c;
    c.tgt_voltage_enable = 1;
    c.tgt_voltage_value = 3300;
    c.tgt_clock_enable = 1;
    c.tgt_clock_value = 25000;
    c.osc_clock_value = 65000;
    c.osc_sample_phase = 90;
    c.sample_length = 0x00100000;
    c.sample_delay = 0x0200;
    c.channel0_gain = 50;
    c.channel1_gain = 100;
    c.trigger_mode = 1;
    c.trigger_source = 2;
    c.trigger_edge = 0;
    c.trigger_edge_level = -100;
    c.i2c_enable = 1;
    c.i2c_config = {.addr = 0x50, .speed = 1};
    c.uart_enable = 0;
    c.uart_config = {.stop_bits = 0, .parity = 0, .bytesize = 8, .baudrate = 4};
    c.spi_enable = 1;
    c.spi_config = {.psc = 0x1234, .cpol = 1, .cpha = 0, .mode = 1, .csn_delay = 0};
    return c;
}

TEST(ConfigurationEncoding, IsFiftyBytesWithTheBusRecordsEmbedded) {
    const Bytes expected = {
        0x01,                                      //  0 tgt_voltage_enable
        0x00, 0x00, 0x0C, 0xE4,                    //  1 tgt_voltage_value 3300
        0x01,                                      //  5 tgt_clock_enable
        0x00, 0x00, 0x61, 0xA8,                    //  6 tgt_clock_value 25000
        0x00, 0x00, 0xFD, 0xE8,                    // 10 osc_clock_value 65000
        0x00, 0x00, 0x00, 0x5A,                    // 14 osc_sample_phase 90
        0x00, 0x10, 0x00, 0x00,                    // 18 sample_length
        0x00, 0x00, 0x02, 0x00,                    // 22 sample_delay
        0x01, 0x32,                                // 26 channel0_enable, channel0_gain
        0x01, 0x64,                                // 28 channel1_enable, channel1_gain
        0x01, 0x02, 0x00,                          // 30 trigger_mode, trigger_source, trigger_edge
        0xFF, 0x9C,                                // 33 trigger_edge_level -100
        0x01, 0x50, 0x01,                          // 35 i2c_enable, i2c_config
        0x00, 0x00, 0x00, 0x08, 0x04,              // 38 uart_enable, uart_config
        0x01, 0x12, 0x34, 0x01, 0x00, 0x01, 0x00,  // 43 spi_enable, spi_config
    };
    ASSERT_EQ(expected.size(), 50U);
    EXPECT_EQ(encode(sample_configuration()), expected);
}

TEST(ConfigurationEncoding, ChannelsReportEnabledUnlessSetOtherwise) {
    const Bytes bytes = encode(Configuration{});
    ASSERT_EQ(bytes.size(), 50U);
    EXPECT_EQ(bytes[26], 1);
    EXPECT_EQ(bytes[28], 1);
}

TEST(ConfigurationDecoding, ReadsBackWhatWasEncoded) {
    const auto decoded = decode<Configuration>(encode(sample_configuration()));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, sample_configuration());
}

TEST(ConfigurationDecoding, AFailureInsideAnEmbeddedRecordNamesBothFields) {
    const Bytes bytes = encode(sample_configuration());

    const auto cut = decode<Configuration>(std::span(bytes).first(37));
    ASSERT_FALSE(cut);
    EXPECT_EQ(test::brief(cut.error()),
              "failed to fill whole buffer <- While parsing field 'speed' in I2cConfig <- While "
              "parsing field 'i2c_config' in Configuration");

    Bytes bad_spi = bytes;
    bad_spi[46] = 0x02;
    const auto invalid = decode<Configuration>(bad_spi);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(test::brief(invalid.error()),
              "Cpol must be 0 or 1 at 0x2c <- While parsing field 'spi_config' in Configuration");
}

}  // namespace
}  // namespace protocol

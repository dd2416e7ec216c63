// The serial bus configuration and transfer records.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "protocol/records.hpp"
#include "record_support.hpp"

namespace protocol {
namespace {

using test::at_record_start;
using test::missing;
using test::outcome;
using test::OutcomeCase;

// Each case gives a name, a decoder, the payload bytes, and either the decoded record's printed
// form or the expected error. Bytes after the last fixed field are ignored, as in "i2c fastest". A
// value that is out of range fails at the record start, and a payload cut short names the first
// field it cannot fill.
TEST(BusConfigRecords, Decode) {
    // SpiConfig's psc is read big-endian from two bytes: 0x12, 0x34 gives 4660 and 0xFF, 0xFF
    // gives 65535. Each field's range is checked as soon as it is read. This is why cpol 0x07
    // fails before the missing cpha, and parity 5 fails before the missing baudrate.
    const OutcomeCase cases[] = {
        {"i2c", outcome<I2cConfig>, {0x50, 0x02}, "I2cConfig { addr: 80, speed: 2 }"},
        {"i2c fastest", outcome<I2cConfig>, {0x50, 0x04, 0xAA}, "I2cConfig { addr: 80, speed: 4 }"},
        {"i2c speed 5",
         outcome<I2cConfig>,
         {0x50, 0x05},
         at_record_start("Speed must be between 0 and 4")},
        {"i2c speed 9",
         outcome<I2cConfig>,
         {0x50, 0x09},
         at_record_start("Speed must be between 0 and 4")},
        {"i2c one byte", outcome<I2cConfig>, {0x50}, missing("speed", "I2cConfig")},
        {"i2c empty", outcome<I2cConfig>, {}, missing("addr", "I2cConfig")},

        {"spi",
         outcome<SpiConfig>,
         {0x12, 0x34, 0x01, 0x00, 0x01, 0x00},
         "SpiConfig { psc: 4660, cpol: 1, cpha: 0, mode: 1, csn_delay: 0 }"},
        {"spi all flags set",
         outcome<SpiConfig>,
         {0xFF, 0xFF, 0x01, 0x01, 0x01, 0x01},
         "SpiConfig { psc: 65535, cpol: 1, cpha: 1, mode: 1, csn_delay: 1 }"},
        {"spi cpol",
         outcome<SpiConfig>,
         {0x12, 0x34, 0x02, 0x00, 0x00, 0x00},
         at_record_start("Cpol must be 0 or 1")},
        {"spi cpha",
         outcome<SpiConfig>,
         {0x12, 0x34, 0x00, 0x02, 0x00, 0x00},
         at_record_start("Cpha must be 0 or 1")},
        {"spi mode",
         outcome<SpiConfig>,
         {0x12, 0x34, 0x00, 0x00, 0x02, 0x00},
         at_record_start("CS Mode must be 0 or 1")},
        {"spi csn delay",
         outcome<SpiConfig>,
         {0x12, 0x34, 0x00, 0x00, 0x00, 0x02},
         at_record_start("CSN Delay must be 0 or 1")},
        {"spi cpol checked before missing cpha",
         outcome<SpiConfig>,
         {0x12, 0x34, 0x07},
         at_record_start("Cpol must be 0 or 1")},
        {"spi psc cut", outcome<SpiConfig>, {0x12}, missing("psc", "SpiConfig")},
        {"spi csn delay missing",
         outcome<SpiConfig>,
         {0x12, 0x34, 0x00, 0x00, 0x00},
         missing("csn_delay", "SpiConfig")},

        {"uart",
         outcome<UartConfig>,
         {0x02, 0x04, 0x05, 0x07},
         "UartConfig { stop_bits: 2, parity: 4, bytesize: 5, baudrate: 7 }"},
        {"uart baudrate 255",
         outcome<UartConfig>,
         {0x00, 0x00, 0x08, 0xFF},
         "UartConfig { stop_bits: 0, parity: 0, bytesize: 8, baudrate: 255 }"},
        {"uart bytesize 4",
         outcome<UartConfig>,
         {0x01, 0x00, 0x04, 0x07},
         at_record_start("ByteSize must be between 5 and 8")},
        {"uart bytesize 9",
         outcome<UartConfig>,
         {0x01, 0x00, 0x09, 0x07},
         at_record_start("ByteSize must be between 5 and 8")},
        {"uart stop bits 3",
         outcome<UartConfig>,
         {0x03, 0x00, 0x08, 0x07},
         at_record_start("StopBits must be between 0 and 2")},
        {"uart parity 5 before missing baudrate",
         outcome<UartConfig>,
         {0x01, 0x05, 0x08},
         at_record_start("Parity must be between 0 and 4")},
        {"uart baudrate missing",
         outcome<UartConfig>,
         {0x01, 0x04, 0x08},
         missing("baudrate", "UartConfig")},
    };
    // Runs every case and reports each one that fails by its name.
    test::expect_outcomes(cases);
}

// 25 fixed bytes: is_delay, delay, tsf1_count, tsf2_count, tsf_rw, tsf_lens[8], is_trigger.
Bytes i2c_transfer(std::uint8_t is_delay, std::uint8_t is_trigger, Bytes data = {}) {
    // Sizes 1, 4, 1, 1, 1, 16 and 1 sum to 25. Delay reads bytes 1 to 4 as 0x00000100, which is
    // 256. tsf_lens are eight big-endian pairs at bytes 8 to 23, so the pair 0x01, 0x00 at bytes
    // 22 and 23 gives the last length, 256.
    const std::array<std::uint8_t, 25> fixed = {
        is_delay, 0x00, 0x00, 0x01, 0x00, 0x02, 0x01, 0x02, 0x00, 0x01, 0x00, 0x02,      0x00,
        0x00,     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, is_trigger};
    // Sized once and copied into: g++ 12 warns falsely about inserting into a short vector.
    Bytes payload(fixed.size() + data.size());
    std::copy(fixed.begin(), fixed.end(), payload.begin());
    std::copy(data.begin(), data.end(), payload.begin() + fixed.size());
    return payload;
}

// Truncates to the first count bytes. A count larger than the payload would pad it with zeros
// instead.
Bytes first(Bytes payload, std::size_t count) {
    payload.resize(count);
    return payload;
}

TEST(BusTransferRecords, Decode) {
    // SpiTransceive has 8 fixed bytes: is_delay, a four-byte delay, a two-byte rx_len and
    // is_trigger, followed by tx_data. For example, 0x00, 0x01, 0x86, 0xA0 gives delay 100000 and
    // 0x01, 0x00 gives rx_len 256. UartTransceive has 7 fixed bytes: rx_len, is_trigger and a
    // four-byte timeout, where 0x00, 0x00, 0x03, 0xE8 gives 1000.
    const OutcomeCase cases[] = {
        {"spi without data",
         outcome<SpiTransceive>,
         {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00},
         "SpiTransceive { is_delay: 0, delay: 0, rx_len: 2, is_trigger: 0, tx_data: [] }"},
        {"spi with data",
         outcome<SpiTransceive>,
         {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x9F, 0x00},
         "SpiTransceive { is_delay: 0, delay: 0, rx_len: 2, is_trigger: 0, tx_data: [159, 0] }"},
        {"spi delay and trigger",
         outcome<SpiTransceive>,
         {0x01, 0x00, 0x01, 0x86, 0xA0, 0x01, 0x00, 0x01, 0xAB},
         "SpiTransceive { is_delay: 1, delay: 100000, rx_len: 256, is_trigger: 1, tx_data: [171] "
         "}"},
        {"spi is_delay", outcome<SpiTransceive>, {0x02}, at_record_start("IsDelay must be 0 or 1")},
        {"spi is_trigger",
         outcome<SpiTransceive>,
         {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x02, 0x9F},
         at_record_start("IsTrigger must be 0 or 1")},
        {"spi rx_len cut",
         outcome<SpiTransceive>,
         {0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
         missing("rx_len", "SpiTransceive")},

        {"uart",
         outcome<UartTransceive>,
         {0x00, 0x04, 0x01, 0x00, 0x00, 0x03, 0xE8, 0x41, 0x42},
         "UartTransceive { rx_len: 4, is_trigger: 1, timeout: 1000, tx_data: [65, 66] }"},
        {"uart is_trigger",
         outcome<UartTransceive>,
         {0x00, 0x04, 0x02},
         at_record_start("IsTrigger must be 0 or 1")},
        {"uart timeout cut",
         outcome<UartTransceive>,
         {0x00, 0x04, 0x01, 0x00, 0x00, 0x03},
         missing("timeout", "UartTransceive")},

        {"i2c with data", outcome<I2cTransceive>, i2c_transfer(1, 1, {0xA0, 0x10}),
         "I2cTransceive { is_delay: 1, delay: 256, tsf1_count: 2, tsf2_count: 1, tsf_rw: 2, "
         "tsf_lens: [1, 2, 0, 0, 0, 0, 0, 256], is_trigger: 1, tx_data: [160, 16] }"},
        {"i2c is_delay 2 with one byte",
         outcome<I2cTransceive>,
         {0x02},
         at_record_start("IsDelay must be 0 or 1")},
        {"i2c is_delay 2, full record", outcome<I2cTransceive>, i2c_transfer(2, 0),
         at_record_start("IsDelay must be 0 or 1")},
        {"i2c is_trigger", outcome<I2cTransceive>, i2c_transfer(0, 2, {0x01}),
         at_record_start("IsTrigger must be 0 or 1")},
        {"i2c 24 bytes", outcome<I2cTransceive>, first(i2c_transfer(0, 0), 24),
         missing("is_trigger", "I2cTransceive")},
        {"i2c in tsf_lens", outcome<I2cTransceive>, first(i2c_transfer(0, 0), 23),
         missing("tsf_lens", "I2cTransceive")},
    };
    test::expect_outcomes(cases);
}

TEST(BusTransferRecords, DataIsTheWholeRestOfThePayload) {
    // Seven fixed bytes: rx_len 0x0010 is 16, is_trigger 0, and timeout 0x00000064 is 100.
    Bytes payload = {0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x64};
    for (int i = 0; i < 300; ++i) {
        // The cast wraps i at 256, so the 300 data bytes count 0 to 255 and then 0 to 43 again.
        payload.push_back(static_cast<std::uint8_t>(i));
    }
    const auto decoded = decode<UartTransceive>(payload);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->rx_len, 16);
    EXPECT_EQ(decoded->timeout, 100U);
    // All 300 remaining bytes become tx_data, so its length is not limited to one byte's range.
    EXPECT_EQ(decoded->tx_data, Bytes(payload.begin() + 7, payload.end()));
}

}  // namespace
}  // namespace protocol

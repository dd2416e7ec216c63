// The debug form of records, as written in log lines.
#include <gtest/gtest.h>

#include "protocol/records.hpp"
#include "record_support.hpp"

namespace protocol {
namespace {

Configuration configuration_with_i2c_address(std::uint8_t address) {
    Configuration configuration;
    configuration.i2c_config.addr = address;
    return configuration;
}

TEST(RecordDebug, NameThenFieldsInWireOrder) {
    struct Case {
        std::string actual;
        std::string expected;
    };
    const Case cases[] = {
        {debug(I2cConfig{.addr = 80, .speed = 1}), "I2cConfig { addr: 80, speed: 1 }"},
        {debug(SpiTransceive{
             .is_delay = 0, .delay = 0, .rx_len = 2, .is_trigger = 0, .tx_data = {0x9F, 0x00}}),
         "SpiTransceive { is_delay: 0, delay: 0, rx_len: 2, is_trigger: 0, tx_data: [159, 0] }"},
        {debug(UartTransceive{.rx_len = 0, .is_trigger = 0, .timeout = 4294967295, .tx_data = {}}),
         "UartTransceive { rx_len: 0, is_trigger: 0, timeout: 4294967295, tx_data: [] }"},
        {debug(I2cTransceive{.tsf_lens = {1, 2, 3, 4, 5, 6, 7, 65535}, .tx_data = {255}}),
         "I2cTransceive { is_delay: 0, delay: 0, tsf1_count: 0, tsf2_count: 0, tsf_rw: 0, "
         "tsf_lens: [1, 2, 3, 4, 5, 6, 7, 65535], is_trigger: 0, tx_data: [255] }"},
        {debug(I16Wrapper{-32768}), "I16Wrapper { self_0: -32768 }"},
        {debug(U8Range<0, 2>{2}), "U8Range { value: 2 }"},
        {debug(configuration_with_i2c_address(60)),
         "Configuration { tgt_voltage_enable: 0, tgt_voltage_value: 0, tgt_clock_enable: 0, "
         "tgt_clock_value: 0, osc_clock_value: 0, osc_sample_phase: 0, sample_length: 0, "
         "sample_delay: 0, channel0_enable: 1, channel0_gain: 0, channel1_enable: 1, "
         "channel1_gain: 0, trigger_mode: 0, trigger_source: 0, trigger_edge: 0, "
         "trigger_edge_level: 0, i2c_enable: 0, i2c_config: I2cConfig { addr: 60, speed: 0 }, "
         "uart_enable: 0, uart_config: UartConfig { stop_bits: 0, parity: 0, bytesize: 0, "
         "baudrate: 0 }, spi_enable: 0, spi_config: SpiConfig { psc: 0, cpol: 0, cpha: 0, "
         "mode: 0, csn_delay: 0 } }"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.actual, c.expected);
    }
}

}  // namespace
}  // namespace protocol

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bus_rig.hpp"

namespace bus_test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr std::uint32_t STATUS = 0x80;
constexpr std::uint32_t CONFIG = 0x8C;
constexpr std::uint32_t CTL = 0x90;
constexpr std::uint32_t TX_LEN = 0x94;
constexpr std::uint32_t RX_LEN = 0x98;
constexpr std::uint32_t TX = 0x9C;
constexpr std::uint32_t RX = 0xA0;
constexpr std::uint32_t DELAY = 0xA4;
constexpr const char* TARGET = "driver::module::hw::spi";

struct SequenceCase {
    const char* name;
    protocol::SpiTransceive params;
    std::uint32_t control;
};

using SpiTest = BusTest;

TEST_F(SpiTest, TransferWritesLengthsDataDelayAndControlInOrder) {
    const SequenceCase cases[] = {
        {"nothing to receive", {.rx_len = 0, .tx_data = {1, 2, 3, 4}}, 1},
        {"delayed", {.is_delay = 1, .delay = 100, .rx_len = 2, .tx_data = {0x05}}, 5},
        {"delayed and triggered",
         {.is_delay = 1, .delay = 100, .rx_len = 1, .is_trigger = 1, .tx_data = {0x05}},
         7},
        {"triggered, delay value ignored",
         {.delay = 100, .rx_len = 1, .is_trigger = 1, .tx_data = {}},
         3},
        {"no data to send", {.rx_len = 2, .tx_data = {}}, 1},
    };
    for (const SequenceCase& c : cases) {
        SCOPED_TRACE(c.name);
        driver::Transfer result;
        const auto log = rig.recorded(Bus::Spi, [&] { result = hw().spi_transceive(c.params); });

        std::vector<BusAccess> expected = {
            write_of(TX_LEN, static_cast<std::uint32_t>(c.params.tx_data.size())),
            write_of(RX_LEN, c.params.rx_len)};
        for (const std::uint8_t byte : c.params.tx_data) {
            expected.push_back(write_of(TX, byte));
        }
        if (c.params.is_delay == 1) {
            expected.push_back(write_of(DELAY, c.params.delay));
        }
        expected.push_back(write_of(CTL, c.control));
        expected.insert(expected.end(), c.params.rx_len, read_of(RX, sim::FLASH_IDLE_BYTE));

        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->size(), c.params.rx_len);
        EXPECT_THAT(without_status(log, STATUS), ElementsAreArray(expected));
        if (c.params.rx_len == 0) {
            EXPECT_EQ(count_of(log, BusAccess::Kind::Read, STATUS), 0U)
                << "a transfer that receives nothing must not wait";
        } else {
            EXPECT_GE(count_of(log, BusAccess::Kind::Read, STATUS), 1U);
        }
    }
}

TEST_F(SpiTest, DelayIsLoggedOnlyOnceWritten) {
    logged(TARGET);
    ASSERT_TRUE(hw().spi_transceive({.is_delay = 1, .delay = 100, .tx_data = {9}}));
    EXPECT_THAT(
        logged(TARGET),
        ElementsAre("Waiting for spi lock", "Starting to write data to SPI_TX_OFFSET",
                    "Finished writing data to SPI_TX_OFFSET",
                    "Wrote SPI_DELAY_OFFSET with value: 100", "Calculated SPI control value: 5"));
}

TEST_F(SpiTest, ConfigurationWordPlacesEachFieldAndReadsBack) {
    const protocol::SpiConfig config{
        .psc = 0x1234, .cpol = 1, .cpha = 0, .mode = 1, .csn_delay = 0};
    logged(TARGET);
    const auto log = rig.recorded(Bus::Spi, [&] { ASSERT_TRUE(hw().spi_set_config(config)); });
    EXPECT_THAT(log, ElementsAre(write_of(CONFIG, 0x01123402), read_of(CONFIG, 0x01123402)));
    EXPECT_THAT(logged(TARGET),
                Contains("Configuring SPI with config: SpiConfig { psc: 4660, cpol: 1, cpha: 0, "
                         "mode: 1, csn_delay: 0 }"));

    const auto read = hw().spi_get_config();
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, config);

    const protocol::SpiConfig other{.psc = 0xFFFF, .cpol = 0, .cpha = 1, .mode = 0, .csn_delay = 1};
    ASSERT_TRUE(hw().spi_set_config(other));
    EXPECT_EQ(hw().spi_get_config().value(), other);
}

TEST_F(SpiTest, FlashAnswersReadIdentificationWithItsJedecId) {
    const auto id = hw().spi_transceive({.rx_len = 4, .tx_data = {sim::FLASH_READ_ID}});
    ASSERT_TRUE(id.has_value());
    EXPECT_THAT(*id, ElementsAre(0xEF, 0x40, 0x18, 0xFF));

    const auto read = hw().spi_transceive({.rx_len = 2, .tx_data = {0x03, 0x00, 0x00, 0x00}});
    ASSERT_TRUE(read.has_value());
    EXPECT_THAT(*read, ElementsAre(0xFF, 0xFF));
}

}  // namespace
}  // namespace bus_test

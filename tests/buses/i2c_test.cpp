#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "bus_rig.hpp"

namespace bus_test {
namespace {

using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr std::uint32_t STATUS = 0xC0;
constexpr std::uint32_t CONFIG = 0xCC;
constexpr std::uint32_t CTL = 0xD0;
constexpr std::uint32_t TSF = 0xD4;
constexpr std::uint32_t TX = 0xF8;
constexpr std::uint32_t RX = 0xFC;
constexpr std::uint32_t DELAY = 0x100;
constexpr const char* TARGET = "driver::module::hw::i2c";

std::vector<BusAccess> length_writes(const std::array<std::uint16_t, 8>& lens) {
    std::vector<BusAccess> writes;
    for (std::uint32_t i = 0; i < lens.size(); ++i) {
        writes.push_back(write_of(0xD8 + 4 * i, lens[i]));
    }
    return writes;
}

struct SequenceCase {
    const char* name;
    protocol::I2cTransceive params;
    std::uint32_t format_word;
    std::uint32_t control;
    std::size_t rx_total;
};

class I2cTest : public BusTest {
  protected:
    void configure_eeprom() {
        ASSERT_TRUE(hw().i2c_set_config({.addr = sim::EEPROM_I2C_ADDRESS, .speed = 2}));
    }
};

TEST_F(I2cTest, TransferWritesTheSetupInOrderAndReadsTheReadSegments) {
    const SequenceCase cases[] = {
        {"delayed, triggered, segments 0 and 2 read",
         {.is_delay = 1,
          .delay = 100,
          .tsf1_count = 2,
          .tsf2_count = 1,
          .tsf_rw = 0x05,
          .tsf_lens = {2, 7, 4, 0, 0, 0, 0, 0},
          .is_trigger = 1,
          .tx_data = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6}},
         0x5121,
         3,
         6},
        {"no delay: the delay value is ignored; nothing read",
         {.is_delay = 0,
          .delay = 555,
          .tsf1_count = 1,
          .tsf_rw = 0x00,
          .tsf_lens = {3, 0, 0, 0, 0, 0, 0, 0},
          .tx_data = {1, 2, 3}},
         0x10,
         1,
         0},
        {"only segment 7 reads; a count above 15 carries into the next field",
         {.tsf1_count = 16, .tsf_rw = 0x80, .tsf_lens = {1, 1, 1, 1, 1, 1, 1, 3}, .tx_data = {}},
         0x80100,
         1,
         3},
    };
    for (const SequenceCase& c : cases) {
        SCOPED_TRACE(c.name);
        driver::Transfer result;
        const auto log = rig.recorded(Bus::I2c, [&] { result = hw().i2c_transceive(c.params); });

        std::vector<BusAccess> expected;
        if (c.params.is_delay == 1) {
            expected.push_back(write_of(DELAY, c.params.delay));
        }
        expected.push_back(write_of(TSF, c.format_word));
        for (const BusAccess& length : length_writes(c.params.tsf_lens)) {
            expected.push_back(length);
        }
        for (const std::uint8_t byte : c.params.tx_data) {
            expected.push_back(write_of(TX, byte));
        }
        expected.push_back(write_of(CTL, c.control));
        // No device answers at address 0, so every byte read is the bus idling high.
        expected.insert(expected.end(), c.rx_total, read_of(RX, sim::I2C_NACK_BYTE));

        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->size(), c.rx_total);
        EXPECT_THAT(*result, Each(sim::I2C_NACK_BYTE));
        EXPECT_THAT(without_status(log, STATUS), ElementsAreArray(expected));
        if (c.rx_total == 0) {
            EXPECT_EQ(count_of(log, BusAccess::Kind::Read, STATUS), 0U)
                << "a transfer that reads nothing must not wait";
        } else {
            EXPECT_GE(count_of(log, BusAccess::Kind::Read, STATUS), 1U);
        }
    }
}

TEST_F(I2cTest, EveryMaximalReadSegmentCountsTowardsTheReadTotal) {
    protocol::I2cTransceive params;
    params.tsf_rw = 0xFF;
    params.tsf_lens.fill(65535);
    const auto result = hw().i2c_transceive(params);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->size(), 8U * 65535U);
}

TEST_F(I2cTest, ControlValueIsLoggedBeforeAndAfterTheWrite) {
    logged(TARGET);
    ASSERT_TRUE(hw().i2c_transceive({.is_delay = 1, .delay = 7, .is_trigger = 1, .tx_data = {}}));
    EXPECT_THAT(
        logged(TARGET),
        ElementsAre("Waiting for i2c lock", "Wrote I2C_DELAY_OFFSET with value: 7",
                    "Calculated I2C control value: 3", "Wrote I2C_CTL_OFFSET with value: 3"));
}

TEST_F(I2cTest, ConfigurationReadsBackAsWritten) {
    logged(TARGET);
    const auto log = rig.recorded(
        Bus::I2c, [&] { ASSERT_TRUE(hw().i2c_set_config({.addr = 0x50, .speed = 2})); });
    EXPECT_THAT(log, ElementsAre(write_of(CONFIG, 0x5002), read_of(CONFIG, 0x5002)));
    EXPECT_THAT(logged(TARGET), Contains("Configuring I2C with: I2cConfig { addr: 80, speed: 2 }"));

    const auto config = hw().i2c_get_config();
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(*config, (protocol::I2cConfig{.addr = 0x50, .speed = 2}));
}

TEST_F(I2cTest, EepromKeepsWhatAWriteSegmentStoresAndReadsItBack) {
    configure_eeprom();
    ASSERT_TRUE(hw().i2c_transceive(
        {.tsf_lens = {4, 0, 0, 0, 0, 0, 0, 0}, .tx_data = {0x10, 0xAA, 0xBB, 0xCC}}));

    // Write the address pointer, then read from it in the same transfer.
    const auto read = hw().i2c_transceive(
        {.tsf_rw = 0x02, .tsf_lens = {1, 3, 0, 0, 0, 0, 0, 0}, .tx_data = {0x10}});
    ASSERT_TRUE(read.has_value());
    EXPECT_THAT(*read, ElementsAre(0xAA, 0xBB, 0xCC));
    EXPECT_EQ(rig.buses.eeprom()[0x11], 0xBB);
}

TEST_F(I2cTest, AnotherAddressIsNotAnsweredAndLeavesTheEepromAlone) {
    ASSERT_TRUE(hw().i2c_set_config({.addr = 0x51, .speed = 0}));
    ASSERT_TRUE(
        hw().i2c_transceive({.tsf_lens = {2, 0, 0, 0, 0, 0, 0, 0}, .tx_data = {0x00, 0x42}}));
    const auto read = hw().i2c_transceive(
        {.tsf_rw = 0x02, .tsf_lens = {1, 2, 0, 0, 0, 0, 0, 0}, .tx_data = {0x00}});
    ASSERT_TRUE(read.has_value());
    EXPECT_THAT(*read, ElementsAre(sim::I2C_NACK_BYTE, sim::I2C_NACK_BYTE));
    EXPECT_EQ(rig.buses.eeprom()[1], 0);
}

// Each transfer, run alone, gives a sequence of accesses; run from two threads at once, the
// log must be those sequences one after another, never mixed.
TEST_F(I2cTest, ConcurrentTransfersNeverInterleave) {
    configure_eeprom();
    const protocol::I2cTransceive first{
        .tsf_rw = 0x02, .tsf_lens = {1, 2, 0, 0, 0, 0, 0, 0}, .tx_data = {0x11}};
    const protocol::I2cTransceive second{.is_delay = 1,
                                         .delay = 9,
                                         .tsf_rw = 0x02,
                                         .tsf_lens = {1, 3, 0, 0, 0, 0, 0, 0},
                                         .tx_data = {0x22}};
    const auto alone = [&](const protocol::I2cTransceive& params) {
        return without_status(
            rig.recorded(Bus::I2c, [&] { ASSERT_TRUE(hw().i2c_transceive(params)); }), STATUS);
    };
    const auto first_alone = alone(first);
    const auto second_alone = alone(second);

    constexpr int ROUNDS = 10;
    const auto log =
        without_status(rig.recorded(Bus::I2c,
                                    [&] {
                                        std::jthread other([&] {
                                            for (int i = 0; i < ROUNDS; ++i) {
                                                EXPECT_TRUE(hw().i2c_transceive(second));
                                            }
                                        });
                                        for (int i = 0; i < ROUNDS; ++i) {
                                            EXPECT_TRUE(hw().i2c_transceive(first));
                                        }
                                    }),
                       STATUS);

    std::size_t at = 0;
    int firsts = 0;
    int seconds = 0;
    const auto matches = [&](const std::vector<BusAccess>& sequence) {
        return log.size() - at >= sequence.size() &&
               std::equal(sequence.begin(), sequence.end(), log.begin() + static_cast<long>(at));
    };
    while (at < log.size()) {
        if (matches(first_alone)) {
            at += first_alone.size();
            ++firsts;
        } else if (matches(second_alone)) {
            at += second_alone.size();
            ++seconds;
        } else {
            FAIL() << "transfers interleave at access " << at;
        }
    }
    EXPECT_EQ(firsts, ROUNDS);
    EXPECT_EQ(seconds, ROUNDS);
}

}  // namespace
}  // namespace bus_test

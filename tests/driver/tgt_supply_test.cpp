// The Hw's TGT supply, TGT clock gate and bitstream identity on the simulated board.
#include <gtest/gtest.h>

#include "driver/module/hw.hpp"
#include "sim_board.hpp"
#include "support/log_capture.hpp"

namespace instr_test {
namespace {

using test_support::LogCapture;

constexpr std::uint32_t HW = 0x43C10000;
constexpr std::uint32_t ENABLE = HW + 0x00;
constexpr std::uint32_t LEVEL = HW + 0x04;
constexpr std::uint32_t CLOCK_ENABLE = HW + 0x08;
constexpr std::uint32_t IDENTITY = HW + 0x0C;
constexpr std::uint32_t VERSION = HW + 0x10;

class TgtSupply : public ::testing::Test {
  protected:
    void SetUp() override {
        auto created = driver::Hw::create();
        ASSERT_TRUE(created) << created.error().message();
        hw = std::move(*created);
        board.log.accesses.clear();
    }
    std::uint8_t level_code() const { return (board.memory->load(LEVEL) >> 16) & 0xFF; }

    SimBoard board{Wiring::Recorded};
    std::unique_ptr<driver::Hw> hw;
};

struct VoltageCase {
    std::uint32_t millivolts;
    std::uint8_t code;
    std::uint32_t reported;
};

TEST_F(TgtSupply, VoltageSelectsTheLevelCodeOfItsBand) {
    const VoltageCase cases[] = {
        {2000, 0x00, 2000}, {2099, 0x00, 2000}, {2100, 0x27, 2100}, {2250, 0x46, 2200},
        {2399, 0x5F, 2300}, {2400, 0x74, 2400}, {2500, 0x86, 2500}, {2600, 0x94, 2600},
        {2700, 0xA1, 2700}, {2800, 0xAC, 2800}, {2900, 0xB6, 2900}, {3000, 0xBF, 3000},
        {3100, 0xC7, 3100}, {3200, 0xCE, 3200}, {3300, 0xD5, 3300}, {3350, 0xD5, 3300},
        {3400, 0xDA, 3400}, {3500, 0xE0, 3500}, {3600, 0xE5, 3600}, {3700, 0xE9, 3700},
        {3800, 0xED, 3800}, {3900, 0xF1, 3900}, {3999, 0xF1, 3900}, {4000, 0xF5, 4000},
        {4100, 0xF5, 4000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.millivolts);
        ASSERT_TRUE(hw->tgt_set_voltage_value(c.millivolts));
        EXPECT_EQ(level_code(), c.code);
        EXPECT_EQ(hw->tgt_get_voltage_value(), c.reported);
    }
}

TEST_F(TgtSupply, VoltageOutsideTheTableTouchesNoRegister) {
    board.memory->store(LEVEL, 0x04D51234);
    for (std::uint32_t millivolts : {0U, 1999U, 4101U, 5000U, 0xFFFFFFFFU}) {
        SCOPED_TRACE(millivolts);
        auto result = hw->tgt_set_voltage_value(millivolts);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().messages(), std::vector<std::string>{"Invalid voltage value"});
    }
    EXPECT_TRUE(board.log.accesses.empty());
    EXPECT_EQ(board.memory->load(LEVEL), 0x04D51234U);
}

struct LevelLoadCase {
    std::uint32_t before;
    std::uint32_t dropped;
    std::uint32_t raised;
};

TEST_F(TgtSupply, LevelLoadDropsThenRaisesTheStrobeKeepingTheLowHalf) {
    // Set 3300 mV (code 0xD5) over whatever the register held.
    const LevelLoadCase cases[] = {
        {0x00000000, 0x00000000, 0x04D50000},
        {0xFFFFFFFF, 0x00FFFFFF, 0x04D5FFFF},
        {0x04F5ABCD, 0x00F5ABCD, 0x04D5ABCD},
        {0xFB120001, 0x00120001, 0x04D50001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        board.memory->store(LEVEL, c.before);
        board.log.accesses.clear();
        ASSERT_TRUE(hw->tgt_set_voltage_value(3300));
        EXPECT_EQ(board.log.accesses,
                  (std::vector<Access>{read_of(LEVEL, c.before), write_of(LEVEL, c.dropped),
                                       write_of(LEVEL, c.raised)}));
    }
}

TEST_F(TgtSupply, RawCodeIsLoadedUncheckedAndThenReadsAsInvalid) {
    board.memory->store(LEVEL, 0x0000BEEF);
    ASSERT_TRUE(hw->tgt_set_voltage_raw_value(0x50));
    EXPECT_EQ(board.log.accesses,
              (std::vector<Access>{read_of(LEVEL, 0x0000BEEF), write_of(LEVEL, 0x0000BEEF),
                                   write_of(LEVEL, 0x0450BEEF)}));
    auto millivolts = hw->tgt_get_voltage_value();
    ASSERT_FALSE(millivolts);
    EXPECT_EQ(millivolts.error().messages(),
              std::vector<std::string>{"Invalid voltage register value"});

    ASSERT_TRUE(hw->tgt_set_voltage_raw_value(0xD5));
    EXPECT_EQ(hw->tgt_get_voltage_value(), 3300U);
}

struct EnableCase {
    std::uint8_t byte;
    std::uint32_t supply_word;
    std::uint32_t clock_word;
};

TEST_F(TgtSupply, EnableBytesReachTheirRegisters) {
    // The supply is switched on or off; the clock gate takes the byte as sent.
    const EnableCase cases[] = {{0, 0, 0}, {1, 1, 1}, {2, 1, 2}, {0x80, 1, 0x80}, {255, 1, 255}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int{c.byte});
        board.log.accesses.clear();
        ASSERT_TRUE(hw->tgt_set_voltage_enable(c.byte));
        ASSERT_TRUE(hw->tgt_set_clock_enable(c.byte));
        EXPECT_EQ(board.log.accesses, (std::vector<Access>{write_of(ENABLE, c.supply_word),
                                                           write_of(CLOCK_ENABLE, c.clock_word)}));
    }
}

TEST_F(TgtSupply, EnableGettersReturnTheLowByte) {
    board.memory->store(ENABLE, 0x101);
    board.memory->store(CLOCK_ENABLE, 0xABCD02);
    EXPECT_EQ(hw->tgt_get_voltage_enable(), 1);
    EXPECT_EQ(hw->tgt_get_clock_enable(), 2);
}

struct IdentityCase {
    std::uint32_t first;
    std::uint32_t second;
    const char* text;
};

TEST_F(TgtSupply, BitstreamIdentityText) {
    const IdentityCase cases[] = {
        {(1U << 24) | (2U << 14) | 5U, (1U << 20) | (2U << 12) | 3U, "Z6-1.2.3-release.5"},
        {7U << 24, 0, "Unknown-0.0.0-alpha.0"},
        // The unused bytes are ignored; every field at its largest.
        {0x00FF0000U | (1U << 14) | 0x3FFFU, 0xFFFFFFFFU, "Q4-15.255.4095-beta.16383"},
        {(2U << 24) | (3U << 14), 0, "Unknown-0.0.0-Unknown.0"},
        {(255U << 24), (10U << 20) | (1U << 12) | 100U, "Unknown-10.1.100-alpha.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        board.memory->store(IDENTITY, c.first);
        board.memory->store(VERSION, c.second);
        board.log.accesses.clear();
        EXPECT_EQ(hw->get_bitstream_version().value_or("error"), c.text);
        EXPECT_EQ(board.log.accesses,
                  (std::vector<Access>{read_of(IDENTITY, c.first), read_of(VERSION, c.second)}));
    }
}

TEST_F(TgtSupply, LogsItsStepsAndRegisterValuesInHex) {
    LogCapture* logs = LogCapture::instance();
    if (logs == nullptr) {
        GTEST_SKIP() << "another logger owns the process log";
    }
    constexpr const char* target = "driver::module::hw";
    logs->take(target);
    board.memory->store(LEVEL, 0x04D5ABCD);
    board.memory->store(ENABLE, 0x101);
    board.memory->store(IDENTITY, 0x01008076);
    board.memory->store(VERSION, 0x00104002);

    ASSERT_TRUE(hw->tgt_set_voltage_value(3350));
    ASSERT_TRUE(hw->tgt_get_voltage_value());
    ASSERT_TRUE(hw->tgt_get_voltage_enable());
    ASSERT_TRUE(hw->tgt_set_voltage_raw_value(0x50));
    ASSERT_TRUE(hw->tgt_set_voltage_enable(2));
    ASSERT_TRUE(hw->tgt_set_clock_enable(3));
    ASSERT_TRUE(hw->tgt_get_clock_enable());
    ASSERT_TRUE(hw->get_bitstream_version());
    EXPECT_EQ(logs->messages(target), (std::vector<std::string>{
                                          "Starting set_voltage with voltage: 3350",
                                          "Calculated register value for voltage: 213",
                                          "Starting get_voltage",
                                          "Read register: 4d5abcd",
                                          "Starting get_voltage_enable",
                                          "Read register: 101",
                                          "Starting set_voltage_raw with raw: 80",
                                          "Starting voltage_enable with enable: 2",
                                          "Starting tgt_clock_enable with enable: 3",
                                          "Starting tgt_get_clock_enable",
                                          "Read register: 3",
                                          "Starting get_bitstream_version",
                                          "Read registers: 1008076, 104002",
                                      }));
}

TEST(TgtSupplyCreate, PassesTheWindowErrorOnUnchanged) {
    SimBoard board{Wiring::Recorded};
    board.platform.fail_open("/dev/mem", EACCES);
    auto hw = driver::Hw::create();
    ASSERT_FALSE(hw);
    EXPECT_EQ(
        hw.error().messages(),
        std::vector<std::string>{"Failed to open AXI device: Permission denied (os error 13)"});
}

TEST(TgtSupplyCreate, WritesNoRegister) {
    SimBoard board{Wiring::Recorded};
    auto hw = driver::Hw::create();
    ASSERT_TRUE(hw);
    EXPECT_TRUE(board.log.accesses.empty());
    EXPECT_EQ(board.platform.live_mappings(), 1U);
    EXPECT_EQ(board.platform.open_descriptors(), 0U);
}

}  // namespace
}  // namespace instr_test

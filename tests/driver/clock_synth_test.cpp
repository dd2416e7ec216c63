// The two clock synthesizers on the simulated board.
#include <gtest/gtest.h>

#include "driver/module/clock.hpp"
#include "sim_board.hpp"
#include "support/log_capture.hpp"

namespace instr_test {
namespace {

using test_support::LogCapture;

// SAMPLE and TGT are the base addresses of the two synthesizer register windows. MD, D0, P0 and
// LOAD are offsets that apply in both windows, so each expected access is a base plus one of these
// offsets.
constexpr std::uint32_t SAMPLE = 0x43C00000;
constexpr std::uint32_t TGT = 0x43C30000;
constexpr std::uint32_t MD = 0x200;
constexpr std::uint32_t D0 = 0x208;
constexpr std::uint32_t P0 = 0x20C;
// Each setter ends by writing 3 to LOAD. The MD, D0 or P0 values written before it are the part
// that changes.
constexpr std::uint32_t LOAD = 0x25C;

class ClockDriver : public ::testing::Test {
  protected:
    // Each test builds its own Clock on a fresh simulated board.
    void SetUp() override {
        auto created = driver::Clock::create();
        ASSERT_TRUE(created) << created.error().message();
        clock.emplace(std::move(*created));
        // The log is cleared after creation, so a test's expected access list starts from the
        // test's own calls and not from whatever creation did.
        board.log.accesses.clear();
    }

    // Members are built in declaration order, so the simulated board exists before SetUp creates
    // the clock. They are destroyed in reverse order, so the clock goes first while the board is
    // still present.
    SimBoard board{Wiring::Recorded};
    // The field is optional because a Clock comes only from create(), which can fail. SetUp
    // emplaces it once creation succeeds.
    std::optional<driver::Clock> clock;
};

// Each row pairs a supported frequency in kHz with the md and d0 words the driver writes for it.
// Both synthesizers share the table.
struct FrequencyCase {
    std::uint32_t khz;
    std::uint32_t md;
    std::uint32_t d0;
};

// Only these six frequencies are accepted. In every 0x3005 row, khz × d0 is 480000 (for example
// 48000 × 10), and 65000 is the one row with a different md. The log test shows md in decimal:
// 0x3005 is 12293 and 0x2705 is 9989.
constexpr FrequencyCase FREQUENCIES[] = {
    {4000, 0x3005, 120}, {8000, 0x3005, 60},  {12000, 0x3005, 40},
    {24000, 0x3005, 20}, {48000, 0x3005, 10}, {65000, 0x2705, 6},
};

// For every table frequency the setter writes MD, then D0, then LOAD. The getter then maps the two
// stored words back to the same kHz.
TEST_F(ClockDriver, SampleClockWritesMdThenD0ThenLoads) {
    for (const auto& c : FREQUENCIES) {
        SCOPED_TRACE(c.khz);
        board.log.accesses.clear();
        ASSERT_TRUE(clock->set_osc_clock_value(c.khz));
        EXPECT_EQ(board.log.accesses,
                  (std::vector<Access>{write_of(SAMPLE + MD, c.md), write_of(SAMPLE + D0, c.d0),
                                       write_of(SAMPLE + LOAD, 3)}));
        EXPECT_EQ(clock->get_osc_clock_value(), c.khz);
    }
}

// Setting the target clock must touch only TGT + offset registers. The fresh board leaves the
// sample window at zero, so any stray write there would show.
TEST_F(ClockDriver, TgtClockLeavesTheSampleClockAlone) {
    for (const auto& c : FREQUENCIES) {
        SCOPED_TRACE(c.khz);
        board.log.accesses.clear();
        ASSERT_TRUE(clock->set_tgt_clock_value(c.khz));
        EXPECT_EQ(board.log.accesses,
                  (std::vector<Access>{write_of(TGT + MD, c.md), write_of(TGT + D0, c.d0),
                                       write_of(TGT + LOAD, 3)}));
        EXPECT_EQ(clock->get_tgt_clock_value(), c.khz);
    }
    // Both MD and LOAD in the sample window must still read 0 after all six target writes.
    EXPECT_EQ(board.memory->load(SAMPLE + MD), 0U);
    EXPECT_EQ(board.memory->load(SAMPLE + LOAD), 0U);
}

// Values near table entries (4001, 25000, 50000) are refused just like 0 and the maximum, so a
// match must be exact. Both setters fail with the single message "Invalid clock" before any
// register access.
TEST_F(ClockDriver, FrequencyOutsideTheTableWritesNothing) {
    for (std::uint32_t khz : {0U, 4001U, 25000U, 50000U, 100000U, 0xFFFFFFFFU}) {
        SCOPED_TRACE(khz);
        auto sample = clock->set_osc_clock_value(khz);
        auto tgt = clock->set_tgt_clock_value(khz);
        ASSERT_FALSE(sample);
        ASSERT_FALSE(tgt);
        EXPECT_EQ(sample.error().messages(), std::vector<std::string>{"Invalid clock"});
        EXPECT_EQ(tgt.error().messages(), std::vector<std::string>{"Invalid clock"});
    }
    EXPECT_TRUE(board.log.accesses.empty());
}

// The getters accept only an (md, d0) pair that appears as one table row. {0x13005, 10} and
// {0x3005, 0x0100000A} show that both full 32-bit words are compared, with no masking of high
// bits.
TEST_F(ClockDriver, RegistersOutsideTheTableReadAsInvalid) {
    // Both values must match one row: d0 120 belongs to md 0x3005 only.
    const std::pair<std::uint32_t, std::uint32_t> pairs[] = {
        {0x3005, 7}, {0x2705, 120}, {0x3005, 6}, {0, 0}, {0x13005, 10}, {0x3005, 0x0100000A},
    };
    for (const auto& [md, d0] : pairs) {
        SCOPED_TRACE(testing::Message() << md << "/" << d0);
        // The same pair goes into both windows, so both getters are checked against identical
        // contents.
        for (std::uint32_t base : {SAMPLE, TGT}) {
            board.memory->store(base + MD, md);
            board.memory->store(base + D0, d0);
        }
        auto sample = clock->get_osc_clock_value();
        auto tgt = clock->get_tgt_clock_value();
        ASSERT_FALSE(sample);
        ASSERT_FALSE(tgt);
        EXPECT_EQ(sample.error().message(), "Invalid clock");
        EXPECT_EQ(tgt.error().message(), "Invalid clock");
    }
}

// MD is preset so the test can see whether the phase write disturbs it. The phase setter writes
// only P0 (degrees × 1000, so 90 gives 90000) and then LOAD.
TEST_F(ClockDriver, PhaseIsWrittenInThousandthsAndLoaded) {
    board.memory->store(SAMPLE + MD, 0x3005);
    ASSERT_TRUE(clock->set_osc_sample_phase(90));
    EXPECT_EQ(board.log.accesses,
              (std::vector<Access>{write_of(SAMPLE + P0, 90000), write_of(SAMPLE + LOAD, 3)}));
    EXPECT_EQ(clock->get_osc_sample_phase(), 90U);
    EXPECT_EQ(board.memory->load(SAMPLE + MD), 0x3005U) << "the phase rewrote the multiplier";
}

// Reading divides P0 by 1000 and truncates. So 1999 reads as 1, 359999 reads as 359, and
// 0xFFFFFFFF reads as 4294967.
TEST_F(ClockDriver, PhaseReadBackDropsTheFraction) {
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {0, 0}, {999, 0}, {1000, 1}, {1999, 1}, {359999, 359}, {0xFFFFFFFF, 4294967},
    };
    for (const auto& [millidegrees, degrees] : cases) {
        board.memory->store(SAMPLE + P0, millidegrees);
        EXPECT_EQ(clock->get_osc_sample_phase(), degrees) << millidegrees;
    }
}

// 4294967 × 1000 = 4294967000 still fits below 2^32 = 4294967296 and is written. 4294968 × 1000
// would exceed it, so that value and anything larger is refused with no register access.
TEST_F(ClockDriver, PhaseWhoseThousandthsDoNotFit32BitsIsRefused) {
    ASSERT_TRUE(clock->set_osc_sample_phase(4294967));
    EXPECT_EQ(board.memory->load(SAMPLE + P0), 4294967000U);
    board.log.accesses.clear();
    for (std::uint32_t degrees : {4294968U, 0xFFFFFFFFU}) {
        auto result = clock->set_osc_sample_phase(degrees);
        ASSERT_FALSE(result) << degrees;
        EXPECT_EQ(result.error().message(), "Invalid phase value");
    }
    EXPECT_TRUE(board.log.accesses.empty());
}

// The expected lines show that a refused frequency (clk 1) logs its start but no "Calculated"
// line. They also show that only the phase calls log the P0 value.
TEST_F(ClockDriver, LogsStepsAndCalculatedValues) {
    LogCapture* logs = LogCapture::instance();
    if (logs == nullptr) {
        GTEST_SKIP() << "another logger owns the process log";
    }
    constexpr const char* target = "driver::module::clock";
    logs->take(target);
    ASSERT_TRUE(clock->set_osc_clock_value(48000));
    ASSERT_TRUE(clock->get_osc_clock_value());
    ASSERT_TRUE(clock->set_tgt_clock_value(65000));
    ASSERT_TRUE(clock->get_tgt_clock_value());
    ASSERT_FALSE(clock->set_tgt_clock_value(1));
    ASSERT_TRUE(clock->set_osc_sample_phase(90));
    ASSERT_TRUE(clock->get_osc_sample_phase());
    EXPECT_EQ(logs->messages(target), (std::vector<std::string>{
                                          "Starting set_osc_clock with clk: 48000",
                                          "Calculated md: 12293, d0: 10",
                                          "Starting get_osc_clock_value",
                                          "Starting set_tgt_clock with clk: 65000",
                                          "Calculated md: 9989, d0: 6",
                                          "Starting get_tgt_clock_value",
                                          "Starting set_tgt_clock with clk: 1",
                                          "Starting set_osc_phase_shift with deg: 90",
                                          "Wrote P0_OFFSET with value: 90000",
                                          "Starting get_osc_phase_shift",
                                          "Read P0_OFFSET with value: 90000",
                                      }));
}

// The map holds only the sample window, so mapping the target window fails. Creation must then
// unmap the sample window it already opened and close every descriptor.
TEST(ClockCreate, ReleasesTheSampleClockWindowWhenTheTgtWindowFails) {
    auto memory = std::make_unique<sim::PhysicalMemory>();
    memory->add_register_area(SAMPLE, 0x10000);
    SimBoard board{Wiring::Recorded, std::move(memory)};
    auto clock = driver::Clock::create();
    ASSERT_FALSE(clock);
    EXPECT_EQ(clock.error().message(), "Failed to mmap AXI: EPERM: Operation not permitted");
    EXPECT_EQ(board.platform.live_mappings(), 0U);
    EXPECT_EQ(board.platform.open_descriptors(), 0U);
}

}  // namespace
}  // namespace instr_test

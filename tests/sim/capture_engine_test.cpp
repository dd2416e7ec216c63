// The capture engine in time, driven through the service's own drivers: arming, triggers on
// the generator's waveforms, samples that appear as the capture runs, noise, and the sample
// clock taken from the synthesizer.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

#include "driver/module/clock.hpp"
#include "driver/module/osc.hpp"
#include "driver/sim_board.hpp"

namespace {

using instr_test::SimBoard;
using instr_test::Wiring;
using sim::CaptureEngine;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t CH0 = 0x10000000;
constexpr std::uint32_t CH1 = 0x20000000;
constexpr std::uint32_t CONTROL = 0x43C1F000;
constexpr std::uint32_t ARMED = CaptureEngine::STATUS_ARMED;
constexpr std::uint32_t TRIGGERED = CaptureEngine::STATUS_TRIGGERED;
constexpr std::uint32_t COMPLETE = CaptureEngine::STATUS_CAPTURE_COMPLETE;

class CaptureInTime : public ::testing::Test {
  protected:
    void SetUp() override {
        auto o = driver::Osc::create();
        auto c = driver::Clock::create();
        ASSERT_TRUE(o && c);
        osc.emplace(std::move(*o));
        clock.emplace(std::move(*c));
    }
    std::uint32_t status() { return osc->get_trigger_status().value_or(0xDEAD); }
    // Polls until `done` holds, for at most 10 s. Returns: whether it did.
    static bool eventually(const std::function<bool()>& done) {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (Clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }
    std::int16_t sample(std::uint32_t memory, std::size_t index) {
        const auto bytes = board.memory->memory(memory);
        return static_cast<std::int16_t>(bytes[2 * index] | (bytes[2 * index + 1] << 8));
    }
    // One capture armed with `single` and waited for.
    void capture_armed(std::uint32_t source, std::uint32_t mode, std::uint32_t edge,
                       std::int16_t level) {
        ASSERT_TRUE(osc->set_trigger_source(static_cast<std::uint8_t>(source)));
        ASSERT_TRUE(osc->set_trigger_mode(static_cast<std::uint8_t>(mode)));
        ASSERT_TRUE(osc->set_trigger_edge(static_cast<std::uint8_t>(edge)));
        ASSERT_TRUE(osc->set_trigger_edge_level(level));
        ASSERT_TRUE(osc->single());
        ASSERT_TRUE(eventually([&] { return status() == COMPLETE; }));
    }

    SimBoard board{Wiring::Instruments};
    std::optional<driver::Osc> osc;
    std::optional<driver::Clock> clock;
};

// While the status says the capture runs, its last sample is not yet written; its first ones
// are, well before the end: a read-out during a capture sees what the engine has written.
TEST_F(CaptureInTime, SamplesAppearAsTheCaptureRunsAndTheStatusFollows) {
    constexpr std::uint32_t LENGTH = 4 * 1024 * 1024;  // about a second at 4 MHz
    constexpr std::uint32_t PRE = 100;
    ASSERT_TRUE(clock->set_osc_clock_value(4000));
    ASSERT_TRUE(osc->set_channel_gain_raw(0, 100));
    ASSERT_TRUE(osc->set_sample_length(LENGTH));
    ASSERT_TRUE(osc->set_sample_delay(PRE));
    // Beyond every sample the channel can carry: armed, and it stays so.
    ASSERT_TRUE(osc->set_trigger_source(CaptureEngine::SOURCE_CHANNEL0));
    ASSERT_TRUE(osc->set_trigger_edge_level(32767));
    ASSERT_TRUE(osc->single());
    EXPECT_EQ(status(), ARMED);
    ASSERT_TRUE(osc->force());

    const std::int16_t first = CaptureEngine::channel0_sample(0, PRE, 100, 0);
    const std::int16_t last = CaptureEngine::channel0_sample(LENGTH - 1, PRE, 100, 0);
    ASSERT_NE(first, 0);
    ASSERT_NE(last, 0);
    bool seen_running = false;
    ASSERT_TRUE(eventually([&] {
        const bool first_written = sample(CH0, 0) == first;
        const bool last_written = sample(CH0, LENGTH - 1) == last;
        const std::uint32_t now = status();
        if (now == TRIGGERED) {
            EXPECT_FALSE(last_written) << "written before the capture's end";
            seen_running = seen_running || first_written;
        }
        return now == COMPLETE;
    }));
    EXPECT_TRUE(seen_running) << "no sample appeared while the capture ran";
    EXPECT_EQ(sample(CH0, LENGTH - 1), last);
    EXPECT_EQ(board.instruments->capture().captures(), 1U);
}

TEST_F(CaptureInTime, ChannelTriggersPutTheirCrossingAtThePreTriggerSample) {
    struct Case {
        std::uint32_t source;
        std::uint32_t mode;
        std::uint32_t edge;
        std::int16_t level;
        bool rising;  // the direction of the crossing at the pre-trigger sample
    };
    const Case cases[] = {
        {CaptureEngine::SOURCE_CHANNEL0, CaptureEngine::MODE_EDGE, CaptureEngine::EDGE_UP, 5000,
         true},
        {CaptureEngine::SOURCE_CHANNEL0, CaptureEngine::MODE_EDGE, CaptureEngine::EDGE_DOWN, 5000,
         false},
        {CaptureEngine::SOURCE_CHANNEL0, CaptureEngine::MODE_EDGE, CaptureEngine::EDGE_UP, -12000,
         true},
        // A pulse that begins rising ends falling.
        {CaptureEngine::SOURCE_CHANNEL0, CaptureEngine::MODE_PULSE, CaptureEngine::EDGE_UP, 3000,
         false},
        {CaptureEngine::SOURCE_CHANNEL1, CaptureEngine::MODE_EDGE, CaptureEngine::EDGE_UP, -2000,
         true},
        {CaptureEngine::SOURCE_CHANNEL1, CaptureEngine::MODE_EDGE, CaptureEngine::EDGE_DOWN, 1000,
         false},
        {CaptureEngine::SOURCE_CHANNEL1, CaptureEngine::MODE_PULSE, CaptureEngine::EDGE_DOWN, 0,
         true},
    };
    constexpr std::uint32_t PRE = 300;
    ASSERT_TRUE(osc->set_channel_gain_raw(0, 100));
    ASSERT_TRUE(osc->set_channel_gain_raw(1, 60));
    ASSERT_TRUE(osc->set_sample_length(1024));
    ASSERT_TRUE(osc->set_sample_delay(PRE));
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "source " << c.source << " mode " << c.mode << " edge "
                                        << c.edge << " level " << c.level);
        capture_armed(c.source, c.mode, c.edge, c.level);
        const std::uint32_t memory = c.source == CaptureEngine::SOURCE_CHANNEL0 ? CH0 : CH1;
        const std::int16_t before = sample(memory, PRE - 1);
        const std::int16_t at = sample(memory, PRE);
        EXPECT_EQ(at, c.level);
        if (c.rising) {
            EXPECT_LT(before, c.level);
        } else {
            EXPECT_GT(before, c.level);
        }
        // The other channel comes from the same generator: a triangle of four periods per sine.
        const std::int16_t ch1_at = sample(CH1, PRE);
        EXPECT_EQ(sample(CH1, PRE + 256), ch1_at);
    }
}

TEST_F(CaptureInTime, ALevelTheChannelNeverReachesNeverFiresUntilForced) {
    struct Case {
        std::uint32_t source;
        std::uint8_t gain;
        std::int16_t level;
    };
    const Case cases[] = {
        {CaptureEngine::SOURCE_CHANNEL0, 255, 32767},
        {CaptureEngine::SOURCE_CHANNEL0, 255, -32768},
        {CaptureEngine::SOURCE_CHANNEL1, 10, 1281},
        {CaptureEngine::SOURCE_CHANNEL1, 0, 0},
        // No target attached: its pin never moves.
        {CaptureEngine::SOURCE_TARGET_PIN, 100, 0},
    };
    ASSERT_TRUE(osc->set_sample_length(1024));
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "source " << c.source << " level " << c.level);
        ASSERT_TRUE(osc->set_channel_gain_raw(0, c.gain));
        ASSERT_TRUE(osc->set_channel_gain_raw(1, c.gain));
        ASSERT_TRUE(osc->set_trigger_source(static_cast<std::uint8_t>(c.source)));
        ASSERT_TRUE(osc->set_trigger_edge(CaptureEngine::EDGE_EITHER));
        ASSERT_TRUE(osc->set_trigger_edge_level(c.level));
        ASSERT_TRUE(osc->single());
        // Many generator periods (20 us each at the power-up 50 MHz) later: still armed.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(status(), ARMED);
        board.instruments->capture().wait_idle();
        ASSERT_TRUE(osc->force());
        EXPECT_TRUE(eventually([&] { return status() == COMPLETE; }));
    }
}

TEST_F(CaptureInTime, TheSampleClockIsTheSynthesizersOwnFormula) {
    const sim::ClockSynthesizer& synthesizer = board.instruments->sample_clock();
    // Power-up md 0x0A01, d0 10: 50 MHz x 10 / 1 / 10.
    EXPECT_EQ(synthesizer.frequency_hz(), 50e6);
    for (const std::uint32_t khz : {4000U, 48000U, 65000U}) {
        ASSERT_TRUE(clock->set_osc_clock_value(khz));
        EXPECT_DOUBLE_EQ(synthesizer.frequency_hz(), khz * 1e3);
    }
    // A multiplier of 0 stops the clock: a capture triggers and never completes.
    const std::uint32_t base = sim::ClockSynthesizer::SAMPLE_CLOCK_BASE;
    board.memory->write32(base + sim::ClockSynthesizer::MD_OFFSET, 0x0005);
    board.memory->write32(base + sim::ClockSynthesizer::LOAD_OFFSET, 3);
    EXPECT_EQ(synthesizer.frequency_hz(), 0.0);
    ASSERT_TRUE(osc->set_sample_length(1024));
    ASSERT_TRUE(osc->force());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(status(), TRIGGERED);
    board.instruments->capture().wait_idle();
}

TEST_F(CaptureInTime, NoiseIsSeededAndScaledByEachChannelsGain) {
    constexpr std::uint32_t LENGTH = 65536;
    ASSERT_TRUE(osc->set_sample_length(LENGTH));
    ASSERT_TRUE(osc->set_channel_gain_raw(0, 100));
    ASSERT_TRUE(osc->set_channel_gain_raw(1, 25));
    board.memory->write32(CONTROL + 0x20, 3000);  // 3 units per gain step
    board.memory->write32(CONTROL + 0x24, 42);
    EXPECT_EQ(board.memory->read32(CONTROL + 0x20), 3000U);
    const auto capture = [&] {
        EXPECT_TRUE(osc->force());
        EXPECT_TRUE(eventually([&] { return status() == COMPLETE; }));
        std::vector<std::uint8_t> both(4 * LENGTH);
        const auto ch0 = board.memory->memory(CH0).first(2 * LENGTH);
        const auto ch1 = board.memory->memory(CH1).first(2 * LENGTH);
        std::copy(ch0.begin(), ch0.end(), both.begin());
        std::copy(ch1.begin(), ch1.end(), both.begin() + 2 * LENGTH);
        return both;
    };
    const auto spread = [&](std::uint32_t memory, std::uint8_t gain) {
        double squares = 0;
        for (std::uint32_t i = 0; i < LENGTH; ++i) {
            const double exact = memory == CH0 ? CaptureEngine::channel0_sample(i, 0, gain, 0)
                                               : CaptureEngine::channel1_sample(i, 0, gain);
            squares += std::pow(sample(memory, i) - exact, 2);
        }
        return std::sqrt(squares / LENGTH);
    };
    const auto first = capture();
    EXPECT_NEAR(spread(CH0, 100), 300.0, 6.0);
    EXPECT_NEAR(spread(CH1, 25), 75.0, 1.5);
    EXPECT_NE(capture(), first) << "each capture draws its own noise";
    board.memory->write32(CONTROL + 0x24, 42);
    EXPECT_EQ(capture(), first) << "the same seed, the same captures";

    board.memory->write32(CONTROL + 0x20, 0);
    capture();
    EXPECT_EQ(spread(CH0, 100), 0.0);
    EXPECT_EQ(spread(CH1, 25), 0.0);
}

TEST_F(CaptureInTime, WithTimingOffACaptureIsCompleteWithinItsStrobe) {
    board.memory->write32(CONTROL + 0x40, 0);
    EXPECT_EQ(board.memory->read32(CONTROL + 0x40), 0U);
    ASSERT_TRUE(clock->set_osc_clock_value(4000));
    ASSERT_TRUE(osc->set_sample_length(65536));
    ASSERT_TRUE(osc->set_channel_gain_raw(1, 9));
    ASSERT_TRUE(osc->single());
    EXPECT_EQ(status(), COMPLETE);
    EXPECT_EQ(sample(CH1, 65535), CaptureEngine::channel1_sample(65535, 0, 9));
    board.memory->write32(CONTROL + 0x40, 1);
    ASSERT_TRUE(osc->force());
    EXPECT_NE(status(), COMPLETE) << "16 ms of samples at 4 MHz";
    board.instruments->capture().wait_idle();
    EXPECT_EQ(status(), COMPLETE);
}

}  // namespace

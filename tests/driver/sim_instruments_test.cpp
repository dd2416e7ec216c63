// The simulated instrument blocks, driven through the service's own drivers.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "driver/module/clock.hpp"
#include "driver/module/hw.hpp"
#include "driver/module/osc.hpp"
#include "sim_board.hpp"

namespace instr_test {
namespace {

using sim::CaptureEngine;
using sim::ClockSynthesizer;

constexpr std::uint32_t CH0 = 0x10000000;
constexpr std::uint32_t CH1 = 0x20000000;
constexpr std::uint32_t STATUS = CaptureEngine::BASE + CaptureEngine::STATUS_OFFSET;

std::int16_t sample_at(std::span<const std::uint8_t> bytes, std::size_t index) {
    return static_cast<std::int16_t>(bytes[2 * index] | (bytes[2 * index + 1] << 8));
}

// A capture takes its time: polls `status` until it reports complete. Returns: the last status.
template <typename Status>
std::uint32_t wait_complete(Status status) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::uint32_t value = status();
    while ((value & CaptureEngine::STATUS_CAPTURE_COMPLETE) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        value = status();
    }
    return value;
}

class SimInstruments : public ::testing::Test {
  protected:
    void SetUp() override {
        auto h = driver::Hw::create();
        auto o = driver::Osc::create();
        auto c = driver::Clock::create();
        ASSERT_TRUE(h && o && c);
        hw = std::move(*h);
        osc.emplace(std::move(*o));
        clock.emplace(std::move(*c));
    }
    sim::Instruments& instruments() { return *board.instruments; }
    std::uint32_t wait_complete() {
        return instr_test::wait_complete([&] { return osc->get_trigger_status().value_or(0); });
    }

    SimBoard board{Wiring::Instruments};
    std::unique_ptr<driver::Hw> hw;
    std::optional<driver::Osc> osc;
    std::optional<driver::Clock> clock;
};

TEST_F(SimInstruments, BitstreamIdentityIsPreloadedAndReadOnly) {
    EXPECT_EQ(hw->get_bitstream_version().value_or("error"), "Z6-1.4.2-release.118");
    board.memory->write32(0x43C1000C, 0);
    board.memory->write32(0x43C10010, 0);
    EXPECT_EQ(hw->get_bitstream_version().value_or("error"), "Z6-1.4.2-release.118");
}

TEST_F(SimInstruments, SupplyTakesEachNewLevelOnTheStrobe) {
    EXPECT_FALSE(instruments().tgt().supply_level());
    ASSERT_TRUE(hw->tgt_set_voltage_value(3300));
    EXPECT_EQ(instruments().tgt().supply_level(), 0xD5);
    // The strobe is still high from the last load: only dropping it first lets the next rise.
    ASSERT_TRUE(hw->tgt_set_voltage_raw_value(0x27));
    EXPECT_EQ(instruments().tgt().supply_level(), 0x27);
    ASSERT_TRUE(hw->tgt_set_voltage_value(4100));
    EXPECT_EQ(instruments().tgt().supply_level(), 0xF5);
}

TEST_F(SimInstruments, GainsAndSupplyShareOneRegisterWithoutDisturbingEachOther) {
    ASSERT_TRUE(hw->tgt_set_voltage_value(3300));
    ASSERT_TRUE(osc->set_channel_gain(0, 50));
    ASSERT_TRUE(osc->set_channel_gain_raw(1, 200));
    ASSERT_TRUE(osc->set_channel_gain_raw(0, 30));
    EXPECT_EQ(instruments().tgt().channel_gain(0), 30);
    EXPECT_EQ(instruments().tgt().channel_gain(1), 200);
    EXPECT_EQ(hw->tgt_get_voltage_value(), 3300U);
    EXPECT_EQ(instruments().tgt().supply_level(), 0xD5);
    // A later level load keeps both gains.
    ASSERT_TRUE(hw->tgt_set_voltage_value(2000));
    EXPECT_EQ(osc->get_channel_gain(), (std::pair<std::uint8_t, std::uint8_t>{12, 78}));
}

TEST_F(SimInstruments, CaptureFillsBothMemoriesAndSetsTheStatus) {
    EXPECT_EQ(osc->get_trigger_status(), 0U);
    ASSERT_TRUE(osc->set_channel_gain_raw(0, 100));
    ASSERT_TRUE(osc->set_channel_gain_raw(1, 40));
    ASSERT_TRUE(osc->set_sample_length(2000));  // rounded to 2048
    ASSERT_TRUE(osc->set_sample_delay(100));
    ASSERT_TRUE(osc->single());
    EXPECT_EQ(wait_complete(), CaptureEngine::STATUS_CAPTURE_COMPLETE);
    EXPECT_EQ(instruments().capture().captures(), 1U);

    const auto ch0 = osc->wave_view(0, 0, 2049);
    const auto ch1 = osc->wave_view(1, 0, 2049);
    ASSERT_TRUE(ch0 && ch1);
    for (std::uint32_t i = 0; i < 2048; ++i) {
        ASSERT_EQ(sample_at(*ch0, i), CaptureEngine::channel0_sample(i, 100, 100, 0)) << i;
        ASSERT_EQ(sample_at(*ch1, i), CaptureEngine::channel1_sample(i, 100, 40)) << i;
    }
    EXPECT_EQ(sample_at(*ch0, 2048), 0) << "filled beyond the sample length";
    EXPECT_EQ(sample_at(*ch1, 2048), 0);

    // The trigger point (rising zero crossing) sits at the pre-trigger length; the peaks
    // follow the raw gains.
    EXPECT_EQ(sample_at(*ch0, 100), 0);
    EXPECT_GT(sample_at(*ch0, 101), 0);
    EXPECT_EQ(sample_at(*ch0, 100 + 256), 100 * 128);
    EXPECT_EQ(sample_at(*ch1, 100), 0);
    EXPECT_EQ(sample_at(*ch1, 100 + 64), 40 * 128);
    EXPECT_EQ(sample_at(*ch1, 100 + 192), -40 * 128);
}

// A capture longer than the engine writes within the strobe: the strobe returns with the status
// cleared, the rest is written in the background, then the status reads complete.
TEST_F(SimInstruments, LongCaptureIsWrittenInTheBackground) {
    constexpr std::uint32_t LENGTH = 4 * 1024 * 1024;
    ASSERT_TRUE(osc->set_channel_gain_raw(0, 70));
    ASSERT_TRUE(osc->set_channel_gain_raw(1, 20));
    ASSERT_TRUE(osc->set_sample_length(LENGTH));
    ASSERT_TRUE(osc->set_sample_delay(300));
    ASSERT_TRUE(osc->single());
    instruments().capture().wait_idle();
    EXPECT_EQ(osc->get_trigger_status(), CaptureEngine::STATUS_CAPTURE_COMPLETE);
    EXPECT_EQ(instruments().capture().captures(), 1U);

    const auto ch0 = osc->wave_view(0, 0, LENGTH + 1);
    const auto ch1 = osc->wave_view(1, 0, LENGTH + 1);
    ASSERT_TRUE(ch0 && ch1);
    for (std::uint32_t i : {0U, 65535U, 65536U, 1048577U, LENGTH - 1}) {
        EXPECT_EQ(sample_at(*ch0, i), CaptureEngine::channel0_sample(i, 300, 70, 0)) << i;
        EXPECT_EQ(sample_at(*ch1, i), CaptureEngine::channel1_sample(i, 300, 20)) << i;
    }
    EXPECT_EQ(sample_at(*ch0, LENGTH), 0) << "filled beyond the sample length";
}

// A new strobe abandons the capture still being written: it never reports complete, and the
// memory and status are the new capture's.
TEST_F(SimInstruments, NewCaptureAbandonsOneStillBeingWritten) {
    ASSERT_TRUE(osc->set_channel_gain_raw(0, 90));
    ASSERT_TRUE(osc->set_sample_length(64 * 1024 * 1024));
    ASSERT_TRUE(osc->single());
    ASSERT_TRUE(osc->set_channel_gain_raw(0, 5));
    ASSERT_TRUE(osc->set_sample_length(4096));
    ASSERT_TRUE(osc->single());
    EXPECT_EQ(wait_complete(), CaptureEngine::STATUS_CAPTURE_COMPLETE);
    instruments().capture().wait_idle();
    EXPECT_EQ(instruments().capture().captures(), 1U);
    const auto ch0 = osc->wave_view(0, 0, 4096);
    ASSERT_TRUE(ch0);
    for (std::uint32_t i = 0; i < 4096; i += 97) {
        ASSERT_EQ(sample_at(*ch0, i), CaptureEngine::channel0_sample(i, 0, 5, 0)) << i;
    }
}

TEST_F(SimInstruments, DocumentedCaptureExampleHolds) {
    // The example of docs/simulated-board.md, from a board at power-up.
    ASSERT_TRUE(osc->set_sample_length(1024));
    ASSERT_TRUE(osc->set_channel_gain_raw(0, 100));
    ASSERT_TRUE(osc->single());
    EXPECT_EQ(wait_complete(), 1U);
    EXPECT_EQ(osc->get_wave(0, 0, 4).value_or(protocol::Bytes{}),
              (protocol::Bytes{0x00, 0x00, 0x4F, 0x00, 0x9D, 0x00, 0xEC, 0x00}));
}

TEST_F(SimInstruments, FallingEdgeInvertsTheSine) {
    ASSERT_TRUE(osc->set_channel_gain_raw(0, 10));
    ASSERT_TRUE(osc->set_sample_length(1024));
    ASSERT_TRUE(osc->set_sample_delay(0));
    ASSERT_TRUE(osc->set_trigger_edge(1));
    ASSERT_TRUE(osc->force());
    ASSERT_EQ(wait_complete(), CaptureEngine::STATUS_CAPTURE_COMPLETE);
    const auto ch0 = osc->wave_view(0, 0, 1024);
    ASSERT_TRUE(ch0);
    EXPECT_EQ(sample_at(*ch0, 256), -10 * 128);
    EXPECT_EQ(instruments().capture().captures(), 1U);
}

TEST_F(SimInstruments, StrobeWritesOtherThanAllOnesStartNothing) {
    const auto ch0 = board.memory->memory(CH0);
    ch0[0] = 0x5A;
    ASSERT_TRUE(osc->set_sample_length(1024));
    for (std::uint32_t address : {CaptureEngine::BASE + CaptureEngine::SINGLE_OFFSET,
                                  CaptureEngine::BASE + CaptureEngine::FORCE_OFFSET}) {
        board.memory->write32(address, 0);
        board.memory->write32(address, 1);
        board.memory->write32(address, 0x7FFFFFFF);
    }
    EXPECT_EQ(instruments().capture().captures(), 0U);
    EXPECT_EQ(board.memory->read32(STATUS), 0U);
    EXPECT_EQ(ch0[0], 0x5A);
}

TEST(SimCapture, FillsNoMoreThanTheSampleMemoryHolds) {
    auto memory = std::make_unique<sim::PhysicalMemory>();
    memory->add_register_area(sim::BOARD_REGISTER_BASE, sim::BOARD_REGISTER_SIZE);
    memory->add_memory(CH0, 0x2000);
    memory->add_memory(CH1, 0x2000);
    SimBoard board{Wiring::Instruments, std::move(memory)};
    board.memory->write32(CaptureEngine::GAIN_ADDRESS, 0x0000FFFF);
    board.memory->write32(CaptureEngine::BASE + CaptureEngine::SAMPLE_LEN_OFFSET, 0xFFFFFC00);
    board.memory->write32(CaptureEngine::BASE + CaptureEngine::FORCE_OFFSET, 0xFFFFFFFF);
    EXPECT_EQ(wait_complete([&] { return board.memory->read32(STATUS); }),
              CaptureEngine::STATUS_CAPTURE_COMPLETE);
    const auto ch1 = board.memory->memory(CH1);
    EXPECT_EQ(sample_at(ch1, 0x1000 - 1), CaptureEngine::channel1_sample(0x1000 - 1, 0, 255));
}

TEST_F(SimInstruments, SynthesizersStartOutsideTheTableAndTakeOverOnLoad) {
    EXPECT_EQ(clock->get_osc_clock_value().error().message(), "Invalid clock");
    EXPECT_EQ(clock->get_tgt_clock_value().error().message(), "Invalid clock");
    EXPECT_FALSE(instruments().sample_clock().output());

    ASSERT_TRUE(clock->set_osc_clock_value(48000));
    ASSERT_TRUE(clock->set_tgt_clock_value(65000));
    EXPECT_EQ(instruments().sample_clock().output(), (ClockSynthesizer::Output{0x3005, 10, 0}));
    EXPECT_EQ(instruments().tgt_clock().output(), (ClockSynthesizer::Output{0x2705, 6, 0}));
    ASSERT_TRUE(clock->set_osc_sample_phase(45));
    EXPECT_EQ(instruments().sample_clock().output(), (ClockSynthesizer::Output{0x3005, 10, 45000}));
    EXPECT_EQ(clock->get_osc_clock_value(), 48000U);
    EXPECT_EQ(clock->get_tgt_clock_value(), 65000U);
}

}  // namespace
}  // namespace instr_test

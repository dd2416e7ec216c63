// The target device behind the TGT supply and clock, reached as the service reaches it: power
// and clock through the Hw, blocks over the UART, its trigger pin and draw through the capture
// engine.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <functional>
#include <thread>

#include "driver/core/platform.hpp"
#include "driver/module/clock.hpp"
#include "driver/module/hw.hpp"
#include "driver/module/osc.hpp"
#include "sim/simulated_board.hpp"

namespace {

using sim::CaptureEngine;
using sim::TargetDevice;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t CH0 = 0x10000000;
constexpr std::uint32_t CONTROL = 0x43C1F000;
constexpr sim::AesKey KEY = {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6,
                             0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C};
// 8 data bits, no parity, one stop bit, at 921600 baud.
constexpr protocol::UartConfig FAST_LINE{.stop_bits = 0, .parity = 0, .bytesize = 8, .baudrate = 7};

protocol::Bytes block(std::uint8_t seed) {
    protocol::Bytes bytes(16);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
    }
    return bytes;
}

protocol::Bytes encrypted(const protocol::Bytes& plaintext, const sim::AesKey& key = KEY) {
    sim::AesBlock in{};
    std::copy(plaintext.begin(), plaintext.end(), in.begin());
    const sim::AesBlock out = sim::Aes128(key).encrypt(in);
    return {out.begin(), out.end()};
}

class Target : public ::testing::Test {
  protected:
    void SetUp() override {
        board.install();
        auto h = driver::Hw::create();
        auto o = driver::Osc::create();
        auto c = driver::Clock::create();
        ASSERT_TRUE(h && o && c);
        hw = std::move(*h);
        osc.emplace(std::move(*o));
        clock.emplace(std::move(*c));
        board.instruments().target().set_key(KEY);
        board.memory().write32(CONTROL + 0x28, 1);
        ASSERT_TRUE(hw->uart_set_config(FAST_LINE));
        ASSERT_TRUE(clock->set_tgt_clock_value(24000));
    }
    // The drivers release their windows through the board's platform, before it goes.
    void TearDown() override {
        clock.reset();
        osc.reset();
        hw.reset();
        driver::install_platform(driver::linux_platform());
    }

    void power(bool supply, std::uint32_t millivolts, bool clocked) {
        ASSERT_TRUE(hw->tgt_set_voltage_value(millivolts));
        ASSERT_TRUE(hw->tgt_set_voltage_enable(supply ? 1 : 0));
        ASSERT_TRUE(hw->tgt_set_clock_enable(clocked ? 1 : 0));
    }
    driver::Transfer send(const protocol::Bytes& data, std::uint16_t rx_len,
                          std::uint32_t timeout_ms = 1000) {
        return hw->uart_transceive(
            {.rx_len = rx_len, .is_trigger = 0, .timeout = timeout_ms, .tx_data = data});
    }
    std::uint16_t waiting() { return hw->uart_receive_fifo_remained().value_or(0xFFFF); }
    std::uint32_t status() { return osc->get_trigger_status().value_or(0xDEAD); }
    bool complete() {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (status() != CaptureEngine::STATUS_CAPTURE_COMPLETE) {
            if (Clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }
    std::int16_t sample(std::size_t index) {
        const auto bytes = board.memory().memory(CH0);
        return static_cast<std::int16_t>(bytes[2 * index] | (bytes[2 * index + 1] << 8));
    }
    void arm(std::uint8_t mode, std::uint8_t edge, std::uint32_t pre) {
        ASSERT_TRUE(osc->set_sample_length(1024));
        ASSERT_TRUE(osc->set_sample_delay(pre));
        ASSERT_TRUE(osc->set_channel_gain_raw(0, 100));
        ASSERT_TRUE(osc->set_trigger_source(CaptureEngine::SOURCE_TARGET_PIN));
        ASSERT_TRUE(osc->set_trigger_mode(mode));
        ASSERT_TRUE(osc->set_trigger_edge(edge));
        ASSERT_TRUE(osc->single());
    }

    sim::SimulatedBoard board;
    std::unique_ptr<driver::Hw> hw;
    std::optional<driver::Osc> osc;
    std::optional<driver::Clock> clock;
};

TEST_F(Target, AnswersOnlyWhilePoweredInRangeAndClocked) {
    struct Case {
        const char* name;
        bool supply;
        std::uint32_t millivolts;
        bool clocked;
        bool answers;
    };
    const Case cases[] = {
        {"supply off", false, 3300, true, false},     {"below its range", true, 2600, true, false},
        {"above its range", true, 3700, true, false}, {"clock gated", true, 3300, false, false},
        {"lowest level", true, 2700, true, true},     {"highest level", true, 3600, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        power(c.supply, c.millivolts, c.clocked);
        const auto answer = send(block(1), 16, 100);
        if (c.answers) {
            ASSERT_TRUE(answer);
            EXPECT_EQ(*answer, encrypted(block(1)));
        } else {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error().kind(), protocol::ProtocolError::Kind::TimeOut);
            EXPECT_EQ(waiting(), 0);
        }
    }
    // A clock synthesizer without output stops it as its gate does.
    power(true, 3300, true);
    board.memory().write32(sim::ClockSynthesizer::TGT_CLOCK_BASE + 0x200, 0x0005);
    board.memory().write32(sim::ClockSynthesizer::TGT_CLOCK_BASE + 0x25C, 3);
    EXPECT_FALSE(send(block(2), 16, 100));
    EXPECT_EQ(board.memory().read32(CONTROL + 0x3C), TargetDevice::STATE_POWERED);
}

TEST_F(Target, DrawsNothingUnpoweredAndItsIdleCurrentPowered) {
    ASSERT_TRUE(osc->set_sample_length(1024));
    ASSERT_TRUE(osc->set_channel_gain_raw(0, 100));
    for (const bool powered : {false, true}) {
        power(powered, 3300, true);
        ASSERT_TRUE(osc->force());
        ASSERT_TRUE(complete());
        const std::int16_t expected = powered ? TargetDevice::IDLE_DRAW * 100 : 0;
        for (std::size_t i = 0; i < 1024; i += 97) {
            EXPECT_EQ(sample(i), expected) << i;
        }
    }
}

TEST_F(Target, ItsPinTriggersACaptureThatShowsTheFirstRoundLeakage) {
    constexpr std::uint32_t PRE = 10;
    power(true, 3300, true);
    arm(CaptureEngine::MODE_EDGE, CaptureEngine::EDGE_UP, PRE);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(status(), CaptureEngine::STATUS_ARMED) << "no block, no computation";
    const protocol::Bytes plaintext = block(3);
    const auto answer = send(plaintext, 16);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, encrypted(plaintext));
    ASSERT_TRUE(complete());

    constexpr std::int32_t GAIN = 100;
    EXPECT_EQ(sample(PRE - 1), TargetDevice::IDLE_DRAW * GAIN) << "idle before the pin rose";
    EXPECT_EQ(sample(PRE), TargetDevice::RUNNING_DRAW * GAIN);
    for (std::size_t k = 0; k < 16; ++k) {
        const std::size_t at = PRE + TargetDevice::LEAK_FIRST + k * TargetDevice::LEAK_STEP;
        const int weight = std::popcount(sim::AES_SBOX[plaintext[k] ^ KEY[k]]);
        EXPECT_EQ(sample(at),
                  (TargetDevice::RUNNING_DRAW + TargetDevice::LEAK_PER_BIT * weight) * GAIN)
            << "byte " << k;
        EXPECT_EQ(sample(at + 1), TargetDevice::RUNNING_DRAW * GAIN);
    }
}

// A pulse that begins with the rise ends with the fall: the end of the computation, 4000
// cycles of the 24 MHz clock (8000 samples at the 48 MHz sample clock) after its start.
TEST_F(Target, PulseModeTriggersWhenTheComputationEnds) {
    constexpr std::uint32_t PRE = 1000;
    ASSERT_TRUE(clock->set_osc_clock_value(48000));
    power(true, 3300, true);
    arm(CaptureEngine::MODE_PULSE, CaptureEngine::EDGE_UP, PRE);
    ASSERT_TRUE(send(block(4), 16));
    ASSERT_TRUE(complete());
    EXPECT_EQ(sample(PRE - 1), TargetDevice::RUNNING_DRAW * 100);
    EXPECT_EQ(sample(PRE), TargetDevice::IDLE_DRAW * 100);
}

TEST_F(Target, BlocksSplitMergedOrSentWhileBusy) {
    power(true, 3300, true);
    // Two blocks in one transfer: the second arrives while the first is computed and is lost.
    protocol::Bytes two = block(5);
    const protocol::Bytes second = block(6);
    two.insert(two.end(), second.begin(), second.end());
    EXPECT_EQ(send(two, 16).value_or(protocol::Bytes{}), encrypted(block(5)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(waiting(), 0);

    // A block in two halves, sent one after the other, is one block.
    const protocol::Bytes whole = block(7);
    ASSERT_TRUE(send({whole.begin(), whole.begin() + 8}, 0));
    EXPECT_EQ(send({whole.begin() + 8, whole.end()}, 16).value_or(protocol::Bytes{}),
              encrypted(whole));

    // A half block left longer than the receive gap is dropped: the next block stands alone.
    ASSERT_TRUE(send({whole.begin(), whole.begin() + 8}, 0));
    std::this_thread::sleep_for(TargetDevice::RECEIVE_GAP * 3);
    EXPECT_EQ(send(block(8), 16).value_or(protocol::Bytes{}), encrypted(block(8)));
}

TEST_F(Target, TheKeyComesFromTheControlBlockAndIsNotReadBack) {
    power(true, 3300, true);
    const sim::AesKey other = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                               0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    for (std::uint32_t word = 0; word < 4; ++word) {
        board.memory().write32(CONTROL + 0x2C + 4 * word,
                               (std::uint32_t{other[4 * word]} << 24) |
                                   (std::uint32_t{other[4 * word + 1]} << 16) |
                                   (std::uint32_t{other[4 * word + 2]} << 8) | other[4 * word + 3]);
        EXPECT_EQ(board.memory().read32(CONTROL + 0x2C + 4 * word), 0U);
    }
    EXPECT_EQ(send(block(9), 16).value_or(protocol::Bytes{}), encrypted(block(9), other));
}

// At 9600 baud a block takes about 17 ms to arrive and its answer as long to come back:
// whatever happens in that time to the target or the line loses the answer.
TEST_F(Target, LosingPowerClockOrTheLineLosesTheAnswerOnItsWay) {
    const protocol::UartConfig slow{.stop_bits = 0, .parity = 0, .bytesize = 8, .baudrate = 0};
    ASSERT_TRUE(hw->uart_set_config(slow));
    const std::vector<std::pair<const char*, std::function<void()>>> interruptions = {
        {"supply off", [&] { ASSERT_TRUE(hw->tgt_set_voltage_enable(0)); }},
        {"clock gated", [&] { ASSERT_TRUE(hw->tgt_set_clock_enable(0)); }},
        {"UART reset", [&] { ASSERT_TRUE(hw->uart_reset()); }},
        {"loopback attached", [&] { board.memory().write32(CONTROL + 0x28, 0); }},
    };
    for (const auto& [name, interrupt] : interruptions) {
        SCOPED_TRACE(name);
        board.memory().write32(CONTROL + 0x28, 1);
        power(true, 3300, true);
        ASSERT_TRUE(send(block(10), 0));
        interrupt();
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        EXPECT_EQ(waiting(), 0);
    }
    // And the target answers the next block again.
    board.memory().write32(CONTROL + 0x28, 1);
    power(true, 3300, true);
    EXPECT_EQ(send(block(11), 16).value_or(protocol::Bytes{}), encrypted(block(11)));
}

}  // namespace

// The simulated board in time, as a client sees it over TCP: a trigger source at a time, a
// trigger that never comes, the target device's power and answers, read-outs with the board's
// costs, and the options that set them up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <numbers>
#include <thread>

#include "harness.hpp"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::uint32_t COMPLETE = 1;
constexpr std::uint32_t ARMED = 2;
constexpr std::uint32_t TRIGGERED = 4;
constexpr std::uint8_t SOURCE_N = 0, SOURCE_A = 1, SOURCE_B = 2, SOURCE_P = 3;
constexpr std::uint8_t EDGE_UP = 0, EDGE_DOWN = 1;

// FIPS-197 appendix B: key, plaintext, ciphertext, and the state after the first SubBytes.
const Bytes KEY = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                   0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
const Bytes PLAINTEXT = {0x32, 0x43, 0xf6, 0xa8, 0x88, 0x5a, 0x30, 0x8d,
                         0x31, 0x31, 0x98, 0xa2, 0xe0, 0x37, 0x07, 0x34};
const Bytes CIPHERTEXT = {0x39, 0x25, 0x84, 0x1d, 0x02, 0xdc, 0x09, 0xfb,
                          0xdc, 0x11, 0x85, 0x97, 0x19, 0x6a, 0x0b, 0x32};
const Bytes FIRST_SUBBYTES = {0xd4, 0x27, 0x11, 0xae, 0xe0, 0xbf, 0x98, 0xf1,
                              0xb8, 0xb4, 0x5d, 0xe5, 0x1e, 0x41, 0x52, 0x30};

std::string hex(const Bytes& bytes) {
    std::string text;
    for (const std::uint8_t byte : bytes) {
        text += "0123456789abcdef"[byte >> 4];
        text += "0123456789abcdef"[byte & 0xF];
    }
    return text;
}

std::uint32_t as_u32(const Bytes& bytes) {
    return (std::uint32_t{bytes.at(0)} << 24) | (std::uint32_t{bytes.at(1)} << 16) |
           (std::uint32_t{bytes.at(2)} << 8) | bytes.at(3);
}

class TimedBoard : public ::testing::Test {
  protected:
    explicit TimedBoard(std::vector<std::string> args = {})
        : sim_(std::move(args)), client_(sim_.port()) {}

    Reply ok(std::uint16_t command, const Bytes& payload = {}) {
        Reply reply = client_.call(command, payload);
        EXPECT_EQ(reply.status, 0) << std::hex << command << ": " << reply.text();
        return reply;
    }
    std::uint32_t status() { return as_u32(ok(0x0127).payload); }
    // Polls the trigger status until the capture is complete, for at most 10 s.
    bool complete() {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (status() != COMPLETE) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    std::vector<std::int16_t> wave(std::uint8_t channel, std::uint32_t samples) {
        const Bytes bytes = ok(0x0130, Bytes{channel} + be32(0) + be32(samples)).payload;
        std::vector<std::int16_t> values(bytes.size() / 2);
        for (std::size_t i = 0; i < values.size(); ++i) {
            values[i] = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        }
        return values;
    }
    void trigger(std::uint8_t source, std::uint8_t mode, std::uint8_t edge, std::int16_t level) {
        ok(0x0150, {source});
        ok(0x0151, {mode});
        ok(0x0152, {edge});
        ok(0x0153, be16(static_cast<std::uint16_t>(level)));
    }
    Reply uart(const Bytes& data, std::uint16_t rx_len, std::uint32_t timeout_ms) {
        return client_.call(0x0263, be16(rx_len) + Bytes{0} + be32(timeout_ms) + data);
    }
    // The target's supply at 3.3 V and its 24 MHz clock, each switched on or off, and the UART
    // at 921600 baud.
    void target(bool powered, bool clocked) {
        ok(0x0201, be32(3300));
        ok(0x0200, {static_cast<std::uint8_t>(powered)});
        ok(0x0202, be32(24000));
        ok(0x0204, {static_cast<std::uint8_t>(clocked)});
        ok(0x0262, {0, 0, 8, 7});
        ok(0x0260, {1});
    }

    SimServer sim_;
    Client client_;
};

// N triggers at once, A and B at their level in the edge's direction; the crossing lies at
// the pre-trigger sample.
TEST_F(TimedBoard, EachAnalogueTriggerSourceTriggersWhereItsChannelCrossesTheLevel) {
    struct Case {
        std::uint8_t source;
        std::uint8_t edge;
        std::int16_t level;
        std::uint8_t channel;
        bool rising;
    };
    const Case cases[] = {
        {SOURCE_N, EDGE_UP, 0, 0, true},        {SOURCE_A, EDGE_UP, 4000, 0, true},
        {SOURCE_A, EDGE_DOWN, -7000, 0, false}, {SOURCE_B, EDGE_DOWN, -1500, 1, false},
        {SOURCE_B, EDGE_UP, 2500, 1, true},
    };
    constexpr std::uint32_t PRE = 200;
    ok(0x0125, be32(1024));
    ok(0x0124, be32(PRE));
    ok(0x0105, {0, 100});
    ok(0x0105, {1, 60});
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "source " << int{c.source} << " level " << c.level);
        trigger(c.source, 0, c.edge, c.level);
        ok(0x0126);
        ASSERT_TRUE(complete());
        const auto samples = wave(c.channel, 1024);
        EXPECT_EQ(samples[PRE], c.level);
        if (c.rising) {
            EXPECT_LT(samples[PRE - 1], c.level);
        } else {
            EXPECT_GT(samples[PRE - 1], c.level);
        }
    }
}

// A level beyond every sample the channel carries: the capture stays armed, the service goes on
// serving, and the client ends the wait with a force (or its own time limit).
TEST_F(TimedBoard, ATriggerThatNeverFiresStaysArmedUntilForced) {
    ok(0x0125, be32(1024));
    ok(0x0105, {0, 255});
    trigger(SOURCE_A, 0, 2, 32767);
    ok(0x0126);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(status(), ARMED);
        EXPECT_EQ(ok(0x0007).text(), "Z6-1.4.2-release.118");
        std::this_thread::sleep_for(2ms);
    }
    ok(0x0129);
    EXPECT_TRUE(complete());
}

class TargetBoard : public TimedBoard {
  protected:
    TargetBoard() : TimedBoard({"--target-key", hex(KEY)}) {}
};

TEST_F(TargetBoard, AnUnpoweredOrUnclockedTargetAnswersAndDrawsNothing) {
    ok(0x0125, be32(1024));
    ok(0x0105, {0, 100});
    for (const auto& [powered, clocked] : {std::pair{false, true}, std::pair{true, false}}) {
        SCOPED_TRACE(testing::Message() << "powered " << powered << " clocked " << clocked);
        target(powered, clocked);
        const Reply answer = uart(PLAINTEXT, 16, 100);
        EXPECT_EQ(answer.status, 0x0002) << "TimeOut";
        EXPECT_EQ(ok(0x0264).payload, (Bytes{0, 0})) << "an empty FIFO";
        ok(0x0129);
        ASSERT_TRUE(complete());
        EXPECT_THAT(wave(0, 1024), testing::Each(0));
    }
    target(true, true);
    EXPECT_EQ(uart(PLAINTEXT, 16, 1000).payload, CIPHERTEXT);
}

// Source P: the capture waits for the target's pin, which rises when a block has arrived; the
// trace shows the running draw and the Hamming weight of each first-round S-box output.
TEST_F(TargetBoard, ItsTriggerPinStartsTheCaptureOfItsLeakage) {
    constexpr std::uint32_t PRE = 100;
    constexpr std::int32_t GAIN = 100;
    target(true, true);
    ok(0x0125, be32(1024));
    ok(0x0124, be32(PRE));
    ok(0x0105, {0, GAIN});
    trigger(SOURCE_P, 0, EDGE_UP, 0);
    ok(0x0126);
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(status(), ARMED);
    const Reply answer = uart(PLAINTEXT, 16, 1000);
    ASSERT_EQ(answer.status, 0) << answer.text();
    EXPECT_EQ(answer.payload, CIPHERTEXT);
    ASSERT_TRUE(complete());
    const auto samples = wave(0, 1024);
    EXPECT_EQ(samples[PRE - 1], 16 * GAIN) << "idle";
    EXPECT_EQ(samples[PRE], 32 * GAIN) << "running";
    for (std::size_t k = 0; k < 16; ++k) {
        EXPECT_EQ(samples[PRE + 64 + 32 * k], (32 + 4 * std::popcount(FIRST_SUBBYTES[k])) * GAIN)
            << "byte " << k;
    }
}

TEST(TimedBoardOptions, AKeyThatIsNotThirtyTwoHexDigitsIsAStartUpError) {
    for (const std::string& key :
         {std::string("0011"), std::string(32, 'g'), hex(KEY) + "00", std::string()}) {
        Process process(SERVER_SIM_PATH, {"--port", "0", "--target-key", key});
        EXPECT_EQ(process.wait_exit(), 2) << key;
        EXPECT_THAT(process.error_output(), HasSubstr("--target-key")) << key;
        EXPECT_THAT(process.output(), Not(HasSubstr("Server is listening")));
    }
    Process costs(SERVER_SIM_PATH, {"--port", "0", "--readout-rate", "10"});
    EXPECT_EQ(costs.wait_exit(), 2) << "a cost without --board-timing";
    EXPECT_THAT(costs.error_output(), HasSubstr("--board-timing"));
}

// With the board's costs, read-outs pass through a view of the sample memory that is filled at
// the board's rate: it must carry each new capture, not a copy of an older one.
TEST(TimedBoardOptions, ReadOutsWithTheBoardsCostsCarryEachNewCapture) {
    std::unique_ptr<SimServer> sim;
    try {
        sim = std::make_unique<SimServer>(std::vector<std::string>{"--board-timing"});
    } catch (const std::runtime_error& error) {
        if (std::string(error.what()).find("userfaultfd") != std::string::npos) {
            GTEST_SKIP() << error.what();
        }
        throw;
    }
    Client client(sim->port());
    ASSERT_EQ(client.call(0x0125, be32(65536)).status, 0);
    for (const std::uint8_t gain : {std::uint8_t{40}, std::uint8_t{200}, std::uint8_t{7}}) {
        ASSERT_EQ(client.call(0x0105, {0, gain}).status, 0);
        ASSERT_EQ(client.call(0x0129).status, 0);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (as_u32(client.call(0x0127).payload) != COMPLETE) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        }
        const Bytes bytes = client.call(0x0130, Bytes{0} + be32(0) + be32(65536)).payload;
        ASSERT_EQ(bytes.size(), 2 * 65536U);
        for (std::uint32_t i = 0; i < 65536; i += 4099) {
            const auto expected = static_cast<std::int16_t>(
                std::lround(gain * 128 * std::sin(2 * std::numbers::pi * (i % 1024) / 1024)));
            EXPECT_EQ(static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)), expected)
                << "gain " << int{gain} << " sample " << i;
        }
    }
    EXPECT_EQ(as_u32(client.call(0x0004, read_register_payload(SIM_CONTROL, 0x40)).payload), 1U);
}

}  // namespace
}  // namespace e2e

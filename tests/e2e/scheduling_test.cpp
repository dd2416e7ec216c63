// Slow hardware and busy clients against everybody else: bus waits, panel updates and
// pipelined requests as clients see them on the wire.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"

namespace e2e {
namespace {

constexpr std::uint32_t STAYS_BUSY = 0x00;
constexpr std::uint32_t CAPTURE_TIMING = 0x40;
constexpr std::uint32_t UART_BIT = 4;
constexpr std::uint32_t OSC_CTL = 0x43C20000;
constexpr std::uint32_t TRIGGER_DELAY_REGISTER = 0x18;
constexpr std::uint32_t HW = 0x43C10000;
constexpr std::uint32_t BITSTREAM_ID = 0x0C;
// Far beyond any test: a transfer that waits this long is only ever ended by its client.
constexpr std::uint32_t MINUTE_MS = 60000;

// I2cTransceive reading 2 bytes of the EEPROM at address 0x10: write the address, then read.
Bytes eeprom_read() {
    Bytes payload = Bytes{0} + be32(0) + Bytes{1, 1, 0x02} + be16(1) + be16(2);
    for (int i = 2; i < 8; ++i) {
        payload = payload + be16(0);
    }
    return payload + Bytes{0, 0x10};
}

class Scheduling : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(client_.call(0x0006, {'d', 'e', 'b', 'u', 'g'}).status, 0);
        ASSERT_EQ(client_.call(0x024D, {0x50, 0x01}).status, 0);
    }
    void uart_stays_busy(bool on) {
        const Reply reply = client_.call(
            0x0005, write_register_payload(SIM_CONTROL, STAYS_BUSY, on ? UART_BIT : 0));
        ASSERT_EQ(reply.status, 0) << reply.text();
    }

    SimServer sim_;
    Client client_{sim_.port()};
};

// While one connection's UART transfer waits and another's waits behind it, other
// connections' small commands, another bus's transfer and a panel setter are all answered; when
// the waiting clients reset their connections, their transfers give up and the UART serves the
// next one.
TEST_F(Scheduling, WaitingUartTransfersHoldUpNobodyAndEndWithTheirClients) {
    uart_stays_busy(true);
    Client waiting(sim_.port());
    waiting.send(0x0263, uart_transfer(1, MINUTE_MS, {'w'}));
    ASSERT_TRUE(sim_.process().wait_for_output("Starting to read uart data"));
    Client behind(sim_.port());
    behind.send(0x0263, uart_transfer(1, MINUTE_MS, {'b'}));

    Client small(sim_.port());
    for (int i = 0; i < 50; ++i) {
        const Reply id = small.call(0x0004, read_register_payload(HW, BITSTREAM_ID));
        ASSERT_EQ(id.status, 0) << id.text();
        ASSERT_EQ(small.call(0x0127).status, 0);
    }
    const Reply eeprom = Client(sim_.port()).call(0x024A, eeprom_read());
    EXPECT_EQ(eeprom.status, 0) << eeprom.text();
    EXPECT_EQ(eeprom.payload.size(), 2U);
    const Reply setter = Client(sim_.port()).call(0x0124, be32(1234));
    EXPECT_EQ(setter.status, 0) << setter.text();
    EXPECT_TRUE(panel_shows(sim_.panel_text(), 6, 78, 128, "1234"));
    EXPECT_FALSE(waiting.has_answer());
    EXPECT_FALSE(behind.has_answer());

    waiting.reset();
    behind.reset();
    ASSERT_TRUE(
        sim_.process().wait_for_output("Uart transfer abandoned: nobody waits for its answer"));
    uart_stays_busy(false);
    // What the abandoned transfer sent arrives on the loopback line; it is not the next one's.
    ASSERT_EQ(client_.call(0x0266).status, 0);
    const Reply next = Client(sim_.port()).call(0x0263, uart_transfer(1, MINUTE_MS, {'n'}));
    EXPECT_EQ(next.status, 0) << next.text();
    EXPECT_EQ(next.text(), "n");
}

TEST_F(Scheduling, SettersOfTwoClientsAtOnceAllSucceed) {
    constexpr int SETTERS = 25;
    std::vector<Reply> replies[2];
    {
        std::vector<std::jthread> clients;
        for (int c = 0; c < 2; ++c) {
            clients.emplace_back([&, c] {
                Client client(sim_.port());
                for (int i = 0; i < SETTERS; ++i) {
                    replies[c].push_back(client.call(0x0124, be32(static_cast<std::uint32_t>(i))));
                    replies[c].push_back(client.call(0x0125, be32(1024U * (1 + c))));
                }
            });
        }
    }
    for (const auto& of_client : replies) {
        ASSERT_EQ(of_client.size(), 2U * SETTERS);
        for (const Reply& reply : of_client) {
            EXPECT_EQ(reply.status, 0) << reply.text();
        }
    }
}

// Setters run away from the connection's loop, reads on it; pipelined in one segment, each read
// still sees the setter sent before it.
TEST_F(Scheduling, PipelinedSettersAndReadsAreServedStrictlyInOrder) {
    constexpr std::uint32_t PAIRS = 40;
    Bytes stream;
    for (std::uint32_t i = 0; i < PAIRS; ++i) {
        stream = stream + frame(0x0124, be32(100 + i)) +
                 frame(0x0004, read_register_payload(OSC_CTL, TRIGGER_DELAY_REGISTER));
    }
    Client client(sim_.port());
    client.send_raw(stream);
    for (std::uint32_t i = 0; i < PAIRS; ++i) {
        const Reply set = client.read_reply();
        ASSERT_EQ(set.status, 0) << set.text();
        const Reply read = client.read_reply();
        ASSERT_EQ(read.status, 0) << read.text();
        EXPECT_EQ(read.payload, be32(100 + i));
    }
}

// A read-out is sent straight from the sample memory; pipelined behind it, the next capture must
// not rewrite that memory before the read-out has left.
TEST_F(Scheduling, PipelinedReadOutsLeaveBeforeTheNextCaptureRewritesTheMemory) {
    constexpr std::uint32_t SAMPLES = 65536;
    const Bytes wave = Bytes{0} + be32(0) + be32(SAMPLES);
    const auto capture = [&](std::uint8_t gain) {
        return frame(0x0105, {0, gain}) + frame(0x0126, {}) + frame(0x0129, {}) +
               frame(0x0130, wave);
    };
    // Captures complete at their trigger, their first 65536 samples written within the force:
    // a read-out sent after the next force would carry the next capture's samples.
    ASSERT_EQ(client_.call(0x0005, write_register_payload(SIM_CONTROL, CAPTURE_TIMING, 0)).status,
              0);
    ASSERT_EQ(client_.call(0x0125, be32(SAMPLES)).status, 0);
    // Each gain's samples, captured one request at a time.
    std::vector<Bytes> expected;
    for (const std::uint8_t gain : {std::uint8_t{40}, std::uint8_t{200}}) {
        client_.send_raw(capture(gain));
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(client_.read_reply().status, 0);
        }
        const Reply samples = client_.read_reply();
        ASSERT_EQ(samples.status, 0) << samples.text();
        ASSERT_EQ(samples.payload.size(), 2 * SAMPLES);
        expected.push_back(samples.payload);
    }
    ASSERT_NE(expected[0], expected[1]);

    client_.send_raw(capture(40) + capture(200));
    for (const Bytes& samples : expected) {
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(client_.read_reply().status, 0);
        }
        const Reply read = client_.read_reply();
        ASSERT_EQ(read.status, 0) << read.text();
        EXPECT_TRUE(read.payload == samples);
    }
}

}  // namespace
}  // namespace e2e

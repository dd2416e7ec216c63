// Serial bus bridging and the configuration snapshot as a client sees them, with faults
// switched through the simulation-control registers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "harness.hpp"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::uint32_t STAYS_BUSY = 0x00;
constexpr std::uint32_t CONFIG_FAULT = 0x08;
constexpr std::uint32_t UART_INJECT = 0x10;
constexpr std::uint32_t I2C_BIT = 1, SPI_BIT = 2, UART_BIT = 4;

// I2cTransceive: is_delay, delay, tsf1_count, tsf2_count, tsf_rw, eight lengths, is_trigger.
Bytes i2c_transfer(std::uint8_t tsf1, std::uint8_t tsf2, std::uint8_t rw,
                   std::initializer_list<std::uint16_t> lengths, const Bytes& data) {
    Bytes payload = Bytes{0} + be32(0) + Bytes{tsf1, tsf2, rw};
    std::size_t n = 0;
    for (std::uint16_t length : lengths) {
        payload = payload + be16(length);
        ++n;
    }
    for (; n < 8; ++n) {
        payload = payload + be16(0);
    }
    return payload + Bytes{0} + data;
}

Bytes spi_transfer(std::uint16_t rx_len, const Bytes& data) {
    return Bytes{0} + be32(0) + be16(rx_len) + Bytes{0} + data;
}

class Buses : public ::testing::Test {
  protected:
    Reply call(std::uint16_t command, const Bytes& payload = {}) {
        return client_.call(command, payload);
    }
    void control(std::uint32_t offset, std::uint32_t value) {
        ASSERT_EQ(call(0x0005, write_register_payload(SIM_CONTROL, offset, value)).status, 0);
    }
    bool shows(int start, int end, std::string_view text) {
        return panel_shows(sim_.panel_text(), 3, start, end, text);
    }

    SimServer sim_;
    Client client_{sim_.port()};
};

TEST_F(Buses, EnablingShowsTheBusNameOnLineThree) {
    struct Case {
        std::uint16_t command;
        std::uint8_t value;
        int start, end;
        std::string shown;
    };
    const Case cases[] = {
        {0x024B, 1, 76, 94, "I2C"}, {0x023D, 1, 52, 70, "SPI"}, {0x0260, 1, 24, 48, "UART"},
        {0x024B, 0, 76, 94, " "},   {0x0260, 0, 24, 48, " "},
    };
    for (const Case& c : cases) {
        const Reply reply = call(c.command, {c.value});
        ASSERT_EQ(reply.status, 0) << reply.text();
        EXPECT_TRUE(reply.payload.empty());
        EXPECT_TRUE(shows(c.start, c.end, c.shown)) << c.shown;
    }
    const std::string before = sim_.panel_text();
    const Reply refused = call(0x023D, {0x02});
    EXPECT_EQ(refused.status, 0x8000);
    EXPECT_EQ(refused.text(), "parse u8 range error:Value must be between 0 and 1 at 0x0");
    const Reply empty = call(0x0260, {});
    EXPECT_THAT(empty.text(), StartsWith("parse u8 range error:"));
    EXPECT_THAT(empty.text(), HasSubstr("While parsing field 'value' in U8Range"));
    EXPECT_EQ(sim_.panel_text(), before);
}

TEST_F(Buses, EepromWriteThenRead) {
    ASSERT_EQ(call(0x024D, {0x50, 0x01}).status, 0);
    const Reply write = call(0x024A, i2c_transfer(1, 0, 0x00, {3}, {0x10, 0xAA, 0xBB}));
    ASSERT_EQ(write.status, 0) << write.text();
    EXPECT_TRUE(write.payload.empty());
    const Reply read = call(0x024A, i2c_transfer(1, 1, 0x02, {1, 2}, {0x10}));
    ASSERT_EQ(read.status, 0) << read.text();
    EXPECT_EQ(read.payload, (Bytes{0xAA, 0xBB}));
}

TEST_F(Buses, FlashIdentityAndUartLoopback) {
    const Reply identity = call(0x023C, spi_transfer(3, {0x9F}));
    ASSERT_EQ(identity.status, 0) << identity.text();
    EXPECT_EQ(identity.payload, (Bytes{0xEF, 0x40, 0x18}));
    const Reply echoed = call(0x0263, uart_transfer(2, 1000, {'A', 'B'}));
    ASSERT_EQ(echoed.status, 0) << echoed.text();
    EXPECT_EQ(echoed.text(), "AB");
}

TEST_F(Buses, ReceiveFifoCountDumpAndClear) {
    EXPECT_EQ(call(0x0265, {0x99}).payload, Bytes{});
    for (std::uint8_t byte : {'x', 'y', 'z'}) {
        control(UART_INJECT, byte);
    }
    EXPECT_EQ(call(0x0264).payload, (Bytes{0x00, 0x03}));
    EXPECT_EQ(call(0x0265).text(), "xyz");
    control(UART_INJECT, 'q');
    ASSERT_EQ(call(0x0266).status, 0);
    EXPECT_EQ(call(0x0264).payload, (Bytes{0x00, 0x00}));
}

TEST_F(Buses, ABusThatStaysBusyTimesOut) {
    control(STAYS_BUSY, I2C_BIT | SPI_BIT | UART_BIT);
    // The three waits run at once, on three connections.
    Reply i2c, spi, uart;
    std::thread a(
        [&] { i2c = Client(sim_.port()).call(0x024A, i2c_transfer(1, 0, 0x01, {2}, {})); });
    std::thread b([&] { spi = Client(sim_.port()).call(0x023C, spi_transfer(2, {0x9F})); });
    uart = call(0x0263, uart_transfer(1, 300, {'A'}));
    a.join();
    b.join();
    EXPECT_EQ(i2c.status, 0x0002);
    EXPECT_TRUE(i2c.payload.empty());
    EXPECT_EQ(spi.status, 0x8000);
    EXPECT_EQ(spi.text(), "SPI transceive");
    EXPECT_EQ(uart.status, 0x0002);
    // The byte that did arrive stays for a dump.
    control(STAYS_BUSY, 0);
    EXPECT_EQ(call(0x0265).text(), "A");
    EXPECT_EQ(call(0x0263, uart_transfer(1, 0, {'B'})).status, 0x0002);
}

TEST_F(Buses, ConfigurationThatDoesNotTakeIsReported) {
    control(CONFIG_FAULT, SPI_BIT | UART_BIT);
    const Reply spi = call(0x023F, {0x12, 0x34, 0x01, 0x00, 0x01, 0x00});
    EXPECT_EQ(spi.status, 0x8000);
    EXPECT_EQ(spi.text(), "Failed to configure SPI");
    const Reply uart = call(0x0262, {0x01, 0x02, 0x08, 0x07});
    EXPECT_EQ(uart.status, 0x8000);
    EXPECT_EQ(uart.text(), "Configuring UART");
    ASSERT_TRUE(sim_.process().wait_for_output("Caused by: Failed to configure UART"));
    const Reply bad = call(0x024D, {0x50, 0x05});
    EXPECT_EQ(bad.text(), "parse i2c config error:Speed must be between 0 and 4 at 0x0");
}

TEST_F(Buses, ConfigurationSnapshotReflectsEverySetting) {
    const Reply unprogrammed = call(0x0001);
    EXPECT_EQ(unprogrammed.status, 0x8000);
    EXPECT_EQ(unprogrammed.text(), "Invalid clock");

    const std::pair<std::uint16_t, Bytes> settings[] = {
        {0x0200, {0x01}},      {0x0201, be32(3300)},
        {0x0204, {0x02}},      {0x0202, be32(24000)},
        {0x0128, be32(48000)}, {0x0108, be32(90)},
        {0x0125, be32(2000)},  {0x0124, be32(100)},
        {0x0104, {0x00, 50}},  {0x0104, {0x01, 100}},
        {0x0151, {0x01}},      {0x0150, {0x02}},
        {0x0152, {0x01}},      {0x0153, {0xFF, 0x9C}},
        {0x024B, {0x01}},      {0x024D, {0x50, 0x02}},
        {0x0260, {0x01}},      {0x0262, {0x01, 0x02, 0x08, 0x07}},
        {0x023D, {0x01}},      {0x023F, {0x12, 0x34, 0x01, 0x00, 0x01, 0x00}},
    };
    for (const auto& [command, payload] : settings) {
        const Reply reply = call(command, payload);
        ASSERT_EQ(reply.status, 0) << command << ": " << reply.text();
    }
    const Bytes expected = Bytes{0x01} + be32(3300) + Bytes{0x02} + be32(24000) + be32(48000) +
                           be32(90) + be32(2048) + be32(100) + Bytes{1, 50, 1, 100} +
                           Bytes{0x01, 0x02, 0x01, 0xFF, 0x9C} + Bytes{0x01, 0x50, 0x02} +
                           Bytes{0x01, 0x01, 0x02, 0x08, 0x07} +
                           Bytes{0x01, 0x12, 0x34, 0x01, 0x00, 0x01, 0x00};
    const Reply snapshot = call(0x0001, {0xAB, 0xCD});
    ASSERT_EQ(snapshot.status, 0) << snapshot.text();
    EXPECT_EQ(snapshot.payload, expected);
}

}  // namespace
}  // namespace e2e

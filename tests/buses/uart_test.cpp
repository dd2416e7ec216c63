#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bus_rig.hpp"

namespace bus_test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr std::uint32_t STATUS = 0x40;
constexpr std::uint32_t RESET = 0x48;
constexpr std::uint32_t CONFIG = 0x4C;
constexpr std::uint32_t CTL = 0x50;
constexpr std::uint32_t TX_LEN = 0x54;
constexpr std::uint32_t RX_LEN = 0x58;
constexpr std::uint32_t TX_DATA = 0x5C;
constexpr std::uint32_t RX_DATA = 0x60;
constexpr const char* TARGET = "driver::module::hw::uart";
// Long enough for a 2 ms transfer on a loaded machine; short enough to keep time-outs cheap.
constexpr std::uint32_t TIMEOUT_MS = 1000;
constexpr std::uint32_t SHORT_TIMEOUT_MS = 20;

class UartTest : public BusTest {
  protected:
    void arrive(std::vector<std::uint8_t> bytes) {
        ASSERT_EQ(rig.buses.uart_receive(bytes), bytes.size());
    }
};

TEST_F(UartTest, TransferWritesLengthsDataAndControlThenReadsWhatItAwaits) {
    const protocol::UartTransceive params{
        .rx_len = 2, .is_trigger = 1, .timeout = TIMEOUT_MS, .tx_data = {'h', 'i'}};
    driver::Transfer result;
    const auto log = rig.recorded(Bus::Uart, [&] { result = hw().uart_transceive(params); });

    ASSERT_TRUE(result.has_value());
    EXPECT_THAT(*result, ElementsAre('h', 'i'));
    EXPECT_THAT(without_status(log, STATUS),
                ElementsAre(write_of(TX_LEN, 2), write_of(RX_LEN, 2), write_of(TX_DATA, 'h'),
                            write_of(TX_DATA, 'i'), write_of(CTL, 3), read_of(RX_DATA, 'h'),
                            read_of(RX_DATA, 'i')));
    EXPECT_GE(count_of(log, BusAccess::Kind::Read, STATUS), 1U);
}

TEST_F(UartTest, NothingToReceiveReturnsAtOnceWithoutLookingAtTheFifo) {
    const auto log = rig.recorded(Bus::Uart, [&] {
        const auto result = hw().uart_transceive({.rx_len = 0, .timeout = 0, .tx_data = {7}});
        ASSERT_TRUE(result.has_value());
        EXPECT_THAT(*result, IsEmpty());
    });
    EXPECT_THAT(log, ElementsAre(write_of(TX_LEN, 1), write_of(RX_LEN, 0), write_of(TX_DATA, 7),
                                 write_of(CTL, 1)));
}

TEST_F(UartTest, ZeroTimeoutTimesOutWithoutReadingStatusEvenWithBytesWaiting) {
    arrive({1, 2, 3});
    const auto log = rig.recorded(Bus::Uart, [&] {
        const auto result = hw().uart_transceive({.rx_len = 1, .timeout = 0, .tx_data = {}});
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), protocol::ProtocolError::Kind::TimeOut);
    });
    EXPECT_EQ(count_of(log, BusAccess::Kind::Read, STATUS), 0U);
    EXPECT_EQ(count_of(log, BusAccess::Kind::Read, RX_DATA), 0U);
    EXPECT_EQ(rig.buses.uart_fifo_count(), 3U);
}

TEST_F(UartTest, TransferTakesWhatItAwaitsAndLeavesTheRestInTheFifo) {
    arrive({10, 11, 12, 13, 14});
    const auto log = rig.recorded(Bus::Uart, [&] {
        const auto result =
            hw().uart_transceive({.rx_len = 3, .timeout = TIMEOUT_MS, .tx_data = {}});
        ASSERT_TRUE(result.has_value());
        EXPECT_THAT(*result, ElementsAre(10, 11, 12));
    });
    const auto last_status = std::find_if(log.rbegin(), log.rend(), [](const BusAccess& a) {
        return a.kind == BusAccess::Kind::Read && a.offset == STATUS;
    });
    ASSERT_NE(last_status, log.rend());
    EXPECT_EQ(last_status->value, 0x00050000U);
    EXPECT_EQ(count_of(log, BusAccess::Kind::Read, RX_DATA), 3U);

    const auto remained = hw().uart_receive_fifo_remained();
    ASSERT_TRUE(remained.has_value());
    EXPECT_EQ(*remained, 2);
}

TEST_F(UartTest, BusyControllerTimesOutAndLeavesTheArrivedBytesForADump) {
    rig.buses.set_fault(sim::Fault::StaysBusy, Bus::Uart, true);
    arrive({1, 2, 3, 4, 5});
    const auto log = rig.recorded(Bus::Uart, [&] {
        const auto result =
            hw().uart_transceive({.rx_len = 3, .timeout = SHORT_TIMEOUT_MS, .tx_data = {}});
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), protocol::ProtocolError::Kind::TimeOut);
    });
    EXPECT_THAT(log, Contains(read_of(STATUS, 0x00050001)));
    EXPECT_EQ(count_of(log, BusAccess::Kind::Read, RX_DATA), 0U);

    const auto dump = hw().uart_receive_fifo_dump();
    ASSERT_TRUE(dump.has_value());
    EXPECT_THAT(*dump, ElementsAre(1, 2, 3, 4, 5));
}

TEST_F(UartTest, TooFewBytesBeforeTheLimitTimesOut) {
    arrive({1});
    const auto result =
        hw().uart_transceive({.rx_len = 2, .timeout = SHORT_TIMEOUT_MS, .tx_data = {}});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), protocol::ProtocolError::Kind::TimeOut);
    EXPECT_EQ(rig.buses.uart_fifo_count(), 1U);
}

TEST_F(UartTest, ConfigurationWordIsLoggedWrittenAndReadBack) {
    const protocol::UartConfig config{.stop_bits = 1, .parity = 2, .bytesize = 8, .baudrate = 7};
    logged(TARGET);
    const auto log = rig.recorded(Bus::Uart, [&] { ASSERT_TRUE(hw().uart_set_config(config)); });
    EXPECT_THAT(log, ElementsAre(write_of(CONFIG, 0x12807), read_of(CONFIG, 0x12807)));
    EXPECT_THAT(logged(TARGET), ElementsAre("Configuring UART", "Caculated register value: 75783"));

    const auto read = hw().uart_get_config();
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, config);
}

TEST_F(UartTest, DumpOfAnEmptyFifoReadsStatusOnce) {
    logged(TARGET);
    const auto log = rig.recorded(Bus::Uart, [&] {
        const auto dump = hw().uart_receive_fifo_dump();
        ASSERT_TRUE(dump.has_value());
        EXPECT_THAT(*dump, IsEmpty());
    });
    EXPECT_THAT(log, ElementsAre(read_of(STATUS, 0)));
    EXPECT_THAT(logged(TARGET), ElementsAre("Starting uart_receive_fifo_dump",
                                            "Staring dump with count:0", "Finished dump"));
}

TEST_F(UartTest, DumpTakesEveryWaitingByteInArrivalOrder) {
    arrive({0xDE, 0xAD, 0xBE, 0xEF});
    logged(TARGET);
    const auto dump = hw().uart_receive_fifo_dump();
    ASSERT_TRUE(dump.has_value());
    EXPECT_THAT(*dump, ElementsAre(0xDE, 0xAD, 0xBE, 0xEF));
    EXPECT_THAT(logged(TARGET), Contains("Staring dump with count:4"));
    EXPECT_EQ(rig.buses.uart_fifo_count(), 0U);
}

TEST_F(UartTest, ClearResetsWithoutReadingTheResetRegisterBack) {
    rig.buses.set_fault(sim::Fault::ResetReadBack, Bus::Uart, true);
    arrive({1, 2});
    const auto log =
        rig.recorded(Bus::Uart, [&] { ASSERT_TRUE(hw().uart_receive_fifo_clear().has_value()); });
    EXPECT_THAT(log, ElementsAre(write_of(RESET, 1)));
    EXPECT_EQ(rig.buses.uart_fifo_count(), 0U);
}

TEST_F(UartTest, LoopbackReturnsWhatWasSent) {
    const std::vector<std::uint8_t> text = {'l', 'o', 'o', 'p'};
    const auto echo = hw().uart_transceive({.rx_len = 4, .timeout = TIMEOUT_MS, .tx_data = text});
    ASSERT_TRUE(echo.has_value());
    EXPECT_THAT(*echo, ElementsAreArray(text));
}

}  // namespace
}  // namespace bus_test

// What a transfer does when nobody waits for its answer any more, and when it had to wait for
// its bus: the same on the three buses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "bus_rig.hpp"

namespace bus_test {
namespace {

using ::testing::Contains;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Only guards against a test that would otherwise hang; no outcome depends on it.
constexpr auto SAFETY = 10s;
constexpr std::uint32_t FOREVER_MS = 0xFFFFFFFF;

struct BusCase {
    std::string name;
    Bus bus;
    const char* target;
    const char* abandoned;
    const char* timed_out;
    // A transfer that waits for an answer, up to `limit_ms` where the bus lets the client
    // choose (I2C and SPI wait 1 s at most).
    std::function<driver::Transfer(const driver::Hw&, std::uint32_t limit_ms,
                                   const driver::TransferControl&)>
        transfer;
};

void PrintTo(const BusCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<BusCase> bus_cases() {
    return {
        {"I2c", Bus::I2c, "driver::module::hw::i2c",
         "I2C transfer abandoned: nobody waits for its answer", "I2C transfer timed out",
         [](const driver::Hw& hw, std::uint32_t, const driver::TransferControl& control) {
             return hw.i2c_transceive({.tsf_rw = 0x01, .tsf_lens = {2}, .tx_data = {}}, control);
         }},
        {"Spi", Bus::Spi, "driver::module::hw::spi",
         "SPI transfer abandoned: nobody waits for its answer", "SPI transfer timed out",
         [](const driver::Hw& hw, std::uint32_t, const driver::TransferControl& control) {
             return hw.spi_transceive({.rx_len = 2, .tx_data = {1, 2}}, control);
         }},
        {"Uart", Bus::Uart, "driver::module::hw::uart",
         "Uart transfer abandoned: nobody waits for its answer", "Uart timeout",
         [](const driver::Hw& hw, std::uint32_t limit_ms, const driver::TransferControl& control) {
             return hw.uart_transceive({.rx_len = 1, .timeout = limit_ms, .tx_data = {'u'}},
                                       control);
         }},
    };
}

class TransferControlTest : public BusTest, public ::testing::WithParamInterface<BusCase> {
  protected:
    bool is_time_out(const driver::Transfer& result) {
        return !result && result.error().kind() == protocol::ProtocolError::Kind::TimeOut;
    }
};

TEST_P(TransferControlTest, AbandonedBeforeItStartsTouchesNoRegister) {
    const BusCase& c = GetParam();
    std::stop_source gone;
    gone.request_stop();
    logged(c.target);
    driver::Transfer result;
    const auto log = rig.recorded(
        c.bus, [&] { result = c.transfer(hw(), FOREVER_MS, {.abandon = gone.get_token()}); });
    EXPECT_TRUE(is_time_out(result));
    EXPECT_THAT(log, IsEmpty());
    EXPECT_THAT(logged(c.target), Contains(c.abandoned));
}

TEST_P(TransferControlTest, AbandonedWhileWaitingGivesUpAtItsNextPollAndFreesTheBus) {
    const BusCase& c = GetParam();
    rig.buses.set_fault(sim::Fault::StaysBusy, c.bus, true);
    logged(c.target);
    std::stop_source gone;
    auto waiting = std::async(std::launch::async, [&] {
        return c.transfer(hw(), FOREVER_MS, {.abandon = gone.get_token()});
    });
    gone.request_stop();
    ASSERT_EQ(waiting.wait_for(SAFETY), std::future_status::ready);
    EXPECT_TRUE(is_time_out(waiting.get()));
    EXPECT_THAT(logged(c.target), Contains(c.abandoned));

    rig.buses.set_fault(sim::Fault::StaysBusy, c.bus, false);
    EXPECT_TRUE(c.transfer(hw(), 1000, {}).has_value());
}

// A transfer that waited behind others until its limit passed gives up without starting; one
// that still has time starts and counts its wait.
TEST_P(TransferControlTest, WaitingForTheBusSpendsTheTransfersOwnLimit) {
    const BusCase& c = GetParam();
    const auto long_ago = std::chrono::steady_clock::now() - 5s;
    logged(c.target);
    driver::Transfer result;
    const auto log =
        rig.recorded(c.bus, [&] { result = c.transfer(hw(), 1000, {.queued_since = long_ago}); });
    EXPECT_TRUE(is_time_out(result));
    EXPECT_THAT(log, IsEmpty());
    EXPECT_THAT(logged(c.target), Contains(c.timed_out));

    const auto just_now = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.transfer(hw(), 1000, {.queued_since = just_now}).has_value());
}

INSTANTIATE_TEST_SUITE_P(Buses, TransferControlTest, ::testing::ValuesIn(bus_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

// A transfer that finds its bus held by another waits at most its own limit, then gives up
// without touching a register while the other still holds the bus.
TEST_F(BusTest, ATransferWaitingForAHeldBusGivesUpAtItsLimit) {
    rig.buses.set_fault(sim::Fault::StaysBusy, Bus::Uart, true);
    rig.buses.record(Bus::Uart, true);
    std::stop_source first_gone;
    auto first = std::async(std::launch::async, [&] {
        return hw().uart_transceive({.rx_len = 1, .timeout = FOREVER_MS, .tx_data = {}},
                                    {.abandon = first_gone.get_token()});
    });
    // Once the first polls its status it holds the bus.
    while (count_of(rig.buses.accesses(Bus::Uart), BusAccess::Kind::Read, 0x40) == 0) {
        ASSERT_NE(first.wait_for(1ms), std::future_status::ready);
    }

    driver::Transfer second;
    const auto log = rig.recorded(Bus::Uart, [&] {
        second = hw().uart_transceive({.rx_len = 1, .timeout = 50, .tx_data = {'x'}});
    });
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind(), protocol::ProtocolError::Kind::TimeOut);
    EXPECT_EQ(count_of(log, BusAccess::Kind::Write, 0x5C), 0U);
    EXPECT_NE(first.wait_for(0s), std::future_status::ready);

    first_gone.request_stop();
    ASSERT_EQ(first.wait_for(SAFETY), std::future_status::ready);
}

}  // namespace
}  // namespace bus_test

// The clean stop: SIGTERM or SIGINT, as a service manager or a terminal sends them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "harness.hpp"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::uint32_t STAYS_BUSY = 0x00;
constexpr std::uint32_t UART_BIT = 4;
constexpr std::uint32_t HW = 0x43C10000;
constexpr std::uint32_t BITSTREAM_ID = 0x0C;
constexpr std::uint32_t MINUTE_MS = 60 * 1000;

constexpr std::uint16_t READ_REGISTER = 0x0004;
constexpr std::uint16_t SET_LOG_LEVEL = 0x0006;
constexpr std::uint16_t UART_TRANSCEIVE = 0x0263;
constexpr std::uint16_t STATUS_TIME_OUT = 0x0002;

// A service with one client idle, one whose UART transfer waits on a bus that stays busy, and
// one whose request has been answered and is not read yet.
class CleanStop : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        Client control(sim_.port());
        ASSERT_EQ(control.call(SET_LOG_LEVEL, {'d', 'e', 'b', 'u', 'g'}).status, 0);
        ASSERT_EQ(
            control.call(0x0005, write_register_payload(SIM_CONTROL, STAYS_BUSY, UART_BIT)).status,
            0);
        waiting_.send(UART_TRANSCEIVE, uart_transfer(1, MINUTE_MS, {'w'}));
        ASSERT_TRUE(sim_.process().wait_for_output("Starting to read uart data"));
        unread_.send_raw(frame(READ_REGISTER, read_register_payload(HW, BITSTREAM_ID)) +
                         frame(READ_REGISTER, read_register_payload(HW, BITSTREAM_ID)));
        ASSERT_EQ(idle_.call(READ_REGISTER, read_register_payload(HW, BITSTREAM_ID)).status, 0);
    }

    std::string signal_name() const { return GetParam() == SIGINT ? "SIGINT" : "SIGTERM"; }

    SimServer sim_;
    Client idle_{sim_.port()};
    Client waiting_{sim_.port()};
    Client unread_{sim_.port()};
};

// The listener closes, every request being served is answered (a bus wait gives up in time),
// the connections close, and the service says why it stops and exits 0.
TEST_P(CleanStop, FirstSignalLetsRequestsFinishThenExitsZero) {
    ASSERT_EQ(::kill(sim_.process().pid(), GetParam()), 0);
    EXPECT_TRUE(sim_.process().wait_for_output(
        " INFO server: Stopping on " + signal_name() +
        ": no new connections; requests being served have 2000 ms to finish"));

    const Reply waited = waiting_.read_reply(30s);
    EXPECT_EQ(waited.status, STATUS_TIME_OUT);
    for (int i = 0; i < 2; ++i) {
        const Reply answered = unread_.read_reply(30s);
        EXPECT_EQ(answered.status, 0) << answered.text();
    }
    for (Client* client : {&idle_, &waiting_, &unread_}) {
        Bytes rest;
        EXPECT_TRUE(client->read_until_closed(rest, 30s));
        EXPECT_TRUE(rest.empty());
    }
    EXPECT_EQ(sim_.process().wait_exit(30s), 0);
    EXPECT_THAT(sim_.process().output(), HasSubstr(" INFO server: Stopped: every connection has "
                                                   "finished\n"));
}

// A second signal does not wait for anything.
TEST_P(CleanStop, SecondSignalEndsTheServiceAtOnce) {
    ASSERT_EQ(::kill(sim_.process().pid(), GetParam()), 0);
    ASSERT_TRUE(sim_.process().wait_for_output("Stopping on " + signal_name()));
    ASSERT_EQ(::kill(sim_.process().pid(), GetParam()), 0);
    EXPECT_EQ(sim_.process().wait_exit(30s), 128 + GetParam());
    EXPECT_THAT(sim_.process().output(), Not(HasSubstr("Stopped:")));
}

INSTANTIATE_TEST_SUITE_P(Signals, CleanStop, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& param_info) {
                             return param_info.param == SIGINT ? "Int" : "Term";
                         });

}  // namespace
}  // namespace e2e

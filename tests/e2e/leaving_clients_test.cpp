// Clients that leave in the middle of something, or stall in it, against everybody else:
// queued bus requests of clients that reset, a bus user whose process ends, payloads that stop
// arriving. What such a client held (descriptor, queue place, bus, payload budget) goes back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "harness.hpp"

namespace e2e {
namespace {

constexpr std::uint32_t STAYS_BUSY = 0x00;
constexpr std::uint32_t UART_BIT = 4;
constexpr std::uint32_t HW = 0x43C10000;
constexpr std::uint32_t BITSTREAM_ID = 0x0C;
constexpr std::uint32_t HOUR_MS = 3600 * 1000;
constexpr std::uint32_t MINUTE_MS = 60 * 1000;
constexpr std::size_t MIB = 1024 * 1024;

constexpr std::uint16_t READ_REGISTER = 0x0004;
constexpr std::uint16_t SET_LOG_LEVEL = 0x0006;
constexpr std::uint16_t UART_TRANSCEIVE = 0x0263;
constexpr std::uint16_t UART_FIFO_CLEAR = 0x0266;

constexpr std::uint16_t STATUS_TIME_OUT = 0x0002;

const std::string ABANDONED = "Uart transfer abandoned: nobody waits for its answer";

std::size_t open_descriptors(pid_t pid) {
    const std::filesystem::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd");
    return static_cast<std::size_t>(std::distance(fds, std::filesystem::directory_iterator{}));
}

// Waits (with a generous deadline) until the service holds at most `bound` descriptors.
bool descriptors_fall_to(pid_t pid, std::size_t bound) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (open_descriptors(pid) > bound) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A request for the bitstream identity whose payload is `size` bytes: the bytes after the
// register address are ignored.
Bytes large_read_register(std::size_t size) {
    Bytes payload = read_register_payload(HW, BITSTREAM_ID);
    payload.resize(size, 0x5A);
    return frame(READ_REGISTER, payload);
}

class LeavingClients : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(control_.call(SET_LOG_LEVEL, {'d', 'e', 'b', 'u', 'g'}).status, 0);
    }
    void uart_stays_busy(bool on) {
        const Reply reply = control_.call(
            0x0005, write_register_payload(SIM_CONTROL, STAYS_BUSY, on ? UART_BIT : 0));
        ASSERT_EQ(reply.status, 0) << reply.text();
    }
    pid_t pid() { return sim_.process().pid(); }

    SimServer sim_;
    Client control_{sim_.port()};
};

// A UART transfer with an hour's limit whose client then closes normally (as when its process
// ends), and 1100 clients that each queue a UART request behind it and reset, against a service
// allowed 1000 descriptors: the transfer is abandoned, the queued requests leave with their
// clients, and new clients are served.
TEST_F(LeavingClients, HitAndRunOnQueuedBusRequestsGivesEverythingBack) {
    const rlimit low{.rlim_cur = 1000, .rlim_max = 1000};
    ASSERT_EQ(::prlimit(pid(), RLIMIT_NOFILE, &low, nullptr), 0);
    const std::size_t before = open_descriptors(pid());
    uart_stays_busy(true);
    {
        Client holder(sim_.port());
        holder.send(UART_TRANSCEIVE, uart_transfer(1, HOUR_MS, {'h'}));
        ASSERT_TRUE(sim_.process().wait_for_output("Starting to read uart data"));
    }
    EXPECT_TRUE(sim_.process().wait_for_output(ABANDONED));
    for (int i = 0; i < 1100; ++i) {
        try {
            Client hit_and_run(sim_.port());
            hit_and_run.send(UART_TRANSCEIVE, uart_transfer(1, HOUR_MS, {'x'}));
            hit_and_run.reset();
        } catch (const std::runtime_error&) {
            // Refused or closed by the service: the attack goes on.
        }
    }
    EXPECT_TRUE(descriptors_fall_to(pid(), before));

    uart_stays_busy(false);
    Client fresh(sim_.port());
    const Reply id = fresh.call(READ_REGISTER, read_register_payload(HW, BITSTREAM_ID));
    EXPECT_EQ(id.status, 0) << id.text();
    ASSERT_EQ(fresh.call(UART_FIFO_CLEAR).status, 0);
    const Reply next = fresh.call(UART_TRANSCEIVE, uart_transfer(1, MINUTE_MS, {'n'}));
    EXPECT_EQ(next.status, 0) << next.text();
    EXPECT_EQ(next.text(), "n");
}

// A bus user whose process ends while its transfer waits (its socket closes with FIN) does not
// keep the bus for the rest of its limit: the next user gets it.
TEST_F(LeavingClients, ABusUserThatEndsFreesTheBusForTheNext) {
    uart_stays_busy(true);
    {
        Client ended(sim_.port());
        ended.send(UART_TRANSCEIVE, uart_transfer(1, HOUR_MS, {'e'}));
        ASSERT_TRUE(sim_.process().wait_for_output("Starting to read uart data"));
    }
    Client next(sim_.port());
    next.send(UART_TRANSCEIVE, uart_transfer(1, MINUTE_MS, {'n'}));
    ASSERT_TRUE(sim_.process().wait_for_output(ABANDONED));
    uart_stays_busy(false);
    const Reply reply = next.read_reply(30s);
    EXPECT_EQ(reply.status, 0) << reply.text();
    EXPECT_EQ(reply.payload.size(), 1U);
}

// A transfer queued behind another is answered TimeOut when its own limit runs out, while the
// one ahead of it still waits for the bus.
TEST_F(LeavingClients, AQueuedTransferTimesOutAtItsOwnLimit) {
    uart_stays_busy(true);
    Client running(sim_.port());
    running.send(UART_TRANSCEIVE, uart_transfer(1, HOUR_MS, {'r'}));
    ASSERT_TRUE(sim_.process().wait_for_output("Starting to read uart data"));
    Client queued(sim_.port());
    queued.send(UART_TRANSCEIVE, uart_transfer(1, 300, {'q'}));
    const Reply reply = queued.read_reply(30s);
    EXPECT_EQ(reply.status, STATUS_TIME_OUT);
    EXPECT_TRUE(reply.payload.empty());
    EXPECT_FALSE(running.has_answer());
    // The queued one never touched the bus: the one ahead still gets its own byte back.
    uart_stays_busy(false);
    const Reply first = running.read_reply(30s);
    EXPECT_EQ(first.status, 0) << first.text();
    EXPECT_EQ(first.text(), "r");
}

// Clients that shut down their sending side after their requests, and still read, get every
// answer: the one whose transfer runs, and the one whose transfer waits behind it.
TEST_F(LeavingClients, HalfClosedClientsGetTheirTransfersAnswered) {
    uart_stays_busy(true);
    Client running(sim_.port());
    running.send(UART_TRANSCEIVE, uart_transfer(1, MINUTE_MS, {'r'}));
    running.close_send();
    ASSERT_TRUE(sim_.process().wait_for_output("Starting to read uart data"));
    Client queued(sim_.port());
    queued.send_raw(frame(UART_TRANSCEIVE, uart_transfer(1, MINUTE_MS, {'q'})) +
                    frame(READ_REGISTER, read_register_payload(HW, BITSTREAM_ID)));
    queued.close_send();
    // Both closes reach the service long before the bus is free.
    std::this_thread::sleep_for(300ms);
    uart_stays_busy(false);
    const Reply first = running.read_reply(30s);
    EXPECT_EQ(first.status, 0) << first.text();
    EXPECT_EQ(first.text(), "r");
    const Reply second = queued.read_reply(30s);
    EXPECT_EQ(second.status, 0) << second.text();
    EXPECT_EQ(second.text(), "q");
    EXPECT_EQ(queued.read_reply(30s).status, 0);
    Bytes rest;
    EXPECT_TRUE(queued.read_until_closed(rest));
    EXPECT_TRUE(rest.empty());
}

// 33 connections announce a 1 MiB payload, send 17 KiB of it and stall; 2100 more announce a
// large payload and close. A 1 MiB request of another client is served, and the closed ones
// give their descriptors back.
TEST_F(LeavingClients, StalledPayloadsNeitherStarveOthersNorKeepDescriptors) {
    const std::size_t before = open_descriptors(pid());
    const Bytes announced = large_read_register(MIB);
    std::vector<std::unique_ptr<Client>> stalled;
    for (int i = 0; i < 33; ++i) {
        stalled.push_back(std::make_unique<Client>(sim_.port()));
        stalled.back()->send_raw(Bytes(announced.begin(), announced.begin() + 15 + 17 * 1024));
    }
    for (int i = 0; i < 2100; ++i) {
        Client closing(sim_.port());
        closing.send_raw(Bytes(announced.begin(), announced.begin() + 15));
    }
    Client large(sim_.port());
    large.send_raw(announced);
    const Reply reply = large.read_reply(30s);
    EXPECT_EQ(reply.status, 0) << reply.text();
    EXPECT_EQ(reply.payload.size(), 4U);
    EXPECT_TRUE(descriptors_fall_to(pid(), before + stalled.size() + 1));
}

}  // namespace
}  // namespace e2e

// The typed calls against server-sim: settings read back, registers, refusals, bus transfers,
// pipelined requests and connections used from separate threads.
#include "client/board_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/pipeline.hpp"
#include "client/processes.hpp"

namespace {

using client::BoardClient;
using client::Error;
using testing::ElementsAre;

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t CAPTURE_CONTROL_BASE = 0x43C20000;
constexpr std::uint32_t SAMPLE_LENGTH_OFFSET = 0x14;

class BoardClientSim : public testing::Test {
  protected:
    static void SetUpTestSuite() { sim_ = std::make_unique<client_test::ServerSim>(); }
    static void TearDownTestSuite() { sim_.reset(); }

    static BoardClient connect() {
        auto board = BoardClient::connect("127.0.0.1", sim_->port());
        if (!board) {
            throw std::runtime_error(board.error().message());
        }
        return std::move(*board);
    }

    static std::unique_ptr<client_test::ServerSim> sim_;
};

std::unique_ptr<client_test::ServerSim> BoardClientSim::sim_;

// A capture takes its time on the simulated board: polls the trigger status until it reports
// complete (bit 0), for at most 10 s.
bool wait_complete(BoardClient& board) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto status = board.osc_get_trigger_status();
        if (!status) {
            return false;
        }
        if ((*status & 1) != 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

#define ASSERT_DONE(expression)                                                   \
    do {                                                                          \
        const auto result_ = (expression);                                        \
        ASSERT_TRUE(result_) << #expression << ": " << result_.error().message(); \
    } while (false)

TEST_F(BoardClientSim, SettingsReadBackThroughGetConfiguration) {
    BoardClient board = connect();
    ASSERT_DONE(board.osc_set_sample_clock({48000}));
    ASSERT_DONE(board.tgt_set_clock_value({24000}));
    ASSERT_DONE(board.osc_set_sample_length({1025}));
    ASSERT_DONE(board.osc_set_trigger_delay({100}));
    ASSERT_DONE(board.osc_set_trigger_source({2}));
    ASSERT_DONE(board.osc_set_trigger_mode({1}));
    ASSERT_DONE(board.osc_set_trigger_edge({1}));
    ASSERT_DONE(board.osc_set_trigger_edge_level({-100}));
    ASSERT_DONE(board.osc_set_channel_gain({0, 50}));
    ASSERT_DONE(board.osc_set_channel_gain({1, 100}));
    ASSERT_DONE(board.i2c_config({0x50, 2}));
    ASSERT_DONE(board.spi_config({0x1234, 1, 0, 1, 0}));
    ASSERT_DONE(board.uart_config({1, 2, 8, 7}));

    const auto configuration = board.get_configuration();
    ASSERT_TRUE(configuration) << configuration.error().message();
    EXPECT_EQ(configuration->osc_clock_value, 48000U);
    EXPECT_EQ(configuration->tgt_clock_value, 24000U);
    EXPECT_EQ(configuration->sample_length, 2048U);
    EXPECT_EQ(configuration->sample_delay, 100U);
    EXPECT_EQ(configuration->trigger_source, 2);
    EXPECT_EQ(configuration->trigger_mode, 1);
    EXPECT_EQ(configuration->trigger_edge, 1);
    EXPECT_EQ(configuration->trigger_edge_level, -100);
    EXPECT_EQ(configuration->channel0_gain, 50);
    EXPECT_EQ(configuration->channel1_gain, 100);
    EXPECT_EQ(configuration->i2c_config, (protocol::I2cConfig{0x50, 2}));
    EXPECT_EQ(configuration->spi_config, (protocol::SpiConfig{0x1234, 1, 0, 1, 0}));
    EXPECT_EQ(configuration->uart_config, (protocol::UartConfig{1, 2, 8, 7}));
}

TEST_F(BoardClientSim, RegisterCommandsReachTheInstrumentRegisters) {
    BoardClient board = connect();
    ASSERT_DONE(board.write_register({CAPTURE_CONTROL_BASE, SAMPLE_LENGTH_OFFSET, 4096}));
    EXPECT_EQ(board.read_register({CAPTURE_CONTROL_BASE, SAMPLE_LENGTH_OFFSET}).value(), 4096U);
    ASSERT_DONE(board.osc_set_sample_length({1}));
    EXPECT_EQ(board.read_register({CAPTURE_CONTROL_BASE, SAMPLE_LENGTH_OFFSET}).value(), 1024U);
}

struct RefusalCase {
    std::string name;
    std::function<client::Result<void>(BoardClient&)> call;
    std::uint16_t status;
    std::string text;
};

TEST_F(BoardClientSim, RefusedRequestsCarryTheServicesStatusAndText) {
    const std::vector<RefusalCase> cases = {
        {"trigger source out of range",
         [](BoardClient& b) { return b.osc_set_trigger_source({4}); }, 0x8000,
         "parse u8 range error:Value must be between 0 and 3 at 0x0"},
        {"gain above 100",
         [](BoardClient& b) {
             return b.osc_set_channel_gain({0, 101});
         },
         0x8000, "Setting osc gain 101 on channel 0"},
        {"voltage out of range", [](BoardClient& b) { return b.tgt_set_voltage_value({5000}); },
         0x8000, "Setting voltage to 5000"},
        {"unknown log level", [](BoardClient& b) { return b.set_log_level("off"); }, 0x8000,
         "Invalid log level"},
        {"I2C speed out of range",
         [](BoardClient& b) {
             return b.i2c_config({0x50, 5});
         },
         0x8000, "parse i2c config error:Speed must be between 0 and 4 at 0x0"},
    };
    BoardClient board = connect();
    for (const RefusalCase& test : cases) {
        SCOPED_TRACE(test.name);
        const auto result = test.call(board);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), Error::Kind::Refused);
        EXPECT_EQ(result.error().status(), test.status);
        EXPECT_EQ(result.error().text(), test.text);
    }
    const auto unsupported = board.request(0x0002);
    ASSERT_TRUE(unsupported) << unsupported.error().message();
    EXPECT_EQ(unsupported->status, 0x8001);
    EXPECT_TRUE(unsupported->payload.empty());
    EXPECT_TRUE(board.osc_get_trigger_status());
}

TEST_F(BoardClientSim, BusTransfersAnswerWhatTheDevicesSend) {
    BoardClient board = connect();
    // SPI: a serial flash answering its JEDEC id to 0x9F.
    EXPECT_THAT(board.spi_transceive({0, 0, 3, 0, {0x9F}}).value(), ElementsAre(0xEF, 0x40, 0x18));
    // UART: looped back.
    EXPECT_THAT(board.uart_transceive({2, 0, 1000, {'O', 'K'}}).value(), ElementsAre('O', 'K'));
    // I2C: an EEPROM at 0x50; write three bytes at 0x10, then set the pointer and read them.
    ASSERT_DONE(board.i2c_config({0x50, 1}));
    protocol::I2cTransceive write;
    write.tsf1_count = 1;
    write.tsf_lens[0] = 4;
    write.tx_data = {0x10, 0xA1, 0xA2, 0xA3};
    EXPECT_THAT(board.i2c_transceive(write).value(), ElementsAre());
    protocol::I2cTransceive read;
    read.tsf1_count = 2;
    read.tsf_rw = 0x02;
    read.tsf_lens[0] = 1;
    read.tsf_lens[1] = 3;
    read.tx_data = {0x10};
    EXPECT_THAT(board.i2c_transceive(read).value(), ElementsAre(0xA1, 0xA2, 0xA3));
}

TEST_F(BoardClientSim, ConnectionsOnSeparateThreadsDoNotDisturbEachOther) {
    BoardClient setup = connect();
    ASSERT_DONE(setup.osc_set_sample_length({4096}));
    ASSERT_DONE(setup.osc_set_channel_gain({0, 80}));
    ASSERT_DONE(setup.osc_set_force());
    ASSERT_TRUE(wait_complete(setup));
    const Bytes expected = setup.osc_get_channel_wave({0, 0, 4096}).value();

    constexpr int THREADS = 4;
    constexpr int ROUNDS = 25;
    std::vector<int> failures(THREADS, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            BoardClient board = connect();
            for (int round = 0; round < ROUNDS; ++round) {
                const auto wave = board.osc_get_channel_wave({0, 0, 4096});
                const auto length =
                    board.read_register({CAPTURE_CONTROL_BASE, SAMPLE_LENGTH_OFFSET});
                if (!wave || *wave != expected || !length || *length != 4096) {
                    ++failures[static_cast<std::size_t>(t)];
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_THAT(failures, testing::Each(0));
}

// Plain storage registers of the capture control block, beyond the engine's.
constexpr std::uint32_t STORAGE_OFFSET = 0x100;

TEST_F(BoardClientSim, PipelinedResponsesComeBackInRequestOrder) {
    BoardClient board = connect();
    client::Connection& connection = board.connection();
    constexpr std::uint32_t COUNT = 5;
    for (std::uint32_t i = 0; i < COUNT; ++i) {
        const protocol::WriteRegister write{CAPTURE_CONTROL_BASE, STORAGE_OFFSET + 4 * i, 1000 + i};
        const protocol::ReadRegister read{CAPTURE_CONTROL_BASE, STORAGE_OFFSET + 4 * i};
        ASSERT_DONE(connection.send(0x0005, protocol::encode(write)));
        ASSERT_DONE(connection.send(0x0004, protocol::encode(read)));
    }
    EXPECT_EQ(connection.outstanding(), 2 * COUNT);
    const auto refused_request = connection.request(0x0007, {});
    ASSERT_FALSE(refused_request);
    EXPECT_EQ(refused_request.error().kind(), Error::Kind::Local);
    for (std::uint32_t i = 0; i < COUNT; ++i) {
        const auto written = connection.receive();
        ASSERT_TRUE(written) << written.error().message();
        EXPECT_EQ(written->status, 0);
        EXPECT_TRUE(written->payload.empty());
        const auto value = connection.receive();
        ASSERT_TRUE(value) << value.error().message();
        EXPECT_EQ(value->payload, protocol::encode(protocol::U32Wrapper{1000 + i}));
    }
    EXPECT_EQ(connection.outstanding(), 0U);
    const auto nothing = connection.receive();
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().kind(), Error::Kind::Local);
    EXPECT_TRUE(connection.is_open());
    EXPECT_TRUE(board.get_bitstream_version());
}

TEST_F(BoardClientSim, PipelineHandsEachResponseToItsHandlerWithinItsDepth) {
    BoardClient board = connect();
    client::Pipeline pipeline(board.connection(), 2);
    std::vector<std::string> seen;
    const auto handler = [&seen](std::string name) {
        client::Pipeline::Handler recording;
        recording.sink = [](std::span<const std::uint8_t>) { return client::Result<void>{}; };
        recording.done = [&seen, name](client::Result<void> result) -> client::Result<void> {
            seen.push_back(result ? name : name + " refused " + result.error().text());
            return {};
        };
        return recording;
    };
    for (int i = 0; i < 4; ++i) {
        ASSERT_DONE(pipeline.send(client::Command::GetBitstreamVersion, {},
                                  handler("version " + std::to_string(i))));
        EXPECT_LE(board.connection().outstanding(), 2U);
    }
    const Bytes too_loud = protocol::encode(protocol::U32Wrapper{5000});
    ASSERT_DONE(pipeline.send(client::Command::TgtSetVoltageValue, too_loud, handler("voltage")));
    ASSERT_DONE(pipeline.drain());
    EXPECT_THAT(seen, ElementsAre("version 0", "version 1", "version 2", "version 3",
                                  "voltage refused Setting voltage to 5000"));

    // A handler that fails ends the pipeline; the responses still on their way would leave the
    // connection off a frame boundary, so it is closed.
    client::Pipeline::Handler failing =
        client::Pipeline::expect_empty(client::Command::GetBitstreamVersion);
    ASSERT_DONE(pipeline.send(client::Command::GetBitstreamVersion, {}, std::move(failing)));
    ASSERT_DONE(pipeline.send(client::Command::GetBitstreamVersion, {}, handler("after")));
    const auto drained = pipeline.drain();
    ASSERT_FALSE(drained);
    EXPECT_EQ(drained.error().kind(), Error::Kind::Protocol);
    EXPECT_FALSE(board.connection().is_open());
    EXPECT_EQ(seen.size(), 5U);
}

}  // namespace

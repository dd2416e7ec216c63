// The client against a scripted peer: what it sends for each typed call, and how it treats
// answers that are refused, malformed, cut short or missing.
#include "client/connection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "client/board_client.hpp"
#include "client/error.hpp"
#include "client/fake_service.hpp"
#include "client/pipeline.hpp"
#include "client/processes.hpp"

namespace {

using client::BoardClient;
using client::Error;
using client_test::FakeService;
using client_test::read_request;
using client_test::response;
using client_test::send_bytes;
using testing::HasSubstr;

using Bytes = std::vector<std::uint8_t>;

constexpr std::chrono::milliseconds SHORT_TIMEOUT{300};

BoardClient connect_to(const FakeService& service,
                       std::chrono::milliseconds timeout = client::DEFAULT_TIMEOUT) {
    auto board = BoardClient::connect("127.0.0.1", service.port(), timeout);
    if (!board) {
        throw std::runtime_error(board.error().message());
    }
    return std::move(*board);
}

struct EncodingCase {
    std::string name;
    std::function<client::Result<void>(BoardClient&)> call;
    std::uint16_t command;
    Bytes payload;
    // The success payload the peer answers with.
    Bytes answer;
};

template <class T>
client::Result<void> discard(client::Result<T> result) {
    if (!result) {
        return std::unexpected(result.error());
    }
    return {};
}

TEST(BoardClientEncoding, EachCallSendsItsCommandAndRecordBytes) {
    const std::vector<EncodingCase> cases = {
        {"read_register",
         [](BoardClient& b) {
             return discard(b.read_register({0x43C10000, 0x0C}));
         },
         0x0004,
         {0x43, 0xC1, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C},
         {0, 0, 0, 1}},
        {"write_register",
         [](BoardClient& b) {
             return b.write_register({0x43C10000, 0x10, 0xDEADBEEF});
         },
         0x0005,
         {0x43, 0xC1, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0xDE, 0xAD, 0xBE, 0xEF},
         {}},
        {"set_log_level",
         [](BoardClient& b) { return b.set_log_level("debug"); },
         0x0006,
         {'d', 'e', 'b', 'u', 'g'},
         {}},
        {"osc_set_sample_length",
         [](BoardClient& b) { return b.osc_set_sample_length({1024}); },
         0x0125,
         {0x00, 0x00, 0x04, 0x00},
         {}},
        {"osc_set_trigger_edge_level",
         [](BoardClient& b) { return b.osc_set_trigger_edge_level({-100}); },
         0x0153,
         {0xFF, 0x9C},
         {}},
        {"osc_set_trigger_source",
         [](BoardClient& b) { return b.osc_set_trigger_source({2}); },
         0x0150,
         {0x02},
         {}},
        {"osc_set_channel_gain_raw",
         [](BoardClient& b) {
             return b.osc_set_channel_gain_raw({1, 0xD5});
         },
         0x0105,
         {0x01, 0xD5},
         {}},
        {"osc_set_force", [](BoardClient& b) { return b.osc_set_force(); }, 0x0129, {}, {}},
        {"osc_get_channel_wave",
         [](BoardClient& b) {
             return discard(b.osc_get_channel_wave({1, 0x10, 2}));
         },
         0x0130,
         {0x01, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x02},
         {1, 2, 3, 4}},
        {"tgt_set_voltage_value",
         [](BoardClient& b) { return b.tgt_set_voltage_value({3300}); },
         0x0201,
         {0x00, 0x00, 0x0C, 0xE4},
         {}},
        {"spi_config",
         [](BoardClient& b) {
             return b.spi_config({0x1234, 1, 0, 1, 0});
         },
         0x023F,
         {0x12, 0x34, 0x01, 0x00, 0x01, 0x00},
         {}},
        {"uart_config",
         [](BoardClient& b) {
             return b.uart_config({1, 2, 8, 7});
         },
         0x0262,
         {0x01, 0x02, 0x08, 0x07},
         {}},
        {"i2c_config",
         [](BoardClient& b) {
             return b.i2c_config({0x50, 2});
         },
         0x024D,
         {0x50, 0x02},
         {}},
        {"spi_transceive",
         [](BoardClient& b) {
             return discard(b.spi_transceive({0, 0, 2, 0, {0x9F, 0x00}}));
         },
         0x023C,
         {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x9F, 0x00},
         {0xEF, 0x40}},
        {"uart_transceive",
         [](BoardClient& b) {
             return discard(b.uart_transceive({4, 1, 1000, {0x41, 0x42}}));
         },
         0x0263,
         {0x00, 0x04, 0x01, 0x00, 0x00, 0x03, 0xE8, 0x41, 0x42},
         {1, 2, 3, 4}},
        {"i2c_transceive",
         [](BoardClient& b) {
             protocol::I2cTransceive record;
             record.is_delay = 1;
             record.delay = 0x01020304;
             record.tsf1_count = 1;
             record.tsf2_count = 2;
             record.tsf_rw = 0x05;
             record.tsf_lens = {2, 7, 4, 0, 0, 0, 0, 0x0100};
             record.tx_data = {0xAA};
             return discard(b.i2c_transceive(record));
         },
         0x024A,
         {0x01, 0x01, 0x02, 0x03, 0x04, 0x01, 0x02, 0x05, 0x00, 0x02, 0x00, 0x07, 0x00,
          0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0xAA},
         // Segments 0 and 2 read: 2 + 4 bytes.
         {1, 2, 3, 4, 5, 6}},
    };
    for (const EncodingCase& test : cases) {
        SCOPED_TRACE(test.name);
        client_test::ReceivedRequest received;
        {
            FakeService service([&](int fd) {
                if (auto request = read_request(fd)) {
                    received = *request;
                    send_bytes(fd, response(0, test.answer));
                }
                client_test::wait_for_close(fd);
            });
            BoardClient board = connect_to(service);
            const auto result = test.call(board);
            ASSERT_TRUE(result) << result.error().message();
        }
        EXPECT_EQ(received.command, test.command);
        EXPECT_EQ(received.payload, test.payload);
        EXPECT_EQ(Bytes(received.header.begin(), received.header.begin() + 4),
                  (Bytes{'Q', 'V', 'E', 'X'}));
        EXPECT_EQ(received.header[6], 'S');
    }
}

TEST(BoardClientDecoding, ValuesAreReadBigEndianAndSamplesPassUnchanged) {
    FakeService service([](int fd) {
        const std::vector<Bytes> answers = {{0x12, 0x34, 0x56, 0x78},
                                            {0x01, 0x2C},
                                            {0x80, 0x00, 0x00, 0x01},
                                            {0x34, 0x12, 0xFF, 0xFF}};
        for (const Bytes& answer : answers) {
            if (!read_request(fd)) {
                return;
            }
            send_bytes(fd, response(0, answer));
        }
        client_test::wait_for_close(fd);
    });
    BoardClient board = connect_to(service);
    EXPECT_EQ(board.read_register({0, 0}).value(), 0x12345678U);
    EXPECT_EQ(board.uart_receive_fifo_remained().value(), 300);
    EXPECT_EQ(board.osc_get_trigger_status().value(), 0x80000001U);
    EXPECT_EQ(board.osc_get_channel_wave({0, 0, 2}).value(), (Bytes{0x34, 0x12, 0xFF, 0xFF}));
}

TEST(BoardClientDecoding, ConfigurationFieldsComeFromTheirOffsets) {
    Bytes record(50, 0);
    record[0] = 1;                                                           // tgt_voltage_enable
    record[1] = 0x00, record[2] = 0x00, record[3] = 0x0C, record[4] = 0xE4;  // 3300 mV
    record[18] = 0x00, record[19] = 0x00, record[20] = 0x08, record[21] = 0x00;  // 2048
    record[26] = 1, record[27] = 50, record[28] = 1, record[29] = 100;
    record[33] = 0xFF, record[34] = 0x9C;  // level -100
    record[36] = 0x50, record[37] = 0x02;  // i2c addr, speed
    record[44] = 0x12, record[45] = 0x34;  // spi psc
    FakeService service([&](int fd) {
        if (read_request(fd)) {
            send_bytes(fd, response(0, record));
        }
        client_test::wait_for_close(fd);
    });
    BoardClient board = connect_to(service);
    const auto configuration = board.get_configuration();
    ASSERT_TRUE(configuration) << configuration.error().message();
    EXPECT_EQ(configuration->tgt_voltage_enable, 1);
    EXPECT_EQ(configuration->tgt_voltage_value, 3300U);
    EXPECT_EQ(configuration->sample_length, 2048U);
    EXPECT_EQ(configuration->channel0_gain, 50);
    EXPECT_EQ(configuration->channel1_gain, 100);
    EXPECT_EQ(configuration->trigger_edge_level, -100);
    EXPECT_EQ(configuration->i2c_config, (protocol::I2cConfig{0x50, 2}));
    EXPECT_EQ(configuration->spi_config.psc, 0x1234);
}

TEST(BoardClientRefusal, RefusedRequestCarriesStatusAndTextAndKeepsTheConnection) {
    const std::string text = "Setting voltage to 5000";
    FakeService service([&](int fd) {
        if (!read_request(fd)) {
            return;
        }
        send_bytes(fd, response(0x8000, Bytes(text.begin(), text.end())));
        if (!read_request(fd)) {
            return;
        }
        send_bytes(fd, response(0));
        client_test::wait_for_close(fd);
    });
    BoardClient board = connect_to(service);
    const auto refused = board.tgt_set_voltage_value({5000});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Error::Kind::Refused);
    EXPECT_EQ(refused.error().status(), 0x8000);
    EXPECT_EQ(refused.error().text(), text);
    EXPECT_TRUE(board.connection().is_open());
    EXPECT_TRUE(board.osc_set_single());
}

struct MalformedCase {
    std::string name;
    // What the peer sends after reading the request; it then closes, or waits when `linger`.
    Bytes answer;
    bool linger;

    std::function<client::Result<void>(BoardClient&)> call;
    Error::Kind kind;
    std::string message;
    // A frame read in full leaves the stream in step; anything else closes the connection.
    bool closes = true;
};

TEST(BoardClientMalformed, EveryBrokenAnswerIsOneErrorAndClosesTheConnection) {
    Bytes bad_magic = response(0);
    bad_magic[0] = 'A';
    Bytes bad_direction = response(0);
    bad_direction[6] = 'S';
    Bytes huge = response(0);
    huge[9] = 0x40;  // announces 1 GiB
    const auto single = [](BoardClient& b) { return b.osc_set_single(); };
    const auto read = [](BoardClient& b) { return discard(b.read_register({0, 0})); };
    const std::vector<MalformedCase> cases = {
        {"bad magic", bad_magic, false, single, Error::Kind::Protocol,
         "malformed response: bad magic code 41 56 45 58"},
        {"bad direction", bad_direction, false, single, Error::Kind::Protocol,
         "direction byte 0x53"},
        {"header cut short",
         {'Q', 'V', 'E', 'X', 0},
         false,
         single,
         Error::Kind::Protocol,
         "after 5 of 13 header bytes"},
        {"payload cut short",
         [] {
             Bytes frame = response(0, Bytes{1, 2, 3, 4});
             frame.resize(frame.size() - 2);
             return frame;
         }(),
         false, read, Error::Kind::Protocol, "after 2 of 4 payload bytes"},
        {"payload above the limit", huge, true, single, Error::Kind::Protocol,
         "1073741824 payload bytes where at most 0 were expected"},
        {"payload shorter than the command's", response(0, Bytes{1, 2, 3}), true, read,
         Error::Kind::Protocol, "read_register answered 3 bytes instead of 4", false},
        {"closed without an answer",
         {},
         false,
         single,
         Error::Kind::Connection,
         "the service closed the connection"},
        {"no answer",
         {},
         true,
         single,
         Error::Kind::Connection,
         "timed out after 300 ms waiting for the response"},
    };
    for (const MalformedCase& test : cases) {
        SCOPED_TRACE(test.name);
        FakeService service([&](int fd) {
            if (!read_request(fd)) {
                return;
            }
            send_bytes(fd, test.answer);
            if (test.linger) {
                client_test::wait_for_close(fd);
            }
        });
        BoardClient board = connect_to(service, SHORT_TIMEOUT);
        const auto result = test.call(board);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), test.kind);
        EXPECT_THAT(result.error().message(), HasSubstr(test.message));
        EXPECT_EQ(board.connection().is_open(), !test.closes);
    }
}

TEST(BoardClientStreaming, WaveReadOutArrivesInOrderAcrossManyParts) {
    Bytes samples(3 * 1024 * 1024);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    }
    FakeService service([&](int fd) {
        if (!read_request(fd)) {
            return;
        }
        const Bytes frame = response(0, samples);
        // Dribbled in uneven pieces so parts never line up with samples.
        for (std::size_t at = 0; at < frame.size(); at += 100'003) {
            send_bytes(fd, std::span(frame).subspan(
                               at, std::min<std::size_t>(100'003, frame.size() - at)));
        }
        client_test::wait_for_close(fd);
    });
    BoardClient board = connect_to(service);
    Bytes received;
    std::size_t parts = 0;
    const auto result =
        board.osc_get_channel_wave({0, 0, static_cast<std::uint32_t>(samples.size() / 2)},
                                   [&](std::span<const std::uint8_t> part) {
                                       received.insert(received.end(), part.begin(), part.end());
                                       ++parts;
                                       return client::Result<void>{};
                                   });
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(received, samples);
    EXPECT_GT(parts, 1U);
}

// Requests queued on a pipeline, some repeated, and answers that arrive packed together and
// split anywhere, headers included: each answer reaches its own handler, in order, whole.
TEST(PipelineStreaming, PackedAnswersSplitAnywhereReachTheirHandlersInOrder) {
    constexpr std::size_t ANSWERS = 300;
    // Answer i: status 0x8000 with a text for every 37th, else a payload of varied size.
    const auto answer = [](std::size_t i) {
        if (i % 37 == 5) {
            const std::string text = "refused " + std::to_string(i);
            return response(0x8000, Bytes(text.begin(), text.end()));
        }
        Bytes payload((i * 7919) % 5000);
        for (std::size_t k = 0; k < payload.size(); ++k) {
            payload[k] = static_cast<std::uint8_t>(i + k);
        }
        return response(0, payload);
    };
    std::vector<std::uint16_t> commands;
    FakeService service([&](int fd) {
        Bytes all;
        for (std::size_t i = 0; i < ANSWERS; ++i) {
            const auto request = read_request(fd);
            if (!request) {
                return;
            }
            commands.push_back(request->command);
            const Bytes frame = answer(i);
            all.insert(all.end(), frame.begin(), frame.end());
        }
        // One burst, larger than the client's receive buffer, then dribbles of 7 bytes.
        const std::size_t burst = all.size() - 5000;
        send_bytes(fd, std::span(all).first(burst));
        for (std::size_t at = burst; at < all.size(); at += 7) {
            send_bytes(fd, std::span(all).subspan(at, std::min<std::size_t>(7, all.size() - at)));
        }
        client_test::wait_for_close(fd);
    });
    BoardClient board = connect_to(service);
    client::Pipeline pipeline(board.connection(), ANSWERS);
    std::size_t next = 0;
    std::vector<std::string> mismatches;
    Bytes payload;
    const auto handler = [&] {
        client::Pipeline::Handler checking;
        checking.sink = [&](std::span<const std::uint8_t> part) {
            payload.insert(payload.end(), part.begin(), part.end());
            return client::Result<void>{};
        };
        checking.done = [&](client::Result<void> result) -> client::Result<void> {
            const Bytes expected = answer(next);
            const Bytes body(expected.begin() + 13, expected.end());
            const bool refused = expected[7] != 0;
            const bool same =
                refused ? !result && result.error().text() == std::string(body.begin(), body.end())
                        : result && payload == body;
            if (!same) {
                mismatches.push_back("answer " + std::to_string(next));
            }
            payload.clear();
            ++next;
            return {};
        };
        return checking;
    };
    // Runs of 1, 2, 3, ... repeated requests.
    for (std::size_t sent = 0, run = 1; sent < ANSWERS; sent += run, ++run) {
        run = std::min(run, ANSWERS - sent);
        const auto sent_run =
            pipeline.send(client::Command::OscGetTriggerStatus, {}, handler(), run);
        ASSERT_TRUE(sent_run) << sent_run.error().message();
    }
    const auto drained = pipeline.drain();
    ASSERT_TRUE(drained) << drained.error().message();
    EXPECT_EQ(next, ANSWERS);
    EXPECT_THAT(mismatches, testing::IsEmpty());
    EXPECT_EQ(commands, std::vector<std::uint16_t>(ANSWERS, 0x0127));
}

TEST(ConnectionOpen, UnreachablePeersAreConnectionErrors) {
    const std::uint16_t closed_port = client_test::free_port();
    const auto refused = client::Connection::open("127.0.0.1", closed_port, SHORT_TIMEOUT);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Error::Kind::Connection);
    EXPECT_EQ(refused.error().message(), "cannot connect to 127.0.0.1:" +
                                             std::to_string(closed_port) + ": Connection refused");

    // A label longer than 63 characters cannot be put in a query: the resolver refuses the name
    // without sending anything to a name server.
    const std::string unresolvable_name = std::string(64, 'x') + ".invalid";
    const auto unresolvable = client::Connection::open(unresolvable_name, 9761, SHORT_TIMEOUT);
    ASSERT_FALSE(unresolvable);
    EXPECT_EQ(unresolvable.error().kind(), Error::Kind::Connection);
    EXPECT_THAT(unresolvable.error().message(),
                HasSubstr("cannot resolve host '" + unresolvable_name + "'"));
}

struct MessageCase {
    std::uint16_t status;
    std::string text;
    std::string message;
};

TEST(ErrorMessage, RefusalsPrintAsOneLine) {
    const std::vector<MessageCase> cases = {
        {0x8000, "Opening Axi", "refused: status 0x8000: Opening Axi"},
        {0x0001, "", "refused: status 0x0001 (Device is busy)"},
        {0x0002, "", "refused: status 0x0002 (Operation timed out)"},
        {0x8001, "", "refused: status 0x8001 (Unsupported operation)"},
        {0x1234, "", "refused: status 0x1234"},
        {0x8000, "parse u32 error:\n \xe2\x95\xba\x1b[1mError\x1b[22m\x01\xff",
         "refused: status 0x8000: parse u32 error:\\n "
         "\xe2\x95\xba\\x1b[1mError\\x1b[22m\\x01\\xff"},
    };
    for (const MessageCase& test : cases) {
        SCOPED_TRACE(test.message);
        EXPECT_EQ(Error::refused(test.status, test.text).message(), test.message);
    }
}

}  // namespace

// boardctl run as a program: one command of each kind against server-sim, its exit statuses,
// its JSON read back, and a capture whose CSV holds exactly what osc_get_channel_wave returns.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "client/board_client.hpp"
#include "client/fake_service.hpp"
#include "client/json_reader.hpp"
#include "client/processes.hpp"
#include "client/samples.hpp"

namespace {

using client_test::JsonReader;
using client_test::RunResult;
using testing::EndsWith;
using testing::HasSubstr;
using testing::StartsWith;

std::size_t line_count(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

class BoardctlSim : public testing::Test {
  protected:
    static void SetUpTestSuite() { sim_ = std::make_unique<client_test::ServerSim>(); }
    static void TearDownTestSuite() { sim_.reset(); }

    static RunResult boardctl(std::vector<std::string> args) {
        args.insert(args.begin(), {"--port", std::to_string(sim_->port())});
        return client_test::run(BOARDCTL_PATH, args);
    }

    static std::unique_ptr<client_test::ServerSim> sim_;
};

std::unique_ptr<client_test::ServerSim> BoardctlSim::sim_;

struct CommandCase {
    std::string kind;
    std::vector<std::string> args;
    int exit_status;
    std::string out;
    // Standard error of a failed command: one line, this text.
    std::string err;
};

// Rows run in order: a setter, then the getter that reads its value back.
TEST_F(BoardctlSim, OneCommandOfEachKind) {
    const std::vector<CommandCase> cases = {
        {"setter", {"osc-set-trigger-delay", "0x64"}, 0, "", ""},
        {"getter", {"read-register", "0x43C20000", "0x18"}, 0, "0x00000064 (100)\n", ""},
        {"bus transfer",
         {"uart-transceive", "--rx-len", "2", "0x41", "66"},
         0,
         "00000000  41 42                                             |AB|\n",
         ""},
        {"refused request",
         {"osc-set-trigger-source", "4"},
         1,
         "",
         "boardctl: osc-set-trigger-source: refused: status 0x8000: parse u8 range error:Value "
         "must be between 0 and 3 at 0x0\n"},
        {"unsupported code",
         {"request", "0x0002", "1", "2"},
         1,
         "",
         "boardctl: request: refused: status 0x8001 (Unsupported operation)\n"},
        {"supported code", {"request", "0x0127"}, 0, "", ""},
    };
    for (const CommandCase& test : cases) {
        SCOPED_TRACE(test.kind);
        const RunResult result = boardctl(test.args);
        EXPECT_EQ(result.exit_status, test.exit_status);
        if (test.kind != "supported code") {
            EXPECT_EQ(result.out, test.out);
        } else {
            EXPECT_THAT(result.out, StartsWith("00000000  "));
        }
        EXPECT_EQ(result.err, test.err);
    }
}

TEST_F(BoardctlSim, UsageErrorsExitWithTwoAndOneLine) {
    const std::vector<std::vector<std::string>> cases = {
        {"no-such-command"},
        {},
        {"read-register", "0"},
        {"read-register", "0", "0x100000000"},
        {"read-register", "0", "twelve"},
        {"osc-set-trigger-edge-level", "-40000"},
        {"spi-transceive", "256"},
        {"--port", "70000", "get-configuration"},
        {"capture", "--length", "0"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        const RunResult result = boardctl(args);
        EXPECT_EQ(result.exit_status, 2);
        EXPECT_THAT(result.err, StartsWith("boardctl: "));
        EXPECT_EQ(line_count(result.err), 1U) << result.err;
        EXPECT_EQ(result.out, "");
    }
    EXPECT_EQ(boardctl({"--help"}).exit_status, 0);
    EXPECT_THAT(boardctl({"--help"}).out, HasSubstr("Exit status:"));
}

TEST(BoardctlConnection, FailuresExitWithThreeAndOneLine) {
    using client_test::FakeService;
    const auto answer_with = [](std::vector<std::uint8_t> bytes) {
        return [bytes](int fd) {
            if (client_test::read_request(fd)) {
                client_test::send_bytes(fd, bytes);
                client_test::wait_for_close(fd);
            }
        };
    };
    auto bad_magic = client_test::response(0);
    bad_magic[1] = 'X';
    auto truncated = client_test::response(0, std::vector<std::uint8_t>(50, 0));
    truncated.resize(30);

    struct Case {
        std::string name;
        FakeService::Script script;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"bad magic", answer_with(bad_magic), "bad magic code"},
        {"truncated payload",
         [&](int fd) {
             if (client_test::read_request(fd)) {
                 client_test::send_bytes(fd, truncated);
             }
         },
         "response truncated"},
        {"closed", [](int fd) { client_test::read_request(fd); },
         "the service closed the connection"},
        {"silent", [](int fd) { client_test::wait_for_close(fd); }, "timed out after 300 ms"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        FakeService service(test.script);
        const RunResult result = client_test::run(
            BOARDCTL_PATH,
            {"--port", std::to_string(service.port()), "--timeout", "0.3", "get-configuration"});
        EXPECT_EQ(result.exit_status, 3);
        EXPECT_THAT(result.err, HasSubstr(test.message));
        EXPECT_EQ(line_count(result.err), 1U) << result.err;
    }

    const RunResult refused = client_test::run(
        BOARDCTL_PATH,
        {"--port", std::to_string(client_test::free_port()), "get-bitstream-version"});
    EXPECT_EQ(refused.exit_status, 3);
    EXPECT_THAT(refused.err, HasSubstr("Connection refused"));
}

TEST_F(BoardctlSim, JsonOutputParsesBack) {
    ASSERT_EQ(boardctl({"osc-set-sample-clock", "48000"}).exit_status, 0);
    ASSERT_EQ(boardctl({"tgt-set-clock-value", "24000"}).exit_status, 0);
    const RunResult setter = boardctl({"--json", "osc-set-sample-length", "3000"});
    ASSERT_EQ(setter.exit_status, 0) << setter.err;
    EXPECT_TRUE(JsonReader::parse(setter.out));
    ASSERT_EQ(boardctl({"i2c-config", "0x50", "3", "--json"}).exit_status, 0);

    const RunResult configuration = boardctl({"--json", "get-configuration"});
    ASSERT_EQ(configuration.exit_status, 0) << configuration.err;
    const auto parsed = JsonReader::parse(configuration.out);
    ASSERT_TRUE(parsed) << configuration.out;
    EXPECT_EQ((*parsed)["sample_length"].number(), 3072);
    EXPECT_EQ((*parsed)["osc_clock_value"].number(), 48000);
    EXPECT_EQ((*parsed)["i2c_config"]["addr"].number(), 0x50);
    EXPECT_EQ((*parsed)["i2c_config"]["speed"].number(), 3);
    EXPECT_EQ((*parsed)["channel0_enable"].number(), 1);

    const RunResult value = boardctl({"--json", "read-register", "0x43C20000", "0x14"});
    ASSERT_EQ(value.exit_status, 0) << value.err;
    EXPECT_EQ((*JsonReader::parse(value.out))["value"].number(), 3072);

    const RunResult flash = boardctl({"--json", "spi-transceive", "--rx-len", "3", "0x9f"});
    ASSERT_EQ(flash.exit_status, 0) << flash.err;
    const auto flash_json = JsonReader::parse(flash.out);
    ASSERT_TRUE(flash_json) << flash.out;
    const auto& rx = (*flash_json)["rx_data"].array();
    ASSERT_EQ(rx.size(), 3U);
    EXPECT_EQ(rx[0].number(), 0xEF);
    EXPECT_EQ(rx[2].number(), 0x18);

    const RunResult version = boardctl({"--json", "get-bitstream-version"});
    ASSERT_EQ(version.exit_status, 0) << version.err;
    EXPECT_FALSE((*JsonReader::parse(version.out))["version"].text().empty());

    const RunResult wave = boardctl({"--json", "osc-get-channel-wave", "1", "2", "5"});
    ASSERT_EQ(wave.exit_status, 0) << wave.err;
    EXPECT_EQ((*JsonReader::parse(wave.out))["samples"].array().size(), 5U);
}

TEST_F(BoardctlSim, CaptureWritesTheReadOutAsCsvAndAnSvgPlot) {
    client_test::TempDir dir;
    const std::string csv_path = (dir.path() / "capture.csv").string();
    const std::string svg_path = (dir.path() / "capture.svg").string();
    ASSERT_EQ(boardctl({"osc-set-sample-clock", "48000"}).exit_status, 0);
    ASSERT_EQ(boardctl({"tgt-set-clock-value", "24000"}).exit_status, 0);
    // Blocks of 1000 samples: the read-out needs four requests per channel, the last one short.
    const RunResult result =
        boardctl({"capture", "--length", "3000", "--delay", "100", "--gain0", "50", "--gain1",
                  "100", "--edge", "1", "--block", "1000", "--csv", csv_path, "--svg", svg_path});
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("captured 3072 samples per channel"));

    auto board = client::BoardClient::connect("127.0.0.1", sim_->port());
    ASSERT_TRUE(board) << board.error().message();
    const auto wave0 = board->osc_get_channel_wave({0, 0, 3072});
    const auto wave1 = board->osc_get_channel_wave({1, 0, 3072});
    ASSERT_TRUE(wave0 && wave1);
    const auto samples0 = client::samples_from_bytes(*wave0);
    const auto samples1 = client::samples_from_bytes(*wave1);

    std::istringstream csv(client_test::read_file(csv_path));
    std::string line;
    std::getline(csv, line);
    EXPECT_EQ(line, "sample,ch0,ch1");
    std::size_t rows = 0;
    std::size_t mismatches = 0;
    while (std::getline(csv, line)) {
        const std::string expected = std::to_string(rows) + "," +
                                     std::to_string(samples0.at(rows)) + "," +
                                     std::to_string(samples1.at(rows));
        mismatches += line == expected ? 0 : 1;
        ++rows;
    }
    EXPECT_EQ(rows, 3072U);
    EXPECT_EQ(mismatches, 0U);
    EXPECT_NE(samples0, std::vector<std::int16_t>(3072, 0)) << "the capture holds a signal";

    const std::string svg = client_test::read_file(svg_path);
    EXPECT_THAT(svg, StartsWith("<?xml"));
    EXPECT_THAT(svg, EndsWith("</svg>\n"));
    EXPECT_THAT(svg, HasSubstr("3072 samples, delay 100, trigger mode"));
}

TEST_F(BoardctlSim, CaptureThatNeverCompletesExitsWithFour) {
    client_test::TempDir dir;
    const RunResult result =
        boardctl({"capture", "--ready-mask", "0x80000000", "--wait", "50", "--csv",
                  (dir.path() / "c.csv").string(), "--svg", (dir.path() / "c.svg").string()});
    EXPECT_EQ(result.exit_status, 4);
    EXPECT_THAT(result.err, HasSubstr("the capture did not complete within 50 ms"));
    EXPECT_EQ(line_count(result.err), 1U);
}

}  // namespace

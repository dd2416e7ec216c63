// boardctl run as a program: one command of each kind against server-sim, its exit statuses and
// usage errors, its JSON read back, I2C segment lengths checked against the data, notes on
// refused values, the environment, failed writes, and captures whose files hold exactly what
// osc_get_channel_wave returns and survive a failed capture.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "client/board_client.hpp"
#include "client/fake_service.hpp"
#include "client/json_reader.hpp"
#include "client/processes.hpp"
#include "client/samples.hpp"

namespace {

using client::JsonReader;
using client_test::RunResult;
using testing::EndsWith;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

std::size_t line_count(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

class BoardctlSim : public testing::Test {
  protected:
    static void SetUpTestSuite() { sim_ = std::make_unique<client_test::ServerSim>(); }
    static void TearDownTestSuite() { sim_.reset(); }

    static RunResult boardctl(std::vector<std::string> args,
                              const client_test::RunOptions& options = {}) {
        args.insert(args.begin(), {"--host", "127.0.0.1", "--port", std::to_string(sim_->port())});
        return client_test::run(BOARDCTL_PATH, args, options);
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
         "must be between 0 and 3 at 0x0 (trigger source: none, a, b or p (the panel's N, A, B, "
         "P), or 0 to 3)\n"},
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

TEST_F(BoardctlSim, UsageErrorsAreOneSentenceAndExitWithTwo) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"no-such-command"}, "boardctl: unknown command 'no-such-command'"},
        {{}, "boardctl: no command given"},
        {{"read-register", "0"}, "read-register: the argument OFFSET is missing"},
        {{"read-register", "0", "0x100000000"},
         "OFFSET: expected a number from 0 to 4294967295 (decimal or 0x-hex), got '0x100000000'"},
        {{"read-register", "0", "twelve"}, "got 'twelve'"},
        {{"osc-set-trigger-edge-level", "-40000"}, "expected a number from -32768 to 32767"},
        {{"osc-set-channel-gain", "0", "300"}, "GAIN: expected a gain in percent, 0 to 100"},
        {{"spi-transceive", "256"}, "DATA: expected a number from 0 to 255"},
        {{"--port", "70000", "get-configuration"},
         "--port: expected a port number from 1 to 65535"},
        {{"--timeout", "0", "get-configuration"}, "--timeout: expected seconds from 0.001"},
        {{"capture", "--length", "0"}, "--length: expected a number from 1 to 134217728"},
        {{"capture", "--bogus"}, "capture: unexpected argument '--bogus'"},
        {{"capture", "--channels", "2"}, "--channels: expected 0, 1 or 0,1, got '2'"},
        {{"capture", "--format", "wav"}, "--format: expected npy, csv or raw, got 'wav'"},
        {{"capture", "--format", "csv", "--count", "2"},
         "--format csv holds one capture, not --count 2"},
        {{"capture", "--svg", "x.svg", "--count", "3"}, "--svg plots one capture"},
        {{"capture", "--stimulus", "uart"}, "--stimulus uart needs the bytes to send"},
        {{"capture", "--stimulus-hex", "41"}, "need --stimulus uart, spi or i2c"},
        {{"capture", "--stimulus", "can", "--stimulus-hex", "41"},
         "--stimulus: expected uart, spi or i2c, got 'can'"},
        {{"capture", "--stimulus", "uart", "--stimulus-hex", "414"},
         "--stimulus-hex: expected bytes in hex"},
        {{"capture", "--stimulus", "spi", "--stimulus-hex", "41", "--answer-timeout", "5"},
         "--answer-timeout applies to --stimulus uart only"},
        {{"capture", "--stimulus", "uart", "--stimulus-hex", "41", "--format", "raw"},
         "use --format npy, not raw"},
        {{"capture", "--stimulus", "uart", "--stimulus-file", "/nonexistent/stimuli"},
         "--stimulus-file: cannot read '/nonexistent/stimuli'"},
        // Names where people think in names, and the nearest one to a typo.
        {{"get-configuraton"},
         "boardctl: unknown command 'get-configuraton'; did you mean 'get-configuration'?"},
        {{"read_register", "0", "0"}, "did you mean 'read-register'?"},
        {{"osc-set-trigger-edge", "upp"},
         "EDGE: expected up, down or either (the panel's U, D, E), or 0 to 2, got 'upp'; did you "
         "mean 'up'?"},
        {{"tgt-set-clock-enable", "of"}, "expected off or on, or 0 to 1, got 'of'; did you mean"},
        {{"capture", "--source", "c"},
         "--source: expected none, a, b or p (the panel's N, A, B, P)"},
        {{"capture", "--edge", "3"}, "--edge: expected up, down or either"},
        {{"capture", "--gain1", "101"}, "--gain1: expected a gain in percent, 0 to 100"},
        {{"capture", "--resume", "--overwrite"}, "--overwrite replaces them: give one"},
        {{"capture", "--resume", "--format", "csv"},
         "--resume goes on with a campaign in .npy files"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(testing::PrintToString(test.args));
        const RunResult result = boardctl(test.args);
        EXPECT_EQ(result.exit_status, 2);
        EXPECT_THAT(result.err, StartsWith("boardctl: "));
        EXPECT_THAT(result.err, HasSubstr(test.message));
        EXPECT_THAT(result.err, EndsWith(" --help)\n"));
        EXPECT_EQ(line_count(result.err), 1U) << result.err;
        EXPECT_EQ(result.out, "");
    }
    const RunResult help = boardctl({"--help"});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_THAT(help.out, HasSubstr("Exit status:"));
    EXPECT_THAT(help.out, HasSubstr("BOARD_HOST"));
    EXPECT_THAT(boardctl({"osc-set-sample-clock", "--help"}).out,
                HasSubstr("4000, 8000, 12000, 24000, 48000 or 65000"));
    EXPECT_THAT(boardctl({"tgt-set-voltage-value", "--help"}).out, HasSubstr("2000 to 4100"));
    EXPECT_THAT(boardctl({"capture", "--help"}).out, HasSubstr("in percent, 0 to 100"));
}

TEST(BoardctlVersion, PrintsTheProgramAndItsVersion) {
    const RunResult result = client_test::run(BOARDCTL_PATH, {"--version"});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, std::string("boardctl ") + BOARD_VERSION + "\n");
    EXPECT_EQ(result.err, "");
}

// Write segments must take exactly the data bytes given; a refused transfer sends nothing, which
// the EEPROM of the simulated board (address 0x50) shows.
TEST_F(BoardctlSim, I2cSegmentLengthsAreCheckedAgainstTheData) {
    ASSERT_EQ(boardctl({"i2c-config", "0x50", "0"}).exit_status, 0);
    struct Case {
        std::vector<std::string> args;
        int exit_status;
        // Standard output, or a part of the one line on standard error.
        std::string text;
    };
    const std::vector<Case> cases = {
        {{"--lens", "5", "0x10", "0xde", "0xad", "0xbe", "0xef"}, 0, ""},
        {{"--lens", "1,4", "--tsf-rw", "0x2", "0x10"},
         0,
         "00000000  de ad be ef                                       |....|\n"},
        {{"--tsf-rw", "0x2", "--lens", "1,2", "0x11"},
         0,
         "00000000  ad be                                             |..|\n"},
        {{"--lens", "0"}, 0, ""},
        {{"--lens", "3", "0x10", "0x00"},
         2,
         "--lens 3 with --tsf-rw 0x00 writes 3 data bytes (segment 0), but 2 data bytes were "
         "given"},
        {{"--lens", "1,2", "0x10", "0x00"},
         2,
         "--lens 1,2 with --tsf-rw 0x00 writes 3 data bytes (segments 0, 1), but 2 data bytes "
         "were given"},
        {{"0x10", "0x00"}, 2, "2 data bytes were given, but no --lens"},
        {{"--lens", "1,4", "--tsf-rw", "3", "0x10"}, 2, "(every segment reads), but 1 data byte"},
        {{"--lens", "1", "--tsf-rw", "0x4", "0x10"},
         2,
         "--tsf-rw 0x04 makes segment 2 a read, but --lens gives 1 segment"},
        {{"--lens", "1,2,3,4,5,6,7,8,9"}, 2, "--lens: expected up to 8 comma-separated lengths"},
        {{"--lens", "1,x", "0x10"}, 2, "got '1,x'"},
        {{"--lens", "70000"}, 2, "from 0 to 65535"},
        {{"--lens"}, 2, "--lens needs a value"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(testing::PrintToString(test.args));
        std::vector<std::string> args = {"i2c-transceive"};
        args.insert(args.end(), test.args.begin(), test.args.end());
        const RunResult result = boardctl(args);
        EXPECT_EQ(result.exit_status, test.exit_status);
        if (test.exit_status == 0) {
            EXPECT_EQ(result.out, test.text);
            EXPECT_EQ(result.err, "");
        } else {
            EXPECT_EQ(result.out, "");
            EXPECT_THAT(result.err, HasSubstr(test.text));
            EXPECT_EQ(line_count(result.err), 1U) << result.err;
        }
    }
    EXPECT_EQ(boardctl({"i2c-transceive", "--lens", "1,4", "--tsf-rw", "2", "0x10"}).out,
              "00000000  de ad be ef                                       |....|\n");
}

// A fresh board: its clocks hold no frequency of the table yet.
TEST(BoardctlRefusals, NameTheAcceptedValues) {
    client_test::ServerSim sim;
    client_test::TempDir dir;
    struct Case {
        std::vector<std::string> args;
        std::string note;
    };
    const std::vector<Case> cases = {
        {{"get-configuration"},
         "Invalid clock (the sample clock or the target clock holds no frequency of the table "
         "yet, as on a board nothing has set up: set both, e.g. boardctl osc-set-sample-clock "
         "48000 and boardctl tgt-set-clock-value 24000; kHz: 4000, 8000, 12000, 24000, 48000 or "
         "65000)"},
        {{"capture", "-o", (dir.path() / "c").string()},
         "or give capture --length, which needs no read-back"},
        {{"osc-set-sample-clock", "1000"},
         "Invalid clock (the clock accepts 4000, 8000, 12000, 24000, 48000 or 65000 kHz)"},
        {{"tgt-set-voltage-value", "5000"},
         "Setting voltage to 5000 (the target supply accepts 2000 to 4100 mV)"},
        {{"osc-set-channel-gain", "1", "101"}, "(the gain is a percentage, 0 to 100)"},
        {{"osc-set-trigger-source", "4"}, "Value must be between 0 and 3 at 0x0 (trigger source: "},
        {{"read-register", "0x43C10001", "0"},
         "Opening Axi (BASE must be a multiple of 4096 (a page), and the board's physical-memory "
         "device must open"},
        {{"write-register", "0x43C10000", "0xFFFD", "1"},
         "Writing register (OFFSET + 4 must lie within the 64 KiB window (OFFSET at most 0xfffc)"},
        {{"set-log-level", "verbose"},
         "Invalid log level (the level is trace, debug, info, warn or error)\n"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(testing::PrintToString(test.args));
        std::vector<std::string> args = {"--host", "127.0.0.1", "--port",
                                         std::to_string(sim.port())};
        args.insert(args.end(), test.args.begin(), test.args.end());
        const RunResult result = client_test::run(BOARDCTL_PATH, args);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_THAT(result.err, HasSubstr("refused: status 0x8000: "));
        EXPECT_THAT(result.err, HasSubstr(test.note));
        EXPECT_EQ(line_count(result.err), 1U) << result.err;
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(BoardctlEnvironment, BoardHostAndPortApplyUnlessOptionsAreGiven) {
    client_test::ServerSim sim;
    const std::string port = std::to_string(sim.port());
    const std::string unused = std::to_string(client_test::free_port());
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::optional<std::string>>> environment;
        std::vector<std::string> args;
        int exit_status;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"BOARD_PORT", {{"BOARD_HOST", std::nullopt}, {"BOARD_PORT", port}}, {}, 0, ""},
        {"--port wins", {{"BOARD_PORT", unused}}, {"--port", port}, 0, ""},
        {"BOARD_HOST",
         {{"BOARD_HOST", "127.0.0.2"}, {"BOARD_PORT", unused}},
         {},
         3,
         "cannot connect to 127.0.0.2:" + unused},
        {"--host wins",
         {{"BOARD_HOST", "127.0.0.2"}, {"BOARD_PORT", unused}},
         {"--host", "127.0.0.1"},
         3,
         "cannot connect to 127.0.0.1:" + unused},
        {"bad BOARD_PORT",
         {{"BOARD_HOST", "127.0.0.1"}, {"BOARD_PORT", "abc"}},
         {},
         2,
         "BOARD_PORT: expected a port number from 1 to 65535, got 'abc'"},
        {"bad BOARD_PORT unused", {{"BOARD_PORT", "abc"}}, {"--port", port}, 0, ""},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        std::vector<std::string> args = test.args;
        args.push_back("get-bitstream-version");
        const RunResult result =
            client_test::run(BOARDCTL_PATH, args, {.environment = test.environment});
        EXPECT_EQ(result.exit_status, test.exit_status) << result.err;
        if (test.err.empty()) {
            EXPECT_EQ(result.err, "");
            EXPECT_THAT(result.out, StartsWith("Z6-"));
        } else {
            EXPECT_THAT(result.err, HasSubstr(test.err));
        }
    }
}

// Whatever standard output is, a write that fails fails the command.
TEST_F(BoardctlSim, FailedWritesToStandardOutputExitWithFour) {
    struct Case {
        std::vector<std::string> args;
        bool closed_pipe;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {{"get-bitstream-version"}, false, "No space left on device"},
        {{"--version"}, false, "No space left on device"},
        {{"--help"}, false, "No space left on device"},
        {{"capture", "--length", "1024", "--format", "raw"}, false, "No space left on device"},
        {{"get-bitstream-version"}, true, "Broken pipe"},
        {{"capture", "--length", "1024", "--format", "raw", "--count", "2"}, true, "Broken pipe"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(testing::PrintToString(test.args) + (test.closed_pipe ? " | closed" : ""));
        int fd = -1;
        if (test.closed_pipe) {
            std::array<int, 2> ends{};
            ASSERT_EQ(::pipe(ends.data()), 0);
            ::close(ends[0]);
            fd = ends[1];
        } else {
            fd = ::open("/dev/full", O_WRONLY);
            ASSERT_GE(fd, 0);
        }
        const RunResult result = boardctl(test.args, {.stdout_fd = fd});
        ::close(fd);
        EXPECT_EQ(result.exit_status, 4);
        EXPECT_THAT(result.err, HasSubstr("writing standard output failed: " + test.reason));
        EXPECT_EQ(line_count(result.err), 1U) << result.err;
    }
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
            BOARDCTL_PATH, {"--host", "127.0.0.1", "--port", std::to_string(service.port()),
                            "--timeout", "0.3", "get-configuration"});
        EXPECT_EQ(result.exit_status, 3);
        EXPECT_THAT(result.err, HasSubstr(test.message));
        EXPECT_EQ(line_count(result.err), 1U) << result.err;
    }

    const RunResult refused = client_test::run(
        BOARDCTL_PATH, {"--host", "127.0.0.1", "--port", std::to_string(client_test::free_port()),
                        "get-bitstream-version"});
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
    const RunResult result = boardctl({"capture", "--length", "3000", "--delay", "100", "--gain0",
                                       "50", "--gain1", "100", "--edge", "1", "--block", "1000",
                                       "--format", "csv", "--output", csv_path, "--svg", svg_path});
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("captured 1 x 3072 samples of channel 0,1"));
    // Standard error is no terminal here: no progress line.
    EXPECT_EQ(result.err, "");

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

// With --overwrite, files are written under temporary names and replace the earlier ones only
// once a capture is recorded: a capture that fails, or whose files cannot be created, leaves the
// files of an earlier capture as they were and no temporary file behind.
TEST_F(BoardctlSim, FailedCaptureKeepsTheEarlierFiles) {
    client_test::TempDir dir;
    const auto path = [&dir](const std::string& name) { return (dir.path() / name).string(); };
    const std::vector<std::string> earlier = {"run.npy", "run.json", "run.io.npy",
                                              "c.csv",   "c.svg",    "s.raw"};
    for (const std::string& name : earlier) {
        std::ofstream(path(name)) << "earlier " << name;
    }
    const std::vector<std::string> never_completes = {"--ready-mask", "0x80000000", "--wait", "50"};
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"-o", path("run")}, "the capture did not complete within 50 ms"},
        {{"-o", path("run.npy"), "--count", "3", "--stimulus", "uart", "--stimulus-hex", "41"},
         "capture 1 of 3 did not complete within 50 ms"},
        {{"--format", "csv", "-o", path("c.csv"), "--svg", path("c.svg")},
         "the capture did not complete within 50 ms"},
        {{"--format", "raw", "-o", path("s.raw")}, "the capture did not complete within 50 ms"},
        {{"-o", path("missing/run")}, "cannot create " + path("missing/run.npy")},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(testing::PrintToString(test.args));
        std::vector<std::string> args = {"capture", "--length", "1024", "--overwrite"};
        args.insert(args.end(), test.args.begin(), test.args.end());
        args.insert(args.end(), never_completes.begin(), never_completes.end());
        const RunResult result = boardctl(args);
        EXPECT_EQ(result.exit_status, 4);
        EXPECT_THAT(result.err, HasSubstr(test.message));
        EXPECT_EQ(line_count(result.err), 1U) << result.err;
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            names.push_back(entry.path().filename().string());
        }
        EXPECT_THAT(names, testing::UnorderedElementsAreArray(earlier));
        for (const std::string& name : earlier) {
            EXPECT_EQ(client_test::read_file(path(name)), "earlier " + name);
        }
    }
}

// Trigger settings, switches and log levels by the words of the panel and of people, read back.
TEST_F(BoardctlSim, NamesSetTheValuesTheirNumbersSet) {
    ASSERT_EQ(boardctl({"osc-set-sample-clock", "48000"}).exit_status, 0);
    ASSERT_EQ(boardctl({"tgt-set-clock-value", "24000"}).exit_status, 0);
    struct Case {
        std::vector<std::string> args;
        std::string field;
        std::int64_t value;
    };
    const std::vector<Case> cases = {
        {{"osc-set-trigger-source", "none"}, "trigger_source", 0},
        {{"osc-set-trigger-source", "B"}, "trigger_source", 2},
        {{"osc-set-trigger-source", "p"}, "trigger_source", 3},
        {{"osc-set-trigger-mode", "P"}, "trigger_mode", 1},
        {{"osc-set-trigger-mode", "e"}, "trigger_mode", 0},
        {{"osc-set-trigger-edge", "either"}, "trigger_edge", 2},
        {{"osc-set-trigger-edge", "Down"}, "trigger_edge", 1},
        {{"osc-set-trigger-edge", "u"}, "trigger_edge", 0},
        {{"tgt-set-voltage-enable", "on"}, "tgt_voltage_enable", 1},
        {{"tgt-set-voltage-enable", "off"}, "tgt_voltage_enable", 0},
        {{"uart-enable", "on"}, "uart_enable", 1},
        {{"uart-enable", "off"}, "uart_enable", 0},
        {{"set-log-level", "info"}, "", 0},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(testing::PrintToString(test.args));
        const RunResult set = boardctl(test.args);
        ASSERT_EQ(set.exit_status, 0) << set.err;
        if (test.field.empty()) {
            continue;
        }
        const auto configuration = JsonReader::parse(boardctl({"--json", "get-configuration"}).out);
        ASSERT_TRUE(configuration);
        EXPECT_EQ((*configuration)[test.field].number(), test.value);
    }
}

// With --json every failure is one JSON object on standard error: a usage error, a refusal with
// its status, text and the rule behind it, a connection that fails.
TEST_F(BoardctlSim, JsonFailuresAreObjectsOnStandardError) {
    struct Case {
        std::vector<std::string> args;
        int exit_status;
        std::string error;
        std::optional<std::int64_t> status;
        std::string text;
        std::string hint;
    };
    const std::vector<Case> cases = {
        {{"--json", "set-log-level", "loud"},
         1,
         "refused",
         0x8000,
         "Invalid log level",
         "the level is trace, debug, info, warn or error"},
        {{"osc-set-trigger-edge", "sideways", "--json"},
         2,
         "usage",
         std::nullopt,
         "osc-set-trigger-edge: EDGE: expected up, down or either (the panel's U, D, E), or 0 to "
         "2, got 'sideways'",
         "see boardctl osc-set-trigger-edge --help"},
        {{"--json", "request", "0x0002"}, 1, "refused", 0x8001, "Unsupported operation", ""},
        {{"capture", "--format", "raw", "--json"},
         2,
         "usage",
         std::nullopt,
         "capture: --format raw writes the samples to standard output, which leaves no room for "
         "--json: give --output FILE or leave out --json",
         "see boardctl capture --help"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(testing::PrintToString(test.args));
        const RunResult result = boardctl(test.args);
        EXPECT_EQ(result.exit_status, test.exit_status);
        EXPECT_EQ(result.out, "");
        const auto failure = JsonReader::parse(result.err);
        ASSERT_TRUE(failure) << result.err;
        EXPECT_EQ((*failure)["error"].text(), test.error);
        if (test.status) {
            EXPECT_EQ((*failure)["status"].number(), *test.status);
        } else {
            EXPECT_TRUE((*failure)["status"].is_null());
        }
        EXPECT_EQ((*failure)["text"].text(), test.text);
        if (test.hint.empty()) {
            EXPECT_TRUE((*failure)["hint"].is_null());
        } else {
            EXPECT_EQ((*failure)["hint"].text(), test.hint);
        }
    }
    const RunResult unreachable = client_test::run(
        BOARDCTL_PATH, {"--json", "--host", "127.0.0.1", "--port",
                        std::to_string(client_test::free_port()), "get-configuration"});
    EXPECT_EQ(unreachable.exit_status, 3);
    const auto failure = JsonReader::parse(unreachable.err);
    ASSERT_TRUE(failure) << unreachable.err;
    EXPECT_EQ((*failure)["error"].text(), "connection");
}

}  // namespace

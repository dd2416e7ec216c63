// The service as an operator and a client see it: command line, start-up, logs, framing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "harness.hpp"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(CommandLine, VersionAndHelpExitZeroWithoutTouchingPanelOrNetwork) {
    for (const char* program : {SERVER_PATH, SERVER_SIM_PATH}) {
        for (const char* flag : {"-V", "--version"}) {
            Process process(program, {flag});
            EXPECT_EQ(process.wait_exit(), 0) << program << " " << flag;
            EXPECT_THAT(process.output(), HasSubstr("0.5.0-alpha.11"));
            EXPECT_THAT(process.output(), Not(HasSubstr("Server is listening")));
        }
        Process help(program, {"-h"});
        EXPECT_EQ(help.wait_exit(), 0);
        EXPECT_THAT(help.output(), HasSubstr("--version"));
    }
    Process version(SERVER_PATH, {"--version"});
    version.wait_exit();
    EXPECT_EQ(version.output(), "server 0.5.0-alpha.11\n");
}

TEST(CommandLine, ServerRefusesOptionsItDoesNotDeclare) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--port", "9762"}, {"extra"}}) {
        Process process(SERVER_PATH, args);
        EXPECT_EQ(process.wait_exit(), 2);
        EXPECT_THAT(process.output(), Not(HasSubstr("Server is listening")));
    }
}

TEST(Startup, MissingGpioChipIsReportedAndExitsOne) {
    Process process(SERVER_SIM_PATH, {"--port", "0", "--no-gpio-chip"}, {"NO_COLOR=1"});
    EXPECT_EQ(process.wait_exit(), 1);
    EXPECT_THAT(process.error_output(),
                HasSubstr("Error: Initializing OLED\n\nCaused by:\n    Failed to open GPIO "
                          "chip:No such file or directory\n"));
    EXPECT_THAT(process.output(), Not(HasSubstr("Server is listening")));
}

TEST(Startup, PanelLineHeldElsewhereStopsStartUp) {
    Process process(SERVER_SIM_PATH, {"--port", "0", "--hold-panel-line", "13"}, {"NO_COLOR=1"});
    EXPECT_EQ(process.wait_exit(), 1);
    EXPECT_THAT(process.error_output(),
                HasSubstr("Error: Initializing OLED\n\nCaused by:\n    Failed to set GPIO as "
                          "output:Device or resource busy\n"));
}

TEST(Startup, BoardServerWithoutGpioChipExitsOne) {
    if (std::filesystem::exists("/dev/gpiochip0")) {
        GTEST_SKIP() << "this machine has a GPIO chip";
    }
    Process process(SERVER_PATH, {});
    EXPECT_EQ(process.wait_exit(), 1);
    EXPECT_THAT(process.error_output(),
                HasSubstr("Error: Initializing OLED\n\nCaused by:\n    Failed to open GPIO "
                          "chip:No such file or directory"));
}

TEST(Startup, PortInUseIsReportedAfterTheLabels) {
    SimServer first;
    const std::string port = std::to_string(first.port());
    Process second(SERVER_SIM_PATH, {"--port", port}, {"NO_COLOR=1"});
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_THAT(second.error_output(),
                HasSubstr("Error: Creating server on port " + port +
                          "\n\nCaused by:\n    Address already in use (os error 98)\n"));
    // The first instance is still serving.
    Client client(first.port());
    EXPECT_EQ(client.call(0x0002).status, 0x8001);
}

TEST(Startup, ListeningLineMeansTheServiceAcceptsAndThePanelShowsItsLabels) {
    SimServer sim;
    EXPECT_THAT(sim.process().output(), HasSubstr(" INFO server: Server is listening on 0.0.0.0:" +
                                                  std::to_string(sim.port()) + "\n"));
    Client client(sim.port());
    EXPECT_EQ(client.call(0x0002).status, 0x8001);
    const std::string panel = sim.panel_text();
    ASSERT_EQ(panel.size(), 64U * 129U);
    // Row 16 (top of line 2) and row 40 (top of line 5) carry the labels' first glyph rows.
    auto lit = [&](int row, int column) { return panel[row * 129 + column] == '#'; };
    bool line2 = false;
    bool line5 = false;
    for (int row = 16; row < 24; ++row) {
        for (int column = 0; column < 24; ++column) {
            line2 = line2 || lit(row, column);
            line5 = line5 || lit(row + 24, column);
        }
    }
    EXPECT_TRUE(line2);
    EXPECT_TRUE(line5);
}

// Every connection takes a descriptor: the service raises its soft limit to the hard one.
TEST(Startup, DescriptorLimitIsRaisedToTheHardLimit) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(256, saved.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    SimServer sim;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    std::ifstream limits("/proc/" + std::to_string(sim.process().pid()) + "/limits");
    std::string line;
    while (std::getline(limits, line) && line.rfind("Max open files", 0) != 0) {
    }
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft;
    std::string hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft, hard) << line;
    EXPECT_EQ(soft, std::to_string(saved.rlim_max));
}

TEST(Logs, ConnectAndLeaveGivesThreeLinesInOrder) {
    SimServer sim;
    { Client client(sim.port()); }
    ASSERT_TRUE(sim.process().wait_for_output(" INFO protocol: Connection closed\n"));
    const std::string out = sim.process().output();
    const auto opened = out.find(" INFO protocol: New connection from 127.0.0.1:");
    const auto empty = out.find(" INFO protocol: No header received, Disconnecting\n");
    const auto closed = out.find(" INFO protocol: Connection closed\n");
    ASSERT_NE(opened, std::string::npos);
    EXPECT_LT(opened, empty);
    EXPECT_LT(empty, closed);
}

// Everything the simulated board's service writes to standard output is a log line, its notice
// included.
TEST(Logs, EveryLineOnStandardOutputIsALogLine) {
    SimServer sim;
    { Client client(sim.port()); }
    ASSERT_TRUE(sim.process().wait_for_output(" INFO protocol: Connection closed\n"));
    const std::string out = sim.process().output();
    EXPECT_THAT(out, HasSubstr(" INFO server: Running on a simulated board; no hardware is "
                               "touched\n"));
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_THAT(line, ::testing::MatchesRegex("(TRACE|DEBUG| INFO| WARN|ERROR) [a-z:]+: .*"));
    }
}

// Colour codes stay on for a NO_COLOR that is not valid text.
TEST(Logs, NoColorThatIsNotTextLeavesColourOn) {
    SimServer sim({}, {"NO_COLOR=\xff\xfe"});
    EXPECT_THAT(sim.process().output(), HasSubstr("\x1b["));
}

TEST(Logs, ColourIsOnUnlessNoColorIsSet) {
    SimServer coloured({}, {"NO_COLOR="});
    EXPECT_THAT(coloured.process().output(), HasSubstr("\x1b["));
    SimServer plain({}, {"NO_COLOR=1"});
    EXPECT_THAT(plain.process().output(), Not(HasSubstr("\x1b[")));
}

class Framing : public ::testing::Test {
  protected:
    SimServer sim_;
};

TEST_F(Framing, MalformedHeadersAreAnsweredThenClosed) {
    struct Case {
        Bytes request;
        std::string text;
    };
    const Case cases[] = {
        {frame(0x0004, {}, 'S', "ABCD"), "Invalid magic code"},
        {frame(0x0004, {}, 'R'), "Invalid direction"},
    };
    for (const Case& c : cases) {
        Client client(sim_.port());
        client.send_raw(c.request);
        Bytes received;
        ASSERT_TRUE(client.read_until_closed(received));
        Bytes expected = {'Q', 'V', 'E', 'X', 0x00, 0x01, 'R', 0x80, 0x00};
        const Bytes length = be32(static_cast<std::uint32_t>(c.text.size()));
        expected.insert(expected.end(), length.begin(), length.end());
        expected.insert(expected.end(), c.text.begin(), c.text.end());
        EXPECT_EQ(received, expected) << c.text;
    }
}

TEST_F(Framing, PayloadCutShortIsAnsweredThenClosed) {
    Client client(sim_.port());
    Bytes request = frame(0x0004, {1, 2, 3, 4, 5, 6, 7, 8});
    request.resize(request.size() - 5);
    client.send_raw(request);
    client.close_send();
    Bytes received;
    ASSERT_TRUE(client.read_until_closed(received));
    ASSERT_EQ(received.size(), 13U + 18U);
    EXPECT_EQ(std::string(received.begin() + 13, received.end()), "Read payload error");
}

TEST_F(Framing, OversizedLengthIsRefusedWithoutHurtingOthers) {
    Client other(sim_.port());
    Client client(sim_.port());
    Bytes request = frame(0x0005, {});
    request[11] = 0xFF;
    request[12] = 0xFF;
    request[13] = 0xFF;
    request[14] = 0xFF;
    client.send_raw(request);
    Bytes received;
    ASSERT_TRUE(client.read_until_closed(received));
    EXPECT_EQ(std::string(received.begin() + 13, received.end()), "Payload too large");
    EXPECT_EQ(other.call(0x0002).status, 0x8001);
}

TEST_F(Framing, PipelinedAndByteWiseRequestsAreAnsweredInOrder) {
    Client client(sim_.port());
    Bytes two = frame(0x0002, {});
    const Bytes version = frame(0x0006, {'w', 'a', 'r', 'n'});
    two.insert(two.end(), version.begin(), version.end());
    client.send_raw(two);
    EXPECT_EQ(client.read_reply().status, 0x8001);
    EXPECT_EQ(client.read_reply().status, 0x0000);
    for (std::uint8_t byte : frame(0x0006, {'i', 'n', 'f', 'o'})) {
        client.send_raw({byte});
    }
    const Reply reply = client.read_reply();
    EXPECT_EQ(reply.status, 0x0000);
    EXPECT_TRUE(reply.payload.empty());
}

TEST_F(Framing, UnsupportedCodesKeepTheConnection) {
    Client client(sim_.port());
    for (const std::uint16_t code : std::initializer_list<std::uint16_t>{
             0x0000, 0x0002, 0x0003, 0x0101, 0x0205, 0x0240, 0x0267, 0xFFFF}) {
        const Reply reply = client.call(code, {0xAA});
        EXPECT_EQ(reply.status, 0x8001) << code;
        EXPECT_TRUE(reply.payload.empty());
    }
}

TEST_F(Framing, SetLogLevelAcceptsLevelNamesOnly) {
    Client client(sim_.port());
    struct Case {
        std::string name;
        std::uint16_t status;
        std::string payload;
    };
    const Case cases[] = {
        {"WARN", 0x0000, ""},
        {"warning", 0x8000, "Invalid log level"},
        {"off", 0x8000, "Invalid log level"},
        {"info\n", 0x8000, "Invalid log level"},
        {"", 0x8000, "Invalid log level"},
        {"Info", 0x0000, ""},
    };
    for (const Case& c : cases) {
        const Reply reply = client.call(0x0006, Bytes(c.name.begin(), c.name.end()));
        EXPECT_EQ(reply.status, c.status) << c.name;
        EXPECT_EQ(reply.text(), c.payload) << c.name;
    }
}

TEST_F(Framing, SetLogLevelChangesWhatIsLogged) {
    Client client(sim_.port());
    ASSERT_EQ(client.call(0x0004, read_register_payload(0x43C10000, 0x0C)).status, 0);
    EXPECT_THAT(sim_.process().output(), Not(HasSubstr("Handling read_register command")));

    ASSERT_EQ(client.call(0x0006, {'d', 'e', 'b', 'u', 'g'}).status, 0);
    ASSERT_TRUE(sim_.process().wait_for_output("ERROR server::handler: Log level set to: debug\n"));
    std::string out = sim_.process().output();
    EXPECT_THAT(out, Not(HasSubstr("TRACE server::handler: Log level set to")));
    EXPECT_THAT(out, HasSubstr("DEBUG server::handler: Log level set to: debug\n"
                               " INFO server::handler: Log level set to: debug\n"
                               " WARN server::handler: Log level set to: debug\n"
                               "ERROR server::handler: Log level set to: debug\n"));
    ASSERT_EQ(client.call(0x0004, read_register_payload(0x43C10000, 0x0C)).status, 0);
    EXPECT_TRUE(
        sim_.process().wait_for_output("DEBUG server::handler: Handling read_register command"));

    ASSERT_EQ(client.call(0x0006, {'e', 'r', 'r', 'o', 'r'}).status, 0);
    ASSERT_TRUE(sim_.process().wait_for_output("ERROR server::handler: Log level set to: error\n"));
    { Client quiet(sim_.port()); }
    Client probe(sim_.port());
    probe.call(0x0002);
    ASSERT_TRUE(sim_.process().wait_for_output("ERROR protocol::error: Unsupported operation"));
    out = sim_.process().output();
    const std::string after = out.substr(out.find("Log level set to: error"));
    EXPECT_THAT(after, Not(HasSubstr("New connection from")));
    EXPECT_THAT(after, HasSubstr("ERROR protocol::error: Unsupported operation"));
}

}  // namespace
}  // namespace e2e

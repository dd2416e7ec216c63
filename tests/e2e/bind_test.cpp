// server-sim's listen address: every IPv4 interface by default, one address with --bind, IPv6
// included, so that a simulation can be kept to this machine.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.hpp"

namespace e2e {
namespace {

using ::testing::HasSubstr;

// Whether a TCP connection to `address` (IPv4 or IPv6 text) and `port` is accepted.
bool connects(const std::string& address, std::uint16_t port) {
    sockaddr_storage storage{};
    socklen_t size = 0;
    int family = AF_INET;
    if (address.find(':') != std::string::npos) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
        family = AF_INET6;
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        ::inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr);
        size = sizeof v6;
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &v4.sin_addr);
        size = sizeof v4;
    }
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&storage), size) == 0;
    ::close(fd);
    return connected;
}

// Starts server-sim with `args` and a free port; returns the port of its listening line, which
// must name `shown` as the address.
std::uint16_t listening_port(Process& process, const std::string& shown) {
    const std::string marker = "Server is listening on " + shown + ":";
    EXPECT_TRUE(process.wait_for_output(marker)) << process.output() << process.error_output();
    const std::string out = process.output();
    const std::size_t at = out.find(marker);
    return at == std::string::npos
               ? 0
               : static_cast<std::uint16_t>(std::stoi(out.substr(at + marker.size())));
}

TEST(Bind, TheListenerTakesConnectionsOnItsAddressOnly) {
    struct Case {
        std::vector<std::string> bind;
        std::string shown;
        std::string reached;
        std::string not_reached;
    };
    const std::vector<Case> cases = {
        {{}, "0.0.0.0", "127.0.0.1", "::1"},
        {{"--bind", "127.0.0.1"}, "127.0.0.1", "127.0.0.1", "::1"},
        {{"--bind", "::1"}, "[::1]", "::1", "127.0.0.1"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.shown);
        std::vector<std::string> args = {"--port", "0"};
        args.insert(args.end(), test.bind.begin(), test.bind.end());
        Process process(SERVER_SIM_PATH, args, {"NO_COLOR=1"});
        const std::uint16_t port = listening_port(process, test.shown);
        ASSERT_NE(port, 0);
        EXPECT_TRUE(connects(test.reached, port));
        EXPECT_FALSE(connects(test.not_reached, port));
    }
}

TEST(Bind, AnAddressThatIsNoneIsAUsageError) {
    for (const char* address : {"localhost", "127.0.0.300", "::g"}) {
        Process process(SERVER_SIM_PATH, {"--port", "0", "--bind", address}, {"NO_COLOR=1"});
        EXPECT_EQ(process.wait_exit(), 2) << address;
        EXPECT_THAT(process.output() + process.error_output(), HasSubstr("--bind")) << address;
    }
}

}  // namespace
}  // namespace e2e

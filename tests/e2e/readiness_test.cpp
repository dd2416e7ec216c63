// The readiness notification a service manager waits for (systemd's Type=notify): "READY=1" on
// the datagram socket named by NOTIFY_SOCKET, sent once the port is bound and never before.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "harness.hpp"
#include "support/ports.hpp"

namespace e2e {
namespace {

// A datagram socket where a service manager listens: a path in a private directory, or an
// abstract name, which NOTIFY_SOCKET writes with a leading '@'.
class NotifySocket {
  public:
    explicit NotifySocket(bool abstract) {
        char pattern[] = "/tmp/board-notify-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        directory_ = pattern;
        name_ = abstract ? "@" + directory_.substr(5) : directory_ + "/notify";
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name_.data(), name_.size());
        if (abstract) {
            address.sun_path[0] = '\0';
        }
        const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0) {
            throw std::runtime_error("cannot bind the notification socket");
        }
    }
    ~NotifySocket() {
        ::close(fd_);
        ::unlink((directory_ + "/notify").c_str());
        ::rmdir(directory_.c_str());
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    std::string variable() const { return "NOTIFY_SOCKET=" + name_; }

    // The next datagram, or nullopt when none arrives within `limit`.
    std::optional<std::string> receive(std::chrono::milliseconds limit) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) {
            return std::nullopt;
        }
        char buffer[256];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0) {
            return std::nullopt;
        }
        return std::string(buffer, static_cast<std::size_t>(n));
    }

  private:
    std::string directory_;
    std::string name_;
    int fd_ = -1;
};

class Readiness : public ::testing::TestWithParam<bool> {
  protected:
    // The service must answer the socket of this test, not one this process inherited.
    void SetUp() override { ::unsetenv("NOTIFY_SOCKET"); }
};

TEST_P(Readiness, ReadyIsSentOnceThePortAcceptsConnections) {
    const NotifySocket manager(GetParam());
    const std::uint16_t port = test_support::free_port();
    Process service(SERVER_SIM_PATH, {"--port", std::to_string(port)},
                    {"NO_COLOR=1", manager.variable()});

    EXPECT_EQ(manager.receive(10s), "READY=1");
    Client client(port);
    client.send(0x0007);
    EXPECT_EQ(client.read_reply().status, 0);
    EXPECT_EQ(manager.receive(0ms), std::nullopt) << "a second notification";
}

TEST_P(Readiness, FailedStartUpSendsNothing) {
    const NotifySocket manager(GetParam());
    Process service(SERVER_SIM_PATH, {"--port", "0", "--no-gpio-chip"},
                    {"NO_COLOR=1", manager.variable()});

    ASSERT_EQ(service.wait_exit(), 1);
    EXPECT_EQ(manager.receive(0ms), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(PathAndAbstractName, Readiness, ::testing::Bool(),
                         [](const auto& instance) { return instance.param ? "Abstract" : "Path"; });

TEST(ReadinessWithoutManager, UnreachableSocketDoesNotHinderStartUp) {
    ::unsetenv("NOTIFY_SOCKET");
    SimServer service({}, {"NO_COLOR=1", "NOTIFY_SOCKET=/nonexistent/notify"});
    Client client(service.port());
    client.send(0x0007);
    EXPECT_EQ(client.read_reply().status, 0);
}

}  // namespace
}  // namespace e2e

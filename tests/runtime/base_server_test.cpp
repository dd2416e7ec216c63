#include "runtime/base_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/thread_pool.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "protocol/log_capture.hpp"
#include "runtime/blocking_lanes.hpp"
#include "runtime/event_loops.hpp"

namespace runtime {
namespace {

using namespace protocol;

using ::testing::ElementsAreArray;
using ::testing::MatchesRegex;

constexpr std::uint16_t ECHO = 0x0001;
constexpr std::uint16_t UNSUPPORTED = 0x0002;
constexpr std::uint16_t ABORT = 0x00AB;
constexpr std::uint16_t THROW = 0x00EE;
// Answers far more bytes than the socket buffers hold, so the write is still running when the
// client goes away.
constexpr std::uint16_t HUGE_ANSWER = 0x00B1;
constexpr std::size_t HUGE_ANSWER_LEN = 64 * 1024 * 1024;

HandlerResult test_handler(Request request) {
    switch (request.header.command) {
        case ECHO:
            return Payload(std::move(request.payload));
        case ABORT:
            throw AbortConnection("board unavailable");
        case THROW:
            throw std::runtime_error("boom");
        case HUGE_ANSWER: {
            static const std::vector<std::uint8_t> answer(HUGE_ANSWER_LEN);
            return Payload::borrowed(answer);
        }
        default:
            return std::unexpected(ProtocolError::unsupport());
    }
}

RequestHeader header(std::uint16_t command, std::uint32_t length) {
    return RequestHeader{.magic_code = MAGIC_CODE,
                         .marker = 0,
                         .direction = DIRECTION_REQUEST,
                         .command = command,
                         .reserved = {},
                         .length = length};
}

Bytes frame(const RequestHeader& h, const Bytes& payload = {}) {
    const auto bytes = h.to_bytes();
    Bytes out(bytes.begin(), bytes.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes request(std::uint16_t command, const Bytes& payload = {}) {
    return frame(header(command, static_cast<std::uint32_t>(payload.size())), payload);
}

Bytes response(std::uint16_t status, Bytes payload = {}) {
    return Response::with_payload(status, std::move(payload)).to_bytes();
}

Bytes text_response(std::string_view text) {
    return response(0x8000, Bytes(text.begin(), text.end()));
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

enum class Delivery { Whole, OneByteAtATime };

// A blocking loopback client on plain sockets, independent of the server's I/O library. The
// receive time-out only turns a server that never answers into a failure instead of a hang.
class TestClient {
  public:
    explicit TestClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        const timeval safety{.tv_sec = 10, .tv_usec = 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &safety, sizeof safety);
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ =
            ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~TestClient() { close(); }
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    bool connected() const { return connected_; }

    void set_receive_timeout(std::chrono::seconds limit) {
        const timeval safety{.tv_sec = static_cast<time_t>(limit.count()), .tv_usec = 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &safety, sizeof safety);
    }

    std::uint16_t local_port() const {
        sockaddr_in address{};
        socklen_t size = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        return ntohs(address.sin_port);
    }

    // Send failures are ignored: the server may rightly have closed the connection already.
    void send(const Bytes& bytes, Delivery delivery = Delivery::Whole) {
        const std::size_t step = delivery == Delivery::Whole ? bytes.size() : 1;
        for (std::size_t at = 0; at < bytes.size();) {
            const ssize_t n =
                ::send(fd_, bytes.data() + at, std::min(step, bytes.size() - at), MSG_NOSIGNAL);
            if (n <= 0) {
                return;
            }
            at += static_cast<std::size_t>(n);
        }
    }

    void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

    // Closes with a reset instead of the orderly close.
    void reset() {
        const linger abort{.l_onoff = 1, .l_linger = 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        close();
    }

    // Sends `frame` again and again until the server stops taking bytes (nothing could be
    // sent for a while) or `limit` bytes went out. Returns: the number of frames sent whole.
    std::size_t send_until_refused(const Bytes& frame, std::size_t limit) {
        Bytes burst;
        while (burst.size() < 64 * 1024) {
            burst.insert(burst.end(), frame.begin(), frame.end());
        }
        std::size_t sent = 0;
        while (sent < limit) {
            pollfd writable{.fd = fd_, .events = POLLOUT, .revents = 0};
            if (::poll(&writable, 1, 500) <= 0) {
                break;
            }
            const std::size_t offset = sent % burst.size();
            const ssize_t n =
                ::send(fd_, burst.data() + offset, std::min(burst.size() - offset, limit - sent),
                       MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN) {
                break;
            }
            sent += static_cast<std::size_t>(std::max<ssize_t>(n, 0));
        }
        return sent / frame.size();
    }

    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    // Returns: the bytes, or nullopt when the connection ends first.
    std::optional<Bytes> read_exact(std::size_t count) {
        Bytes bytes(count);
        std::size_t at = 0;
        while (at < count) {
            const ssize_t n = ::recv(fd_, bytes.data() + at, count - at, 0);
            if (n <= 0) {
                return std::nullopt;
            }
            at += static_cast<std::size_t>(n);
        }
        return bytes;
    }

    // Everything the server sends until it ends the connection (orderly or by reset).
    Bytes read_to_end() {
        Bytes bytes;
        std::array<std::uint8_t, 4096> buffer{};
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
            if (n == 0 || (n < 0 && errno == ECONNRESET)) {
                return bytes;
            }
            if (n < 0) {
                ADD_FAILURE() << "connection not closed by the server: " << std::strerror(errno);
                return bytes;
            }
            bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + n);
        }
    }

    // One echo round trip: proves the connection is open and served.
    bool echo(std::uint8_t value) {
        send(request(ECHO, {value}));
        return read_exact(RESPONSE_HEADER_LEN + 1) == response(0x0000, {value});
    }

  private:
    int fd_;
    bool connected_ = false;
};

const std::string NO_HEADER = " INFO protocol: No header received, Disconnecting";
const std::string CLOSED = " INFO protocol: Connection closed";

std::string new_connection(const TestClient& client) {
    return fmt::format(" INFO protocol: New connection from 127.0.0.1:{}", client.local_port());
}

class ServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto created = BaseServer::create(workers_.get_executor(), 0, test_handler);
        ASSERT_TRUE(created.has_value()) << created.error().message();
        server_.emplace(std::move(*created));
        accept_thread_ = std::thread([this] { server_->run(); });
    }

    void TearDown() override {
        stop_accepting();
        // Returns once every connection task has ended, so no line of this test reaches the
        // next one.
        workers_.join();
    }

    void stop_accepting() {
        if (accept_thread_.joinable()) {
            server_->stop();
            accept_thread_.join();
        }
    }

    std::uint16_t port() const { return server_->port(); }

    LogCapture& log_ = LogCapture::instance();
    asio::thread_pool workers_{2};
    std::optional<BaseServer> server_;
    std::thread accept_thread_;
};

struct ConnectionCase {
    std::string name;
    Bytes sent;
    Bytes received;
    // Log lines after "New connection from ...".
    std::vector<std::string> log;
};

std::vector<ConnectionCase> connection_cases() {
    RequestHeader foreign_magic = header(ECHO, 0);
    foreign_magic.magic_code = {'A', 'B', 'C', 'D'};
    RequestHeader response_direction = header(ECHO, 0);
    response_direction.direction = DIRECTION_RESPONSE;
    RequestHeader odd_fields = header(ECHO, 3);
    odd_fields.marker = 0xFFFF;
    odd_fields.reserved = {0xAB, 0xCD};
    const Bytes cut_short = frame(header(ECHO, 8), {1, 2, 3});
    const Bytes two_byte_echo = request(ECHO, {1, 2});

    return {
        {"ConnectAndClose", {}, {}, {NO_HEADER, CLOSED}},
        {"HeaderCutShort",
         Bytes(two_byte_echo.begin(), two_byte_echo.begin() + 10),
         {},
         {NO_HEADER, CLOSED}},
        {"ForeignMagicCode",
         join({frame(foreign_magic), request(ECHO, {9})}),
         {0x51, 0x56, 0x45, 0x58, 0x00, 0x01, 0x52, 0x80, 0x00, 0x00, 0x00,
          0x00, 0x12, 'I',  'n',  'v',  'a',  'l',  'i',  'd',  ' ',  'm',
          'a',  'g',  'i',  'c',  ' ',  'c',  'o',  'd',  'e'},
         {"ERROR protocol: Invalid magic code", CLOSED}},
        {"ResponseDirection",
         join({frame(response_direction), request(ECHO, {9})}),
         text_response("Invalid direction"),
         {"ERROR protocol: Invalid direction", CLOSED}},
        {"PayloadCutShort",
         cut_short,
         text_response("Read payload error"),
         {"ERROR protocol: Failed to read payload", CLOSED}},
        {"PayloadOverTheBound",
         join({frame(header(ECHO, MAX_PAYLOAD_LEN + 1)), Bytes(64, 0x11)}),
         text_response("Payload too large"),
         {"ERROR protocol: Payload too large", CLOSED}},
        {"LengthFieldMaximum",
         frame(header(ECHO, 0xFFFFFFFF)),
         text_response("Payload too large"),
         {"ERROR protocol: Payload too large", CLOSED}},
        {"FramesBackToBack",
         join({frame(odd_fields, {1, 2, 3}), request(UNSUPPORTED, {4}), request(ECHO)}),
         join({response(0x0000, {1, 2, 3}), response(0x8001), response(0x0000)}),
         {"ERROR protocol::error: Unsupported operation", NO_HEADER, CLOSED}},
        {"HandlerThrows",
         join({request(ECHO, {7}), request(THROW), request(ECHO, {8})}),
         response(0x0000, {7}),
         {"ERROR protocol: Handler failed: boom", CLOSED}},
        {"HandlerAbortsConnection",
         join({request(ECHO, {7}), request(ABORT), request(ECHO, {8})}),
         response(0x0000, {7}),
         {}},
    };
}

class ConnectionLoop : public ServerTest,
                       public ::testing::WithParamInterface<std::tuple<ConnectionCase, Delivery>> {
};

// Every case also runs with its bytes arriving one at a time, and beside a second connection
// that must stay served whatever happens to the first.
TEST_P(ConnectionLoop, AnswersLogsAndEndsOnlyThisConnection) {
    const auto& [c, delivery] = GetParam();
    TestClient bystander(port());
    ASSERT_TRUE(bystander.echo(1));
    const std::size_t from = log_.sync();

    TestClient client(port());
    ASSERT_TRUE(client.connected());
    client.send(c.sent, delivery);
    client.shutdown_write();
    EXPECT_THAT(client.read_to_end(), ElementsAreArray(c.received));

    std::vector<std::string> expected_log{new_connection(client)};
    expected_log.insert(expected_log.end(), c.log.begin(), c.log.end());
    EXPECT_EQ(log_.wait_for_lines(from, expected_log.size()), expected_log);

    EXPECT_TRUE(bystander.echo(2));
}

INSTANTIATE_TEST_SUITE_P(
    Frames, ConnectionLoop,
    ::testing::Combine(::testing::ValuesIn(connection_cases()),
                       ::testing::Values(Delivery::Whole, Delivery::OneByteAtATime)),
    [](const auto& param_info) {
        return std::get<0>(param_info.param).name +
               (std::get<1>(param_info.param) == Delivery::Whole ? "_Whole" : "_OneByteAtATime");
    });

TEST_F(ServerTest, ZeroLengthRequestIsAnsweredWithoutWaitingForPayload) {
    TestClient client(port());
    client.send(request(ECHO));
    EXPECT_EQ(client.read_exact(RESPONSE_HEADER_LEN), response(0x0000));
    EXPECT_TRUE(client.echo(3));
}

TEST_F(ServerTest, UnsupportedCodeKeepsTheConnectionOpen) {
    TestClient client(port());
    for (int round = 0; round < 2; ++round) {
        client.send(request(UNSUPPORTED, {1, 2}));
        EXPECT_EQ(client.read_exact(RESPONSE_HEADER_LEN), response(0x8001));
        EXPECT_TRUE(client.echo(static_cast<std::uint8_t>(round)));
    }
}

TEST_F(ServerTest, LargestAllowedPayloadIsServed) {
    Bytes payload(MAX_PAYLOAD_LEN);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<std::uint8_t>(i * 7);
    }
    TestClient client(port());
    client.send(request(ECHO, payload));
    EXPECT_EQ(client.read_exact(RESPONSE_HEADER_LEN + payload.size()), response(0x0000, payload));
}

TEST_F(ServerTest, PeerGoneDuringWriteEndsTheConnectionWithTheOsError) {
    const std::size_t from = log_.sync();
    TestClient client(port());
    client.send(request(HUGE_ANSWER));
    // The header has arrived, so the server is writing; closing with unread data resets it.
    ASSERT_TRUE(client.read_exact(RESPONSE_HEADER_LEN).has_value());
    const std::string peer = new_connection(client);
    client.close();

    const auto lines = log_.wait_for_lines(from, 3);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), peer);
    EXPECT_THAT(lines[1], MatchesRegex("ERROR protocol: Failed to write response: "
                                       "[A-Za-z ]+ \\(os error [0-9]+\\)"));
    EXPECT_EQ(lines.back(), CLOSED);

    TestClient next(port());
    EXPECT_TRUE(next.echo(4));
}

TEST_F(ServerTest, StopClosesTheListenerButNotRunningConnections) {
    TestClient client(port());
    ASSERT_TRUE(client.echo(5));
    stop_accepting();

    EXPECT_FALSE(TestClient(port()).connected());
    EXPECT_TRUE(client.echo(6));
}

TEST(BaseServerCreate, BindFailureIsTheOperatingSystemText) {
    asio::thread_pool workers(1);
    auto first = BaseServer::create(workers.get_executor(), 0, test_handler);
    ASSERT_TRUE(first.has_value());
    auto second = BaseServer::create(workers.get_executor(), first->port(), test_handler);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message(),
              fmt::format("Address already in use (os error {})", EADDRINUSE));
    EXPECT_EQ(second.error().messages().size(), 1u);
}

// A server that tries to accept while descriptors run out reaches for its reserve descriptor,
// and would race the test for the last free one. One served connection, and a moment for the
// accept loop to be back waiting for the next, keep it out of the way.
void settle_in_accept(std::uint16_t port) {
    ASSERT_TRUE(TestClient(port).echo(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Lowers the soft limit close to the descriptors in use and takes all of them but one, which
// the next client's socket gets: the server then has none to accept with.
std::vector<int> take_every_descriptor_but_one(const rlimit& saved) {
    int highest = 0;
    for (int fd = 0; fd < 4096; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) {
            highest = fd;
        }
    }
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(highest + 1 + 64);
    std::vector<int> filler;
    if (::setrlimit(RLIMIT_NOFILE, &tight) != 0) {
        ADD_FAILURE() << "setrlimit: " << std::strerror(errno);
        return filler;
    }
    for (int fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0); fd != -1; fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0)) {
        filler.push_back(fd);
    }
    if (!filler.empty()) {
        ::close(filler.back());
        filler.pop_back();
    }
    return filler;
}

// A process out of descriptors cannot accept for a while; the server must carry on accepting
// once descriptors are free again instead of ending its accept loop.
TEST_F(ServerTest, RunningOutOfDescriptorsOnlyPausesAccepting) {
    // Nothing below may need a descriptor of its own while there is none (the sanitizers'
    // checks of member calls do), so the port is read first.
    const std::uint16_t listening = port();
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    settle_in_accept(listening);
    std::vector<int> filler = take_every_descriptor_but_one(saved);
    {
        TestClient crowd(listening);
        EXPECT_TRUE(crowd.connected());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    for (const int fd : filler) {
        ::close(fd);
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    TestClient late(listening);
    EXPECT_TRUE(late.echo(7));
}

// With no descriptor left, a connection the server cannot serve is closed at once (and logged)
// instead of waiting in the backlog; once descriptors are free, connections are served again.
TEST_F(ServerTest, AConnectionThatCannotBeServedIsClosedAtOnce) {
    const std::uint16_t listening = port();
    const std::size_t from = log_.sync();
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    settle_in_accept(listening);
    std::vector<int> filler = take_every_descriptor_but_one(saved);
    std::string shed;
    {
        TestClient crowd(listening);
        EXPECT_TRUE(crowd.connected());
        shed = fmt::format(
            " WARN protocol: No descriptor left for the connection from "
            "127.0.0.1:{}: closed",
            crowd.local_port());
        EXPECT_TRUE(crowd.read_to_end().empty());
    }
    for (const int fd : filler) {
        ::close(fd);
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    TestClient late(listening);
    EXPECT_TRUE(late.echo(8));
    EXPECT_THAT(log_.wait_for_lines(from, 1), ::testing::Contains(shed));
}

// Frames split anywhere, or many in one segment, are served in order.
TEST_F(ServerTest, FramesSplitAtEveryByteBoundaryAreAnsweredInOrder) {
    const Bytes stream = join({request(ECHO, {1, 2, 3}), request(UNSUPPORTED), request(ECHO),
                               request(ECHO, Bytes(40, 0x5A))});
    const Bytes answers = join({response(0x0000, {1, 2, 3}), response(0x8001), response(0x0000),
                                response(0x0000, Bytes(40, 0x5A))});
    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
        TestClient client(port());
        client.send(Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut)));
        // Lets the first part arrive on its own.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        client.send(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(cut), stream.end()));
        ASSERT_EQ(client.read_exact(answers.size()), answers) << "cut after byte " << cut;
    }
}

TEST_F(ServerTest, ManyFramesInOneWriteAreAnsweredInOrder) {
    constexpr std::size_t FRAMES = 5000;
    Bytes stream;
    Bytes answers;
    for (std::size_t i = 0; i < FRAMES; ++i) {
        const Bytes index = {static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
        const Bytes frame = i % 7 == 3 ? request(UNSUPPORTED, index) : request(ECHO, index);
        stream.insert(stream.end(), frame.begin(), frame.end());
        const Bytes answer = i % 7 == 3 ? response(0x8001) : response(0x0000, index);
        answers.insert(answers.end(), answer.begin(), answer.end());
    }
    TestClient client(port());
    client.send(stream);
    EXPECT_EQ(client.read_exact(answers.size()), answers);
}

// A client that sends without reading its answers is throttled by its own connection: the
// server stops taking its bytes instead of holding their answers, the others are served, and
// once the client reads, every request has its answer.
TEST_F(ServerTest, AClientThatNeverReadsStopsOnlyItself) {
    constexpr std::size_t LIMIT = 256 * 1024 * 1024;
    TestClient greedy(port());
    const std::size_t requests = greedy.send_until_refused(request(ECHO), LIMIT);
    EXPECT_LT(requests * REQUEST_HEADER_LEN, std::size_t{64} * 1024 * 1024);

    TestClient other(port());
    EXPECT_TRUE(other.echo(9));

    const auto answers = greedy.read_exact(requests * RESPONSE_HEADER_LEN);
    ASSERT_TRUE(answers.has_value());
    for (std::size_t i = 0; i < requests; ++i) {
        ASSERT_TRUE(std::equal(
            answers->begin() + static_cast<std::ptrdiff_t>(i * RESPONSE_HEADER_LEN),
            answers->begin() + static_cast<std::ptrdiff_t>((i + 1) * RESPONSE_HEADER_LEN),
            response(0x0000).begin()))
            << "answer " << i;
    }
}

// Payload bytes held across all connections are bounded by one process-wide budget of 32 MiB:
// more large requests than fit in it at once wait for room, and all are answered in the end.
TEST_F(ServerTest, LargeRequestsBeyondTheProcessBudgetWaitForRoom) {
    constexpr std::size_t CLIENTS = 36;
    const Bytes payload(MAX_PAYLOAD_LEN, 0x3C);
    const Bytes whole = request(ECHO, payload);
    const Bytes answer = response(0x0000, payload);
    std::vector<std::unique_ptr<TestClient>> clients;
    for (std::size_t i = 0; i < CLIENTS; ++i) {
        clients.push_back(std::make_unique<TestClient>(port()));
    }
    std::vector<int> answered(CLIENTS, 0);
    {
        std::vector<std::jthread> senders;
        for (std::size_t i = 0; i < CLIENTS; ++i) {
            senders.emplace_back([&, i] {
                // All but the last byte first, so that every connection holds a large request.
                clients[i]->send(Bytes(whole.begin(), whole.end() - 1));
                clients[i]->send(Bytes(whole.end() - 1, whole.end()));
                answered[i] = clients[i]->read_exact(answer.size()) == answer ? 1 : 0;
            });
        }
    }
    EXPECT_THAT(answered, ::testing::Each(1));
}

// Clients that announce large payloads and stall hold only the bytes they sent: whatever they
// announced, a large request from another client is served.
TEST_F(ServerTest, PayloadBudgetIsTakenByArrivalNotByAnnouncement) {
    constexpr std::size_t STALLERS = 40;
    std::vector<std::unique_ptr<TestClient>> stallers;
    for (std::size_t i = 0; i < STALLERS; ++i) {
        stallers.push_back(std::make_unique<TestClient>(port()));
        stallers.back()->send(join({frame(header(ECHO, MAX_PAYLOAD_LEN)), Bytes(17 * 1024, 0x5A)}));
    }
    const Bytes payload(MAX_PAYLOAD_LEN, 0x3C);
    TestClient client(port());
    client.send(request(ECHO, payload));
    EXPECT_EQ(client.read_exact(RESPONSE_HEADER_LEN + payload.size()), response(0x0000, payload));
}

// Holders of the whole budget that stop sending lose it after the stall limit, with a warning
// each, and the request that waited for budget is served.
TEST_F(ServerTest, HoldersThatStallAreClosedAndTheirBudgetServesOthers) {
    // Between them they hold the whole budget: the last one completes its frame with the
    // reserve kept for one frame at a time.
    constexpr std::size_t STALLERS = 32;
    const std::size_t from = log_.sync();
    std::vector<std::unique_ptr<TestClient>> stallers;
    for (std::size_t i = 0; i < STALLERS; ++i) {
        stallers.push_back(std::make_unique<TestClient>(port()));
        stallers.back()->set_receive_timeout(std::chrono::seconds(60));
        stallers.back()->send(
            join({frame(header(ECHO, MAX_PAYLOAD_LEN)), Bytes(MAX_PAYLOAD_LEN - 1, 0x5A)}));
    }
    // Clients that wait for budget and leave meanwhile are not kept.
    for (int i = 0; i < 20; ++i) {
        TestClient leaving(port());
        leaving.send(join({frame(header(ECHO, MAX_PAYLOAD_LEN)), Bytes(64 * 1024, 0x11)}));
        if (i % 2 == 0) {
            leaving.shutdown_write();
            EXPECT_EQ(leaving.read_to_end(), text_response("Read payload error"));
        }
    }
    const Bytes payload(MAX_PAYLOAD_LEN, 0x3C);
    TestClient client(port());
    client.set_receive_timeout(std::chrono::seconds(60));
    client.send(request(ECHO, payload));
    EXPECT_EQ(client.read_exact(RESPONSE_HEADER_LEN + payload.size()), response(0x0000, payload));
    std::size_t closed = 0;
    for (auto& staller : stallers) {
        closed += staller->read_to_end().empty() ? 1 : 0;
    }
    EXPECT_EQ(closed, STALLERS);
    log_.sync();
    const auto lines = log_.lines_since(from);
    const auto warned = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find(" WARN protocol: No payload byte from 127.0.0.1:") == 0 &&
               line.find(" for 10 s while it holds ") != std::string::npos;
    });
    EXPECT_EQ(static_cast<std::size_t>(warned), STALLERS);
}

// Handlers routed to a blocking lane. SLOW holds its lane until the test opens the gate or its
// client has gone, and answers 1 when it saw that nobody waits for its answer, 0 otherwise.
constexpr std::uint16_t SLOW = 0x0051;
constexpr std::size_t SLOW_LANE = 0;
// SLOW with a limit on its wait behind others; where it runs, it answers 2 when it finds that
// limit spent, and otherwise as SLOW does.
constexpr std::uint16_t SLOW_WITH_LIMIT = 0x0052;
constexpr std::chrono::milliseconds WAIT_LIMIT{100};

struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int started = 0;
    std::vector<RequestContext> finished;
};
Gate g_gate;

HandlerResult lane_handler(Request request) {
    if (request.header.command == SLOW_WITH_LIMIT && request.context.queued_since &&
        std::chrono::steady_clock::now() - *request.context.queued_since >= WAIT_LIMIT) {
        return Payload(Bytes{2});
    }
    if (request.header.command != SLOW && request.header.command != SLOW_WITH_LIMIT) {
        return test_handler(std::move(request));
    }
    std::unique_lock held(g_gate.mutex);
    ++g_gate.started;
    g_gate.changed.notify_all();
    while (!g_gate.open && !request.context.abandon.stop_requested()) {
        g_gate.changed.wait_for(held, std::chrono::milliseconds(1));
    }
    const bool abandoned = request.context.abandon.stop_requested();
    g_gate.finished.push_back(request.context);
    g_gate.changed.notify_all();
    return Payload(Bytes{static_cast<std::uint8_t>(abandoned ? 1 : 0)});
}

Route lane_route(const Request& request) {
    switch (request.header.command) {
        case SLOW:
            return {.lane = SLOW_LANE};
        case SLOW_WITH_LIMIT:
            return {.lane = SLOW_LANE, .wait_limit = WAIT_LIMIT};
        default:
            return {};
    }
}

class LaneServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_gate.open = false;
        g_gate.started = 0;
        g_gate.finished.clear();
        auto created = BaseServer::create(
            loops_.executors(), 0,
            Dispatch{.handler = lane_handler, .route = lane_route, .lanes = &lanes_});
        ASSERT_TRUE(created.has_value()) << created.error().message();
        server_.emplace(std::move(*created));
        accept_thread_ = std::thread([this] { server_->run(); });
    }

    void TearDown() override {
        open_gate();
        server_->stop();
        accept_thread_.join();
        lanes_.stop();
        loops_.stop();
    }

    // Waits (with a generous safety limit) until `count` SLOW handlers have started or ended.
    bool wait_until(const int* counter, std::size_t finished, int started) {
        std::unique_lock held(g_gate.mutex);
        return g_gate.changed.wait_for(held, std::chrono::seconds(10), [&] {
            return counter == nullptr ? g_gate.finished.size() >= finished
                                      : g_gate.started >= started;
        });
    }
    bool started(int count) { return wait_until(&g_gate.started, 0, count); }
    bool finished(std::size_t count) { return wait_until(nullptr, count, 0); }

    void open_gate() {
        std::lock_guard held(g_gate.mutex);
        g_gate.open = true;
        g_gate.changed.notify_all();
    }

    std::uint16_t port() const { return server_->port(); }

    LogCapture& log_ = LogCapture::instance();
    EventLoops loops_{2};
    BlockingLanes lanes_{1};
    std::optional<BaseServer> server_;
    std::thread accept_thread_;
};

TEST_F(LaneServerTest, AHandlerOnALaneHoldsNeitherTheLoopNorItsConnectionsOrder) {
    TestClient waiting(port());
    waiting.send(join({request(SLOW), request(ECHO, {4})}));
    ASSERT_TRUE(started(1));

    // Every connection of both loops is served meanwhile.
    for (std::uint8_t i = 0; i < 4; ++i) {
        TestClient other(port());
        EXPECT_TRUE(other.echo(i));
    }
    open_gate();
    EXPECT_EQ(waiting.read_exact(2 * RESPONSE_HEADER_LEN + 2),
              join({response(0x0000, {0}), response(0x0000, {4})}));
}

TEST_F(LaneServerTest, AResetDuringAHandlerTellsItNobodyWaits) {
    TestClient leaving(port());
    leaving.send(request(SLOW));
    ASSERT_TRUE(started(1));
    leaving.reset();
    ASSERT_TRUE(finished(1));
    EXPECT_TRUE(g_gate.finished[0].abandon.stop_requested());
}

// A client that only shut down its sending side still reads: whether its request runs or waits
// behind another, it gets its answer, and nobody tells the handler otherwise.
TEST_F(LaneServerTest, AHalfClosedClientGetsEveryAnswer) {
    TestClient first(port());
    first.send(join({request(SLOW), request(ECHO, {5})}));
    first.shutdown_write();
    ASSERT_TRUE(started(1));
    TestClient queued(port());
    queued.send(request(SLOW));
    queued.shutdown_write();
    while (lanes_.waiting(SLOW_LANE) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Both have closed their sending side well before their answers exist.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    open_gate();
    ASSERT_TRUE(finished(2));
    EXPECT_EQ(first.read_to_end(), join({response(0x0000, {0}), response(0x0000, {5})}));
    EXPECT_EQ(queued.read_to_end(), response(0x0000, {0}));
    EXPECT_FALSE(g_gate.finished[0].queued_since.has_value());
    EXPECT_TRUE(g_gate.finished[1].queued_since.has_value());
}

// A client that has gone (reset, or closed as an ended process's socket is) while its request
// waits behind another is not waited for: the request leaves the lane's queue at once, its
// handler never runs, and the connection is closed.
TEST_F(LaneServerTest, ARequestWhoseClientGoesLeavesTheQueueAtOnce) {
    TestClient first(port());
    first.send(request(SLOW));
    ASSERT_TRUE(started(1));
    const std::size_t from = log_.sync();
    constexpr int LEAVING = 40;
    for (int i = 0; i < LEAVING; ++i) {
        TestClient leaving(port());
        leaving.send(request(SLOW));
        while (lanes_.waiting(SLOW_LANE) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (i % 2 == 0) {
            leaving.reset();
        }
    }
    // Generous: on a loaded machine the last closes take a moment to be seen.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const auto closed = [&] {
        const auto lines = log_.lines_since(from);
        return std::count(lines.begin(), lines.end(), CLOSED);
    };
    while ((lanes_.waiting(SLOW_LANE) > 0 || closed() < LEAVING) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(lanes_.waiting(SLOW_LANE), 0u);
    EXPECT_EQ(closed(), LEAVING);
    open_gate();
    ASSERT_TRUE(finished(1));
    EXPECT_EQ(first.read_exact(RESPONSE_HEADER_LEN + 1), response(0x0000, {0}));
    EXPECT_EQ(g_gate.started, 1);
}

// A client that closes while its handler runs (its process has ended) is not waited for either:
// the handler is told that nobody waits for its answer.
TEST_F(LaneServerTest, ACloseDuringAHandlerTellsItNobodyWaits) {
    TestClient leaving(port());
    leaving.send(request(SLOW));
    ASSERT_TRUE(started(1));
    leaving.close();
    ASSERT_TRUE(finished(1));
    EXPECT_TRUE(g_gate.finished[0].abandon.stop_requested());
}

// A request whose route limits its wait behind others is not kept past that limit: its handler
// runs without its turn, finds its time spent and answers, while the lane is still taken.
TEST_F(LaneServerTest, ARequestWaitsBehindOthersNoLongerThanItsLimit) {
    TestClient first(port());
    first.send(request(SLOW));
    ASSERT_TRUE(started(1));
    TestClient limited(port());
    limited.send(join({request(SLOW_WITH_LIMIT), request(ECHO, {6})}));
    EXPECT_EQ(limited.read_exact(2 * RESPONSE_HEADER_LEN + 2),
              join({response(0x0000, {2}), response(0x0000, {6})}));
    EXPECT_EQ(g_gate.started, 1);
    // Without others ahead of it, the same request simply runs.
    open_gate();
    ASSERT_TRUE(finished(1));
    limited.send(request(SLOW_WITH_LIMIT));
    EXPECT_EQ(limited.read_exact(RESPONSE_HEADER_LEN + 1), response(0x0000, {0}));
}

}  // namespace
}  // namespace runtime

// libFuzzer target: the whole connection path of the service on the simulated board.
//
// Input: one byte that splits the stream into segments (0: all at once, n: n bytes at a time),
// then the byte stream a client sends. The stream is held to the limits of stream_plan.hpp and
// sent over loopback TCP to the service running in this process (the real listener, event loop,
// lanes, router and handlers); after each segment the client waits for the answers it has made
// due, then shuts down its sending side and reads until the service closes.
//
// The answers must be exactly one well-formed response frame per complete request frame, in
// order, each one an answer its request may get (answers.hpp); then, after a framing error, its
// one response; then the end of the stream, with nothing after it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "answers.hpp"
#include "check.hpp"
#include "line_journal.hpp"
#include "protocol/error.hpp"
#include "service.hpp"
#include "stream_plan.hpp"

namespace {

fuzz::Service* g_service = nullptr;

// The responses in `received` from `at` on that are complete; `at` moves past them.
std::size_t count_responses(const std::vector<std::uint8_t>& received, std::size_t& at) {
    std::size_t count = 0;
    while (received.size() - at >= protocol::RESPONSE_HEADER_LEN) {
        const std::uint32_t length = fuzz::be32(std::span(received).subspan(at + 9));
        if (received.size() - at - protocol::RESPONSE_HEADER_LEN < length) {
            break;
        }
        at += protocol::RESPONSE_HEADER_LEN + length;
        ++count;
    }
    return count;
}

// One connection to the service: sends the plan's bytes `segment` bytes at a time (all at once
// for 0), waiting after each for the answers due, and returns every byte the service sent until
// it closed.
class Client {
  public:
    explicit Client(std::uint16_t port)
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
        fuzz::check(fd_ >= 0, "socket: {}", std::strerror(errno));
        // Every segment leaves at once, not held back until the one before is acknowledged.
        const int on = 1;
        fuzz::check(::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0,
                    "TCP_NODELAY: {}", std::strerror(errno));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Non-blocking from the start: libFuzzer's timer signal interrupts blocking calls.
        const int connected =
            ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        fuzz::check(connected == 0 || errno == EINPROGRESS, "connect: {}", std::strerror(errno));
        if (connected != 0) {
            wait_for(POLLOUT);
            int error = 0;
            socklen_t length = sizeof error;
            fuzz::check(::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0,
                        "connect: {}", std::strerror(error));
        }
    }
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    std::vector<std::uint8_t> exchange(const fuzz::Plan& plan, std::size_t segment) {
        const std::size_t total = plan.bytes.size();
        std::size_t sent = 0;
        while (sent < total && !closed_) {
            const std::size_t end = segment == 0 ? total : std::min(total, sent + segment);
            while (sent < end && !closed_) {
                sent += send_some(std::span(plan.bytes).subspan(sent, end - sent));
            }
            const std::size_t due = plan.answers_due(sent);
            while (answers_ < due && !closed_) {
                receive(-1);
            }
        }
        ::shutdown(fd_, SHUT_WR);
        while (!closed_) {
            receive(-1);
        }
        return std::move(received_);
    }

  private:
    // Waits until one of `events` is ready, through interruptions; returns those ready.
    short wait_for(short events, int timeout = -1) const {
        pollfd watched{.fd = fd_, .events = events, .revents = 0};
        int ready = 0;
        while ((ready = ::poll(&watched, 1, timeout)) < 0 && errno == EINTR) {
        }
        fuzz::check(ready >= 0, "poll: {}", std::strerror(errno));
        return ready == 0 ? 0 : watched.revents;
    }

    // Sends what the socket takes, reading meanwhile so that neither side waits on the other.
    std::size_t send_some(std::span<const std::uint8_t> bytes) {
        const short ready = wait_for(POLLIN | POLLOUT);
        if ((ready & (POLLIN | POLLHUP | POLLERR)) != 0) {
            receive(0);
        }
        if ((ready & POLLOUT) == 0 || closed_) {
            return 0;
        }
        const ssize_t written = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return 0;
        }
        fuzz::check(written > 0, "send: {}", std::strerror(errno));
        return static_cast<std::size_t>(written);
    }

    // Reads what has arrived, waiting up to `timeout` ms (-1: until something arrives).
    void receive(int timeout) {
        if (wait_for(POLLIN, timeout) == 0) {
            return;
        }
        static std::array<std::uint8_t, 65536> buffer;
        const ssize_t count = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        fuzz::check(count >= 0, "recv: {}", std::strerror(errno));
        if (count == 0) {
            closed_ = true;
            return;
        }
        received_.insert(received_.end(), buffer.begin(), buffer.begin() + count);
        answers_ += count_responses(received_, counted_);
    }

    int fd_;
    std::vector<std::uint8_t> received_;
    std::size_t counted_ = 0;
    std::size_t answers_ = 0;
    bool closed_ = false;
};

// The next response of `received` from `at`: a well-formed header and its payload.
struct Response {
    std::uint16_t status;
    std::span<const std::uint8_t> payload;
};

Response next_response(std::span<const std::uint8_t> received, std::size_t& at, std::size_t index) {
    fuzz::check(received.size() - at >= protocol::RESPONSE_HEADER_LEN,
                "response {} is missing: {} bytes after the last one", index, received.size() - at);
    const auto header = received.subspan(at, protocol::RESPONSE_HEADER_LEN);
    fuzz::check(
        std::equal(protocol::MAGIC_CODE.begin(), protocol::MAGIC_CODE.end(), header.begin()) &&
            fuzz::be16(header.subspan(4)) == protocol::RESPONSE_MARKER &&
            header[6] == protocol::DIRECTION_RESPONSE,
        "response {} has a malformed header", index);
    const std::uint32_t length = fuzz::be32(header.subspan(9));
    at += protocol::RESPONSE_HEADER_LEN;
    fuzz::check(received.size() - at >= length, "response {} announces {} bytes, {} arrived", index,
                length, received.size() - at);
    const Response response{fuzz::be16(header.subspan(7)), received.subspan(at, length)};
    at += length;
    return response;
}

void check_answers(const fuzz::Plan& plan, std::span<const std::uint8_t> received) {
    std::size_t at = 0;
    std::size_t index = 0;
    for (const fuzz::PlannedFrame& frame : plan.frames) {
        const Response response = next_response(received, at, index++);
        fuzz::check_answer(frame.header, plan.payload(frame), response.status, response.payload);
    }
    if (!plan.closing_error.empty()) {
        const Response response = next_response(received, at, index++);
        const std::string_view text(reinterpret_cast<const char*>(response.payload.data()),
                                    response.payload.size());
        fuzz::check(
            response.status == static_cast<std::uint16_t>(protocol::Status::InternalError) &&
                text == plan.closing_error,
            "framing error answered status 0x{:04x} \"{}\", expected \"{}\"", response.status, text,
            plan.closing_error);
    }
    fuzz::check(at == received.size(), "{} bytes arrived after the last expected response",
                received.size() - at);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::check_line_journal();
    g_service = new fuzz::Service();
    std::atexit([] { delete g_service; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span input(data, size);
    const std::size_t segment = input.empty() ? 0 : input[0];
    const fuzz::Plan plan = fuzz::plan_stream(input.empty() ? input : input.subspan(1));
    g_service->reset();
    Client client(g_service->port());
    const std::vector<std::uint8_t> received = client.exchange(plan, segment);
    check_answers(plan, received);
    return 0;
}

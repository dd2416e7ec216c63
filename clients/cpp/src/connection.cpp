#include "client/connection.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "client/interrupt.hpp"
#include "protocol/error_chain.hpp"

namespace client {

namespace {

using Clock = std::chrono::steady_clock;

// Size of the receive buffer: the most one read takes from the socket.
constexpr std::size_t RECEIVE_CHUNK = 256 * 1024;
// Queued requests are written once they reach this size.
constexpr std::size_t QUEUE_LIMIT = 64 * 1024;
constexpr std::uint16_t REQUEST_MARKER = 1;

struct AddrInfoDeleter {
    void operator()(addrinfo* info) const { freeaddrinfo(info); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// Owns a descriptor until it is handed to a Connection.
class Socket {
  public:
    explicit Socket(int fd) : fd_(fd) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

Error interrupted() {
    return Error::local(stop_text());
}

int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60 * 60 * 1000));
}

// Waits until `fd` is ready for `events`. Returns false when the deadline passed first.
Result<bool> wait_ready(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, remaining_ms(deadline));
        if (ready > 0) {
            return true;
        }
        if (ready == 0) {
            return false;
        }
        if (errno != EINTR) {
            return std::unexpected(Error::connection(
                fmt::format("poll failed: {}", protocol::errno_description(errno))));
        }
        if (stop_signal() != 0) {
            return std::unexpected(interrupted());
        }
    }
}

std::string peer_text(std::string_view host, std::uint16_t port) {
    if (host.find(':') != std::string_view::npos) {
        return fmt::format("[{}]:{}", host, port);
    }
    return fmt::format("{}:{}", host, port);
}

// A name lookup runs on a thread of its own, so that a resolver that does not answer cannot
// hold the caller beyond its time limit; a lookup given up on finishes and frees itself.
struct Lookup {
    std::mutex mutex;
    std::condition_variable done_signal;
    bool done = false;
    int status = 0;
    addrinfo* list = nullptr;

    ~Lookup() {
        if (list != nullptr) {
            freeaddrinfo(list);
        }
    }
};

Result<AddrInfoList> resolve(const std::string& host, std::uint16_t port,
                             Clock::time_point deadline, std::chrono::milliseconds timeout) {
    const std::string service = std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    int status = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (status == 0) {
        return AddrInfoList(list);
    }
    if (status != EAI_NONAME) {
        return std::unexpected(Error::connection(
            fmt::format("cannot resolve host '{}': {}", host, gai_strerror(status))));
    }

    auto lookup = std::make_shared<Lookup>();
    std::thread([lookup, host, service] {
        addrinfo name_hints{};
        name_hints.ai_family = AF_UNSPEC;
        name_hints.ai_socktype = SOCK_STREAM;
        name_hints.ai_flags = AI_NUMERICSERV;
        addrinfo* found = nullptr;
        const int found_status = getaddrinfo(host.c_str(), service.c_str(), &name_hints, &found);
        const std::lock_guard lock(lookup->mutex);
        lookup->status = found_status;
        lookup->list = found;
        lookup->done = true;
        lookup->done_signal.notify_all();
    }).detach();

    std::unique_lock lock(lookup->mutex);
    if (!lookup->done_signal.wait_until(lock, deadline, [&] { return lookup->done; })) {
        return std::unexpected(Error::connection(fmt::format(
            "cannot resolve host '{}': no answer within {} ms", host, timeout.count())));
    }
    if (lookup->status != 0) {
        return std::unexpected(Error::connection(
            fmt::format("cannot resolve host '{}': {}", host, gai_strerror(lookup->status))));
    }
    return AddrInfoList(std::exchange(lookup->list, nullptr));
}

// Connects one address without blocking beyond the deadline. Returns: the connected socket,
// or the reason as text.
std::expected<int, std::string> connect_one(const addrinfo& address, Clock::time_point deadline,
                                            std::chrono::milliseconds timeout) {
    Socket socket(::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                           address.ai_protocol));
    if (socket.get() < 0) {
        return std::unexpected(protocol::errno_description(errno));
    }
    if (::connect(socket.get(), address.ai_addr, address.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
            return std::unexpected(protocol::errno_description(errno));
        }
        auto ready = wait_ready(socket.get(), POLLOUT, deadline);
        if (!ready) {
            return std::unexpected(ready.error().text());
        }
        if (!*ready) {
            return std::unexpected(fmt::format("no answer within {} ms", timeout.count()));
        }
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
            error = errno;
        }
        if (error != 0) {
            return std::unexpected(protocol::errno_description(error));
        }
    }
    // Requests are small and answered one at a time; waiting to coalesce them only adds latency.
    const int on = 1;
    ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return socket.release();
}

}  // namespace

Result<Connection> Connection::open(std::string_view host, std::uint16_t port,
                                    std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    const std::string host_text(host);
    std::string peer = peer_text(host, port);
    auto addresses = resolve(host_text, port, deadline, timeout);
    if (!addresses) {
        return std::unexpected(std::move(addresses.error()));
    }
    std::string reason = "no address";
    for (const addrinfo* address = addresses->get(); address != nullptr;
         address = address->ai_next) {
        auto fd = connect_one(*address, deadline, timeout);
        if (fd) {
            return Connection(*fd, std::move(peer), timeout);
        }
        reason = std::move(fd.error());
    }
    return std::unexpected(
        Error::connection(fmt::format("cannot connect to {}: {}", peer, reason)));
}

Connection::Connection(Connection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      peer_(std::move(other.peer_)),
      timeout_(other.timeout_),
      current_limit_(other.current_limit_),
      outstanding_(std::exchange(other.outstanding_, 0)),
      out_(std::move(other.out_)),
      in_(std::move(other.in_)),
      in_begin_(std::exchange(other.in_begin_, 0)),
      in_end_(std::exchange(other.in_end_, 0)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        peer_ = std::move(other.peer_);
        timeout_ = other.timeout_;
        current_limit_ = other.current_limit_;
        outstanding_ = std::exchange(other.outstanding_, 0);
        out_ = std::move(other.out_);
        in_ = std::move(other.in_);
        in_begin_ = std::exchange(other.in_begin_, 0);
        in_end_ = std::exchange(other.in_end_, 0);
    }
    return *this;
}

Connection::~Connection() {
    close();
}

void Connection::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    outstanding_ = 0;
    out_.clear();
    in_begin_ = in_end_ = 0;
}

Error Connection::fail(Error error) {
    close();
    return error;
}

Result<void> Connection::send_all(std::span<const std::uint8_t> head,
                                  std::span<const std::uint8_t> body, Clock::time_point deadline) {
    std::size_t sent = 0;
    const std::size_t total = head.size() + body.size();
    while (sent < total) {
        std::array<iovec, 2> parts{};
        std::size_t count = 0;
        if (sent < head.size()) {
            parts[count++] = {const_cast<std::uint8_t*>(head.data() + sent), head.size() - sent};
        }
        const std::size_t body_sent = sent > head.size() ? sent - head.size() : 0;
        if (body_sent < body.size()) {
            parts[count++] = {const_cast<std::uint8_t*>(body.data() + body_sent),
                              body.size() - body_sent};
        }
        msghdr message{};
        message.msg_iov = parts.data();
        message.msg_iovlen = count;
        const ssize_t written = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
        if (written >= 0) {
            sent += static_cast<std::size_t>(written);
            continue;
        }
        if (errno == EINTR) {
            if (stop_signal() != 0) {
                return std::unexpected(fail(interrupted()));
            }
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return std::unexpected(fail(Error::connection(fmt::format(
                "sending the request failed: {}", protocol::errno_description(errno)))));
        }
        auto ready = wait_ready(fd_, POLLOUT, deadline);
        if (!ready) {
            return std::unexpected(fail(std::move(ready.error())));
        }
        if (!*ready) {
            return std::unexpected(fail(Error::connection(
                fmt::format("timed out after {} ms sending the request", current_limit_.count()))));
        }
    }
    return {};
}

Result<std::size_t> Connection::fill(Clock::time_point deadline) {
    if (in_.size() < RECEIVE_CHUNK) {
        in_.resize(RECEIVE_CHUNK);
    }
    // What is left is at most the start of a header: it moves to the front, and the rest of
    // the buffer takes what the socket holds.
    std::copy(in_.begin() + static_cast<std::ptrdiff_t>(in_begin_),
              in_.begin() + static_cast<std::ptrdiff_t>(in_end_), in_.begin());
    in_end_ -= in_begin_;
    in_begin_ = 0;
    for (;;) {
        const ssize_t received = ::recv(fd_, in_.data() + in_end_, in_.size() - in_end_, 0);
        if (received >= 0) {
            in_end_ += static_cast<std::size_t>(received);
            return static_cast<std::size_t>(received);
        }
        if (errno == EINTR) {
            if (stop_signal() != 0) {
                return std::unexpected(fail(interrupted()));
            }
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return std::unexpected(fail(Error::connection(
                fmt::format("receiving failed: {}", protocol::errno_description(errno)))));
        }
        auto ready = wait_ready(fd_, POLLIN, deadline);
        if (!ready) {
            return std::unexpected(fail(std::move(ready.error())));
        }
        if (!*ready) {
            return std::unexpected(fail(Error::connection(fmt::format(
                "timed out after {} ms waiting for the response", current_limit_.count()))));
        }
    }
}

Result<void> Connection::receive_header(std::span<std::uint8_t> out, Clock::time_point deadline) {
    while (in_end_ - in_begin_ < out.size()) {
        const std::size_t had = in_end_ - in_begin_;
        auto received = fill(deadline);
        if (!received) {
            return std::unexpected(std::move(received.error()));
        }
        if (*received == 0) {
            if (had == 0) {
                return std::unexpected(
                    fail(Error::connection("the service closed the connection")));
            }
            return std::unexpected(fail(Error::protocol(
                fmt::format("response truncated: the connection closed after {} of {} header "
                            "bytes",
                            had, out.size()))));
        }
    }
    std::copy_n(in_.begin() + static_cast<std::ptrdiff_t>(in_begin_), out.size(), out.begin());
    in_begin_ += out.size();
    return {};
}

Result<void> Connection::read_payload(std::uint32_t length, Clock::time_point deadline,
                                      const PayloadSink& sink) {
    std::size_t done = 0;
    while (done < length) {
        if (in_begin_ == in_end_) {
            auto received = fill(deadline);
            if (!received) {
                return std::unexpected(std::move(received.error()));
            }
            if (*received == 0) {
                return std::unexpected(fail(Error::protocol(
                    fmt::format("response truncated: the connection closed after {} of {} "
                                "payload bytes",
                                done, length))));
            }
        }
        const std::size_t take = std::min<std::size_t>(length - done, in_end_ - in_begin_);
        const std::span<const std::uint8_t> part(in_.data() + in_begin_, take);
        in_begin_ += take;
        done += take;
        if (auto taken = sink(part); !taken) {
            return std::unexpected(fail(std::move(taken.error())));
        }
    }
    return {};
}

Result<void> Connection::send(std::uint16_t command, std::span<const std::uint8_t> payload) {
    if (auto queued = queue(command, payload); !queued) {
        return queued;
    }
    return flush();
}

Result<void> Connection::queue(std::uint16_t command, std::span<const std::uint8_t> payload) {
    if (auto appended = append_frame(command, payload); !appended) {
        return appended;
    }
    return out_.size() >= QUEUE_LIMIT ? flush() : Result<void>{};
}

Result<void> Connection::flush() {
    current_limit_ = timeout_;
    return flush_until(Clock::now() + timeout_);
}

Result<void> Connection::flush_until(Clock::time_point deadline) {
    if (out_.empty()) {
        return {};
    }
    auto sent = send_all(out_, {}, deadline);
    out_.clear();
    return sent;
}

Result<void> Connection::append_frame(std::uint16_t command,
                                      std::span<const std::uint8_t> payload) {
    if (!is_open()) {
        return std::unexpected(Error::connection("the connection is closed"));
    }
    if (payload.size() > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(Error::local("the request payload is too large"));
    }
    protocol::RequestHeader request;
    request.magic_code = protocol::MAGIC_CODE;
    request.marker = REQUEST_MARKER;
    request.direction = protocol::DIRECTION_REQUEST;
    request.command = command;
    request.length = static_cast<std::uint32_t>(payload.size());
    const auto head = request.to_bytes();
    out_.insert(out_.end(), head.begin(), head.end());
    out_.insert(out_.end(), payload.begin(), payload.end());
    ++outstanding_;
    return {};
}

Result<Connection::Header> Connection::receive_response_header(const Limits& limits,
                                                               Clock::time_point deadline) {
    if (!is_open()) {
        return std::unexpected(Error::connection("the connection is closed"));
    }
    if (outstanding_ == 0) {
        return std::unexpected(Error::local("no request is waiting for its response"));
    }
    if (auto flushed = flush_until(deadline); !flushed) {
        return std::unexpected(std::move(flushed.error()));
    }

    // Response header, 13 bytes: "QVEX", marker u16, 'R', status u16, length u32 (big-endian).
    std::array<std::uint8_t, protocol::RESPONSE_HEADER_LEN> bytes{};
    if (auto received = receive_header(bytes, deadline); !received) {
        return std::unexpected(std::move(received.error()));
    }
    if (!std::equal(protocol::MAGIC_CODE.begin(), protocol::MAGIC_CODE.end(), bytes.begin())) {
        return std::unexpected(fail(Error::protocol(
            fmt::format("malformed response: bad magic code {:02x} {:02x} {:02x} {:02x}", bytes[0],
                        bytes[1], bytes[2], bytes[3]))));
    }
    if (bytes[6] != protocol::DIRECTION_RESPONSE) {
        return std::unexpected(fail(Error::protocol(fmt::format(
            "malformed response: direction byte 0x{:02x} instead of 0x52 ('R')", bytes[6]))));
    }
    Header header{};
    header.status = static_cast<std::uint16_t>((bytes[7] << 8) | bytes[8]);
    header.length = (std::uint32_t{bytes[9]} << 24) | (std::uint32_t{bytes[10]} << 16) |
                    (std::uint32_t{bytes[11]} << 8) | std::uint32_t{bytes[12]};
    const std::size_t limit = header.status == 0 ? limits.max_payload : MAX_ERROR_TEXT;
    if (header.length > limit) {
        return std::unexpected(fail(Error::protocol(
            fmt::format("malformed response: {} payload bytes where at most {} were expected",
                        header.length, limit))));
    }
    --outstanding_;
    return header;
}

Result<Reply> Connection::receive(const Limits& limits) {
    current_limit_ = timeout_ + limits.extra_time;
    return receive_until(limits, Clock::now() + current_limit_);
}

Result<void> Connection::receive_streamed(const Limits& limits, const PayloadSink& sink) {
    current_limit_ = timeout_ + limits.extra_time;
    return receive_streamed_until(limits, Clock::now() + current_limit_, sink);
}

Result<Reply> Connection::receive_until(const Limits& limits, Clock::time_point deadline) {
    auto header = receive_response_header(limits, deadline);
    if (!header) {
        return std::unexpected(std::move(header.error()));
    }
    Reply reply;
    reply.status = header->status;
    // Grown as bytes arrive rather than reserved from the announced length.
    auto stored = read_payload(header->length, deadline, [&](std::span<const std::uint8_t> part) {
        reply.payload.insert(reply.payload.end(), part.begin(), part.end());
        return Result<void>{};
    });
    if (!stored) {
        return std::unexpected(std::move(stored.error()));
    }
    return reply;
}

Result<void> Connection::receive_streamed_until(const Limits& limits, Clock::time_point deadline,
                                                const PayloadSink& sink) {
    auto header = receive_response_header(limits, deadline);
    if (!header) {
        return std::unexpected(std::move(header.error()));
    }
    if (header->status == 0) {
        return read_payload(header->length, deadline, sink);
    }
    std::string text;
    auto stored = read_payload(header->length, deadline, [&](std::span<const std::uint8_t> part) {
        text.append(part.begin(), part.end());
        return Result<void>{};
    });
    if (!stored) {
        return std::unexpected(std::move(stored.error()));
    }
    return std::unexpected(Error::refused(header->status, std::move(text)));
}

Result<Connection::Clock::time_point> Connection::send_request(
    std::uint16_t command, std::span<const std::uint8_t> payload, const Limits& limits) {
    if (outstanding_ != 0) {
        return std::unexpected(
            Error::local("the responses of earlier requests have not been read yet"));
    }
    current_limit_ = timeout_ + limits.extra_time;
    const auto deadline = Clock::now() + current_limit_;
    if (auto appended = append_frame(command, payload); !appended) {
        return std::unexpected(std::move(appended.error()));
    }
    if (auto sent = flush_until(deadline); !sent) {
        return std::unexpected(std::move(sent.error()));
    }
    return deadline;
}

Result<Reply> Connection::request(std::uint16_t command, std::span<const std::uint8_t> payload,
                                  const Limits& limits) {
    const auto deadline = send_request(command, payload, limits);
    if (!deadline) {
        return std::unexpected(std::move(deadline.error()));
    }
    return receive_until(limits, *deadline);
}

Result<void> Connection::request_streamed(std::uint16_t command,
                                          std::span<const std::uint8_t> payload,
                                          const Limits& limits, const PayloadSink& sink) {
    const auto deadline = send_request(command, payload, limits);
    if (!deadline) {
        return std::unexpected(std::move(deadline.error()));
    }
    return receive_streamed_until(limits, *deadline, sink);
}

}  // namespace client

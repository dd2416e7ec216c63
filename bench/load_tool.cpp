// Loopback load generator for any server speaking the board protocol. Each connection keeps
// `depth` requests in flight, checks every response header and records the time from the write
// of a request to the last byte of its response.
//
//   request  (15 bytes + payload)          response (13 bytes + payload)
//   "QVEX" | marker | 'S' | command |      "QVEX" | 0x0001 | 'R' | status | length
//   reserved | length                      checked: magic, marker, direction, status, length
//
// Each client thread runs its connections on one epoll set. A readable connection is read in
// large chunks into the thread's buffer; every response completed in a chunk is checked and
// timed, response payloads are counted and dropped, and the requests that replace them go out
// in one write.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/frame.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t READ_BUFFER = 1 << 20;
// The requests of one refill go out from a prepared run of identical frames of about this size.
constexpr std::size_t FRAME_RUN_BYTES = 16 << 20;

// Log-linear latency histogram in nanoseconds: exact below 128 ns, then 128 buckets per power
// of two (under 1 % error), fixed size whatever the run length.
class Histogram {
  public:
    void add(std::uint64_t value) {
        ++counts_[index(value)];
        ++total_;
        max_ = std::max(max_, value);
    }

    void merge(const Histogram& other) {
        for (std::size_t i = 0; i < counts_.size(); ++i) {
            counts_[i] += other.counts_[i];
        }
        total_ += other.total_;
        max_ = std::max(max_, other.max_);
    }

    std::uint64_t total() const { return total_; }
    std::uint64_t max() const { return max_; }

    // Returns: the middle of the bucket holding the given fraction of all values, at most the
    // largest value seen.
    double percentile(double fraction) const {
        const auto rank =
            static_cast<std::uint64_t>(fraction * static_cast<double>(total_ - 1)) + 1;
        std::uint64_t seen = 0;
        for (std::size_t i = 0; i < counts_.size(); ++i) {
            seen += counts_[i];
            if (seen >= rank) {
                const double middle =
                    (static_cast<double>(lower(i)) + static_cast<double>(lower(i + 1))) / 2;
                return std::min(middle, static_cast<double>(max_));
            }
        }
        return static_cast<double>(max_);
    }

  private:
    static constexpr unsigned SUB_BITS = 7;
    static constexpr std::uint64_t SUB = 1u << SUB_BITS;

    static std::size_t index(std::uint64_t value) {
        // At most 64 x 128 buckets, so the index fits a size_t on 32 bits too.
        if (value < SUB) {
            return static_cast<std::size_t>(value);
        }
        const unsigned shift = static_cast<unsigned>(std::bit_width(value)) - 1 - SUB_BITS;
        return ((shift + 1) << SUB_BITS) + static_cast<std::size_t>((value >> shift) - SUB);
    }

    static std::uint64_t lower(std::size_t index) {
        const std::size_t block = index >> SUB_BITS;
        const std::uint64_t mantissa = index & (SUB - 1);
        return block == 0 ? mantissa : (SUB + mantissa) << (block - 1);
    }

    std::array<std::uint64_t, 58 << SUB_BITS> counts_{};
    std::uint64_t total_ = 0;
    std::uint64_t max_ = 0;
};

struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 9761;
    unsigned connections = 1;
    unsigned depth = 1;
    unsigned threads = 1;
    std::uint64_t requests = 100000;
    double seconds = 0;
    double time_limit = 120;
    std::uint16_t command = 0x0007;
    Bytes payload;
    std::uint16_t expect_status = 0;
    std::uint32_t max_response_len = 64u << 20;
};

struct Totals {
    Histogram latency;
    std::uint64_t completed = 0;
    std::uint64_t failed = 0;
    std::uint64_t payload_bytes = 0;
    std::string first_error;
};

struct Endpoint {
    sockaddr_storage address{};
    socklen_t length = 0;
};

// Returns: the address if it is a loopback address (127.0.0.0/8 or ::1), else nothing.
std::optional<Endpoint> loopback_endpoint(const std::string& host, std::uint16_t port) {
    Endpoint endpoint;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&endpoint.address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&endpoint.address);
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        if ((ntohl(v4->sin_addr.s_addr) >> 24) != 127) {
            return std::nullopt;
        }
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        endpoint.length = sizeof(sockaddr_in);
        return endpoint;
    }
    if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1 &&
        IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        endpoint.length = sizeof(sockaddr_in6);
        return endpoint;
    }
    return std::nullopt;
}

// One thread's share of the run: its connections on its own epoll set.
class Worker {
  public:
    Worker(const Options& options, const Endpoint& endpoint, Clock::time_point stop_sending,
           Clock::time_point give_up)
        : options_(options),
          endpoint_(endpoint),
          stop_sending_(stop_sending),
          give_up_(give_up),
          read_buffer_(READ_BUFFER) {
        const auto length = static_cast<std::uint32_t>(options.payload.size());
        const auto header = protocol::RequestHeader{.magic_code = protocol::MAGIC_CODE,
                                                    .marker = 0,
                                                    .direction = protocol::DIRECTION_REQUEST,
                                                    .command = options.command,
                                                    .reserved = {},
                                                    .length = length}
                                .to_bytes();
        frame_size_ = header.size() + options.payload.size();
        const std::size_t frames =
            std::clamp<std::size_t>(FRAME_RUN_BYTES / frame_size_, 1, options.depth);
        frames_.reserve(frames * frame_size_);
        for (std::size_t i = 0; i < frames; ++i) {
            frames_.insert(frames_.end(), header.begin(), header.end());
            frames_.insert(frames_.end(), options.payload.begin(), options.payload.end());
        }
    }

    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    ~Worker() {
        for (auto& connection : connections_) {
            if (connection.fd >= 0) {
                ::close(connection.fd);
            }
        }
        if (epoll_ >= 0) {
            ::close(epoll_);
        }
    }

    void add_connection(std::uint64_t quota) {
        connections_.push_back(Connection{});
        connections_.back().quota = quota;
        connections_.back().sent_at.resize(options_.depth);
    }

    void run() {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (epoll_ < 0) {
            fail("epoll: " + std::string(std::strerror(errno)));
            return;
        }
        std::size_t live = 0;
        for (std::size_t i = 0; i < connections_.size(); ++i) {
            if (open(i)) {
                ++live;
            }
        }
        std::vector<epoll_event> events(std::min<std::size_t>(connections_.size(), 1024) + 1);
        while (live > 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up_ - Clock::now());
            const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()),
                                       static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
            if (n < 0 && errno != EINTR) {
                fail("epoll_wait: " + std::string(std::strerror(errno)));
                break;
            }
            for (int i = 0; i < n; ++i) {
                const epoll_event& event = events[static_cast<std::size_t>(i)];
                Connection& connection = connections_[static_cast<std::size_t>(event.data.u64)];
                if (connection.fd < 0) {
                    continue;
                }
                bool alive = true;
                if ((event.events & EPOLLOUT) != 0) {
                    alive = flush(connection);
                }
                if (alive && (event.events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0) {
                    alive = receive(connection);
                }
                if (!alive || finished(connection)) {
                    close(connection);
                    --live;
                }
            }
            if (live > 0 && Clock::now() >= give_up_) {
                for (auto& connection : connections_) {
                    if (connection.fd >= 0) {
                        fail("time limit reached with requests still unanswered");
                        close(connection);
                    }
                }
                live = 0;
            }
        }
    }

    const Totals& totals() const { return totals_; }

  private:
    struct Connection {
        int fd = -1;
        std::uint64_t quota = 0;
        std::uint64_t sent = 0;
        std::uint64_t answered = 0;
        // Write times of the requests in flight, request k at k % depth.
        std::vector<Clock::time_point> sent_at;
        std::array<std::uint8_t, protocol::RESPONSE_HEADER_LEN> header{};
        std::size_t header_len = 0;
        std::uint64_t body_left = 0;
        std::uint64_t body_len = 0;
        // Requests queued but not yet taken by the socket, in bytes, and the stream position.
        std::uint64_t unsent = 0;
        std::uint64_t written = 0;
        bool wants_output = false;
    };

    void fail(std::string message) {
        ++totals_.failed;
        if (totals_.first_error.empty()) {
            totals_.first_error = std::move(message);
        }
    }

    void close(Connection& connection) {
        ::close(connection.fd);
        connection.fd = -1;
    }

    bool finished(const Connection& connection) const {
        return connection.answered == connection.sent &&
               (connection.sent == connection.quota || Clock::now() >= stop_sending_);
    }

    // Connects and sends the first burst.
    // Returns: whether the connection is running.
    bool open(std::size_t index) {
        Connection& connection = connections_[index];
        if (connection.quota == 0) {
            return false;
        }
        const auto* address = reinterpret_cast<const sockaddr*>(&endpoint_.address);
        connection.fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connection.fd < 0 || ::connect(connection.fd, address, endpoint_.length) != 0) {
            fail("connect: " + std::string(std::strerror(errno)));
            if (connection.fd >= 0) {
                close(connection);
            }
            return false;
        }
        const int on = 1;
        ::setsockopt(connection.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ::fcntl(connection.fd, F_SETFL, ::fcntl(connection.fd, F_GETFL) | O_NONBLOCK);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = index;
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, connection.fd, &event) != 0) {
            fail("epoll_ctl: " + std::string(std::strerror(errno)));
            close(connection);
            return false;
        }
        if (!queue(connection, std::min<std::uint64_t>(options_.depth, connection.quota),
                   Clock::now())) {
            close(connection);
            return false;
        }
        return true;
    }

    bool watch_output(Connection& connection, bool on) {
        connection.wants_output = on;
        epoll_event event{};
        event.events = on ? EPOLLIN | EPOLLOUT : EPOLLIN;
        event.data.u64 = static_cast<std::uint64_t>(&connection - connections_.data());
        if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, connection.fd, &event) != 0) {
            fail("epoll_ctl: " + std::string(std::strerror(errno)));
            return false;
        }
        return true;
    }

    // Queues `count` more requests, written at `now`, and sends what the socket takes.
    bool queue(Connection& connection, std::uint64_t count, Clock::time_point now) {
        for (std::uint64_t i = 0; i < count; ++i) {
            connection.sent_at[static_cast<std::size_t>((connection.sent + i) % options_.depth)] =
                now;
        }
        connection.sent += count;
        connection.unsent += count * frame_size_;
        return connection.wants_output || flush(connection);
    }

    // Returns: false on a write error.
    bool flush(Connection& connection) {
        while (connection.unsent > 0) {
            const auto offset = static_cast<std::size_t>(connection.written % frame_size_);
            const auto size = static_cast<std::size_t>(
                std::min<std::uint64_t>(connection.unsent, frames_.size() - offset));
            const ssize_t n = ::send(connection.fd, frames_.data() + offset, size, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (errno == EAGAIN) {
                    return connection.wants_output || watch_output(connection, true);
                }
                fail("write: " + std::string(std::strerror(errno)));
                return false;
            }
            connection.unsent -= static_cast<std::uint64_t>(n);
            connection.written += static_cast<std::uint64_t>(n);
        }
        return !connection.wants_output || watch_output(connection, false);
    }

    // Returns: what is wrong with a response header, or nothing.
    std::optional<std::string> check(
        const std::array<std::uint8_t, protocol::RESPONSE_HEADER_LEN>& header,
        std::uint32_t length) const {
        if (header[0] != 'Q' || header[1] != 'V' || header[2] != 'E' || header[3] != 'X') {
            return "bad magic code";
        }
        if (header[4] != 0x00 || header[5] != 0x01) {
            return "marker is not 1";
        }
        if (header[6] != 'R') {
            return "direction is not 'R'";
        }
        const auto status = static_cast<std::uint16_t>((header[7] << 8) | header[8]);
        if (status != options_.expect_status) {
            return fmt::format("status {:#06x}, expected {:#06x}", status, options_.expect_status);
        }
        if (length > options_.max_response_len) {
            return fmt::format("length {} exceeds {}", length, options_.max_response_len);
        }
        return std::nullopt;
    }

    void complete(Connection& connection, Clock::time_point now) {
        const Clock::time_point sent_at =
            connection.sent_at[static_cast<std::size_t>(connection.answered % options_.depth)];
        totals_.latency.add(static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(now - sent_at).count()));
        ++connection.answered;
        ++totals_.completed;
        totals_.payload_bytes += connection.body_len;
    }

    // Reads what has arrived, takes every response completed in it and sends as many new
    // requests as responses came back, in one write.
    // Returns: false when the connection has failed.
    bool receive(Connection& connection) {
        std::uint64_t completed = 0;
        Clock::time_point now;
        for (;;) {
            const ssize_t n = ::recv(connection.fd, read_buffer_.data(), read_buffer_.size(), 0);
            if (n == 0) {
                fail(connection.answered < connection.sent ? "read: connection closed"
                                                           : "connection closed by the server");
                return false;
            }
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (errno == EAGAIN) {
                    break;
                }
                fail("read: " + std::string(std::strerror(errno)));
                return false;
            }
            now = Clock::now();
            const std::uint8_t* p = read_buffer_.data();
            const std::uint8_t* const end = p + n;
            while (p < end) {
                if (connection.body_left > 0) {
                    const auto take = std::min<std::uint64_t>(connection.body_left,
                                                              static_cast<std::uint64_t>(end - p));
                    p += take;
                    connection.body_left -= take;
                    if (connection.body_left == 0) {
                        complete(connection, now);
                        ++completed;
                    }
                    continue;
                }
                const std::size_t take =
                    std::min<std::size_t>(protocol::RESPONSE_HEADER_LEN - connection.header_len,
                                          static_cast<std::size_t>(end - p));
                std::memcpy(connection.header.data() + connection.header_len, p, take);
                connection.header_len += take;
                p += take;
                if (connection.header_len < protocol::RESPONSE_HEADER_LEN) {
                    break;
                }
                connection.header_len = 0;
                const auto& h = connection.header;
                const std::uint32_t length = (std::uint32_t{h[9]} << 24) |
                                             (std::uint32_t{h[10]} << 16) |
                                             (std::uint32_t{h[11]} << 8) | h[12];
                if (auto problem = check(h, length)) {
                    fail(*problem);
                    return false;
                }
                if (connection.answered >= connection.sent) {
                    fail("response without a request");
                    return false;
                }
                connection.body_len = length;
                connection.body_left = length;
                if (length == 0) {
                    complete(connection, now);
                    ++completed;
                }
            }
            if (static_cast<std::size_t>(n) < read_buffer_.size()) {
                break;
            }
        }
        if (completed > 0 && now < stop_sending_ && connection.sent < connection.quota) {
            return queue(connection, std::min(completed, connection.quota - connection.sent), now);
        }
        return true;
    }

    const Options& options_;
    Endpoint endpoint_;
    Clock::time_point stop_sending_;
    Clock::time_point give_up_;
    int epoll_ = -1;
    std::size_t frame_size_ = 0;
    Bytes frames_;
    Bytes read_buffer_;
    std::vector<Connection> connections_;
    Totals totals_;
};

std::string json_text(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::optional<std::uint16_t> parse_u16(const std::string& text) {
    try {
        std::size_t used = 0;
        const unsigned long value = std::stoul(text, &used, 0);
        if (used == text.size() && value <= 0xFFFF) {
            return static_cast<std::uint16_t>(value);
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::optional<Bytes> parse_hex(std::string text) {
    std::erase_if(text, [](char c) { return c == ' ' || c == ':'; });
    if (text.starts_with("0x") || text.starts_with("0X")) {
        text.erase(0, 2);
    }
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    Bytes bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const auto byte = parse_u16("0x" + text.substr(i, 2));
        if (!byte) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<std::uint8_t>(*byte));
    }
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Loopback load tool for servers of the board protocol"};
    Options options;
    std::string command_text = "0x0007";
    std::string payload_text;
    std::string expect_text = "0";
    bool json = false;
    app.add_option("--host", options.host, "server address (loopback only)")->capture_default_str();
    app.add_option("--port", options.port, "server port")->capture_default_str();
    app.add_option("--connections", options.connections, "parallel connections")
        ->check(CLI::Range(1u, 10000u))
        ->capture_default_str();
    app.add_option("--depth", options.depth, "pipelined requests in flight per connection")
        ->check(CLI::Range(1u, 4096u))
        ->capture_default_str();
    app.add_option("--threads", options.threads, "client threads, each with its own connections")
        ->check(CLI::Range(1u, 64u))
        ->capture_default_str();
    app.add_option("--requests", options.requests, "total requests over all connections")
        ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{1} << 40))
        ->capture_default_str();
    app.add_option("--seconds", options.seconds,
                   "stop sending after this many seconds (with --requests: whichever comes first)")
        ->check(CLI::Range(0.0, 3600.0));
    app.add_option("--time-limit", options.time_limit,
                   "abandon the run, as failed, if it has not finished after this many seconds")
        ->check(CLI::Range(0.1, 7200.0))
        ->capture_default_str();
    app.add_option("--command", command_text, "command code (decimal or 0x hex)")
        ->capture_default_str();
    std::size_t payload_size = 0;
    auto* payload_option =
        app.add_option("--payload", payload_text, "request payload as hex bytes, e.g. 00000400");
    app.add_option("--payload-size", payload_size, "request payload of this many zero bytes")
        ->check(CLI::Range(std::size_t{0}, std::size_t{1} << 30))
        ->excludes(payload_option);
    app.add_option("--expect-status", expect_text, "status every response must carry")
        ->capture_default_str();
    app.add_option("--max-response-len", options.max_response_len,
                   "largest response payload accepted as sane")
        ->capture_default_str();
    app.add_flag("--json", json,
                 "print one JSON object (requests, seconds, rates, latency in us, failed, "
                 "cpu_seconds) instead of the text report");
    CLI11_PARSE(app, argc, argv);

    const auto command = parse_u16(command_text);
    const auto expect = parse_u16(expect_text);
    const auto payload = parse_hex(payload_text);
    if (!command || !expect || !payload) {
        std::fprintf(stderr,
                     "Error: --command and --expect-status take a 16-bit number, "
                     "--payload an even number of hex digits\n");
        return 2;
    }
    options.command = *command;
    options.expect_status = *expect;
    options.payload = payload_size > 0 ? Bytes(payload_size) : *payload;
    if (options.seconds > 0 && !app.count("--requests")) {
        options.requests = std::uint64_t{1} << 40;
    }

    const auto endpoint = loopback_endpoint(options.host, options.port);
    if (!endpoint) {
        std::fprintf(stderr, "Error: --host must be a loopback address, got '%s'\n",
                     options.host.c_str());
        return 2;
    }

    const auto start = Clock::now();
    const auto stop_sending = options.seconds > 0
                                  ? start + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(options.seconds))
                                  : Clock::time_point::max();
    const auto give_up = start + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(options.time_limit));

    const unsigned threads = std::min(options.threads, options.connections);
    std::vector<std::unique_ptr<Worker>> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.push_back(std::make_unique<Worker>(options, *endpoint, stop_sending, give_up));
    }
    for (unsigned c = 0; c < options.connections; ++c) {
        const std::uint64_t quota =
            options.requests / options.connections + (c < options.requests % options.connections);
        workers[c % threads]->add_connection(quota);
    }
    {
        std::vector<std::jthread> running;
        for (auto& worker : workers) {
            running.emplace_back([&worker] { worker->run(); });
        }
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;

    Totals totals;
    for (const auto& worker : workers) {
        totals.latency.merge(worker->totals().latency);
        totals.completed += worker->totals().completed;
        totals.failed += worker->totals().failed;
        totals.payload_bytes += worker->totals().payload_bytes;
        if (totals.first_error.empty()) {
            totals.first_error = worker->totals().first_error;
        }
    }
    const double rate = static_cast<double>(totals.completed) / elapsed;
    const double megabytes = static_cast<double>(totals.payload_bytes) / elapsed / 1e6;

    if (json) {
        const auto latency = [&totals](double fraction) {
            return totals.latency.total() > 0
                       ? fmt::format("{:.1f}", totals.latency.percentile(fraction) / 1e3)
                       : std::string("null");
        };
        std::printf(
            "{\"requests\": %llu, \"seconds\": %.4f, \"requests_per_s\": %.1f, "
            "\"mb_per_s\": %.2f, \"p50_us\": %s, \"p90_us\": %s, \"p99_us\": %s, "
            "\"max_us\": %s, \"failed\": %llu, \"cpu_seconds\": %.4f, \"first_failure\": %s}\n",
            static_cast<unsigned long long>(totals.completed), elapsed, rate, megabytes,
            latency(0.50).c_str(), latency(0.90).c_str(), latency(0.99).c_str(),
            totals.latency.total() > 0
                ? fmt::format("{:.1f}", static_cast<double>(totals.latency.max()) / 1e3).c_str()
                : "null",
            static_cast<unsigned long long>(totals.failed), cpu,
            totals.failed > 0 ? json_text(totals.first_error).c_str() : "null");
        return totals.failed > 0 ? 1 : 0;
    }

    std::printf(
        "target %s:%u  command %#06x  payload %zu B  connections %u  depth %u  threads %u\n",
        options.host.c_str(), options.port, options.command, options.payload.size(),
        options.connections, options.depth, threads);
    std::printf(
        "completed %llu  failures %llu  in %.3f s:  %.0f requests/s  %.1f MB/s "
        "response payload  (load tool CPU %.2f s)\n",
        static_cast<unsigned long long>(totals.completed),
        static_cast<unsigned long long>(totals.failed), elapsed, rate, megabytes, cpu);
    if (totals.latency.total() > 0) {
        std::printf("latency us:  p50 %.1f  p90 %.1f  p99 %.1f  max %.1f\n",
                    totals.latency.percentile(0.50) / 1e3, totals.latency.percentile(0.90) / 1e3,
                    totals.latency.percentile(0.99) / 1e3,
                    static_cast<double>(totals.latency.max()) / 1e3);
    }
    if (totals.failed > 0) {
        std::printf("first failure: %s\n", totals.first_error.c_str());
        return 1;
    }
    return 0;
}

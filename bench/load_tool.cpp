// Loopback load generator for any server speaking the board protocol. Each connection keeps
// `depth` requests in flight, checks every response header and records the time from the write
// of a request to the last byte of its response.
//
//   request  (15 bytes + payload)          response (13 bytes + payload)
//   "QVEX" | marker | 'S' | command |      "QVEX" | 0x0001 | 'R' | status | length
//   reserved | length                      checked: magic, marker, direction, status, length
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/frame.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using protocol::Bytes;
constexpr auto AS_TUPLE = asio::experimental::as_tuple(asio::use_awaitable);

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

// One thread's share of the run: its connections on its own io_context.
class Worker {
  public:
    Worker(const Options& options, asio::ip::tcp::endpoint endpoint, Clock::time_point stop_sending,
           Clock::time_point give_up)
        : options_(options),
          endpoint_(endpoint),
          stop_sending_(stop_sending),
          give_up_(give_up),
          watchdog_(context_) {
        const auto header =
            protocol::RequestHeader{.magic_code = protocol::MAGIC_CODE,
                                    .marker = 0,
                                    .direction = protocol::DIRECTION_REQUEST,
                                    .command = options.command,
                                    .reserved = {},
                                    .length = static_cast<std::uint32_t>(options.payload.size())}
                .to_bytes();
        frame_.assign(header.begin(), header.end());
        frame_.insert(frame_.end(), options.payload.begin(), options.payload.end());
    }

    void add_connection(std::uint64_t quota) { quotas_.push_back(quota); }

    void run() {
        live_ = quotas_.size();
        for (const std::uint64_t quota : quotas_) {
            asio::co_spawn(context_, drive(quota), asio::detached);
        }
        watchdog_.expires_at(give_up_);
        watchdog_.async_wait([this](std::error_code error) {
            if (!error) {
                fail("time limit reached with requests still unanswered");
                for (auto* socket : sockets_) {
                    std::error_code ignored;
                    socket->close(ignored);
                }
            }
        });
        context_.run();
    }

    const Totals& totals() const { return totals_; }

  private:
    void fail(std::string message) {
        ++totals_.failed;
        if (totals_.first_error.empty()) {
            totals_.first_error = std::move(message);
        }
    }

    // Returns: what is wrong with a response header, or nothing.
    std::optional<std::string> check(const std::array<std::uint8_t, 13>& header,
                                     std::uint32_t length) const {
        if (!std::equal(protocol::MAGIC_CODE.begin(), protocol::MAGIC_CODE.end(), header.begin())) {
            return "bad magic code";
        }
        if (header[4] != 0x00 || header[5] != 0x01) {
            return "marker is not 1";
        }
        if (header[6] != protocol::DIRECTION_RESPONSE) {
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

    asio::awaitable<void> drive(std::uint64_t quota) {
        asio::ip::tcp::socket socket(context_);
        sockets_.push_back(&socket);
        co_await connection(socket, quota);
        std::erase(sockets_, &socket);
        if (--live_ == 0) {
            watchdog_.cancel();
        }
    }

    asio::awaitable<void> connection(asio::ip::tcp::socket& socket, std::uint64_t quota) {
        auto [connect_error] = co_await socket.async_connect(endpoint_, AS_TUPLE);
        if (connect_error) {
            fail("connect: " + connect_error.message());
            co_return;
        }
        socket.set_option(asio::ip::tcp::no_delay(true));

        std::deque<Clock::time_point> in_flight;
        Bytes burst;
        const std::uint64_t first = std::min<std::uint64_t>(options_.depth, quota);
        for (std::uint64_t i = 0; i < first; ++i) {
            burst.insert(burst.end(), frame_.begin(), frame_.end());
            in_flight.push_back(Clock::now());
        }
        std::uint64_t sent = first;
        if (auto [error, n] = co_await asio::async_write(socket, asio::buffer(burst), AS_TUPLE);
            error) {
            fail("write: " + error.message());
            co_return;
        }

        std::array<std::uint8_t, protocol::RESPONSE_HEADER_LEN> header{};
        Bytes body;
        while (!in_flight.empty()) {
            if (auto [error, n] = co_await asio::async_read(socket, asio::buffer(header), AS_TUPLE);
                error) {
                fail("read: " + error.message());
                co_return;
            }
            const std::uint32_t length = (std::uint32_t{header[9]} << 24) |
                                         (std::uint32_t{header[10]} << 16) |
                                         (std::uint32_t{header[11]} << 8) | header[12];
            if (auto problem = check(header, length)) {
                fail(*problem);
                co_return;
            }
            body.resize(length);
            if (auto [error, n] = co_await asio::async_read(socket, asio::buffer(body), AS_TUPLE);
                error) {
                fail("read payload: " + error.message());
                co_return;
            }
            const auto now = Clock::now();
            totals_.latency.add(static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(now - in_flight.front())
                    .count()));
            in_flight.pop_front();
            ++totals_.completed;
            totals_.payload_bytes += length;

            if (sent < quota && now < stop_sending_) {
                in_flight.push_back(Clock::now());
                ++sent;
                if (auto [error, n] =
                        co_await asio::async_write(socket, asio::buffer(frame_), AS_TUPLE);
                    error) {
                    fail("write: " + error.message());
                    co_return;
                }
            }
        }
    }

    const Options& options_;
    asio::ip::tcp::endpoint endpoint_;
    Clock::time_point stop_sending_;
    Clock::time_point give_up_;
    asio::io_context context_{1};
    asio::steady_timer watchdog_;
    Bytes frame_;
    std::vector<std::uint64_t> quotas_;
    std::vector<asio::ip::tcp::socket*> sockets_;
    std::size_t live_ = 0;
    Totals totals_;
};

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

    std::error_code error;
    const auto address = asio::ip::make_address(options.host, error);
    if (error || !address.is_loopback()) {
        std::fprintf(stderr, "Error: --host must be a loopback address, got '%s'\n",
                     options.host.c_str());
        return 2;
    }
    const asio::ip::tcp::endpoint endpoint(address, options.port);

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
        workers.push_back(std::make_unique<Worker>(options, endpoint, stop_sending, give_up));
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

    std::printf(
        "target %s:%u  command %#06x  payload %zu B  connections %u  depth %u  threads %u\n",
        options.host.c_str(), options.port, options.command, options.payload.size(),
        options.connections, options.depth, threads);
    std::printf(
        "completed %llu  failures %llu  in %.3f s:  %.0f requests/s  %.1f MB/s "
        "response payload\n",
        static_cast<unsigned long long>(totals.completed),
        static_cast<unsigned long long>(totals.failed), elapsed,
        static_cast<double>(totals.completed) / elapsed,
        static_cast<double>(totals.payload_bytes) / elapsed / 1e6);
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

// One TCP connection to the service: request frames out, response frames in, strictly in order.
//
// Every wait (resolving, connecting, sending, receiving) is bounded by the connection's time
// limit; nothing blocks longer. After a connection or protocol error the connection is closed,
// because the byte stream can no longer be trusted to be at a frame boundary. A refused request
// (non-zero status) leaves it usable.
//
// A Connection is used by one thread at a time; separate connections share nothing and may be
// used from separate threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/commands.hpp"
#include "client/error.hpp"
#include "protocol/frame.hpp"

namespace client {

inline constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{5000};
// Success payloads of the generic request are held in memory up to this size.
inline constexpr std::size_t DEFAULT_MAX_PAYLOAD = 64 * 1024 * 1024;
// An error payload is a short text; anything longer is not a response of this service.
inline constexpr std::size_t MAX_ERROR_TEXT = 64 * 1024;

struct Reply {
    std::uint16_t status = 0;
    protocol::Bytes payload;
};

struct Limits {
    // A success payload announced larger than this is refused before it is read.
    std::size_t max_payload = DEFAULT_MAX_PAYLOAD;
    // Added to the time limit of this exchange (a UART transfer waits on the board).
    std::chrono::milliseconds extra_time{0};
};

// Receives a success payload in parts, in order. Returning an error ends the exchange (the
// connection is closed, since the rest of the payload is left unread).
using PayloadSink = std::function<Result<void>(std::span<const std::uint8_t>)>;

class Connection {
  public:
    // Resolves `host` (a name or a numeric IPv4/IPv6 address), connects and sets TCP_NODELAY.
    // Returns: a Connection error "cannot connect to <host>:<port>: <reason>".
    static Result<Connection> open(std::string_view host, std::uint16_t port,
                                   std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Sends one request and reads its response, both within the time limit (plus
    // `limits.extra_time`), when no pipelined response is outstanding. The reply carries
    // whatever status the service sent.
    // Returns: a Connection error (closed, timed out, socket failure) or a Protocol error (bad
    // magic code or direction, truncated frame, payload above the limit).
    Result<Reply> request(std::uint16_t command, std::span<const std::uint8_t> payload,
                          const Limits& limits = {});

    // As `request`, but a success payload goes to `sink` in parts instead of into memory.
    // Returns: additionally, a Refused error carrying the status and text of a refused request.
    Result<void> request_streamed(std::uint16_t command, std::span<const std::uint8_t> payload,
                                  const Limits& limits, const PayloadSink& sink);

    // Pipelining: `send` writes a request without waiting for its response, so several can be
    // outstanding; `receive` and `receive_streamed` then read the response of the oldest
    // outstanding request, the service answering strictly in request order. The time limit
    // of a receive (plus `limits.extra_time`) counts from the call, so a response waiting
    // behind others is not charged for their time. `queue` is `send` without the write: the
    // requests queued go out together, with one write, at the next `send`, `flush` or receive
    // (or once they are many).
    // Returns: the errors of `request` and `request_streamed`; a Local error when no request
    // is outstanding.
    Result<void> send(std::uint16_t command, std::span<const std::uint8_t> payload);
    Result<void> queue(std::uint16_t command, std::span<const std::uint8_t> payload);
    Result<void> flush();
    Result<Reply> receive(const Limits& limits = {});
    Result<void> receive_streamed(const Limits& limits, const PayloadSink& sink);
    // Requests sent whose responses have not been read yet.
    std::size_t outstanding() const { return outstanding_; }

    bool is_open() const { return fd_ >= 0; }
    void close();

    std::chrono::milliseconds timeout() const { return timeout_; }
    void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
    // "host:port" as given to `open`.
    const std::string& peer() const { return peer_; }

  private:
    using Clock = std::chrono::steady_clock;
    struct Header {
        std::uint16_t status;
        std::uint32_t length;
    };

    Connection(int fd, std::string peer, std::chrono::milliseconds timeout)
        : fd_(fd), peer_(std::move(peer)), timeout_(timeout) {}

    // Sends one request when no answer is outstanding. Returns: the answer's deadline.
    Result<Clock::time_point> send_request(std::uint16_t command,
                                           std::span<const std::uint8_t> payload,
                                           const Limits& limits);
    // Adds a request to the queue of those not written yet.
    Result<void> append_frame(std::uint16_t command, std::span<const std::uint8_t> payload);
    Result<void> flush_until(Clock::time_point deadline);
    Result<Header> receive_response_header(const Limits& limits, Clock::time_point deadline);
    Result<Reply> receive_until(const Limits& limits, Clock::time_point deadline);
    Result<void> receive_streamed_until(const Limits& limits, Clock::time_point deadline,
                                        const PayloadSink& sink);
    Result<void> send_all(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body,
                          Clock::time_point deadline);
    Result<void> receive_header(std::span<std::uint8_t> out, Clock::time_point deadline);
    Result<void> read_payload(std::uint32_t length, Clock::time_point deadline,
                              const PayloadSink& sink);
    // Reads what the socket holds into the receive buffer, waiting for at least one byte; called
    // only when the buffer holds less than the next header, or nothing of a payload.
    // Returns: the bytes read, 0 when the service closed the connection.
    Result<std::size_t> fill(Clock::time_point deadline);
    // Closes the connection and passes `error` on.
    Error fail(Error error);

    int fd_ = -1;
    std::string peer_;
    std::chrono::milliseconds timeout_;
    std::chrono::milliseconds current_limit_{0};
    std::size_t outstanding_ = 0;
    // Requests queued and not written yet.
    std::vector<std::uint8_t> out_;
    // Bytes received and not taken yet: in_[in_begin_, in_end_). Responses are read from the
    // socket in large reads, several at once when the service has sent several.
    std::vector<std::uint8_t> in_;
    std::size_t in_begin_ = 0;
    std::size_t in_end_ = 0;
};

}  // namespace client

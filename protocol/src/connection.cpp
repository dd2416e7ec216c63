// The request loop of one connection.
//
// Bytes are read into the connection's buffer as they come, as many as the socket has; every
// complete frame in the buffer is served in order, and the answers produced meanwhile leave
// together in one gather write before the connection reads again. So a client that pipelines
// gets its answers in batches, and one that stops reading stops its own connection: nothing
// more is read while its answers wait to be sent.
#include "connection.hpp"

#include <poll.h>

#include <array>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "log/log.hpp"
#include "request_buffer.hpp"

namespace protocol {

namespace {

constexpr const char* TARGET = "protocol";

constexpr auto AS_TUPLE = asio::experimental::as_tuple(asio::use_awaitable);

// Answers up to this size are copied beside their headers, so that a batch of small answers is
// one contiguous piece; larger ones are sent from where they lie.
constexpr std::size_t COPY_LIMIT = 1024;
// A batch is written once its answers reach this size, before further requests are served.
constexpr std::size_t BATCH_LIMIT = 256 * 1024;
// How long a connection that needs more room than the process-wide budget has waits between
// tries.
constexpr std::chrono::milliseconds BUDGET_RETRY{10};

std::span<const std::uint8_t> text_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Returns: the framing error text for a header the connection must not serve, empty otherwise.
std::string_view check_header(const RequestHeader& header) {
    if (header.magic_code != MAGIC_CODE) {
        LOG_ERROR(TARGET, "Invalid magic code");
        return "Invalid magic code";
    }
    if (header.direction != DIRECTION_REQUEST) {
        LOG_ERROR(TARGET, "Invalid direction");
        return "Invalid direction";
    }
    if (header.length > MAX_PAYLOAD_LEN) {
        LOG_ERROR(TARGET, "Payload too large");
        return "Payload too large";
    }
    return {};
}

enum class HandlerOutcome { Respond, CloseConnection, Abort };

// Calls the handler on this thread. An exception never leaves the connection: the handler's
// own AbortConnection drops the connection without a word, anything else closes it.
HandlerOutcome call_handler(CommandHandler handler, Request request, ResponseParts& response) {
    try {
        response = to_response(handler(std::move(request)));
        return HandlerOutcome::Respond;
    } catch (const AbortConnection&) {
        return HandlerOutcome::Abort;
    } catch (const std::exception& error) {
        LOG_ERROR(TARGET, "Handler failed: {}", error.what());
    } catch (...) {
        LOG_ERROR(TARGET, "Handler failed: unknown exception");
    }
    return HandlerOutcome::CloseConnection;
}

// Whether the peer has sent its last byte (closed, or shut down its sending side) or reset the
// connection. Looks without reading.
bool peer_has_closed(int fd) {
    pollfd watched{.fd = fd, .events = POLLRDHUP, .revents = 0};
    return ::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool peer_has_reset(int fd) {
    pollfd watched{.fd = fd, .events = 0, .revents = 0};
    return ::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLHUP | POLLERR)) != 0;
}

// The answers of one batch, in order: small ones copied behind their headers, large ones kept
// where they are (a sample window's view costs no copy).
class ResponseBatch {
  public:
    // Returns: true when the batch keeps a view of memory it does not own, which must be sent
    // before anything can change it.
    bool add(ResponseParts& response) {
        append(response.header);
        const auto body = response.payload.bytes();
        bytes_ += RESPONSE_HEADER_LEN + body.size();
        if (body.size() <= COPY_LIMIT) {
            append(body);
            return false;
        }
        const bool view = response.payload.borrowed();
        payloads_.push_back(std::move(response.payload));
        pieces_.push_back({.payload = payloads_.size() - 1, .offset = 0, .size = body.size()});
        return view;
    }

    bool empty() const { return bytes_ == 0; }
    std::size_t size() const { return bytes_; }

    // What is left to send, as buffers for one gather write (all of the batch until sent()
    // counts some as sent). Nothing may be added before the batch is sent.
    std::span<const asio::const_buffer> unsent() {
        if (!listed_) {
            for (const Piece& piece : pieces_) {
                if (piece.payload) {
                    const auto body = payloads_[*piece.payload].bytes();
                    buffers_.emplace_back(body.data(), body.size());
                } else {
                    buffers_.emplace_back(copied_.data() + piece.offset, piece.size);
                }
            }
            listed_ = true;
        }
        return std::span(buffers_).subspan(first_);
    }

    // Counts `count` more bytes as sent. Returns: true once all are, and the batch is empty.
    bool sent(std::size_t count) {
        while (first_ < buffers_.size() && count >= buffers_[first_].size()) {
            count -= buffers_[first_].size();
            ++first_;
        }
        if (first_ < buffers_.size()) {
            buffers_[first_] += count;
            return false;
        }
        clear();
        return true;
    }

    void clear() {
        payloads_.clear();
        pieces_.clear();
        buffers_.clear();
        first_ = 0;
        listed_ = false;
        bytes_ = 0;
        copied_.clear();
        // A batch of many answers leaves a large copy area behind; an idle connection keeps
        // only a small one.
        if (copied_.capacity() > BATCH_LIMIT / 4) {
            copied_.shrink_to_fit();
        }
    }

  private:
    // A run of copied bytes, or a payload sent from where it lies.
    struct Piece {
        std::optional<std::size_t> payload;
        std::size_t offset;
        std::size_t size;
    };

    void append(std::span<const std::uint8_t> bytes) {
        if (bytes.empty()) {
            return;
        }
        if (pieces_.empty() || pieces_.back().payload) {
            pieces_.push_back({.payload = std::nullopt, .offset = copied_.size(), .size = 0});
        }
        copied_.insert(copied_.end(), bytes.begin(), bytes.end());
        pieces_.back().size += bytes.size();
    }

    Bytes copied_;
    std::vector<Payload> payloads_;
    std::vector<Piece> pieces_;
    std::vector<asio::const_buffer> buffers_;
    std::size_t first_ = 0;
    bool listed_ = false;
    std::size_t bytes_ = 0;
};

struct LaneResult {
    HandlerOutcome outcome;
    ResponseParts response;
};

// A request's handler as its lane runs it. A request that waited behind others is told that
// nobody waits for its answer when its client has closed the connection meanwhile.
struct LaneWork {
    CommandHandler handler;
    Request request;
    std::stop_source stop;
    int fd;

    LaneResult operator()(const LaneTurn& turn) {
        if (turn.queued_since && peer_has_closed(fd)) {
            stop.request_stop();
        }
        request.context = {.abandon = stop.get_token(), .queued_since = turn.queued_since};
        LaneResult done{};
        done.outcome = call_handler(handler, std::move(request), done.response);
        return done;
    }
};

class Connection {
  public:
    Connection(asio::ip::tcp::socket socket, Dispatch dispatch)
        : socket_(std::move(socket)), dispatch_(dispatch) {
        std::error_code ignored;
        socket_.non_blocking(true, ignored);
    }

    asio::awaitable<void> run() {
        if (co_await serve() == End::Abort) {
            co_return;
        }
        std::error_code shutdown_error;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_send, shutdown_error);
        if (shutdown_error) {
            LOG_ERROR(TARGET, "Failed to shutdown stream: {}", io_error_text(shutdown_error));
        }
        LOG_INFO(TARGET, "Connection closed");
    }

  private:
    enum class End { Close, Abort };

    asio::awaitable<End> serve() {
        for (;;) {
            for (;;) {
                const auto unread = in_.unread();
                if (!header_) {
                    if (unread.size() < REQUEST_HEADER_LEN) {
                        break;
                    }
                    // Cannot fail: there are enough bytes for a header.
                    header_ = *RequestHeader::parse(unread);
                    if (const auto error = check_header(*header_); !error.empty()) {
                        co_return co_await end_with(error);
                    }
                }
                const std::size_t frame = REQUEST_HEADER_LEN + header_->length;
                if (unread.size() < frame) {
                    break;
                }
                Request request{*header_,
                                Bytes(unread.begin() + REQUEST_HEADER_LEN,
                                      unread.begin() + static_cast<std::ptrdiff_t>(frame))};
                in_.consume(frame);
                header_.reset();
                ResponseParts response;
                HandlerOutcome outcome = HandlerOutcome::Respond;
                const std::size_t lane =
                    dispatch_.route == nullptr ? ON_LOOP : dispatch_.route(request.header);
                if (lane == ON_LOOP) {
                    outcome = call_handler(dispatch_.handler, std::move(request), response);
                } else {
                    // The answers before it leave first: the wait may be long.
                    if (!co_await flush()) {
                        co_return End::Close;
                    }
                    auto done = co_await call_on_lane(lane, std::move(request));
                    outcome = done.outcome;
                    response = std::move(done.response);
                }
                if (outcome == HandlerOutcome::Respond) {
                    // A view (a read-out of the sample memory) leaves before the next request
                    // is served: that request may start a capture that rewrites the memory.
                    const bool view = batch_.add(response);
                    if ((view || batch_.size() >= BATCH_LIMIT) && !co_await flush()) {
                        co_return End::Close;
                    }
                    continue;
                }
                const bool flushed = co_await flush();
                co_return (outcome == HandlerOutcome::Abort && flushed) ? End::Abort : End::Close;
            }
            // The batch's answers; the coroutine is entered only when the socket cannot take
            // them at once.
            if (const Written now = write_now();
                now == Written::Failed || (now == Written::Partly && !co_await flush())) {
                co_return End::Close;
            }
            if (!header_ || REQUEST_HEADER_LEN + header_->length <= RequestBuffer::BASE) {
                in_.shrink();
            }
            auto room = in_.room();
            while (room.empty()) {
                const std::size_t wanted =
                    REQUEST_HEADER_LEN + (header_ ? header_->length : std::uint32_t{0});
                if (in_.grow(wanted)) {
                    room = in_.room();
                    break;
                }
                asio::steady_timer retry(socket_.get_executor(), BUDGET_RETRY);
                co_await retry.async_wait(AS_TUPLE);
            }
            auto [read_error, received] =
                co_await socket_.async_read_some(asio::buffer(room.data(), room.size()), AS_TUPLE);
            in_.commit(read_error ? 0 : received);
            if (read_error) {
                if (header_) {
                    LOG_ERROR(TARGET, "Failed to read payload");
                    co_return co_await end_with("Read payload error");
                }
                LOG_INFO(TARGET, "No header received, Disconnecting");
                co_return End::Close;
            }
        }
    }

    // Runs the handler on its lane while this loop serves other connections. A reset of the
    // connection meanwhile, and a close while the request still waits behind others, tell the
    // handler that nobody waits for its answer.
    asio::awaitable<LaneResult> call_on_lane(std::size_t lane, Request request) {
        std::stop_source stop;
        const int fd = socket_.native_handle();
        socket_.async_wait(asio::socket_base::wait_error,
                           [stop, fd](const std::error_code& error) mutable {
                               if (!error && peer_has_reset(fd)) {
                                   stop.request_stop();
                               }
                           });
        // Named, not a temporary of the co_await expression: g++ 12 destroys such temporaries
        // twice when the coroutine resumes.
        auto running = dispatch_.lanes->async_run(
            lane, stop, LaneWork{dispatch_.handler, std::move(request), stop, fd},
            asio::use_awaitable);
        auto result = co_await std::move(running);
        std::error_code ignored;
        socket_.cancel(ignored);
        co_return result;
    }

    enum class Written { All, Partly, Failed };

    // Writes as much of the batch as the socket takes at once, without a trip through the
    // event loop. Returns: Failed when the write failed (logged).
    Written write_now() {
        if (batch_.empty()) {
            return Written::All;
        }
        std::error_code error;
        const std::size_t written = socket_.write_some(batch_.unsent(), error);
        if (error == asio::error::would_block || error == asio::error::try_again) {
            return Written::Partly;
        }
        if (!error && written == 0) {
            error = asio::error::eof;
        }
        if (error) {
            write_failed(error);
            return Written::Failed;
        }
        if (batch_.sent(written)) {
            return Written::All;
        }
        return Written::Partly;
    }

    // Writes the batch, waiting for the socket to take what it cannot take at once.
    // Returns: false when the write failed (logged).
    asio::awaitable<bool> flush() {
        const Written now = write_now();
        if (now != Written::Partly) {
            co_return now == Written::All;
        }
        for (;;) {
            auto [error, written] = co_await socket_.async_write_some(batch_.unsent(), AS_TUPLE);
            if (!error && written == 0) {
                error = asio::error::eof;
            }
            if (error) {
                write_failed(error);
                co_return false;
            }
            if (batch_.sent(written)) {
                co_return true;
            }
        }
    }

    void write_failed(const std::error_code& error) {
        LOG_ERROR(TARGET, "Failed to write response: {}", io_error_text(error));
        batch_.clear();
    }

    // A framing error: its answer after whatever the batch holds, then the connection ends.
    asio::awaitable<End> end_with(std::string_view error) {
        ResponseParts response{response_header(static_cast<std::uint16_t>(Status::InternalError),
                                               static_cast<std::uint32_t>(error.size())),
                               Payload::borrowed(text_bytes(error))};
        batch_.add(response);
        co_await flush();
        co_return End::Close;
    }

    asio::ip::tcp::socket socket_;
    Dispatch dispatch_;
    RequestBuffer in_;
    ResponseBatch batch_;
    // The header of the frame being received, once whole and checked.
    std::optional<RequestHeader> header_;
};

}  // namespace

std::string io_error_text(const std::error_code& error) {
    if (error.category() == asio::system_category() || error.category() == std::system_category()) {
        return os_error_text(error.value());
    }
    return error.message();
}

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, Dispatch dispatch) {
    Connection connection(std::move(socket), dispatch);
    co_await connection.run();
}

}  // namespace protocol

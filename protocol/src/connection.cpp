// The request loop of one connection.
//
// Bytes are read into the connection's buffer as they come, as many as the socket has; every
// complete frame in the buffer is served in order, and the answers produced meanwhile leave
// together in one gather write before the connection reads again. So a client that pipelines
// gets its answers in batches, and one that stops reading stops its own connection: nothing
// more is read while its answers wait to be sent.
//
// Whatever a connection waits for besides its client (payload budget, its turn on a lane, a
// bus), it keeps watching its socket: a client that has gone gets nothing more, and what its
// connection held (descriptor, queue place, budget) goes back at once.
#include "connection.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "log/log.hpp"
#include "payload_budget.hpp"
#include "request_buffer.hpp"

namespace protocol {

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr const char* TARGET = "protocol";

constexpr auto AS_TUPLE = asio::experimental::as_tuple(asio::use_awaitable);

// Answers up to this size are copied beside their headers, so that a batch of small answers is
// one contiguous piece; larger ones are sent from where they lie.
constexpr std::size_t COPY_LIMIT = 1024;
// A batch is written once its answers reach this size, before further requests are served.
constexpr std::size_t BATCH_LIMIT = 256 * 1024;
// The copy area an empty batch keeps for the next one; a larger one goes back.
constexpr std::size_t COPY_KEEP = 4096;
// A connection with more complete frames than this in its buffer sends the answers so far and
// lets the other connections of its loop have their turn before it serves the rest.
constexpr std::size_t FRAMES_PER_TURN = 64;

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

// What the socket shows of the peer, looked at without reading.
struct PeerState {
    bool reset;   // the connection was reset
    bool closed;  // the peer has sent its last byte
};

PeerState look_at_peer(int fd) {
    pollfd watched{.fd = fd, .events = POLLRDHUP, .revents = 0};
    if (::poll(&watched, 1, 0) <= 0) {
        return {.reset = false, .closed = false};
    }
    return {.reset = (watched.revents & (POLLERR | POLLHUP)) != 0,
            .closed = (watched.revents & POLLRDHUP) != 0};
}

std::size_t bytes_waiting(int fd) {
    int count = 0;
    return ::ioctl(fd, FIONREAD, &count) == 0 && count > 0 ? static_cast<std::size_t>(count) : 0;
}

// A peer that has closed its sending side may be a client that still reads its answers, or one
// whose process has ended; only new data tells them apart, which the socket of an ended process
// answers with a reset. The probe is one byte of urgent data: a reader that does not ask for
// urgent data never sees it in its stream. Returns: false when the send already shows that the
// peer is gone.
bool probe_closed_peer(int fd) {
    constexpr std::uint8_t URGENT = 0;
    return ::send(fd, &URGENT, 1, MSG_OOB | MSG_NOSIGNAL | MSG_DONTWAIT) == 1 || errno == EAGAIN ||
           errno == EWOULDBLOCK;
}

std::string peer_text(const asio::ip::tcp::socket& socket) {
    std::error_code error;
    const auto peer = socket.remote_endpoint(error);
    return error ? std::string("?")
                 : peer.address().to_string() + ":" + std::to_string(peer.port());
}

// Wakes the connection's coroutine from handlers that run on its executor. A wake-up that comes
// while the coroutine is not waiting is kept for its next wait, so every wait looks again at
// what it waits for when it wakes.
class Wakeup {
  public:
    explicit Wakeup(const asio::any_io_executor& executor)
        : timer_(executor, asio::steady_timer::time_point::max()) {}

    void fire() {
        fired_ = true;
        timer_.cancel();
    }

    asio::awaitable<void> wait() {
        if (!fired_) {
            co_await timer_.async_wait(AS_TUPLE);
        }
        fired_ = false;
        timer_.expires_at(asio::steady_timer::time_point::max());
    }

  private:
    asio::steady_timer timer_;
    bool fired_ = false;
};

// The answers of one batch, in order: small ones copied behind their headers, large ones kept
// where they are (a sample window's view costs no copy). What the batch owns counts against the
// process's answer budget while the connection waits to send it (only one connection of a loop
// builds a batch at a time, so a batch that leaves at once needs no count).
class ResponseBatch {
  public:
    ResponseBatch() = default;
    ~ResponseBatch() { clear(); }
    ResponseBatch(const ResponseBatch&) = delete;
    ResponseBatch& operator=(const ResponseBatch&) = delete;

    // Returns: true when the batch keeps a view of memory it does not own, which must be sent
    // before anything can change it.
    bool add(ResponseParts& response) {
        append(response.header);
        const auto body = response.payload.bytes();
        bytes_ += RESPONSE_HEADER_LEN + body.size();
        if (body.size() <= COPY_LIMIT) {
            append(body);
            owned_ += RESPONSE_HEADER_LEN + body.size();
            return false;
        }
        const bool view = response.payload.borrowed();
        owned_ += RESPONSE_HEADER_LEN + (view ? 0 : body.size());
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

    // Counts what the batch owns against the answer budget while it waits to be sent.
    void hold() {
        AnswerBudget::add(owned_ - counted_);
        counted_ = owned_;
    }

    void clear() {
        if (counted_ != 0) {
            AnswerBudget::remove(counted_);
            counted_ = 0;
        }
        owned_ = 0;
        payloads_.clear();
        pieces_.clear();
        buffers_.clear();
        first_ = 0;
        listed_ = false;
        bytes_ = 0;
        copied_.clear();
        // Thousands of connections keep only a small copy area each between their batches.
        if (copied_.capacity() > COPY_KEEP) {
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
    std::size_t owned_ = 0;
    std::size_t counted_ = 0;
};

struct LaneResult {
    HandlerOutcome outcome;
    ResponseParts response;
};

// A request on its lane, as its connection and the lane share it.
struct LaneCall {
    std::optional<LaneResult> result;
    // The request's time for waiting behind others has run out.
    bool expired = false;
};

// Whether a wait for the socket's next event is pending.
struct SocketWatch {
    bool armed = false;
};

class Connection {
  public:
    Connection(asio::ip::tcp::socket socket, Dispatch dispatch,
               std::shared_ptr<ConnectionControl> control)
        : socket_(std::move(socket)),
          dispatch_(dispatch),
          control_(std::move(control)),
          wake_(std::make_shared<Wakeup>(socket_.get_executor())),
          budget_([wake = wake_, executor = socket_.get_executor()] {
              asio::post(executor, [wake] { wake->fire(); });
          }) {
        std::error_code ignored;
        socket_.non_blocking(true, ignored);
        control_->fd = socket_.native_handle();
    }

    ~Connection() { control_->fd = -1; }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    asio::awaitable<void> run() {
        const End end = co_await serve();
        if (end == End::Abort) {
            co_return;
        }
        if (end == End::Gone) {
            LOG_INFO(TARGET, "Client gone before its answer: request dropped");
        } else {
            std::error_code shutdown_error;
            socket_.shutdown(asio::ip::tcp::socket::shutdown_send, shutdown_error);
            if (shutdown_error) {
                LOG_ERROR(TARGET, "Failed to shutdown stream: {}", io_error_text(shutdown_error));
            }
        }
        LOG_INFO(TARGET, "Connection closed");
    }

  private:
    // Close: after the last answer, the sending side is shut down. Gone: the client has gone, no
    // answer is sent. Abort: a handler ended the connection without a word.
    enum class End { Close, Gone, Abort };

    bool stopping() const { return control_->stopping.load(std::memory_order_relaxed); }

    asio::awaitable<End> serve() {
        for (;;) {
            std::size_t served = 0;
            for (;;) {
                if (stopping()) {
                    co_await flush();
                    co_return End::Close;
                }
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
                if (served == FRAMES_PER_TURN) {
                    if (!co_await flush()) {
                        co_return End::Close;
                    }
                    co_await asio::post(socket_.get_executor(), asio::use_awaitable);
                    served = 0;
                    continue;
                }
                ++served;
                Request request{*header_,
                                Bytes(unread.begin() + REQUEST_HEADER_LEN,
                                      unread.begin() + static_cast<std::ptrdiff_t>(frame))};
                in_.consume(frame);
                header_.reset();
                // The payload lives in the request now; its budget goes back once it is served.
                in_.shrink();
                ResponseParts response;
                HandlerOutcome outcome = HandlerOutcome::Respond;
                const Route route = dispatch_.route == nullptr ? Route{} : dispatch_.route(request);
                if (route.lane == ON_LOOP) {
                    outcome = call_handler(dispatch_.handler, std::move(request), response);
                } else {
                    // The answers before it leave first: the wait may be long.
                    if (!co_await flush()) {
                        co_return End::Close;
                    }
                    auto done = co_await call_on_lane(route, std::move(request));
                    if (!done) {
                        co_return End::Gone;
                    }
                    outcome = done->outcome;
                    response = std::move(done->response);
                }
                budget_.give_back();
                if (outcome == HandlerOutcome::Respond) {
                    // A view (a read-out of the sample memory) leaves before the next request
                    // is served: that request may start a capture that rewrites the memory.
                    const bool view = batch_.add(response);
                    if ((view || batch_.size() >= BATCH_LIMIT || AnswerBudget::exceeded()) &&
                        !co_await flush()) {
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
            if (header_ && REQUEST_HEADER_LEN + header_->length > RequestBuffer::BASE) {
                if (const auto ended = co_await receive_large_frame()) {
                    co_return *ended;
                }
                continue;
            }
            const auto room = in_.room();
            auto [read_error, received] =
                co_await socket_.async_read_some(asio::buffer(room.data(), room.size()), AS_TUPLE);
            in_.commit(read_error ? 0 : received);
            if (read_error) {
                co_return co_await read_failed();
            }
        }
    }

    // The end of the stream, or a read error.
    asio::awaitable<End> read_failed() {
        if (stopping()) {
            co_return End::Close;
        }
        if (header_) {
            LOG_ERROR(TARGET, "Failed to read payload");
            co_return co_await end_with("Read payload error");
        }
        LOG_INFO(TARGET, "No header received, Disconnecting");
        co_return End::Close;
    }

    // Receives the rest of a frame larger than the connection's own buffer. Its bytes beyond
    // the buffer take payload budget as they arrive: bytes waiting in the socket are read once
    // the budget has room for them, and while none wait, the connection reads the next one
    // alone, without budget. A connection that holds budget and receives nothing for
    // PAYLOAD_STALL_LIMIT is closed. Returns: nothing once the frame is complete, otherwise how
    // the connection ends.
    asio::awaitable<std::optional<End>> receive_large_frame() {
        const std::size_t frame = REQUEST_HEADER_LEN + header_->length;
        const int fd = socket_.native_handle();
        for (;;) {
            const std::size_t unread = in_.unread().size();
            if (unread >= frame) {
                co_return std::nullopt;
            }
            if (stopping()) {
                co_return End::Close;
            }
            // The byte read alone is paid for before anything more is read.
            if (unread > RequestBuffer::BASE + budget_.held() &&
                budget_.take(unread - RequestBuffer::BASE - budget_.held()) == 0) {
                if (const auto ended = co_await wait_for_budget(frame)) {
                    co_return ended;
                }
                continue;
            }
            const std::size_t waiting = std::min(bytes_waiting(fd), frame - unread);
            if (waiting == 0) {
                if (const auto ended = co_await receive_one_byte()) {
                    co_return ended;
                }
                continue;
            }
            if (unread + waiting > RequestBuffer::BASE + budget_.held()) {
                budget_.take(unread + waiting - RequestBuffer::BASE - budget_.held());
            }
            const std::size_t covered = RequestBuffer::BASE + budget_.held();
            const std::size_t readable = covered > unread ? std::min(waiting, covered - unread) : 0;
            if (readable == 0) {
                if (const auto ended = co_await wait_for_budget(frame)) {
                    co_return ended;
                }
                continue;
            }
            if (!in_.reserve(unread + readable)) {
                throw std::bad_alloc();
            }
            std::error_code error;
            const std::size_t received =
                socket_.read_some(asio::buffer(in_.room().data(), readable), error);
            if (error == asio::error::would_block || error == asio::error::try_again) {
                continue;
            }
            if (!error && received == 0) {
                error = asio::error::eof;
            }
            if (error) {
                co_return co_await read_failed();
            }
            in_.commit(received);
        }
    }

    // Waits for the next byte of a large frame. Returns: how the connection ends when no byte
    // comes.
    asio::awaitable<std::optional<End>> receive_one_byte() {
        if (!in_.reserve(in_.unread().size() + 1)) {
            throw std::bad_alloc();
        }
        const auto one = asio::buffer(in_.room().data(), 1);
        std::error_code error;
        std::size_t received = 0;
        if (budget_.held() == 0) {
            std::tie(error, received) = co_await socket_.async_read_some(one, AS_TUPLE);
        } else {
            asio::steady_timer stall(socket_.get_executor(), PAYLOAD_STALL_LIMIT);
            auto first =
                co_await (socket_.async_read_some(one, AS_TUPLE) || stall.async_wait(AS_TUPLE));
            if (first.index() == 1) {
                LOG_WARN(TARGET,
                         "No payload byte from {} for {} s while it holds {} bytes of the payload "
                         "budget: connection closed",
                         peer_text(socket_), PAYLOAD_STALL_LIMIT.count(), budget_.held());
                co_return End::Close;
            }
            std::tie(error, received) = std::get<0>(first);
        }
        if (!error && received == 0) {
            error = asio::error::eof;
        }
        if (error) {
            co_return co_await read_failed();
        }
        in_.commit(received);
        co_return std::nullopt;
    }

    // Waits until the payload budget may have room again, watching the socket. Returns: how the
    // connection ends when its client resets, or closes with the frame incomplete.
    asio::awaitable<std::optional<End>> wait_for_budget(std::size_t frame) {
        const int fd = socket_.native_handle();
        const PeerState peer = look_at_peer(fd);
        if (stopping()) {
            co_return End::Close;
        }
        if (peer.reset) {
            co_return End::Gone;
        }
        if (peer.closed && in_.unread().size() + bytes_waiting(fd) < frame) {
            LOG_ERROR(TARGET, "Failed to read payload");
            co_return co_await end_with("Read payload error");
        }
        const auto watch = std::make_shared<SocketWatch>();
        watch_socket(watch);
        co_await wake_->wait();
        stop_watching(*watch);
        co_return std::nullopt;
    }

    // Wakes the coroutine at the socket's next event: bytes, the end of the stream, a reset.
    void watch_socket(const std::shared_ptr<SocketWatch>& watch) {
        if (watch->armed) {
            return;
        }
        watch->armed = true;
        socket_.async_wait(asio::socket_base::wait_read,
                           [watch, wake = wake_](const std::error_code& error) {
                               watch->armed = false;
                               if (!error) {
                                   wake->fire();
                               }
                           });
    }

    // Ends a pending watch; nothing else waits on the socket while a watch does.
    void stop_watching(const SocketWatch& watch) {
        if (watch.armed) {
            std::error_code ignored;
            socket_.cancel(ignored);
        }
    }

    // Whether the client has gone: it reset the connection, or it has closed its sending side
    // and its socket answers new data with a reset, as the socket of an ended process does
    // (probed once per connection). A client that only shut down its sending side still gets
    // its answers.
    bool client_gone() {
        if (stopping()) {
            return false;
        }
        const int fd = socket_.native_handle();
        const PeerState peer = look_at_peer(fd);
        if (peer.reset) {
            return true;
        }
        if (peer.closed && !probed_) {
            probed_ = true;
            return !probe_closed_peer(fd);
        }
        return false;
    }

    // Runs the handler on its lane while this loop serves other connections, and watches the
    // socket meanwhile. A request whose client goes is taken back from the lane before its
    // turn, or told that nobody waits for its answer; one that has waited its route's time
    // limit behind others is taken back and its handler runs here, with its wait counted.
    // Returns: the handler's result; nothing when the client has gone.
    asio::awaitable<std::optional<LaneResult>> call_on_lane(const Route& route, Request request) {
        auto call = std::make_shared<LaneCall>();
        std::stop_source stop;
        const auto posted = std::chrono::steady_clock::now();
        const auto ticket = dispatch_.lanes->post(
            route.lane, stop,
            [handler = dispatch_.handler, request = std::move(request), stop, call, wake = wake_,
             executor = socket_.get_executor()](const LaneTurn& turn) mutable {
                request.context = {.abandon = stop.get_token(), .queued_since = turn.queued_since};
                LaneResult done{};
                done.outcome = call_handler(handler, std::move(request), done.response);
                asio::post(executor, [call, wake, done = std::move(done)]() mutable {
                    call->result = std::move(done);
                    wake->fire();
                });
            });
        asio::steady_timer expiry(socket_.get_executor());
        if (route.wait_limit) {
            expiry.expires_at(posted + *route.wait_limit);
            expiry.async_wait([call, wake = wake_](const std::error_code& error) {
                if (!error) {
                    call->expired = true;
                    wake->fire();
                }
            });
        }
        const auto watch = std::make_shared<SocketWatch>();
        bool gone = false;
        bool expiry_seen = false;
        while (!call->result) {
            if (!gone && client_gone()) {
                gone = true;
                stop.request_stop();
                if (dispatch_.lanes->withdraw(ticket)) {
                    break;
                }
            }
            if (call->expired && !expiry_seen) {
                expiry_seen = true;
                if (auto job = dispatch_.lanes->withdraw(ticket)) {
                    (*job)(LaneTurn{.queued_since = posted});
                }
            }
            if (!gone) {
                watch_socket(watch);
            }
            co_await wake_->wait();
        }
        expiry.cancel();
        stop_watching(*watch);
        if (gone) {
            co_return std::nullopt;
        }
        co_return std::move(call->result);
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
        batch_.hold();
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
    std::shared_ptr<ConnectionControl> control_;
    std::shared_ptr<Wakeup> wake_;
    PayloadBudget::Holder budget_;
    RequestBuffer in_;
    ResponseBatch batch_;
    // The header of the frame being received, once whole and checked.
    std::optional<RequestHeader> header_;
    // Whether the urgent byte that tells a gone client from a half-closed one has been sent.
    bool probed_ = false;
};

}  // namespace

std::string io_error_text(const std::error_code& error) {
    if (error.category() == asio::system_category() || error.category() == std::system_category()) {
        return os_error_text(error.value());
    }
    return error.message();
}

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, Dispatch dispatch,
                                       std::shared_ptr<ConnectionControl> control) {
    Connection connection(std::move(socket), dispatch, std::move(control));
    co_await connection.run();
}

void finish_connection(ConnectionControl& control) {
    control.stopping.store(true, std::memory_order_relaxed);
    // Reading ends as at the end of the stream; answers still leave.
    if (control.fd >= 0) {
        ::shutdown(control.fd, SHUT_RD);
    }
}

}  // namespace protocol

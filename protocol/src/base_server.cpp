#include "protocol/base_server.hpp"

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>

#include "log/log.hpp"

namespace protocol {

namespace {

constexpr const char* TARGET = "protocol";

constexpr auto AS_TUPLE = asio::experimental::as_tuple(asio::use_awaitable);

// Operating-system errors read "<text> (os error N)"; asio's own conditions (end of file) keep
// their message.
std::string io_error_text(const std::error_code& error) {
    if (error.category() == asio::system_category() || error.category() == std::system_category()) {
        return os_error_text(error.value());
    }
    return error.message();
}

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

constexpr std::chrono::milliseconds ACCEPT_RETRY_PAUSE{50};

bool transient(const std::error_code& error) {
    return error == asio::error::no_descriptors || error == std::errc::too_many_files_open ||
           error == std::errc::too_many_files_open_in_system ||
           error == asio::error::no_buffer_space || error == asio::error::no_memory ||
           error == asio::error::connection_aborted;
}

enum class HandlerOutcome { Respond, CloseConnection, Abort };

// Calls the handler on this worker thread. An exception never leaves the connection: the
// handler's own AbortConnection drops the connection without a word, anything else closes it.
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

}  // namespace

struct BaseServer::State {
    asio::io_context context{1};
    asio::ip::tcp::acceptor acceptor{context};
    asio::any_io_executor workers;
    CommandHandler handler;
    std::uint16_t port = 0;

    State(asio::any_io_executor executor, CommandHandler command_handler)
        : workers(std::move(executor)), handler(command_handler) {}

    asio::awaitable<void> accept_loop() {
        asio::steady_timer pause(context);
        for (;;) {
            asio::ip::tcp::endpoint peer;
            auto [error, socket] = co_await acceptor.async_accept(workers, peer, AS_TUPLE);
            if (error && transient(error)) {
                // Out of descriptors or memory, or a peer that gave up before it was accepted:
                // conditions that clients cause and that pass. Ending the accept loop here
                // would let one client stop the service for everybody.
                pause.expires_after(ACCEPT_RETRY_PAUSE);
                co_await pause.async_wait(AS_TUPLE);
                continue;
            }
            if (error) {
                break;
            }
            LOG_INFO(TARGET, "New connection from {}:{}", peer.address().to_string(), peer.port());
            asio::co_spawn(workers, handle_client(std::move(socket), handler), asio::detached);
        }
        std::error_code ignored;
        acceptor.close(ignored);
    }
};

Result<BaseServer> BaseServer::create(asio::any_io_executor workers, std::uint16_t port,
                                      CommandHandler handler) {
    auto state = std::make_unique<State>(std::move(workers), handler);
    const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::any(), port);
    auto& acceptor = state->acceptor;
    std::error_code error;
    acceptor.open(endpoint.protocol(), error);
    if (!error) {
        acceptor.set_option(asio::socket_base::reuse_address(true), error);
    }
    if (!error) {
        acceptor.bind(endpoint, error);
    }
    if (!error) {
        acceptor.listen(LISTEN_BACKLOG, error);
    }
    if (!error) {
        state->port = acceptor.local_endpoint(error).port();
    }
    if (error) {
        return std::unexpected(ErrorChain(io_error_text(error)));
    }
    return BaseServer(std::move(state));
}

BaseServer::BaseServer(std::unique_ptr<State> state) : state_(std::move(state)) {}
BaseServer::BaseServer(BaseServer&&) noexcept = default;
BaseServer& BaseServer::operator=(BaseServer&&) noexcept = default;
BaseServer::~BaseServer() = default;

std::uint16_t BaseServer::port() const {
    return state_->port;
}

void BaseServer::run() {
    asio::co_spawn(state_->context, state_->accept_loop(), asio::detached);
    state_->context.run();
}

void BaseServer::stop() {
    asio::post(state_->context, [state = state_.get()] {
        std::error_code ignored;
        state->acceptor.close(ignored);
    });
}

asio::awaitable<void> handle_client(asio::ip::tcp::socket socket, CommandHandler handler) {
    std::array<std::uint8_t, REQUEST_HEADER_LEN> header_bytes{};
    for (;;) {
        auto [header_error, header_read] =
            co_await asio::async_read(socket, asio::buffer(header_bytes), AS_TUPLE);
        if (header_error) {
            LOG_INFO(TARGET, "No header received, Disconnecting");
            break;
        }
        // Cannot fail: the buffer holds exactly one header.
        const RequestHeader header = *RequestHeader::parse(header_bytes);

        std::string_view framing_error = check_header(header);
        Bytes payload;
        if (framing_error.empty() && header.length > 0) {
            payload.resize(header.length);
            auto [payload_error, payload_read] =
                co_await asio::async_read(socket, asio::buffer(payload), AS_TUPLE);
            if (payload_error) {
                LOG_ERROR(TARGET, "Failed to read payload");
                framing_error = "Read payload error";
            }
        }

        ResponseParts response;
        if (framing_error.empty()) {
            const HandlerOutcome outcome =
                call_handler(handler, Request{header, std::move(payload)}, response);
            if (outcome == HandlerOutcome::Abort) {
                co_return;
            }
            if (outcome == HandlerOutcome::CloseConnection) {
                break;
            }
        } else {
            response = {response_header(static_cast<std::uint16_t>(Status::InternalError),
                                        static_cast<std::uint32_t>(framing_error.size())),
                        Payload::borrowed(text_bytes(framing_error))};
        }

        const auto body = response.payload.bytes();
        const std::array<asio::const_buffer, 2> frame{asio::buffer(response.header),
                                                      asio::buffer(body.data(), body.size())};
        auto [write_error, written] = co_await asio::async_write(socket, frame, AS_TUPLE);
        if (write_error) {
            LOG_ERROR(TARGET, "Failed to write response: {}", io_error_text(write_error));
            break;
        }
        if (!framing_error.empty()) {
            break;
        }
    }

    std::error_code shutdown_error;
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, shutdown_error);
    if (shutdown_error) {
        LOG_ERROR(TARGET, "Failed to shutdown stream: {}", io_error_text(shutdown_error));
    }
    LOG_INFO(TARGET, "Connection closed");
}

}  // namespace protocol

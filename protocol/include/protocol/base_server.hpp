// The TCP listener of the service and the per-connection request loop.
//
// The accept loop runs on the thread that calls `run`; every accepted connection becomes its own
// coroutine on the worker executor, reads request frames, calls the command handler
// synchronously on that worker and writes one response per request, strictly in order.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>

#include "protocol/error.hpp"
#include "protocol/error_chain.hpp"

namespace protocol {

// The payload buffer is allocated before its first byte arrives, so the length announced by an
// untrusted header is bounded; a larger announcement is a framing error.
inline constexpr std::uint32_t MAX_PAYLOAD_LEN = 1024 * 1024;

inline constexpr int LISTEN_BACKLOG = 1024;

class BaseServer {
  public:
    // Binds a listener on 0.0.0.0:<port> with address reuse and a backlog of 1024; port 0 picks
    // a free port. Connections will run on `workers` (for example a thread pool).
    // Returns: the operating system's error as "<text> (os error N)" when the listener cannot
    // be set up. Logs nothing.
    static Result<BaseServer> create(asio::any_io_executor workers, std::uint16_t port,
                                     CommandHandler handler);

    BaseServer(BaseServer&&) noexcept;
    BaseServer& operator=(BaseServer&&) noexcept;
    ~BaseServer();

    // The port the listener is bound to.
    std::uint16_t port() const;

    // The accept loop, on the calling thread. Returns when accepting fails or after `stop`;
    // the listener is closed then. Running out of descriptors or memory, or a peer that gave
    // up before it was accepted, only pauses accepting briefly. Running connections are not waited
    // for and carry on.
    void run();

    // Ends the accept loop. Safe from any thread, before or during `run`.
    void stop();

  private:
    struct State;
    explicit BaseServer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Serves one connection until the peer goes away, sends a malformed frame or a handler ends
// the connection.
asio::awaitable<void> handle_client(asio::ip::tcp::socket socket, CommandHandler handler);

}  // namespace protocol

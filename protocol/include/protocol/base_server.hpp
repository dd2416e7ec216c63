// The TCP listener of the service and the per-connection request loop.
//
// The accept loop runs on the thread that calls `run`; every accepted connection is placed on
// one of the event loops it was given and stays there. A connection reads into a buffer of its
// own, serves every complete frame in it strictly in order and writes the answers of a batch
// with one gather write. Handlers run on the connection's loop, or, when the dispatch routes
// them to a blocking lane, there, while the connection waits without holding its loop.
#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "protocol/blocking_lanes.hpp"
#include "protocol/error.hpp"
#include "protocol/error_chain.hpp"

namespace protocol {

// The length a header may announce: a larger announcement is a framing error. Payload bytes
// are held only as they arrive, within a process-wide budget.
inline constexpr std::uint32_t MAX_PAYLOAD_LEN = 1024 * 1024;

// A connection that holds part of the payload budget and receives no byte for this long is
// closed, so that clients that stall cannot keep the budget from others.
inline constexpr std::chrono::seconds PAYLOAD_STALL_LIMIT{10};

inline constexpr int LISTEN_BACKLOG = 1024;

// Every IPv4 interface.
inline constexpr std::string_view ANY_ADDRESS = "0.0.0.0";

// The route of a handler that runs on its connection's event loop.
inline constexpr std::size_t ON_LOOP = std::numeric_limits<std::size_t>::max();

// Where a request's handler runs.
struct Route {
    // The lane of the dispatch's lanes, or ON_LOOP.
    std::size_t lane = ON_LOOP;
    // How long the request may wait behind others on its lane. Once that has passed, it is
    // taken back and its handler runs at once on the connection's loop, told by
    // RequestContext::queued_since how long it has waited: a handler whose own time limit
    // counts that wait answers as it does when its limit runs out. Empty: no limit.
    std::optional<std::chrono::milliseconds> wait_limit{};
};

// How requests are handled: the handler, and where it runs.
struct Dispatch {
    CommandHandler handler;
    // Where the handler of a request runs. Null: every handler runs on the loop.
    Route (*route)(const Request&) = nullptr;
    BlockingLanes* lanes = nullptr;
};

class BaseServer {
  public:
    // Binds a listener on <address>:<port> with address reuse and a backlog of 1024; port 0
    // picks a free port. `address` is an IPv4 or IPv6 address in text ("0.0.0.0", "::1").
    // Connections are spread over `loops` (their I/O and the handlers routed ON_LOOP run
    // there); each loop runs one handler at a time.
    // Returns: the operating system's error as "<text> (os error N)" when the listener cannot
    // be set up, or "Invalid listen address <address>". Logs nothing.
    static Result<BaseServer> create(std::vector<asio::any_io_executor> loops, std::uint16_t port,
                                     Dispatch dispatch, std::string_view address = ANY_ADDRESS);
    // Every connection on a strand of `workers` (a thread pool, say), every handler on the
    // connection's thread.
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

    // Asks every open connection to finish: it serves no further request, and closes once the
    // answer of the one it is serving has left; an idle connection closes at once. Safe from
    // any thread; meant for after `run` has returned.
    void finish_connections();

    // Waits until no connection is open, or `limit` has passed. Returns: the connections still
    // open.
    std::size_t wait_for_connections(std::chrono::milliseconds limit);

  private:
    struct State;
    explicit BaseServer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace protocol

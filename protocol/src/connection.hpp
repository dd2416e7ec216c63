// One client connection: the request loop of the service.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <memory>
#include <string>
#include <system_error>

#include "protocol/base_server.hpp"

namespace protocol {

// What the listener keeps of a connection: the way to ask it to finish.
struct ConnectionControl {
    std::atomic<bool> stopping{false};
    // The socket while the connection holds it; set and cleared on the connection's executor.
    int fd = -1;
};

// Serves one connection until the peer goes away, sends a malformed frame, a handler ends the
// connection or it is asked to finish. Runs on the socket's executor, which runs one handler
// at a time.
asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, Dispatch dispatch,
                                       std::shared_ptr<ConnectionControl> control);

// Asks the connection to finish: it serves no further request, and closes once the answer of
// the request it is serving has left (at once when it serves none). Runs on its executor.
void finish_connection(ConnectionControl& control);

// Operating-system errors read "<text> (os error N)"; asio's own conditions (end of file) keep
// their message.
std::string io_error_text(const std::error_code& error);

}  // namespace protocol

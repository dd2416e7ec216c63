// One client connection: the request loop of the service.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <string>
#include <system_error>

#include "protocol/base_server.hpp"

namespace protocol {

// Serves one connection until the peer goes away, sends a malformed frame or a handler ends
// the connection. Runs on the socket's executor.
asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, Dispatch dispatch);

// Operating-system errors read "<text> (os error N)"; asio's own conditions (end of file) keep
// their message.
std::string io_error_text(const std::error_code& error);

}  // namespace protocol

// The start-up body shared by the service on the board and on the simulated board.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "protocol/error_chain.hpp"
#include "runtime/base_server.hpp"

namespace server {

inline constexpr std::uint16_t PORT = 9761;

struct StartupOptions {
    std::uint16_t port = PORT;
    // The address to listen on, IPv4 or IPv6 ("0.0.0.0": every IPv4 interface).
    std::string_view address = runtime::ANY_ADDRESS;
    // Event loops that serve the connections; 0: one per core but one.
    std::size_t loops = 0;
    // Logged at INFO as soon as logging runs, when not empty.
    std::string_view notice;
};

// Sets up logging, writes the panel labels, binds the listener and serves until accepting
// fails. Returns: the start-up error, if any (the caller prints its report).
protocol::Result<void> run_service(const StartupOptions& options);

}  // namespace server

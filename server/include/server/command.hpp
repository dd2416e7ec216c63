// The command table and the router installed in the TCP server.
#pragma once

#include <cstddef>

#include "protocol/error.hpp"
#include "runtime/base_server.hpp"

namespace server {

// Where the handler of a command runs. The first values are the blocking lanes of the service,
// one per resource whose handlers can wait on hardware, so that waiting on one never delays
// another or the event loops.
enum class Runs : std::size_t {
    Panel,  // handlers that rewrite a field of the status panel
    I2c,    // transfers on each bus, which wait for the bus and for its answer
    Spi,
    Uart,
    Board,          // any request that needs the board before it has been created
    Loop,           // never waits and needs no board
    LoopWithBoard,  // never waits once the board exists; on the Board lane until then
};

inline constexpr std::size_t LANE_COUNT = static_cast<std::size_t>(Runs::Board) + 1;

class Cmd {
  public:
    // Calls the handler of the request's command code and returns its result unchanged; a code
    // without a handler is answered with Unsupport. Logs nothing of its own.
    static protocol::HandlerResult router(protocol::Request request);

    // Where the handler of a request runs: one of the lanes above, or runtime::ON_LOOP for
    // handlers that never wait (register accesses, trigger status, read-outs). A bus transfer
    // waits for its bus no longer than its own time limit, which counts that wait.
    static runtime::Route route(const protocol::Request& request);
};

}  // namespace server

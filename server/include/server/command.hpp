// The command table and the router installed in the TCP server.
#pragma once

#include <cstddef>

#include "protocol/base_server.hpp"
#include "protocol/error.hpp"

namespace server {

// The blocking lanes of the service: one per resource whose handlers can wait on hardware, so
// that waiting on one never delays another or the event loops.
enum Lane : std::size_t {
    PANEL_LANE,  // handlers that rewrite a field of the status panel
    I2C_LANE,    // transfers on each bus, which wait for the bus and for its answer
    SPI_LANE,
    UART_LANE,
    BOARD_LANE,  // any request that needs the board before it has been created
    LANE_COUNT,
};

class Cmd {
  public:
    // Calls the handler of the request's command code and returns its result unchanged; a code
    // without a handler is answered with Unsupport. Logs nothing of its own.
    static protocol::HandlerResult router(protocol::Request request);

    // Where the handler of a request runs: one of the lanes above, or protocol::ON_LOOP for
    // handlers that never wait (register accesses, trigger status, read-outs). A bus transfer
    // waits for its bus no longer than its own time limit, which counts that wait.
    static protocol::Route route(const protocol::Request& request);
};

}  // namespace server

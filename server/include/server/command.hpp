// The command table and the router installed in the TCP server.
#pragma once

#include "protocol/error.hpp"

namespace server {

class Cmd {
  public:
    // Calls the handler of the request's command code and returns its result unchanged; a code
    // without a handler is answered with Unsupport. Logs nothing of its own.
    static protocol::HandlerResult router(protocol::Request request);
};

}  // namespace server

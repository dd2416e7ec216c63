// Requests sent ahead of their responses on one connection. The service answers strictly in
// request order, so each response is handed, in that order, to the handler given with its
// request. At most `depth` responses are outstanding: sending one more first reads the oldest.
// Requests sent go out together with the next read, so a batch of them costs one write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>

#include "client/commands.hpp"
#include "client/connection.hpp"
#include "client/error.hpp"

namespace client {

class Pipeline {
  public:
    // What becomes of a response: a success payload goes to `sink` in parts (received within
    // `limits`), then `done` gets the outcome, a Refused error for a non-zero status included,
    // and returns the error that ends the pipeline, if any.
    struct Handler {
        Limits limits;
        PayloadSink sink;
        std::function<Result<void>(Result<void>)> done;
    };

    Pipeline(Connection& connection, std::size_t depth) : connection_(connection), depth_(depth) {}

    // Sends the request `count` times; `handler` handles each of their responses.
    // Returns: the error of sending, or of a response read to make room. After any error the
    // connection is closed, since responses may still be on their way.
    Result<void> send(Command command, std::span<const std::uint8_t> payload, Handler handler,
                      std::size_t count = 1);
    // Reads the oldest outstanding response. Returns: as `send`; a Local error when no
    // response is outstanding.
    Result<void> receive();
    // Reads every outstanding response. Returns: as `send`.
    Result<void> drain();

    // A handler for a response that must be empty; a failure names the command.
    static Handler expect_empty(Command command);
    // A handler that keeps a success payload of exactly `size` bytes in `out`. `out` is emptied
    // now and filled when the response arrives, so no other outstanding handler may share it.
    static Handler expect_bytes(Command command, protocol::Bytes& out, std::size_t size);

  private:
    Result<void> receive_one();
    Error fail(Error error);

    struct Waiting {
        Handler handler;
        // Responses it still handles.
        std::size_t count;
    };

    Connection& connection_;
    std::size_t depth_;
    std::deque<Waiting> waiting_;
    // Responses outstanding: the counts of `waiting_`.
    std::size_t outstanding_ = 0;
};

}  // namespace client

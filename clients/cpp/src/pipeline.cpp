#include "client/pipeline.hpp"

#include <fmt/format.h>

namespace client {

namespace {

// Passes a success on; a failure gets the command's name in front.
Result<void> named(Result<void> result, Command command) {
    if (!result) {
        return std::unexpected(std::move(result.error()).context(command_name(command)));
    }
    return {};
}

}  // namespace

Error Pipeline::fail(Error error) {
    waiting_.clear();
    outstanding_ = 0;
    connection_.close();
    return error;
}

Result<void> Pipeline::receive_one() {
    Waiting& front = waiting_.front();
    auto received = connection_.receive_streamed(front.handler.limits, front.handler.sink);
    if (!received && received.error().kind() != Error::Kind::Refused) {
        return std::unexpected(fail(std::move(received.error())));
    }
    --outstanding_;
    // The handler leaves the queue before it runs, so that it may send more requests.
    Handler handler = front.count > 1 ? front.handler : std::move(front.handler);
    if (--front.count == 0) {
        waiting_.pop_front();
    }
    if (auto handled = handler.done(std::move(received)); !handled) {
        return std::unexpected(fail(std::move(handled.error())));
    }
    return {};
}

Result<void> Pipeline::send(Command command, std::span<const std::uint8_t> payload, Handler handler,
                            std::size_t count) {
    if (count == 0) {
        return {};
    }
    while (outstanding_ + count > depth_ && !waiting_.empty()) {
        if (auto received = receive_one(); !received) {
            return received;
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (auto sent = connection_.queue(static_cast<std::uint16_t>(command), payload); !sent) {
            return std::unexpected(fail(std::move(sent.error()).context(command_name(command))));
        }
    }
    waiting_.push_back({std::move(handler), count});
    outstanding_ += count;
    return {};
}

Result<void> Pipeline::receive() {
    if (waiting_.empty()) {
        return std::unexpected(Error::local("no response is outstanding"));
    }
    return receive_one();
}

Result<void> Pipeline::drain() {
    while (!waiting_.empty()) {
        if (auto received = receive_one(); !received) {
            return received;
        }
    }
    return {};
}

Pipeline::Handler Pipeline::expect_empty(Command command) {
    Handler handler;
    // A success payload announced longer than this is refused before it is read.
    handler.limits.max_payload = 0;
    handler.sink = [](std::span<const std::uint8_t>) { return Result<void>{}; };
    handler.done = [command](Result<void> result) { return named(std::move(result), command); };
    return handler;
}

Pipeline::Handler Pipeline::expect_bytes(Command command, protocol::Bytes& out, std::size_t size) {
    Handler handler;
    handler.limits.max_payload = size;
    out.clear();
    handler.sink = [&out](std::span<const std::uint8_t> part) {
        out.insert(out.end(), part.begin(), part.end());
        return Result<void>{};
    };
    handler.done = [&out, command, size](Result<void> result) -> Result<void> {
        if (!result) {
            return named(std::move(result), command);
        }
        if (out.size() != size) {
            return std::unexpected(Error::protocol(
                fmt::format("malformed response: {} answered {} bytes instead of {}",
                            command_name(command), out.size(), size)));
        }
        return {};
    };
    return handler;
}

}  // namespace client

// ProtocolError, the handler result and the conversion of a result into a response frame.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "protocol/error_chain.hpp"
#include "protocol/frame.hpp"

namespace protocol {

enum class Status : std::uint16_t {
    Success = 0x0000,
    Busy = 0x0001,
    TimeOut = 0x0002,
    InternalError = 0x8000,
    Unsupport = 0x8001,
};

class ProtocolError {
  public:
    enum class Kind { Busy, TimeOut, Unsupport, InternalError };

    static ProtocolError busy() { return ProtocolError(Kind::Busy); }
    static ProtocolError time_out() { return ProtocolError(Kind::TimeOut); }
    static ProtocolError unsupport() { return ProtocolError(Kind::Unsupport); }
    static ProtocolError internal(ErrorChain chain) { return ProtocolError(std::move(chain)); }
    // Shorthand for an InternalError over a one-message chain.
    static ProtocolError internal(std::string message) {
        return ProtocolError(ErrorChain(std::move(message)));
    }

    ProtocolError(ErrorChain chain)  // NOLINT: an ErrorChain is an internal error
        : kind_(Kind::InternalError), chain_(std::move(chain)) {}

    Kind kind() const { return kind_; }
    Status status() const;
    // "Device is busy", "Operation timed out", "Unsupported operation", "An internal error
    // occurred".
    std::string_view display() const;
    // "Busy", "TimeOut", "Unsupport", "InternalError(<chain debug>)".
    std::string debug() const;
    // The carried chain of an InternalError.
    const std::optional<ErrorChain>& chain() const { return chain_; }

    // This error as a chain: its display text, then for InternalError the carried messages.
    // Wrapping that under a context gives the walk a handler's context produces.
    ErrorChain into_chain() const;
    ErrorChain context(std::string message) const {
        return into_chain().context(std::move(message));
    }

  private:
    explicit ProtocolError(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::optional<ErrorChain> chain_;
};

// A success payload: owned bytes, or a view of memory that outlives the response (a sample
// window of the board), which the connection sends without copying.
class Payload {
  public:
    Payload() = default;
    Payload(Bytes bytes)
        : owned_(std::move(bytes)), view_(owned_) {}  // NOLINT: implicit on purpose
    Payload(Payload&& other) noexcept { *this = std::move(other); }
    Payload& operator=(Payload&& other) noexcept;
    Payload(const Payload&) = delete;
    Payload& operator=(const Payload&) = delete;

    static Payload borrowed(std::span<const std::uint8_t> memory) {
        Payload payload;
        payload.view_ = memory;
        return payload;
    }
    std::span<const std::uint8_t> bytes() const { return view_; }
    std::size_t size() const { return view_.size(); }
    // Whether the bytes are a view of memory the payload does not own.
    bool borrowed() const { return !view_.empty() && view_.data() != owned_.data(); }

  private:
    Bytes owned_;
    std::span<const std::uint8_t> view_;
};

using HandlerResult = std::expected<Payload, ProtocolError>;
using CommandHandler = HandlerResult (*)(Request);

// A handler throws this to end its connection at once: no response, no "Connection closed".
class AbortConnection : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A response frame split into its header and its payload, as the connection writes it.
struct ResponseParts {
    std::array<std::uint8_t, RESPONSE_HEADER_LEN> header;
    Payload payload;
};

// Builds the response for a handler result and writes its ERROR log lines (target
// "protocol::error").
ResponseParts to_response(HandlerResult result);
// The same as one contiguous frame.
Bytes to_response_bytes(HandlerResult result);

}  // namespace protocol

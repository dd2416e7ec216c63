// The error of every client call: the service refused the request, the connection failed, the
// service answered something that is not a valid response, or a local step (a capture's wait,
// an output file) failed.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace client {

class Error {
  public:
    enum class Kind {
        // The service answered with a non-zero status; the connection stays usable.
        Refused,
        // Resolving, connecting, sending or receiving failed, timed out or was closed.
        Connection,
        // The bytes received are not a valid response (bad magic, truncated, wrong size).
        Protocol,
        // A local step failed: a capture that never completed, an output file.
        Local,
    };

    static Error refused(std::uint16_t status, std::string text) {
        return Error(Kind::Refused, status, std::move(text));
    }
    static Error connection(std::string message) {
        return Error(Kind::Connection, 0, std::move(message));
    }
    static Error protocol(std::string message) {
        return Error(Kind::Protocol, 0, std::move(message));
    }
    static Error local(std::string message) { return Error(Kind::Local, 0, std::move(message)); }

    Kind kind() const { return kind_; }
    // The response status of a refused request; 0 for the other kinds.
    std::uint16_t status() const { return status_; }
    // The service's text for a refused request (possibly empty), else the description.
    const std::string& text() const { return text_; }

    // One printable line: "refused: status 0x8000: Setting voltage to 5000",
    // "refused: status 0x8001 (Unsupported operation)", or the description. Control characters
    // of the service's text are escaped, so the line is a single terminal line.
    std::string message() const;

    // Puts `what` in front of the description ("capture: ..."); a refused request keeps its
    // status and text.
    Error context(std::string_view what) &&;
    // Adds what followed from the failure after the description ("...; 3 of 10 captures
    // recorded").
    Error note(std::string_view what) &&;
    const std::string& note() const { return note_; }

  private:
    Error(Kind kind, std::uint16_t status, std::string text)
        : kind_(kind), status_(status), text_(std::move(text)) {}

    Kind kind_;
    std::uint16_t status_;
    std::string text_;
    std::string context_;
    std::string note_;
};

template <typename T>
using Result = std::expected<T, Error>;

// "Busy", "TimeOut", "InternalError", "Unsupport"; empty for an unknown status.
std::string_view status_name(std::uint16_t status);
// The service's fixed text of the statuses that carry no payload ("Device is busy", ...).
std::string_view status_description(std::uint16_t status);

// `text` with control characters and invalid UTF-8 bytes written as \n, \t, \xNN, so that
// untrusted text prints as one line.
std::string escape_text(std::string_view text);

}  // namespace client

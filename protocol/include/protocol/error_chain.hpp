// The error value of every fallible operation below the command handlers: a top-level message
// over an ordered chain of causes.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace protocol {

class ErrorChain {
  public:
    explicit ErrorChain(std::string message) { messages_.push_back(std::move(message)); }

    // Puts `message` on top; the current error becomes its first cause.
    ErrorChain context(std::string message) && {
        messages_.insert(messages_.begin(), std::move(message));
        return std::move(*this);
    }
    ErrorChain context(std::string message) const& {
        return ErrorChain(*this).context(std::move(message));
    }

    // Marks the error as the operating system's `error` (an errno value), kept through context.
    ErrorChain with_os_error(int error) && {
        os_error_ = error;
        return std::move(*this);
    }
    // The errno value of an operating-system error, 0 for any other error.
    int os_error() const { return os_error_; }

    // Plain text: the top-level message only.
    const std::string& message() const { return messages_.front(); }
    // Every message, top-level first; the causes follow in order.
    const std::vector<std::string>& messages() const { return messages_; }

    // Top-level message, a blank line, "Caused by:" and the causes indented one per line,
    // numbered when there are several. Just the message when there is no cause.
    std::string report() const;
    // Debug form, as used inside ProtocolError's debug rendering.
    std::string debug() const;

    static ErrorChain from_messages(std::vector<std::string> messages);

  private:
    ErrorChain() = default;
    std::vector<std::string> messages_;
    int os_error_ = 0;
};

template <typename T>
using Result = std::expected<T, ErrorChain>;

// The description of an errno value ("No such file or directory").
std::string errno_description(int error);
// The symbolic name of an errno value ("EINVAL"); "Unknown" when it has none here.
std::string errno_name(int error);
// An operating-system error as "<description> (os error N)".
std::string os_error_text(int error);

}  // namespace protocol

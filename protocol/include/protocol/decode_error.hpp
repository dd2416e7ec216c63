// The error of a payload record decode and its text, as sent to clients.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/error_chain.hpp"

namespace protocol {

class DecodeError {
  public:
    enum class Kind { EndOfData, Assertion, WithContext };

    // One step of the backtrace of a WithContext error: what was being parsed, and where the
    // record doing it is described.
    struct Context {
        Context(std::string message_text, std::string_view file_path, std::uint32_t line_number,
                std::optional<std::string> code_text = std::nullopt)
            : message(std::move(message_text)),
              file(file_path),
              line(line_number),
              code(std::move(code_text)) {}

        std::string message;
        std::string_view file;
        std::uint32_t line = 0;
        // Never filled by the records of this service and not part of the text.
        std::optional<std::string> code;
    };

    // Fewer bytes remained than a field needs.
    static DecodeError end_of_data() { return DecodeError(Kind::EndOfData); }
    // A field was read but failed its validation; `position` is the start of its record.
    static DecodeError assertion(std::uint64_t position, std::string message);

    // This error under one more context entry. Entries collect in one WithContext error,
    // innermost first, rather than nesting.
    DecodeError with_context(Context context) &&;

    Kind kind() const { return kind_; }
    // Assertion only.
    std::uint64_t position() const { return position_; }
    const std::string& message() const { return message_; }
    // WithContext only: the wrapped error (never a WithContext) and the entries.
    const DecodeError* inner() const { return inner_.get(); }
    const std::vector<Context>& contexts() const { return contexts_; }

    // "failed to fill whole buffer"; "<message> at 0x<hex position>"; or the backtrace block.
    std::string text() const;

    DecodeError(const DecodeError& other);
    DecodeError& operator=(const DecodeError& other);
    DecodeError(DecodeError&&) noexcept = default;
    DecodeError& operator=(DecodeError&&) noexcept = default;
    ~DecodeError() = default;

  private:
    explicit DecodeError(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::uint64_t position_ = 0;
    std::string message_;
    std::unique_ptr<DecodeError> inner_;
    std::vector<Context> contexts_;
};

// The handlers' report of a payload that does not decode: one message, `prefix` immediately
// followed by the error text ("parse u32 error:" + text).
ErrorChain parse_error(std::string_view prefix, const DecodeError& error);

}  // namespace protocol

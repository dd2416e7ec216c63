#include "protocol/decode_error.hpp"

#include <fmt/format.h>

#include <iterator>

namespace protocol {
namespace {

constexpr std::string_view BOLD = "\x1b[1m";
constexpr std::string_view NORMAL = "\x1b[22m";
constexpr std::string_view OPENING_BANNER =
    " ╺━━━━━━━━━━━━━━━━━━━━┅ Backtrace ┅━━━━━━━━━━━━━━━━━━━━╸";
constexpr std::string_view CLOSING_BANNER =
    " ╺━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━╸";

}  // namespace

DecodeError DecodeError::assertion(std::uint64_t position, std::string message) {
    DecodeError error(Kind::Assertion);
    error.position_ = position;
    error.message_ = std::move(message);
    return error;
}

DecodeError DecodeError::with_context(Context context) && {
    if (kind_ == Kind::WithContext) {
        contexts_.push_back(std::move(context));
        return std::move(*this);
    }
    DecodeError wrapped(Kind::WithContext);
    wrapped.inner_ = std::make_unique<DecodeError>(std::move(*this));
    wrapped.contexts_.push_back(std::move(context));
    return wrapped;
}

DecodeError::DecodeError(const DecodeError& other)
    : kind_(other.kind_),
      position_(other.position_),
      message_(other.message_),
      inner_(other.inner_ ? std::make_unique<DecodeError>(*other.inner_) : nullptr),
      contexts_(other.contexts_) {}

DecodeError& DecodeError::operator=(const DecodeError& other) {
    if (this != &other) {
        *this = DecodeError(other);
    }
    return *this;
}

//
//  ╺━━━━━━━━━━━━━━━━━━━━┅ Backtrace ┅━━━━━━━━━━━━━━━━━━━━╸
//
//  0: Error: failed to fill whole buffer              (bold)
//            While parsing field 'self_0' in U32Wrapper  (bold)
//      at protocol/include/protocol/records.hpp:42
//
//  ╺━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━╸
//
std::string DecodeError::text() const {
    switch (kind_) {
        case Kind::EndOfData:
            return "failed to fill whole buffer";
        case Kind::Assertion:
            return fmt::format("{} at 0x{:x}", message_, position_);
        case Kind::WithContext:
            break;
    }
    std::string text = fmt::format("\n{}\n\n 0: {}{}Error: {}{}\n", OPENING_BANNER, BOLD, BOLD,
                                   inner_ ? inner_->text() : std::string(), NORMAL);
    for (std::size_t i = 0; i < contexts_.size(); ++i) {
        const Context& context = contexts_[i];
        if (i == 0) {
            // The first entry belongs to frame 0, under the error; its extra "normal" closes
            // the doubled bold of the error line.
            fmt::format_to(std::back_inserter(text), "{:11}{}{}{}{}\n", "", BOLD, context.message,
                           NORMAL, NORMAL);
        } else {
            fmt::format_to(std::back_inserter(text), " {}: {}{}{}\n", i, BOLD, context.message,
                           NORMAL);
        }
        fmt::format_to(std::back_inserter(text), "     at {}:{}\n", context.file, context.line);
    }
    fmt::format_to(std::back_inserter(text), "\n{}\n\n", CLOSING_BANNER);
    return text;
}

ErrorChain parse_error(std::string_view prefix, const DecodeError& error) {
    std::string message(prefix);
    message += error.text();
    return ErrorChain(std::move(message));
}

}  // namespace protocol

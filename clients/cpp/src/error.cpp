#include "client/error.hpp"

#include <fmt/format.h>

#include "utf8.hpp"

namespace client {

std::string_view status_name(std::uint16_t status) {
    switch (status) {
        case 0x0001:
            return "Busy";
        case 0x0002:
            return "TimeOut";
        case 0x8000:
            return "InternalError";
        case 0x8001:
            return "Unsupport";
        default:
            return {};
    }
}

std::string_view status_description(std::uint16_t status) {
    switch (status) {
        case 0x0001:
            return "Device is busy";
        case 0x0002:
            return "Operation timed out";
        case 0x8001:
            return "Unsupported operation";
        default:
            return {};
    }
}

std::string escape_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte >= 0x20 && byte < 0x7F) {
            out += static_cast<char>(byte);
            ++at;
        } else if (byte == '\n') {
            out += "\\n";
            ++at;
        } else if (byte == '\t') {
            out += "\\t";
            ++at;
        } else if (const std::size_t length = detail::utf8_length(text, at); length > 1) {
            out += text.substr(at, length);
            at += length;
        } else {
            out += fmt::format("\\x{:02x}", byte);
            ++at;
        }
    }
    return out;
}

std::string Error::message() const {
    const std::string noted = note_.empty() ? std::string() : "; " + note_;
    std::string line = context_;
    if (kind_ != Kind::Refused) {
        return line + text_ + noted;
    }
    line += fmt::format("refused: status 0x{:04x}", status_);
    if (!text_.empty()) {
        return line + ": " + escape_text(text_) + noted;
    }
    if (const auto description = status_description(status_); !description.empty()) {
        return line + fmt::format(" ({})", description) + noted;
    }
    return line + noted;
}

Error Error::note(std::string_view what) && {
    note_ = note_.empty() ? std::string(what) : fmt::format("{}; {}", note_, what);
    return std::move(*this);
}

Error Error::context(std::string_view what) && {
    context_ = fmt::format("{}: {}", what, context_);
    return std::move(*this);
}

}  // namespace client

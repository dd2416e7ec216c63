#include "protocol/error_chain.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace protocol {

ErrorChain ErrorChain::from_messages(std::vector<std::string> messages) {
    ErrorChain chain;
    chain.messages_ = std::move(messages);
    if (chain.messages_.empty()) {
        chain.messages_.emplace_back();
    }
    return chain;
}

std::string ErrorChain::report() const {
    std::string text = messages_.front();
    if (messages_.size() == 1) {
        return text;
    }
    text += "\n\nCaused by:";
    if (messages_.size() == 2) {
        text += "\n    " + messages_[1];
    } else {
        for (std::size_t i = 1; i < messages_.size(); ++i) {
            text += fmt::format("\n    {}: {}", i - 1, messages_[i]);
        }
    }
    return text;
}

std::string ErrorChain::debug() const {
    return report();
}

std::string errno_description(int error) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in the buffer.
    const char* text = strerror_r(error, buffer, sizeof buffer);
    return text;
}

std::string errno_name(int error) {
    const char* name = strerrorname_np(error);
    return name != nullptr ? name : "Unknown";
}

std::string os_error_text(int error) {
    return fmt::format("{} (os error {})", errno_description(error), error);
}

}  // namespace protocol

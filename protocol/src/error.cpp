#include "protocol/error.hpp"

#include <algorithm>

#include "log/log.hpp"

namespace protocol {

namespace {
constexpr const char* TARGET = "protocol::error";
}

Status ProtocolError::status() const {
    switch (kind_) {
        case Kind::Busy:
            return Status::Busy;
        case Kind::TimeOut:
            return Status::TimeOut;
        case Kind::Unsupport:
            return Status::Unsupport;
        case Kind::InternalError:
            break;
    }
    return Status::InternalError;
}

std::string_view ProtocolError::display() const {
    switch (kind_) {
        case Kind::Busy:
            return "Device is busy";
        case Kind::TimeOut:
            return "Operation timed out";
        case Kind::Unsupport:
            return "Unsupported operation";
        case Kind::InternalError:
            break;
    }
    return "An internal error occurred";
}

std::string ProtocolError::debug() const {
    switch (kind_) {
        case Kind::Busy:
            return "Busy";
        case Kind::TimeOut:
            return "TimeOut";
        case Kind::Unsupport:
            return "Unsupport";
        case Kind::InternalError:
            break;
    }
    return "InternalError(" + chain_->debug() + ")";
}

ErrorChain ProtocolError::into_chain() const {
    std::vector<std::string> messages{std::string(display())};
    if (chain_) {
        messages.insert(messages.end(), chain_->messages().begin(), chain_->messages().end());
    }
    return ErrorChain::from_messages(std::move(messages));
}

Payload& Payload::operator=(Payload&& other) noexcept {
    const bool owns = !other.owned_.empty() && other.view_.data() == other.owned_.data();
    owned_ = std::move(other.owned_);
    view_ = owns ? std::span<const std::uint8_t>(owned_) : other.view_;
    other.view_ = {};
    return *this;
}

ResponseParts to_response(HandlerResult result) {
    if (result) {
        const auto length = static_cast<std::uint32_t>(result->size());
        return {response_header(static_cast<std::uint16_t>(Status::Success), length),
                std::move(*result)};
    }
    const ProtocolError& error = result.error();
    const auto status = static_cast<std::uint16_t>(error.status());
    if (!error.chain()) {
        LOG_ERROR(TARGET, "{}", error.display());
        return {response_header(status, 0), Payload()};
    }
    const auto& messages = error.chain()->messages();
    LOG_ERROR(TARGET, "{}", messages.front());
    for (std::size_t i = 1; i < messages.size(); ++i) {
        LOG_ERROR(TARGET, "Caused by: {}", messages[i]);
    }
    const std::string& top = messages.front();
    Bytes payload(top.begin(), top.end());
    const auto length = static_cast<std::uint32_t>(payload.size());
    return {response_header(status, length), Payload(std::move(payload))};
}

Bytes to_response_bytes(HandlerResult result) {
    ResponseParts parts = to_response(std::move(result));
    const auto body = parts.payload.bytes();
    Bytes out(parts.header.size() + body.size());
    std::copy(parts.header.begin(), parts.header.end(), out.begin());
    std::copy(body.begin(), body.end(), out.begin() + RESPONSE_HEADER_LEN);
    return out;
}

}  // namespace protocol

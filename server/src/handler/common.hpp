// Shared steps of the command handlers.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "driver/module/hw.hpp"
#include "driver/module/oled.hpp"
#include "log/log.hpp"
#include "protocol/error.hpp"
#include "protocol/records.hpp"

namespace server::handler {

using protocol::Bytes;
using protocol::ErrorChain;
using protocol::HandlerResult;
using protocol::ProtocolError;

inline constexpr const char* TARGET = "server::handler";
inline constexpr const char* I2C_TARGET = "server::handler::i2c";
inline constexpr const char* SPI_TARGET = "server::handler::spi";
inline constexpr const char* UART_TARGET = "server::handler::uart";

// Decodes the payload; a failure becomes the InternalError "<prefix><decode error text>".
template <typename Record>
std::expected<Record, ProtocolError> decode(std::string_view prefix, const Bytes& payload) {
    auto record = protocol::decode<Record>(payload);
    if (!record) {
        return std::unexpected(
            ProtocolError::internal(protocol::parse_error(prefix, record.error())));
    }
    return std::move(*record);
}

// What a bus transfer needs to know of its request: whether anybody still waits for the answer,
// and since when it has waited for its bus.
inline driver::TransferControl transfer_control(const protocol::Request& request) {
    return {.abandon = request.context.abandon, .queued_since = request.context.queued_since};
}

inline std::unexpected<ProtocolError> fail(ErrorChain error) {
    return std::unexpected(ProtocolError::internal(std::move(error)));
}

inline HandlerResult empty() {
    return protocol::Payload();
}

inline Bytes be16(std::uint16_t value) {
    return {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

inline Bytes be32(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

// One field of the status display: columns [start, end) of a text line.
struct Field {
    std::uint8_t line;
    std::uint8_t start;
    std::uint8_t end;
};

inline protocol::Result<void> show(Field field, std::string_view text) {
    return driver::clear_partial_line_and_display(field.line, field.start, field.end, text);
}

inline std::string_view yes_no(bool on) {
    return on ? "Y" : "N";
}

}  // namespace server::handler

namespace server::handler {

// The end of a setter: a driver failure is returned under `context` (unchanged when there is
// none); then the display field is rewritten, whose failure is returned unchanged.
inline std::expected<void, ProtocolError> apply(protocol::Result<void> outcome,
                                                std::optional<std::string> context, Field field,
                                                std::string_view text) {
    if (!outcome) {
        if (context) {
            return fail(std::move(outcome.error()).context(std::move(*context)));
        }
        return fail(std::move(outcome.error()));
    }
    if (auto shown = show(field, text); !shown) {
        return fail(std::move(shown.error()));
    }
    return {};
}

}  // namespace server::handler

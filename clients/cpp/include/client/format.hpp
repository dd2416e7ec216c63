// Text forms of requests and responses: numbers as typed by people, hex dumps, JSON for
// scripts, and the settings table of get_configuration.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "protocol/records.hpp"

namespace client {

// A decimal number with an optional leading '-', or a hexadecimal one after "0x" or "0X".
// Returns: nothing for any other text, or a value that does not fit in 64 signed bits.
std::optional<std::int64_t> parse_integer(std::string_view text);

// Sixteen bytes per line: offset, bytes in hex, printable characters.
//   00000000  48 65 6c 6c 6f 0a                                 |Hello.|
std::string hex_dump(std::span<const std::uint8_t> bytes);

// A JSON string literal, quotes included. Bytes that are not valid UTF-8 become U+FFFD.
std::string json_string(std::string_view text);

// A JSON array of the byte values.
std::string json_bytes(std::span<const std::uint8_t> bytes);

namespace detail {

template <class T>
void write_json(const T& value, std::string& out) {
    if constexpr (std::integral<T>) {
        fmt::format_to(std::back_inserter(out), "{}", static_cast<std::int64_t>(value));
    } else if constexpr (protocol::Record<T>) {
        out += '{';
        std::string_view separator;
        const auto write_field = [&](const auto& field) {
            out += separator;
            out += json_string(field.name);
            out += ": ";
            write_json(value.*field.member, out);
            separator = ", ";
        };
        std::apply([&](const auto&... fields) { (write_field(fields), ...); },
                   protocol::DESCRIPTION<T>.fields);
        out += '}';
    } else {
        out += '[';
        std::string_view separator;
        for (const auto& element : value) {
            out += separator;
            write_json(element, out);
            separator = ", ";
        }
        out += ']';
    }
}

}  // namespace detail

// A record as a JSON object keyed by its field names, nested records as nested objects.
template <protocol::Record R>
std::string to_json(const R& record) {
    std::string out;
    detail::write_json(record, out);
    return out;
}

// The settings of get_configuration for people: one line per setting with its name, value and
// unit or meaning.
std::string configuration_table(const protocol::Configuration& configuration);

}  // namespace client

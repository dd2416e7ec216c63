// What the fuzz targets assert. A failed check prints what was expected and aborts: libFuzzer
// reports that as a crash and keeps the input that caused it.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace fuzz {

[[noreturn]] void fail(std::string_view what);

template <typename... Args>
void check(bool condition, fmt::format_string<Args...> format, Args&&... args) {
    if (!condition) {
        fail(fmt::format(format, std::forward<Args>(args)...));
    }
}

// Whether `bytes` are well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF.
bool valid_utf8(std::span<const std::uint8_t> bytes);
bool valid_utf8(std::string_view text);

// The text of a decode error as docs/protocol.md (section 4.1) lays it out, built from the
// parts it names: the innermost error's text ("failed to fill whole buffer", or a validation
// message with " at 0x" and the record's offset in lowercase hex), and the context lines,
// innermost first, each with the place of its record's description.
struct ContextLine {
    std::string message;
    std::string_view file;
    std::uint32_t line;
};
std::string decode_error_block(std::string_view error, std::span<const ContextLine> contexts);

// "<message> at 0x<hex>".
std::string refusal_text(std::string_view message, std::uint64_t position);

std::uint16_t be16(std::span<const std::uint8_t> bytes);
std::uint32_t be32(std::span<const std::uint8_t> bytes);

}  // namespace fuzz

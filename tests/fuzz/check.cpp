/*
 * Holds the assertion helpers the fuzz checks share. fail prints the message and aborts,
 * valid_utf8 checks spans or strings, and decode_error_block and refusal_text build the expected
 * refusal texts. be16 and be32 read big-endian fields.
 */
#include "check.hpp"

#include <cstdio>
#include <cstdlib>

namespace fuzz {

namespace {

// ANSI escapes for bold and normal intensity, placed inside the decode error block.
constexpr std::string_view BOLD = "\x1b[1m";
constexpr std::string_view NORMAL = "\x1b[22m";

std::string repeated(std::string_view piece, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += piece;
    }
    return text;
}

}  // namespace

void fail(std::string_view what) {
    // The %.* precision prints exactly the view's bytes, since a string_view need not end in a
    // null byte. The flush gets the message out before abort ends the process.
    std::fprintf(stderr, "\nfuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
    std::fflush(stderr);
    std::abort();
}

bool valid_utf8(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t lead = bytes[i];
        std::size_t length = 0;
        std::uint32_t code = 0;
        std::uint32_t smallest = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // The lead byte gives the sequence length and its payload bits. smallest is the lowest
        // code that length may carry, so the overlong zero C0 80 decodes to 0, which is below
        // 0x80, and fails.
        if ((lead & 0xE0) == 0xC0) {
            length = 2;
            code = lead & 0x1FU;
            smallest = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            code = lead & 0x0FU;
            smallest = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            code = lead & 0x07U;
            smallest = 0x10000;
        } else {
            return false;
        }
        // i is below the size here, so the subtraction cannot wrap; a sequence cut off by the end
        // fails.
        if (bytes.size() - i < length) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const std::uint8_t next = bytes[i + k];
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            code = (code << 6) | (next & 0x3FU);
        }
        // Rejects overlong forms, codes above U+10FFFF and the surrogates U+D800 to U+DFFF, such
        // as ED A0 80.
        if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

bool valid_utf8(std::string_view text) {
    return valid_utf8(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string refusal_text(std::string_view message, std::uint64_t position) {
    return fmt::format("{} at 0x{:x}", message, position);
}

// The block of section 4.1: a line feed, the opening banner, an empty line, frame 0 with the
// error and the first context, further frames numbered from 1, an empty line, the closing
// banner, a line feed and one more line feed.
std::string decode_error_block(std::string_view error, std::span<const ContextLine> contexts) {
    // Twenty heavy lines on each side of the 13-character title make the opening run 53 wide, the
    // same as the closing run.
    const std::string opening =
        " ╺" + repeated("━", 20) + "┅ Backtrace ┅" + repeated("━", 20) + "╸";
    const std::string closing = " ╺" + repeated("━", 53) + "╸";
    std::string text = "\n" + opening + "\n\n";
    text += fmt::format(" 0: {}{}Error: {}{}\n", BOLD, BOLD, error, NORMAL);
    // Context 0 continues frame 0 on an indented line; each later context i opens frame i.
    for (std::size_t i = 0; i < contexts.size(); ++i) {
        const ContextLine& context = contexts[i];
        if (i == 0) {
            text += fmt::format("           {}{}{}{}\n", BOLD, context.message, NORMAL, NORMAL);
        } else {
            text += fmt::format(" {}: {}{}{}\n", i, BOLD, context.message, NORMAL);
        }
        text += fmt::format("     at {}:{}\n", context.file, context.line);
    }
    text += "\n" + closing + "\n\n";
    return text;
}

std::uint16_t be16(std::span<const std::uint8_t> bytes) {
    // Reads the first byte as the high one, so {0x12, 0x34} gives 0x1234. The span must hold at
    // least two bytes here and four for be32.
    return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

std::uint32_t be32(std::span<const std::uint8_t> bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

}  // namespace fuzz

#include "sim/png.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace sim {

namespace {

constexpr std::array<std::uint8_t, 8> SIGNATURE = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::uint8_t BIT_DEPTH = 8;
constexpr std::uint8_t COLOUR_GREY = 0;
constexpr std::uint8_t FILTER_NONE = 0;
// A stored deflate block carries at most 65535 bytes.
constexpr std::size_t STORED_BLOCK_MAX = 0xFFFF;

constexpr std::array<std::uint32_t, 256> make_crc_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1U) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
        }
        table[n] = c;
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> CRC_TABLE = make_crc_table();

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

// Length, type, data, CRC over type and data.
void put_chunk(std::vector<std::uint8_t>& out, std::string_view type,
               std::span<const std::uint8_t> data) {
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t typed = out.size();
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    put_u32(out, crc32(std::span(out).subspan(typed)));
}

//   zlib: CMF 0x78 (deflate, 32K window), FLG 0x01 (no dictionary, check bits)
//   per block: BFINAL|BTYPE=00 byte, LEN (LE16), NLEN (LE16), LEN raw bytes
//   Adler-32 of the raw data (BE32)
std::vector<std::uint8_t> zlib_stored(std::span<const std::uint8_t> raw) {
    std::vector<std::uint8_t> out = {0x78, 0x01};
    out.reserve(raw.size() + raw.size() / STORED_BLOCK_MAX * 5 + 16);
    std::size_t at = 0;
    do {
        const std::size_t length = std::min(STORED_BLOCK_MAX, raw.size() - at);
        const bool last = at + length == raw.size();
        out.push_back(last ? 1 : 0);
        out.push_back(static_cast<std::uint8_t>(length));
        out.push_back(static_cast<std::uint8_t>(length >> 8));
        out.push_back(static_cast<std::uint8_t>(~length));
        out.push_back(static_cast<std::uint8_t>(~length >> 8));
        out.insert(out.end(), raw.begin() + static_cast<std::ptrdiff_t>(at),
                   raw.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
    } while (at < raw.size());
    put_u32(out, adler32(raw));
    return out;
}

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
    std::uint32_t c = 0xFFFFFFFFU;
    for (const std::uint8_t byte : bytes) {
        c = CRC_TABLE[(c ^ byte) & 0xFFU] ^ (c >> 8);
    }
    return c ^ 0xFFFFFFFFU;
}

std::uint32_t adler32(std::span<const std::uint8_t> bytes) {
    constexpr std::uint32_t MOD = 65521;
    std::uint32_t a = 1;
    std::uint32_t b = 0;
    for (const std::uint8_t byte : bytes) {
        a = (a + byte) % MOD;
        b = (b + a) % MOD;
    }
    return (b << 16) | a;
}

std::vector<std::uint8_t> encode_png(std::uint32_t width, std::uint32_t height,
                                     std::span<const std::uint8_t> pixels) {
    if (width == 0 || height == 0 || std::uint64_t{width} * height != pixels.size()) {
        return {};
    }
    // Each row: its filter type, then its grey levels.
    std::vector<std::uint8_t> raw;
    raw.reserve(static_cast<std::size_t>(width + 1) * height);
    for (std::uint32_t row = 0; row < height; ++row) {
        raw.push_back(FILTER_NONE);
        const auto first = pixels.begin() + static_cast<std::ptrdiff_t>(std::size_t{row} * width);
        raw.insert(raw.end(), first, first + width);
    }

    std::vector<std::uint8_t> header;
    put_u32(header, width);
    put_u32(header, height);
    // Bit depth, colour type, compression 0 (deflate), filter method 0, no interlace.
    header.insert(header.end(), {BIT_DEPTH, COLOUR_GREY, 0, 0, 0});

    std::vector<std::uint8_t> png(SIGNATURE.begin(), SIGNATURE.end());
    put_chunk(png, "IHDR", header);
    put_chunk(png, "IDAT", zlib_stored(raw));
    put_chunk(png, "IEND", {});
    return png;
}

}  // namespace sim

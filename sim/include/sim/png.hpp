// A minimal PNG writer for the panel's pictures: 8-bit greyscale, no filtering, and a zlib
// stream of stored (uncompressed) deflate blocks, so it needs no compression library.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace sim {

// CRC-32 as PNG chunks use it (reflected polynomial 0xEDB88320).
std::uint32_t crc32(std::span<const std::uint8_t> bytes);
// The zlib stream's checksum.
std::uint32_t adler32(std::span<const std::uint8_t> bytes);

// `pixels` holds `height` rows of `width` grey levels, top row first. Returns: the PNG file
// (signature, IHDR, one IDAT, IEND); empty when the sizes are zero or do not match `pixels`.
std::vector<std::uint8_t> encode_png(std::uint32_t width, std::uint32_t height,
                                     std::span<const std::uint8_t> pixels);

}  // namespace sim

// The panel's PNG, taken apart with an independent reader: chunk layout and CRCs, the zlib
// stream of stored blocks and its Adler-32, and the pixels against the text rendering.
#include "sim/png.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "driver/module/oled.hpp"
#include "sim_panel.hpp"

namespace panel_test {
namespace {

// Reads four bytes at `at` as a big-endian number, the byte order of PNG lengths, dimensions and
// CRCs and of the zlib Adler-32; at() throws rather than reading past the end.
std::uint32_t be32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return (std::uint32_t{bytes.at(at)} << 24) | (std::uint32_t{bytes.at(at + 1)} << 16) |
           (std::uint32_t{bytes.at(at + 2)} << 8) | bytes.at(at + 3);
}

// Bit by bit, as the sample code of the PNG standard does it without a table.
std::uint32_t reference_crc(const std::uint8_t* data, std::size_t size) {
    // The register starts as all ones and the result is inverted, as CRC-32 requires.
    std::uint32_t crc = 0xFFFFFFFFU;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) {
            // 0U - (crc & 1U) is all ones when the low bit is set and zero otherwise, so the
            // reflected polynomial is folded in only for odd values.
            crc = (crc >> 1) ^ (0xEDB88320U & (0U - (crc & 1U)));
        }
    }
    return ~crc;
}

// The four-letter type and data of one chunk, copied out once its CRC has been checked.
struct Chunk {
    std::string type;
    std::vector<std::uint8_t> data;
};

struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
    // The number of stored deflate blocks the zlib stream used.
    std::size_t blocks = 0;
};

// Fails the test on any defect it finds.
Image decode(const std::vector<std::uint8_t>& png) {
    Image image;
    const std::vector<std::uint8_t> signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    EXPECT_EQ(std::vector(png.begin(), png.begin() + 8), signature);

    std::vector<Chunk> chunks;
    std::size_t at = 8;
    // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, so it takes 12 bytes
    // beyond its length; the walk ends when fewer than 12 bytes remain.
    while (at + 12 <= png.size()) {
        const std::uint32_t length = be32(png, at);
        EXPECT_LE(at + 12 + length, png.size());
        // A length running past the end would send the reads below out of range, so decoding stops
        // here.
        if (at + 12 + length > png.size()) {
            return image;
        }
        const std::uint32_t crc = be32(png, at + 8 + length);
        // The CRC covers type and data but not the length, so it starts at offset 4 and spans
        // length + 4 bytes.
        EXPECT_EQ(crc, reference_crc(png.data() + at + 4, length + 4));
        chunks.push_back({std::string(png.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                      png.begin() + static_cast<std::ptrdiff_t>(at + 8)),
                          std::vector(png.begin() + static_cast<std::ptrdiff_t>(at + 8),
                                      png.begin() + static_cast<std::ptrdiff_t>(at + 8 + length))});
        at += 12 + length;
    }
    // Trailing bytes too short for a chunk leave `at` short of the end.
    EXPECT_EQ(at, png.size());
    // The encoder is expected to write exactly IHDR, one IDAT and an empty IEND.
    EXPECT_EQ(chunks.size(), 3U);
    if (chunks.size() != 3U) {
        return image;
    }
    EXPECT_EQ(chunks[0].type, "IHDR");
    EXPECT_EQ(chunks[1].type, "IDAT");
    EXPECT_EQ(chunks[2].type, "IEND");
    EXPECT_TRUE(chunks[2].data.empty());

    const auto& header = chunks[0].data;
    // IHDR holds width and height, then five one-byte fields.
    EXPECT_EQ(header.size(), 13U);
    image.width = be32(header, 0);
    image.height = be32(header, 4);
    // 8-bit greyscale, deflate, adaptive filtering method, no interlace.
    EXPECT_EQ(std::vector(header.begin() + 8, header.end()),
              (std::vector<std::uint8_t>{8, 0, 0, 0, 0}));

    const auto& z = chunks[1].data;
    // In a zlib header, the first two bytes read as a big-endian number must be a multiple of 31.
    EXPECT_EQ((z.at(0) * 256U + z.at(1)) % 31U, 0U);
    EXPECT_EQ(z.at(0) & 0x0FU, 8U);  // deflate
    EXPECT_EQ(z.at(1) & 0x20U, 0U);  // no preset dictionary
    std::vector<std::uint8_t> raw;
    std::size_t pos = 2;
    bool final_block = false;
    // A stored block is a header byte, LEN and NLEN in little-endian order, then LEN bytes;
    // requiring five bytes keeps the header reads in range.
    while (!final_block && pos + 5 <= z.size()) {
        const std::uint8_t head = z[pos];
        final_block = (head & 1U) != 0;
        // Every bit of the header byte above bit 0 must be zero: the block type is stored, and the
        // rest of the byte is unused.
        EXPECT_EQ(head >> 1, 0) << "only stored blocks";
        const std::uint16_t len = static_cast<std::uint16_t>(z[pos + 1] | (z[pos + 2] << 8));
        const std::uint16_t nlen = static_cast<std::uint16_t>(z[pos + 3] | (z[pos + 4] << 8));
        // NLEN is the one's complement of LEN; the cast compares at 16 bits, because ~ promotes to
        // int.
        EXPECT_EQ(static_cast<std::uint16_t>(~len), nlen);
        pos += 5;
        raw.insert(raw.end(), z.begin() + static_cast<std::ptrdiff_t>(pos),
                   z.begin() + static_cast<std::ptrdiff_t>(pos + len));
        pos += len;
        ++image.blocks;
    }
    EXPECT_TRUE(final_block);
    // Only the 4-byte Adler-32 may follow the last block.
    EXPECT_EQ(pos + 4, z.size());
    std::uint32_t a = 1;
    std::uint32_t b = 0;
    for (const std::uint8_t byte : raw) {
        // The Adler-32 covers the uncompressed bytes: a starts at 1, b sums the running a, both
        // are taken modulo 65521, and the result packs b above a.
        a = (a + byte) % 65521U;
        b = (b + a) % 65521U;
    }
    EXPECT_EQ(be32(z, pos), (b << 16) | a);

    // A row is one filter byte, then one byte per pixel; at 128 x 64 that is 64 * 129 = 8256
    // bytes.
    EXPECT_EQ(raw.size(), std::size_t{image.height} * (image.width + 1));
    // The second bound stops at a short raw buffer instead of reading past it.
    for (std::size_t row = 0; row < image.height && (row + 1) * (image.width + 1) <= raw.size();
         ++row) {
        const std::size_t start = row * (image.width + 1);
        // Filter 0 stores the bytes unfiltered, so they can be taken as pixels directly.
        EXPECT_EQ(raw[start], 0) << "row " << row << " filter";
        image.pixels.insert(image.pixels.end(),
                            raw.begin() + static_cast<std::ptrdiff_t>(start + 1),
                            raw.begin() + static_cast<std::ptrdiff_t>(start + 1 + image.width));
    }
    return image;
}

class PanelPngTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(driver::clear_line_and_display(0, "PNG test 0123").has_value());
        ASSERT_TRUE(driver::clear_partial_line_and_display(6, 40, 100, "~|}{").has_value());
    }
    SimBoard board;
};

TEST_F(PanelPngTest, ThePictureMatchesTheTextRendering) {
    struct Case {
        int scale;
        int factor;
        std::size_t min_blocks;
    };
    // Scales 0 and -5 are expected to give factor 1, and 100 is held at 16; at 16, 1024 rows of
    // 2049 bytes exceed the 65535 bytes one stored block can hold, hence at least two blocks.
    for (const Case c : {Case{1, 1, 1}, Case{3, 3, 1}, Case{0, 1, 1}, Case{-5, 1, 1},
                         Case{16, 16, 2}, Case{100, 16, 2}}) {
        SCOPED_TRACE(c.scale);
        const Image image = decode(board.panel.render_png(c.scale));
        ASSERT_EQ(image.width, 128U * static_cast<unsigned>(c.factor));
        ASSERT_EQ(image.height, 64U * static_cast<unsigned>(c.factor));
        ASSERT_EQ(image.pixels.size(), std::size_t{image.width} * image.height);
        EXPECT_GE(image.blocks, c.min_blocks);
        const auto lines = rows(board.panel.render_text());
        for (std::uint32_t y = 0; y < image.height; ++y) {
            for (std::uint32_t x = 0; x < image.width; ++x) {
                // Each text pixel becomes a factor x factor square; at factor 3, for example,
                // image pixel (7, 4) comes from text column 2, row 1.
                const char shown = lines[y / c.factor][x / c.factor];
                const std::uint8_t grey = image.pixels[std::size_t{y} * image.width + x];
                // Lit pixels are white (0xFF) and dark ones black.
                ASSERT_EQ(grey, shown == '#' ? 0xFF : 0x00) << x << ", " << y;
            }
        }
    }
}

TEST(PngEncoder, KnownChecksumsAndBadSizes) {
    const std::string check = "123456789";
    const std::vector<std::uint8_t> bytes(check.begin(), check.end());
    // These are the well-known check values of CRC-32 and Adler-32 for "123456789".
    EXPECT_EQ(sim::crc32(bytes), 0xCBF43926U);
    EXPECT_EQ(sim::adler32(bytes), 0x091E01DEU);
    // A zero dimension and a pixel count other than width * height (3 for 2 x 2) both yield no
    // PNG.
    EXPECT_TRUE(sim::encode_png(0, 1, {}).empty());
    EXPECT_TRUE(sim::encode_png(2, 2, std::vector<std::uint8_t>(3)).empty());
    // A 1 x 1 picture round-trips its single grey value.
    const Image image = decode(sim::encode_png(1, 1, std::vector<std::uint8_t>{0x80}));
    EXPECT_EQ(image.pixels, std::vector<std::uint8_t>{0x80});
}

}  // namespace
}  // namespace panel_test

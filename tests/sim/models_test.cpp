// The simulated board's building blocks on their own: AES-128 against the published vectors,
// where a level crosses the generator's waveforms, the seeded noise, and UART character times.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>

#include "sim/aes128.hpp"
#include "sim/signals.hpp"
#include "sim/uart_line.hpp"

namespace {

using sim::AesBlock;
using sim::Crossing;
using sim::Direction;

AesBlock from_hex(const std::string& text) {
    AesBlock block{};
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<std::uint8_t>(std::stoul(text.substr(2 * i, 2), nullptr, 16));
    }
    return block;
}

TEST(Aes128, EncryptsThePublishedExamples) {
    struct Case {
        const char* key;
        const char* plaintext;
        const char* ciphertext;
    };
    // FIPS-197 appendix C.1 and appendix B.
    const Case cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
         "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
         "3925841d02dc09fbdc118597196a0b32"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sim::Aes128(from_hex(c.key)).encrypt(from_hex(c.plaintext)),
                  from_hex(c.ciphertext))
            << c.key;
    }
}

TEST(Aes128, FirstRoundSboxOutputsAreTheSboxOfPlaintextXorKey) {
    const AesBlock key = from_hex("2b7e151628aed2a6abf7158809cf4f3c");
    const AesBlock plaintext = from_hex("3243f6a8885a308d313198a2e0370734");
    // FIPS-197 appendix B: the state after the first SubBytes.
    EXPECT_EQ(sim::Aes128::first_round_sbox(plaintext, key),
              from_hex("d42711aee0bf98f1b8b45de51e415230"));
}

TEST(GeneratorCrossings, SineCrossesWhereItsValueIsTheLevel) {
    constexpr std::int32_t AMPLITUDE = 12800;
    for (const std::int32_t level : {0, 5000, -5000, 12799, AMPLITUDE}) {
        const auto crossings = sim::generator_crossings(0, AMPLITUDE, level);
        ASSERT_EQ(crossings.size(), 2U) << level;
        for (const Crossing& c : crossings) {
            EXPECT_NEAR(AMPLITUDE * std::sin(2 * std::numbers::pi * c.position / 1024), level,
                        1e-6);
            // Just before a rising crossing the sine is below the level, after a falling one.
            const double before = c.position - (c.direction == Direction::Rising ? 0.5 : -0.5);
            EXPECT_LT(AMPLITUDE * std::sin(2 * std::numbers::pi * before / 1024), level) << level;
        }
    }
    // The peak is touched: both crossings lie there, the rising one first.
    const auto peak = sim::generator_crossings(0, AMPLITUDE, AMPLITUDE);
    EXPECT_EQ(peak[0].position, 256.0);
    EXPECT_EQ(peak[1].position, 256.0);
    EXPECT_EQ(peak[0].direction, Direction::Rising);
    EXPECT_THAT(sim::generator_crossings(0, 12800, 0),
                testing::ElementsAre(testing::Field(&Crossing::position, 0.0),
                                     testing::Field(&Crossing::position, 512.0)));
}

TEST(GeneratorCrossings, TriangleCrossesFourTimesPerGeneratorPeriod) {
    const auto crossings = sim::generator_crossings(1, 5120, -2560);
    ASSERT_EQ(crossings.size(), 8U);
    for (const Crossing& c : crossings) {
        EXPECT_EQ(sim::triangle_sample(c.position, 5120), -2560);
    }
    // Falling at 128 + 32 = 160, rising at 256 - 32 = 224, then every 256.
    EXPECT_EQ(crossings[0].position, 160.0);
    EXPECT_EQ(crossings[0].direction, Direction::Falling);
    EXPECT_EQ(crossings[1].position, 224.0);
    EXPECT_EQ(crossings[7].position, 768.0 + 224.0);
}

TEST(GeneratorCrossings, LevelsTheWaveformNeverReachesAreNeverCrossed) {
    for (const unsigned channel : {0U, 1U}) {
        EXPECT_TRUE(sim::generator_crossings(channel, 12800, 12801).empty());
        EXPECT_TRUE(sim::generator_crossings(channel, 12800, -12800).empty())
            << "the trough is touched, never crossed";
        EXPECT_TRUE(sim::generator_crossings(channel, 32640, 32767).empty());
        EXPECT_TRUE(sim::generator_crossings(channel, 0, 0).empty()) << "a flat line";
    }
}

TEST(GaussianNoise, IsStandardNormalAndFollowsItsSeed) {
    constexpr std::size_t COUNT = 1 << 20;
    std::vector<float> values(COUNT, 0.0f);
    sim::GaussianNoise(7).add_to(values.data(), COUNT, 1.0f);
    double sum = 0;
    double squares = 0;
    std::size_t beyond_two = 0;
    for (const float v : values) {
        sum += v;
        squares += static_cast<double>(v) * v;
        beyond_two += std::fabs(v) > 2 ? 1 : 0;
    }
    const double mean = sum / COUNT;
    EXPECT_NEAR(mean, 0.0, 0.005);
    EXPECT_NEAR(std::sqrt(squares / COUNT - mean * mean), 1.0, 0.005);
    // 4.55 % of a normal distribution lies beyond two standard deviations.
    EXPECT_NEAR(static_cast<double>(beyond_two) / COUNT, 0.0455, 0.002);

    std::vector<float> again(COUNT, 0.0f);
    sim::GaussianNoise noise(7);
    // Filled in uneven pieces: the same sequence.
    noise.add_to(again.data(), 3, 1.0f);
    noise.add_to(again.data() + 3, COUNT - 3, 1.0f);
    EXPECT_EQ(again, values);
    std::vector<float> other(COUNT, 0.0f);
    sim::GaussianNoise(8).add_to(other.data(), COUNT, 1.0f);
    EXPECT_NE(other, values);
}

TEST(GaussianNoise, EachCaptureAndChannelHasItsOwnSeed) {
    EXPECT_NE(sim::capture_noise_seed(1, 0, 0), sim::capture_noise_seed(1, 0, 1));
    EXPECT_NE(sim::capture_noise_seed(1, 0, 1), sim::capture_noise_seed(1, 1, 0));
    EXPECT_NE(sim::capture_noise_seed(1, 5, 0), sim::capture_noise_seed(2, 5, 0));
    EXPECT_EQ(sim::capture_noise_seed(3, 9, 1), sim::capture_noise_seed(3, 9, 1));
}

TEST(UartLine, CharacterTimeFollowsTheConfigurationWord) {
    struct Case {
        std::uint32_t word;
        std::int64_t nanoseconds;
        unsigned data_bits;
    };
    // (stop << 16) | (parity << 12) | (bytesize << 8) | baud code
    const Case cases[] = {
        {0x00804, 86806, 8},    // 8N1 at 115200: 10 bits
        {0x00800, 1041667, 8},  // 8N1 at 9600
        {0x21807, 13021, 8},    // 8E2 at 921600: 12 bits
        {0x10807, 11393, 8},    // 8N1.5 at 921600: 10.5 bits
        {0x0070A, 3000, 7},     // 7N1 at 3 Mbaud: 9 bits
        {0x003FF, 729167, 5},   // data bits below 5 count as 5, code 255 runs at 9600
        {0x00F08, 10000, 8},    // above 8 as 8, at 1 Mbaud
    };
    for (const Case& c : cases) {
        const sim::LineTiming line = sim::line_timing(c.word);
        EXPECT_EQ(line.character.count(), c.nanoseconds) << std::hex << c.word;
        EXPECT_EQ(line.data_bits, c.data_bits) << std::hex << c.word;
    }
    EXPECT_EQ(sim::line_timing(0x0070A).carried(0xFF), 0x7F);
}

}  // namespace

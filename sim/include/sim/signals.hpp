// The analogue side of the simulated board: the signal generator that feeds both channels,
// where a trigger level crosses its waveforms, and the channels' seeded Gaussian noise.
//
// The generator runs on the sample clock: a sine of GENERATOR_PERIOD sample periods on
// channel 0 and a triangle of TRIANGLE_PERIOD on channel 1, both of amplitude
// UNITS_PER_GAIN_STEP x the channel's raw gain. A generator position x (in sample periods,
// modulo GENERATOR_PERIOD) gives
//   sine(x)     = round(A sin(2 pi x / 1024))
//   triangle(x) = round(A t / 64), t = x mod 256 folded to rise 0..A over
//                 [0, 64], fall A..-A over [64, 192], rise -A..0 over [192, 256].
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace sim {

inline constexpr std::uint32_t GENERATOR_PERIOD = 1024;
inline constexpr std::uint32_t TRIANGLE_PERIOD = 256;
inline constexpr std::int32_t UNITS_PER_GAIN_STEP = 128;

enum class Direction : std::uint8_t { Rising, Falling };

// A place where a waveform crosses a level: from below it to at or above it (rising), or from
// at or above it to below it (falling).
struct Crossing {
    double position;  // generator position, 0 <= position < GENERATOR_PERIOD
    Direction direction;
};

// The crossings of `level` by channel 0's sine (channel 0) or channel 1's triangle (channel 1)
// of amplitude `amplitude` within one generator period, in order of position (a rising
// crossing first where both lie at one position: the level touches a peak). None when the
// level lies outside (-amplitude, amplitude].
std::vector<Crossing> generator_crossings(unsigned channel, std::int32_t amplitude,
                                          std::int32_t level);

std::int16_t sine_sample(double position, std::int32_t amplitude);
std::int16_t triangle_sample(double position, std::int32_t amplitude);

// Standard normal values from a seed: xoshiro256** (seeded through splitmix64) picks one of
// 65536 equally likely quantiles of the normal distribution per value, so the tails end at
// about 4.2 standard deviations. Four values per 64-bit draw keep it cheap.
class GaussianNoise {
  public:
    explicit GaussianNoise(std::uint64_t seed);

    // Adds `scale` x a standard normal value to each of `values`.
    void add_to(float* values, std::size_t count, float scale);
    float next();

  private:
    std::uint64_t draw();

    std::array<std::uint64_t, 4> state_{};
    std::uint64_t spare_ = 0;
    unsigned spare_count_ = 0;
};

// The seed of one channel of one capture, from the noise seed and the capture's number.
std::uint64_t capture_noise_seed(std::uint64_t seed, std::uint64_t capture, unsigned channel);

}  // namespace sim

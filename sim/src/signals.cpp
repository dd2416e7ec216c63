#include "sim/signals.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

namespace sim {

namespace {

constexpr double QUARTER = TRIANGLE_PERIOD / 4.0;
constexpr std::size_t QUANTILES = 1 << 16;

// The normal distribution's inverse: P. J. Acklam's rational approximation (relative error
// below 1.2e-9), ample for a table of 65536 quantiles.
double inverse_normal(double p) {
    static constexpr double a[] = {-3.969683028665376e+01, 2.209460984245205e+02,
                                   -2.759285104469687e+02, 1.383577518672690e+02,
                                   -3.066479806614716e+01, 2.506628277459239e+00};
    static constexpr double b[] = {-5.447609879822406e+01, 1.615858368580409e+02,
                                   -1.556989798598866e+02, 6.680131188771972e+01,
                                   -1.328068155288572e+01};
    static constexpr double c[] = {-7.784894002430293e-03, -3.223964580411365e-01,
                                   -2.400758277161838e+00, -2.549732539343734e+00,
                                   4.374664141464968e+00,  2.938163982698783e+00};
    static constexpr double d[] = {7.784695709041462e-03, 3.224671290700398e-01,
                                   2.445134137142996e+00, 3.754408661907416e+00};
    constexpr double low = 0.02425;
    if (p < low || p > 1 - low) {
        const double q = std::sqrt(-2 * std::log(p < low ? p : 1 - p));
        const double tail = (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
                            ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1);
        return p < low ? tail : -tail;
    }
    const double q = p - 0.5;
    const double r = q * q;
    return (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
           (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1);
}

// Quantile k of the table is the normal value at probability (k + 0.5) / 65536.
const float* quantiles() {
    static const std::unique_ptr<float[]> table = [] {
        auto values = std::make_unique<float[]>(QUANTILES);
        for (std::size_t k = 0; k < QUANTILES; ++k) {
            values[k] =
                static_cast<float>(inverse_normal((static_cast<double>(k) + 0.5) / QUANTILES));
        }
        return values;
    }();
    return table.get();
}

std::uint64_t splitmix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

std::uint64_t rotl(std::uint64_t x, int k) {
    return (x << k) | (x >> (64 - k));
}

// Position t (0 <= t < 256) of the triangle as a signed fraction of its amplitude x 64.
double triangle_shape(double t) {
    if (t >= 3 * QUARTER) {
        return t - 4 * QUARTER;
    }
    if (t >= QUARTER) {
        return 2 * QUARTER - t;
    }
    return t;
}

double wrap(double position, double period) {
    const double wrapped = std::fmod(position, period);
    return wrapped < 0 ? wrapped + period : wrapped;
}

}  // namespace

std::vector<Crossing> generator_crossings(unsigned channel, std::int32_t amplitude,
                                          std::int32_t level) {
    std::vector<Crossing> crossings;
    if (amplitude <= 0 || level <= -amplitude || level > amplitude) {
        return crossings;
    }
    const double ratio = static_cast<double>(level) / amplitude;
    if (channel == 0) {
        const double rising = std::asin(ratio) * GENERATOR_PERIOD / (2 * std::numbers::pi);
        crossings.push_back({wrap(rising, GENERATOR_PERIOD), Direction::Rising});
        crossings.push_back(
            {wrap(GENERATOR_PERIOD / 2.0 - rising, GENERATOR_PERIOD), Direction::Falling});
    } else {
        const double rising = wrap(QUARTER * ratio, TRIANGLE_PERIOD);
        const double falling = 2 * QUARTER - QUARTER * ratio;
        for (std::uint32_t start = 0; start < GENERATOR_PERIOD; start += TRIANGLE_PERIOD) {
            crossings.push_back({start + rising, Direction::Rising});
            crossings.push_back({start + falling, Direction::Falling});
        }
    }
    std::sort(crossings.begin(), crossings.end(), [](const Crossing& a, const Crossing& b) {
        return a.position < b.position ||
               (a.position == b.position && a.direction == Direction::Rising &&
                b.direction == Direction::Falling);
    });
    return crossings;
}

std::int16_t sine_sample(double position, std::int32_t amplitude) {
    const double angle = 2.0 * std::numbers::pi * position / GENERATOR_PERIOD;
    return static_cast<std::int16_t>(std::lround(amplitude * std::sin(angle)));
}

std::int16_t triangle_sample(double position, std::int32_t amplitude) {
    const double t = wrap(position, TRIANGLE_PERIOD);
    return static_cast<std::int16_t>(std::lround(amplitude * triangle_shape(t) / QUARTER));
}

GaussianNoise::GaussianNoise(std::uint64_t seed) {
    for (std::uint64_t& word : state_) {
        word = splitmix64(seed);
    }
}

std::uint64_t GaussianNoise::draw() {
    const std::uint64_t result = rotl(state_[1] * 5, 7) * 9;
    const std::uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = rotl(state_[3], 45);
    return result;
}

float GaussianNoise::next() {
    if (spare_count_ == 0) {
        spare_ = draw();
        spare_count_ = 4;
    }
    const float value = quantiles()[spare_ & (QUANTILES - 1)];
    spare_ >>= 16;
    --spare_count_;
    return value;
}

void GaussianNoise::add_to(float* values, std::size_t count, float scale) {
    const float* table = quantiles();
    std::size_t i = 0;
    while (i < count && spare_count_ != 0) {
        values[i++] += scale * next();
    }
    for (; i + 4 <= count; i += 4) {
        const std::uint64_t bits = draw();
        values[i] += scale * table[bits & 0xFFFF];
        values[i + 1] += scale * table[(bits >> 16) & 0xFFFF];
        values[i + 2] += scale * table[(bits >> 32) & 0xFFFF];
        values[i + 3] += scale * table[bits >> 48];
    }
    for (; i < count; ++i) {
        values[i] += scale * next();
    }
}

std::uint64_t capture_noise_seed(std::uint64_t seed, std::uint64_t capture, unsigned channel) {
    std::uint64_t state = seed ^ (capture * 2 + channel) * 0xD1B54A32D192ED03ULL;
    return splitmix64(state);
}

}  // namespace sim

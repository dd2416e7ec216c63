#include "sim/instruments.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "sim/board_memory.hpp"

namespace sim {

namespace {

constexpr std::uint32_t TGT_ENABLE_OFFSET = 0x00;
constexpr std::uint32_t TGT_LEVEL_OFFSET = 0x04;
constexpr std::uint32_t TGT_IDENTITY_OFFSET = 0x0C;
constexpr std::uint32_t TGT_VERSION_OFFSET = 0x10;
constexpr std::uint32_t TGT_LEVEL_STROBE = 1U << 26;
constexpr std::uint32_t GAIN_CH0_STROBE = 1U << 25;
constexpr std::uint32_t GAIN_CH1_STROBE = 1U << 24;

constexpr std::uint32_t STROBE_START = 0xFFFFFFFF;
constexpr std::uint32_t EDGE_FALLING = 1;
constexpr std::uint32_t BYTES_PER_SAMPLE = 2;
constexpr std::uint32_t SYNTHESIZER_SPAN = 0x10000;

std::uint8_t byte_at(std::uint32_t word, unsigned shift) {
    return static_cast<std::uint8_t>((word >> shift) & 0xFF);
}

// Position of sample `index` within a period that starts at the trigger point.
std::uint32_t phase(std::uint32_t index, std::uint32_t pre_samples, std::uint32_t period) {
    return static_cast<std::uint32_t>((std::uint64_t{index} + period - pre_samples % period) %
                                      period);
}

}  // namespace

TgtBlock::TgtBlock(PhysicalMemory& memory) : memory_(memory) {
    memory_.store(BASE + TGT_IDENTITY_OFFSET, IDENTITY_WORD);
    memory_.store(BASE + TGT_VERSION_OFFSET, VERSION_WORD);
    memory_.attach(BASE + TGT_ENABLE_OFFSET, BASE + TGT_VERSION_OFFSET + 3, *this);
}

bool TgtBlock::write32(std::uint32_t address, std::uint32_t value) {
    const std::uint32_t offset = address - BASE;
    if (offset == TGT_IDENTITY_OFFSET || offset == TGT_VERSION_OFFSET) {
        return true;
    }
    if (offset != TGT_LEVEL_OFFSET) {
        return false;
    }
    std::lock_guard lock(mutex_);
    const std::uint32_t rising = ~memory_.load(address) & value;
    memory_.store(address, value);
    if ((rising & TGT_LEVEL_STROBE) != 0) {
        supply_level_ = byte_at(value, 16);
    }
    if ((rising & GAIN_CH0_STROBE) != 0) {
        channel_gain_[0] = byte_at(value, 8);
    }
    if ((rising & GAIN_CH1_STROBE) != 0) {
        channel_gain_[1] = byte_at(value, 0);
    }
    return true;
}

std::optional<std::uint8_t> TgtBlock::supply_level() const {
    std::lock_guard lock(mutex_);
    return supply_level_;
}

std::optional<std::uint8_t> TgtBlock::channel_gain(unsigned channel) const {
    std::lock_guard lock(mutex_);
    return channel < 2 ? channel_gain_[channel] : std::nullopt;
}

CaptureEngine::CaptureEngine(PhysicalMemory& memory) : memory_(memory) {
    memory_.attach(BASE + SINGLE_OFFSET, BASE + FORCE_OFFSET + 3, *this);
}

bool CaptureEngine::write32(std::uint32_t address, std::uint32_t value) {
    memory_.store(address, value);
    if (value == STROBE_START) {
        capture();
    }
    return true;
}

std::int16_t CaptureEngine::channel0_sample(std::uint32_t index, std::uint32_t pre_samples,
                                            std::uint8_t raw_gain, std::uint32_t edge) {
    const double angle =
        2.0 * std::numbers::pi * phase(index, pre_samples, CH0_PERIOD) / CH0_PERIOD;
    const double amplitude = raw_gain * AMPLITUDE_PER_GAIN_STEP * (edge == EDGE_FALLING ? -1 : 1);
    return static_cast<std::int16_t>(std::lround(amplitude * std::sin(angle)));
}

std::int16_t CaptureEngine::channel1_sample(std::uint32_t index, std::uint32_t pre_samples,
                                            std::uint8_t raw_gain) {
    // Rises from 0 to the peak over the first quarter, falls to minus the peak by the third,
    // and rises back to 0.
    constexpr auto quarter = static_cast<std::int32_t>(CH1_PERIOD / 4);
    const auto t = static_cast<std::int32_t>(phase(index, pre_samples, CH1_PERIOD));
    const std::int32_t amplitude = raw_gain * AMPLITUDE_PER_GAIN_STEP;
    std::int32_t position = t;
    if (t >= 3 * quarter) {
        position = t - 4 * quarter;
    } else if (t >= quarter) {
        position = 2 * quarter - t;
    }
    return static_cast<std::int16_t>(amplitude * position / quarter);
}

void CaptureEngine::capture() {
    std::lock_guard lock(capture_mutex_);
    memory_.store(BASE + STATUS_OFFSET, 0);
    const std::uint32_t pre_samples = memory_.load(BASE + PRE_SAMPLE_LEN_OFFSET);
    const std::uint32_t edge = memory_.load(BASE + TRIGGER_EDGE_OFFSET);
    const std::uint32_t gain = memory_.load(GAIN_ADDRESS);

    // One period of each waveform, repeated over the requested length.
    std::vector<std::int16_t> wave0(CH0_PERIOD);
    std::vector<std::int16_t> wave1(CH1_PERIOD);
    for (std::uint32_t i = 0; i < CH0_PERIOD; ++i) {
        wave0[i] = channel0_sample(i, 0, byte_at(gain, 8), edge);
    }
    for (std::uint32_t i = 0; i < CH1_PERIOD; ++i) {
        wave1[i] = channel1_sample(i, 0, byte_at(gain, 0));
    }
    const auto fill = [&](std::uint32_t base, const std::vector<std::int16_t>& wave) {
        const std::span<std::uint8_t> bytes = memory_.memory(base);
        const auto period = static_cast<std::uint32_t>(wave.size());
        // Bounded by the memory, so the count and every byte index fit a size_t on 32 bits too.
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(
            memory_.load(BASE + SAMPLE_LEN_OFFSET), bytes.size() / BYTES_PER_SAMPLE));
        std::uint32_t t = phase(0, pre_samples, period);
        for (std::size_t i = 0; i < count; ++i) {
            const auto sample = static_cast<std::uint16_t>(wave[t]);
            bytes[BYTES_PER_SAMPLE * i] = static_cast<std::uint8_t>(sample & 0xFF);
            bytes[BYTES_PER_SAMPLE * i + 1] = static_cast<std::uint8_t>(sample >> 8);
            t = t + 1 == period ? 0 : t + 1;
        }
    };
    fill(BOARD_CH0_MEMORY_BASE, wave0);
    fill(BOARD_CH1_MEMORY_BASE, wave1);
    memory_.store(BASE + STATUS_OFFSET, STATUS_CAPTURE_COMPLETE);
    captures_.fetch_add(1);
}

ClockSynthesizer::ClockSynthesizer(PhysicalMemory& memory, std::uint32_t base)
    : memory_(memory), base_(base) {
    memory_.store(base_ + MD_OFFSET, POWER_UP_MD);
    memory_.store(base_ + D0_OFFSET, POWER_UP_D0);
    memory_.attach(base_, base_ + SYNTHESIZER_SPAN - 1, *this);
}

bool ClockSynthesizer::write32(std::uint32_t address, std::uint32_t value) {
    memory_.store(address, value);
    if (address == base_ + LOAD_OFFSET && value == LOAD_TAKE_OVER) {
        std::lock_guard lock(mutex_);
        output_ = Output{memory_.load(base_ + MD_OFFSET), memory_.load(base_ + D0_OFFSET),
                         memory_.load(base_ + P0_OFFSET)};
    }
    return true;
}

std::optional<ClockSynthesizer::Output> ClockSynthesizer::output() const {
    std::lock_guard lock(mutex_);
    return output_;
}

Instruments::Instruments(PhysicalMemory& memory)
    : tgt_(memory),
      capture_(memory),
      sample_clock_(memory, ClockSynthesizer::SAMPLE_CLOCK_BASE),
      tgt_clock_(memory, ClockSynthesizer::TGT_CLOCK_BASE) {}

}  // namespace sim

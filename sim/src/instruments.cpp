#include "sim/instruments.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <span>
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
    writer_ = std::thread([this] { run(); });
}

CaptureEngine::~CaptureEngine() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    writer_.join();
}

bool CaptureEngine::write32(std::uint32_t address, std::uint32_t value) {
    memory_.store(address, value);
    if (value == STROBE_START) {
        start();
    }
    return true;
}

void CaptureEngine::wait_idle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !background_ && !writing_; });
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

void CaptureEngine::start() {
    std::unique_lock lock(mutex_);
    memory_.store(BASE + STATUS_OFFSET, 0);
    // Bounded by the memory, so the count and every byte index fit a size_t on 32 bits too.
    const auto count = static_cast<std::size_t>(
        std::min<std::uint64_t>(memory_.load(BASE + SAMPLE_LEN_OFFSET),
                                memory_.memory(BOARD_CH0_MEMORY_BASE).size() / BYTES_PER_SAMPLE));
    Capture capture{.generation = ++generation_,
                    .pre_samples = memory_.load(BASE + PRE_SAMPLE_LEN_OFFSET),
                    .edge = memory_.load(BASE + TRIGGER_EDGE_OFFSET),
                    .gain = memory_.load(GAIN_ADDRESS),
                    .count = count,
                    .written = std::min<std::size_t>(count, FOREGROUND_SAMPLES)};
    // A capture still being written by the engine's thread stops at its next block.
    background_.reset();
    fill(capture, 0, capture.written);
    if (capture.written == count) {
        finish(capture);
        return;
    }
    background_ = capture;
    lock.unlock();
    changed_.notify_all();
}

void CaptureEngine::fill(const Capture& capture, std::size_t first, std::size_t end) {
    const auto write = [&](std::uint32_t base, std::uint32_t period, auto sample) {
        const std::span<std::uint8_t> bytes = memory_.memory(base);
        std::uint32_t t =
            phase(static_cast<std::uint32_t>(first % period), capture.pre_samples, period);
        for (std::size_t i = first; i < end; ++i) {
            const auto value = static_cast<std::uint16_t>(sample(t));
            bytes[BYTES_PER_SAMPLE * i] = static_cast<std::uint8_t>(value & 0xFF);
            bytes[BYTES_PER_SAMPLE * i + 1] = static_cast<std::uint8_t>(value >> 8);
            t = t + 1 == period ? 0 : t + 1;
        }
    };
    write(BOARD_CH0_MEMORY_BASE, CH0_PERIOD, [&](std::uint32_t t) {
        return channel0_sample(t, 0, byte_at(capture.gain, 8), capture.edge);
    });
    write(BOARD_CH1_MEMORY_BASE, CH1_PERIOD,
          [&](std::uint32_t t) { return channel1_sample(t, 0, byte_at(capture.gain, 0)); });
}

void CaptureEngine::finish(const Capture& capture) {
    if (capture.generation != generation_) {
        return;
    }
    // A release store: the samples are in memory before the status says so.
    memory_.store(BASE + STATUS_OFFSET, STATUS_CAPTURE_COMPLETE);
    captures_.fetch_add(1);
}

void CaptureEngine::run() {
    // Written in blocks, so that a new capture or the end of the engine is seen soon.
    constexpr std::size_t BLOCK = 1 << 20;
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || background_; });
        if (stopping_) {
            return;
        }
        Capture capture = *background_;
        writing_ = true;
        while (background_ && background_->generation == capture.generation &&
               capture.written < capture.count && !stopping_) {
            const std::size_t end = std::min(capture.count, capture.written + BLOCK);
            lock.unlock();
            fill(capture, capture.written, end);
            lock.lock();
            capture.written = end;
        }
        if (background_ && background_->generation == capture.generation) {
            background_.reset();
            if (capture.written == capture.count) {
                finish(capture);
            }
        }
        writing_ = false;
        changed_.notify_all();
    }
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

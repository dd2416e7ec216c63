#include "sim/instruments.hpp"

namespace sim {

namespace {

constexpr std::uint32_t TGT_ENABLE_OFFSET = 0x00;
constexpr std::uint32_t TGT_LEVEL_OFFSET = 0x04;
constexpr std::uint32_t TGT_CLOCK_ENABLE_OFFSET = 0x08;
constexpr std::uint32_t TGT_IDENTITY_OFFSET = 0x0C;
constexpr std::uint32_t TGT_VERSION_OFFSET = 0x10;
constexpr std::uint32_t TGT_LEVEL_STROBE = 1U << 26;
constexpr std::uint32_t GAIN_CH0_STROBE = 1U << 25;
constexpr std::uint32_t GAIN_CH1_STROBE = 1U << 24;

constexpr std::uint32_t SYNTHESIZER_SPAN = 0x10000;

std::uint8_t byte_at(std::uint32_t word, unsigned shift) {
    return static_cast<std::uint8_t>((word >> shift) & 0xFF);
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
    {
        std::lock_guard lock(mutex_);
        const std::uint32_t rising = ~memory_.load(address) & value;
        memory_.store(address, value);
        if (offset == TGT_LEVEL_OFFSET) {
            if ((rising & TGT_LEVEL_STROBE) != 0) {
                supply_level_ = byte_at(value, 16);
            }
            if ((rising & GAIN_CH0_STROBE) != 0) {
                channel_gain_[0] = byte_at(value, 8);
            }
            if ((rising & GAIN_CH1_STROBE) != 0) {
                channel_gain_[1] = byte_at(value, 0);
            }
        }
    }
    if (listener_) {
        listener_();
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

bool TgtBlock::supply_enabled() const {
    return memory_.load(BASE + TGT_ENABLE_OFFSET) != 0;
}

bool TgtBlock::clock_enabled() const {
    return memory_.load(BASE + TGT_CLOCK_ENABLE_OFFSET) != 0;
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
        {
            std::lock_guard lock(mutex_);
            output_ = Output{memory_.load(base_ + MD_OFFSET), memory_.load(base_ + D0_OFFSET),
                             memory_.load(base_ + P0_OFFSET)};
        }
        if (listener_) {
            listener_();
        }
    }
    return true;
}

std::optional<ClockSynthesizer::Output> ClockSynthesizer::output() const {
    std::lock_guard lock(mutex_);
    return output_;
}

double ClockSynthesizer::frequency_hz() const {
    const Output in_use = output().value_or(Output{POWER_UP_MD, POWER_UP_D0, 0});
    const std::uint32_t multiplier = (in_use.md >> 8) & 0xFF;
    const std::uint32_t divider = in_use.md & 0xFF;
    if (multiplier == 0 || divider == 0 || in_use.d0 == 0) {
        return 0;
    }
    return REFERENCE_HZ * multiplier / divider / in_use.d0;
}

std::optional<std::uint32_t> InstrumentControl::read32(std::uint32_t address) {
    switch (address - BASE) {
        case NOISE_OFFSET:
            return capture_.noise();
        case NOISE_SEED_OFFSET:
            return static_cast<std::uint32_t>(capture_.noise_seed());
        case UART_DEVICE_OFFSET:
            return target_.attached() ? UART_DEVICE_TARGET : 0;
        case TARGET_STATE_OFFSET:
            return target_.state();
        case CAPTURE_TIMING_OFFSET:
            return capture_.timed() ? 1 : 0;
        default:
            return 0;
    }
}

bool InstrumentControl::write32(std::uint32_t address, std::uint32_t value) {
    const std::uint32_t offset = address - BASE;
    switch (offset) {
        case NOISE_OFFSET:
            capture_.set_noise(value);
            break;
        case NOISE_SEED_OFFSET:
            capture_.set_noise_seed(value);
            break;
        case UART_DEVICE_OFFSET:
            target_.attach((value & UART_DEVICE_TARGET) != 0);
            break;
        case CAPTURE_TIMING_OFFSET:
            capture_.set_timed((value & 1) != 0);
            break;
        default:
            if (offset >= KEY_OFFSET && offset < KEY_OFFSET + 16) {
                target_.set_key_word((offset - KEY_OFFSET) / 4, value);
            }
            break;
    }
    return true;
}

Instruments::Instruments(PhysicalMemory& memory)
    : tgt_(memory),
      sample_clock_(memory, ClockSynthesizer::SAMPLE_CLOCK_BASE),
      tgt_clock_(memory, ClockSynthesizer::TGT_CLOCK_BASE),
      target_(tgt_, tgt_clock_),
      capture_(memory, sample_clock_),
      control_(capture_, target_) {
    memory.attach(InstrumentControl::FIRST, InstrumentControl::LAST, control_);
    target_.connect(capture_);
    capture_.connect(target_);
    tgt_.on_change([this] { target_.supply_changed(); });
    tgt_clock_.on_load([this] { target_.supply_changed(); });
}

}  // namespace sim

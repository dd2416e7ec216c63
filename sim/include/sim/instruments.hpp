// Device models of the board's instrument blocks: the TGT supply with the bitstream identity,
// the oscilloscope capture engine, the two clock synthesizers, the target device behind the
// TGT supply and clock, and the simulation control registers that set noise and target. Each
// model attaches itself to a PhysicalMemory that carries the board's address map and must
// outlive its use there.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "sim/capture_engine.hpp"
#include "sim/physical_memory.hpp"
#include "sim/target_device.hpp"

namespace sim {

// The first five words of the Hw block. Registers are plain storage; the identity words
// ignore writes, and the supply and both channel gains take their codes on their strobes'
// rising edges, as the board does.
//
//   0x00 supply enable   0x04 level/gain   0x08 clock enable   0x0C, 0x10 identity
class TgtBlock final : public RegisterModel {
  public:
    static constexpr std::uint32_t BASE = 0x43C10000;
    // Z6, release, build 118, version 1.4.2: "Z6-1.4.2-release.118".
    static constexpr std::uint32_t IDENTITY_WORD = (1U << 24) | (2U << 14) | 118U;
    static constexpr std::uint32_t VERSION_WORD = (1U << 20) | (4U << 12) | 2U;

    explicit TgtBlock(PhysicalMemory& memory);

    bool write32(std::uint32_t address, std::uint32_t value) override;

    // The level code the supply took on the last rise of its strobe, if any.
    std::optional<std::uint8_t> supply_level() const;
    // The raw gain channel 0 or 1 took on the last rise of its strobe, if any.
    std::optional<std::uint8_t> channel_gain(unsigned channel) const;
    bool supply_enabled() const;
    bool clock_enabled() const;
    // Called after every write of the supply enable, level or clock enable register.
    void on_change(std::function<void()> listener) { listener_ = std::move(listener); }

  private:
    PhysicalMemory& memory_;
    std::function<void()> listener_;
    mutable std::mutex mutex_;
    std::optional<std::uint8_t> supply_level_;
    std::optional<std::uint8_t> channel_gain_[2];
};

// A clock synthesizer. Registers are plain storage; writing 3 to the load register (0x25C)
// makes it take over md (0x200), d0 (0x208) and the phase (0x20C). It starts as an
// unprogrammed board's: md 0x0A01 and d0 10, a setting outside the service's frequency table.
class ClockSynthesizer final : public RegisterModel {
  public:
    static constexpr std::uint32_t SAMPLE_CLOCK_BASE = 0x43C00000;
    static constexpr std::uint32_t TGT_CLOCK_BASE = 0x43C30000;
    static constexpr std::uint32_t MD_OFFSET = 0x200;
    static constexpr std::uint32_t D0_OFFSET = 0x208;
    static constexpr std::uint32_t P0_OFFSET = 0x20C;
    static constexpr std::uint32_t LOAD_OFFSET = 0x25C;
    static constexpr std::uint32_t LOAD_TAKE_OVER = 3;
    static constexpr std::uint32_t POWER_UP_MD = 0x0A01;
    static constexpr std::uint32_t POWER_UP_D0 = 10;

    struct Output {
        std::uint32_t md;
        std::uint32_t d0;
        std::uint32_t p0;
        bool operator==(const Output&) const = default;
    };

    ClockSynthesizer(PhysicalMemory& memory, std::uint32_t base);

    bool write32(std::uint32_t address, std::uint32_t value) override;

    // The setting taken over by the last load, if any.
    std::optional<Output> output() const;
    // The output frequency of the setting in use (the power-up one until a load):
    // REFERENCE_HZ x M / D / d0 with M = md bits 15..8, D = md bits 7..0; 0 (no clock) when
    // any of them is 0.
    double frequency_hz() const;
    // Called after every load.
    void on_load(std::function<void()> listener) { listener_ = std::move(listener); }

    static constexpr double REFERENCE_HZ = 50e6;

  private:
    PhysicalMemory& memory_;
    std::uint32_t base_;
    std::function<void()> listener_;
    mutable std::mutex mutex_;
    std::optional<Output> output_;
};

// The instruments' part of the simulation control block (0x43C1F020..0x43C1F07F, inside the
// Hw block's 64 KiB in a range the FPGA design leaves unused):
//   0x20 noise        read, write: the channels' noise (CaptureEngine::set_noise)
//   0x24 noise seed   read, write: writing restarts the noise from this seed
//   0x28 UART device  read, write: bit 0 = 1 attaches the target device, 0 the loopback
//   0x2C..0x38 key    write: the target's key, word n = key bytes 4n..4n+3 (first byte in
//                     bits 31..24); reads 0, the key is not given away
//   0x3C target state read: TargetDevice::STATE_* bits
//   0x40 capture timing read, write: bit 0 = 1 (the default) captures take their time, 0 a
//                     capture is complete at its trigger
//   others            read 0, writes ignored
class InstrumentControl final : public RegisterModel {
  public:
    static constexpr std::uint32_t BASE = 0x43C1F000;
    static constexpr std::uint32_t FIRST = BASE + 0x20;
    static constexpr std::uint32_t LAST = BASE + 0x7F;
    static constexpr std::uint32_t NOISE_OFFSET = 0x20;
    static constexpr std::uint32_t NOISE_SEED_OFFSET = 0x24;
    static constexpr std::uint32_t UART_DEVICE_OFFSET = 0x28;
    static constexpr std::uint32_t KEY_OFFSET = 0x2C;
    static constexpr std::uint32_t TARGET_STATE_OFFSET = 0x3C;
    static constexpr std::uint32_t CAPTURE_TIMING_OFFSET = 0x40;
    static constexpr std::uint32_t UART_DEVICE_TARGET = 1;

    InstrumentControl(CaptureEngine& capture, TargetDevice& target)
        : capture_(capture), target_(target) {}

    std::optional<std::uint32_t> read32(std::uint32_t address) override;
    bool write32(std::uint32_t address, std::uint32_t value) override;

  private:
    CaptureEngine& capture_;
    TargetDevice& target_;
};

// Every instrument model of the board, attached to one memory on construction.
class Instruments {
  public:
    explicit Instruments(PhysicalMemory& memory);
    Instruments(const Instruments&) = delete;
    Instruments& operator=(const Instruments&) = delete;

    TgtBlock& tgt() { return tgt_; }
    CaptureEngine& capture() { return capture_; }
    ClockSynthesizer& sample_clock() { return sample_clock_; }
    ClockSynthesizer& tgt_clock() { return tgt_clock_; }
    TargetDevice& target() { return target_; }

  private:
    TgtBlock tgt_;
    ClockSynthesizer sample_clock_;
    ClockSynthesizer tgt_clock_;
    TargetDevice target_;
    CaptureEngine capture_;
    InstrumentControl control_;
};

}  // namespace sim

// Device models of the board's instrument blocks: the TGT supply with the bitstream identity,
// the oscilloscope capture engine and the two clock synthesizers. Each model attaches itself
// to a PhysicalMemory that carries the board's address map and must outlive its use there.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "sim/physical_memory.hpp"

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

  private:
    PhysicalMemory& memory_;
    mutable std::mutex mutex_;
    std::optional<std::uint8_t> supply_level_;
    std::optional<std::uint8_t> channel_gain_[2];
};

// The capture control block. Registers are plain storage; all ones written to the single
// (0x08) or forced (0x0C) strobe starts a capture, as the FPGA does:
// - `sample length` (0x14) samples, at most the 256 MiB of a memory, are written to the start
//   of each channel's sample memory as signed 16-bit little-endian values; the first
//   FOREGROUND_SAMPLES within the strobe's write, the rest by a thread of the engine's own, so
//   the write returns at once whatever the length; only the samples written touch memory;
// - channel 0: a sine of 1024 samples per period, channel 1: a triangle of 256 samples per
//   period; each channel's amplitude is its raw gain (gain register 0x43C10004) x 128;
// - the trigger point, a zero crossing of channel 0 (rising for edge codes 0 and 2, falling
//   for 1), lies at sample `pre-trigger length` (0x18);
// - the status word (0x00) reads 0 from the strobe on and STATUS_CAPTURE_COMPLETE once every
//   sample is written. A new strobe abandons a capture still being written.
class CaptureEngine final : public RegisterModel {
  public:
    static constexpr std::uint32_t BASE = 0x43C20000;
    static constexpr std::uint32_t STATUS_OFFSET = 0x00;
    static constexpr std::uint32_t SINGLE_OFFSET = 0x08;
    static constexpr std::uint32_t FORCE_OFFSET = 0x0C;
    static constexpr std::uint32_t SAMPLE_LEN_OFFSET = 0x14;
    static constexpr std::uint32_t PRE_SAMPLE_LEN_OFFSET = 0x18;
    static constexpr std::uint32_t TRIGGER_EDGE_OFFSET = 0x24;
    static constexpr std::uint32_t GAIN_ADDRESS = 0x43C10004;
    static constexpr std::uint32_t STATUS_CAPTURE_COMPLETE = 0x1;
    static constexpr std::uint32_t CH0_PERIOD = 1024;
    static constexpr std::uint32_t CH1_PERIOD = 256;
    static constexpr std::int32_t AMPLITUDE_PER_GAIN_STEP = 128;
    static constexpr std::uint32_t FOREGROUND_SAMPLES = 65536;

    explicit CaptureEngine(PhysicalMemory& memory);
    ~CaptureEngine() override;
    CaptureEngine(const CaptureEngine&) = delete;
    CaptureEngine& operator=(const CaptureEngine&) = delete;

    bool write32(std::uint32_t address, std::uint32_t value) override;
    // Captures completed so far.
    unsigned captures() const { return captures_.load(); }
    // Waits until no capture is being written (for tests and tools).
    void wait_idle();
    // The sample a capture writes at `index` for the given settings (for tests and tools).
    static std::int16_t channel0_sample(std::uint32_t index, std::uint32_t pre_samples,
                                        std::uint8_t raw_gain, std::uint32_t edge);
    static std::int16_t channel1_sample(std::uint32_t index, std::uint32_t pre_samples,
                                        std::uint8_t raw_gain);

  private:
    // One capture's settings as they stood at its strobe, and how far it has been written.
    struct Capture {
        std::uint64_t generation;
        std::uint32_t pre_samples;
        std::uint32_t edge;
        std::uint32_t gain;
        std::size_t count;
        std::size_t written;
    };

    void start();
    void fill(const Capture& capture, std::size_t first, std::size_t end);
    void finish(const Capture& capture);
    void run();

    PhysicalMemory& memory_;
    std::atomic<unsigned> captures_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t generation_ = 0;       // guarded by mutex_
    std::optional<Capture> background_;  // guarded by mutex_: the capture still to write
    bool writing_ = false;               // guarded by mutex_
    bool stopping_ = false;              // guarded by mutex_
    std::thread writer_;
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

  private:
    PhysicalMemory& memory_;
    std::uint32_t base_;
    mutable std::mutex mutex_;
    std::optional<Output> output_;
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

  private:
    TgtBlock tgt_;
    CaptureEngine capture_;
    ClockSynthesizer sample_clock_;
    ClockSynthesizer tgt_clock_;
};

}  // namespace sim

// The oscilloscope's capture engine (capture control block at 0x43C20000), in time:
//
//   strobe ──▶ armed ──(trigger)──▶ triggered ──((P + L) / sample clock)──▶ complete
//   status:    0x2                  0x4                                     0x1
//
// - All ones written to the single strobe (0x08) arms a capture with the settings the
//   registers hold then (L = sample length 0x14, at most what a sample memory holds; P =
//   pre-trigger length 0x18; trigger source 0x1C, mode 0x20, edge 0x24, level 0x28; the raw
//   gains of register 0x43C10004; the sample clock of the synthesizer at 0x43C00000).
// - All ones written to the forced strobe (0x0C) triggers an armed capture at once, or arms
//   and triggers a new one.
// - The trigger: source N (0) triggers at once; A (1) and B (2) when channel 0 or 1 crosses
//   the level in the edge's direction (U 0: rising, D 1: falling, E 2: either); P (3) on the
//   target's trigger pin. Mode E (0) fires at the first such crossing after arming; mode P (1)
//   at the end of the first pulse that begins with one: the next crossing after it.
// - After its trigger, sample i becomes readable at trigger + (P + i + 1) / sample clock and
//   the status reads complete once all L are written. The samples show the trigger point at
//   sample P. Nothing is written before its time; the engine's thread writes what is due at
//   least every WRITE_INTERVAL, and a status read at the end writes the rest.
// - A strobe while a capture is armed or running abandons it; it never reports complete.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "sim/physical_memory.hpp"
#include "sim/signals.hpp"

namespace sim {

class ClockSynthesizer;
class TargetDevice;

class CaptureEngine final : public RegisterModel {
  public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::uint32_t BASE = 0x43C20000;
    static constexpr std::uint32_t STATUS_OFFSET = 0x00;
    static constexpr std::uint32_t SINGLE_OFFSET = 0x08;
    static constexpr std::uint32_t FORCE_OFFSET = 0x0C;
    static constexpr std::uint32_t SAMPLE_LEN_OFFSET = 0x14;
    static constexpr std::uint32_t PRE_SAMPLE_LEN_OFFSET = 0x18;
    static constexpr std::uint32_t TRIGGER_SOURCE_OFFSET = 0x1C;
    static constexpr std::uint32_t TRIGGER_MODE_OFFSET = 0x20;
    static constexpr std::uint32_t TRIGGER_EDGE_OFFSET = 0x24;
    static constexpr std::uint32_t TRIGGER_LEVEL_OFFSET = 0x28;
    static constexpr std::uint32_t GAIN_ADDRESS = 0x43C10004;

    // Status bits; at most one is set. 0: nothing captured since power-up.
    static constexpr std::uint32_t STATUS_CAPTURE_COMPLETE = 1U << 0;
    static constexpr std::uint32_t STATUS_ARMED = 1U << 1;
    static constexpr std::uint32_t STATUS_TRIGGERED = 1U << 2;

    // Trigger codes. Other source codes act as N, other mode codes as E, other edge codes as U.
    static constexpr std::uint32_t SOURCE_NONE = 0;
    static constexpr std::uint32_t SOURCE_CHANNEL0 = 1;
    static constexpr std::uint32_t SOURCE_CHANNEL1 = 2;
    static constexpr std::uint32_t SOURCE_TARGET_PIN = 3;
    static constexpr std::uint32_t MODE_EDGE = 0;
    static constexpr std::uint32_t MODE_PULSE = 1;
    static constexpr std::uint32_t EDGE_UP = 0;
    static constexpr std::uint32_t EDGE_DOWN = 1;
    static constexpr std::uint32_t EDGE_EITHER = 2;

    static constexpr std::uint32_t CH0_PERIOD = GENERATOR_PERIOD;
    static constexpr std::uint32_t CH1_PERIOD = TRIANGLE_PERIOD;
    static constexpr std::int32_t AMPLITUDE_PER_GAIN_STEP = UNITS_PER_GAIN_STEP;
    static constexpr std::uint64_t DEFAULT_NOISE_SEED = 1;
    static constexpr std::chrono::milliseconds WRITE_INTERVAL{1};
    // Samples an untimed capture triggered at once writes within the strobe's write.
    static constexpr std::size_t INSTANT_FOREGROUND = 65536;

    CaptureEngine(PhysicalMemory& memory, const ClockSynthesizer& sample_clock);
    ~CaptureEngine() override;
    CaptureEngine(const CaptureEngine&) = delete;
    CaptureEngine& operator=(const CaptureEngine&) = delete;

    std::optional<std::uint32_t> read32(std::uint32_t address) override;
    bool write32(std::uint32_t address, std::uint32_t value) override;

    // The target device: while it is attached, channel 0 shows its current draw; source P
    // follows its trigger pin.
    void connect(TargetDevice& target);
    // The target's computations changed (a new one, or some cancelled).
    void target_changed();

    // Whether captures take their time (the default). Off, a capture is complete at its
    // trigger, as on an idealised board: for client tests that count requests, not time.
    void set_timed(bool timed);
    bool timed() const;

    // Standard deviation of the channels' noise, in thousandths of a sample unit per raw gain
    // step (0: none, the exact waveforms).
    void set_noise(std::uint32_t milli_units);
    std::uint32_t noise() const;
    // Restarts the noise: capture n after this draws the noise of (seed, n).
    void set_noise_seed(std::uint64_t seed);
    std::uint64_t noise_seed() const;

    std::uint32_t status();
    // Captures completed so far.
    unsigned captures() const { return captures_.load(); }
    // Waits until no capture that has triggered or will trigger is still being recorded (for
    // tests and tools; a capture waiting for a trigger that is not scheduled does not count).
    void wait_idle();

    // The samples of a capture triggered at once (source N or forced): the generator is then
    // aligned as for a channel 0 trigger at level 0, its upward zero crossing (downward for
    // edge D) at sample `pre_samples`.
    static std::int16_t channel0_sample(std::uint32_t index, std::uint32_t pre_samples,
                                        std::uint8_t raw_gain, std::uint32_t edge);
    static std::int16_t channel1_sample(std::uint32_t index, std::uint32_t pre_samples,
                                        std::uint8_t raw_gain);

  private:
    struct Recording;

    void arm(Clock::time_point now, bool forced);
    void resolve(Recording& recording);
    void resolve_from_generator(Recording& recording);
    void resolve_from_target(Recording& recording);
    void set_trigger(Recording& recording, Clock::time_point at, double phase);
    Clock::time_point complete_at(const Recording& recording) const;
    std::size_t due(const Recording& recording, Clock::time_point now) const;
    void write_due(Recording& recording, Clock::time_point now);
    void fill(Recording& recording, std::size_t first, std::size_t end);
    void fill_target_draw(const Recording& recording, std::size_t first, float* values,
                          std::size_t count, bool running);
    void run();

    PhysicalMemory& memory_;
    const ClockSynthesizer& sample_clock_;
    TargetDevice* target_ = nullptr;
    std::atomic<unsigned> captures_{0};
    std::atomic<bool> timed_{true};
    std::atomic<std::uint32_t> noise_{0};

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t noise_seed_ = DEFAULT_NOISE_SEED;  // guarded by mutex_
    std::uint64_t captures_since_seed_ = 0;          // guarded by mutex_
    std::unique_ptr<Recording> recording_;           // guarded by mutex_
    bool stopping_ = false;                          // guarded by mutex_
    std::thread writer_;
};

}  // namespace sim

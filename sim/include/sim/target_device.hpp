// The device under test of the simulated board: a small processor behind the TGT supply and
// clock that encrypts every 16-byte block it receives on the UART with AES-128 and sends the
// ciphertext back, raising its trigger pin while it computes and drawing current that the
// capture engine shows on channel 0.
//
//   UART line:  | 16 bytes in |  computing (AES_CYCLES at the TGT clock)  | 16 bytes out |
//   pin:        ______________/‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾‾\_______________
//   channel 0:  idle draw     | running draw, + leakage of first-round S-box byte k at
//                             | trigger + LEAK_FIRST + k x LEAK_STEP samples
//
// It runs while the supply is on with its level in [MIN_MILLIVOLTS, MAX_MILLIVOLTS] and its
// clock is enabled with a non-zero frequency; otherwise it hears nothing, answers nothing and
// draws nothing. Losing power or clock resets it: bytes still on their way to it, a partly
// received block and answers not yet sent are lost, as is a reset of the UART controller.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "sim/aes128.hpp"
#include "sim/uart_line.hpp"

namespace sim {

class CaptureEngine;
class ClockSynthesizer;
class TgtBlock;

// One computation as the capture engine sees it: the trigger pin is high from `start` to
// `end`, and `leaked` holds the first-round S-box outputs whose Hamming weights show on
// channel 0.
struct TargetComputation {
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point end;
    AesBlock leaked{};
};

class TargetDevice {
  public:
    using Clock = std::chrono::steady_clock;

    // FIPS-197 appendix C.1's key: 00 01 02 ... 0F.
    static constexpr AesKey DEFAULT_KEY = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                           0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
    static constexpr std::uint32_t AES_CYCLES = 4000;
    static constexpr std::uint32_t MIN_MILLIVOLTS = 2700;
    static constexpr std::uint32_t MAX_MILLIVOLTS = 3600;
    static constexpr std::size_t BLOCK = 16;
    // A partly received block is dropped when its next byte comes later than this.
    static constexpr std::chrono::milliseconds RECEIVE_GAP{10};
    // Computations kept for the capture engine's traces.
    static constexpr std::size_t REMEMBERED = 64;
    // Current draw on channel 0, in units per raw gain step of the channel.
    static constexpr std::int32_t IDLE_DRAW = 16;
    static constexpr std::int32_t RUNNING_DRAW = 32;
    static constexpr std::int32_t LEAK_PER_BIT = 4;
    // Samples after the trigger (the pin's rise) where S-box byte k leaks.
    static constexpr std::uint32_t LEAK_FIRST = 64;
    static constexpr std::uint32_t LEAK_STEP = 32;

    // Bits of state(), for the simulation control block.
    static constexpr std::uint32_t STATE_POWERED = 1U << 0;
    static constexpr std::uint32_t STATE_CLOCKED = 1U << 1;
    static constexpr std::uint32_t STATE_COMPUTING = 1U << 2;
    static constexpr std::uint32_t STATE_ANSWERING = 1U << 3;

    TargetDevice(const TgtBlock& supply, const ClockSynthesizer& clock);
    TargetDevice(const TargetDevice&) = delete;
    TargetDevice& operator=(const TargetDevice&) = delete;

    // The engine told of every new or cancelled computation (its source P trigger).
    void connect(CaptureEngine& engine) { engine_ = &engine; }

    // Whether the target is the device on the UART line (else the loopback is).
    void attach(bool on);
    bool attached() const;
    void set_key(const AesKey& key);
    // Word `index` (0 to 3) of the key: key bytes 4 x index to 4 x index + 3, the first in
    // bits 31..24.
    void set_key_word(unsigned index, std::uint32_t word);

    bool powered() const;
    bool clocked() const;
    bool running() const { return powered() && clocked(); }
    // The TGT clock in Hz (0: no clock).
    double clock_hz() const;
    std::uint32_t state() const;

    // The bytes the UART controller sends (each with the time it has fully arrived). Returns:
    // the bytes the target sends back, with their arrival times; void unless `epoch()` is
    // still the one returned with them when they arrive.
    std::vector<LineByte> receive(std::span<const LineByte> bytes, const LineTiming& line,
                                  std::uint64_t& epoch);
    std::uint64_t epoch() const;
    // The UART controller was reset at `now`: what is on the line is lost.
    void line_reset(Clock::time_point now);
    // The supply or the clock changed (enable, level, frequency).
    void supply_changed();

    // The remembered computations, oldest first (cancelled ones removed).
    std::vector<TargetComputation> computations() const;

  private:
    // Cancels what has not happened by `now`; returns whether anything was.
    bool reset_locked(Clock::time_point now);
    void tell_engine();

    const TgtBlock& supply_;
    const ClockSynthesizer& clock_;
    CaptureEngine* engine_ = nullptr;

    mutable std::mutex mutex_;
    bool attached_ = false;
    bool was_running_ = false;
    AesKey key_ = DEFAULT_KEY;
    Aes128 cipher_{DEFAULT_KEY};
    std::uint64_t epoch_ = 0;
    std::vector<std::uint8_t> partial_;
    Clock::time_point last_byte_{};
    // Busy from the start of a computation until its answer's last byte has gone.
    Clock::time_point busy_until_{};
    std::deque<TargetComputation> computations_;
};

// Millivolts of a supply level code: the service's table, linear between its rows; nullopt
// above its last row.
std::optional<std::uint32_t> supply_millivolts(std::uint8_t code);

}  // namespace sim

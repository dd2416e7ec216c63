// The board's two clock synthesizers: the oscilloscope's sample clock (with its sampling
// phase) and the clock of the device under test.
#pragma once

#include <cstdint>

#include "driver/core/axi.hpp"

namespace driver {

inline constexpr std::uint32_t CLOCK_OSC_BASE = 0x43C00000;
inline constexpr std::uint32_t CLOCK_TGT_BASE = 0x43C30000;
inline constexpr std::uint32_t CLOCK_SIZE = 0x10000;

// Frequencies are in kHz and limited to a fixed table; phases are in whole degrees. Holds only
// its two windows.
class Clock {
  public:
    // Opens the sample clock window, then the TGT clock window; writes no register.
    // Returns: the first window error (the sample clock window is released again).
    static Result<Clock> create();

    // Returns: "Invalid clock" for a frequency outside the table; nothing is written.
    Result<void> set_osc_clock_value(std::uint32_t khz) const;
    // Returns: "Invalid clock" while the registers hold no row of the table.
    Result<std::uint32_t> get_osc_clock_value() const;
    Result<void> set_tgt_clock_value(std::uint32_t khz) const;
    Result<std::uint32_t> get_tgt_clock_value() const;

    // Returns: "Invalid phase value" when degrees x 1000 does not fit 32 bits.
    Result<void> set_osc_sample_phase(std::uint32_t degrees) const;
    Result<std::uint32_t> get_osc_sample_phase() const;

  private:
    Clock(Axi sample, Axi tgt) : tgt_(std::move(tgt)), sample_(std::move(sample)) {}

    // Declared last to first, so that a released Clock unmaps in the order of opening.
    Axi tgt_;
    Axi sample_;
};

}  // namespace driver

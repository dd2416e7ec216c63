// One oscilloscope capture from set-up to files: applies the settings, starts a single (or
// forced) capture, waits until the trigger status reports it complete, reads both channels in
// blocks and writes them as CSV rows and an SVG plot while they arrive, so a capture of any
// length needs only one block in memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "client/board_client.hpp"
#include "client/error.hpp"
#include "protocol/records.hpp"

namespace client {

// Trigger status bits that mean "capture complete" unless told otherwise.
inline constexpr std::uint32_t DEFAULT_READY_MASK = 0x1;
inline constexpr std::uint32_t DEFAULT_BLOCK_SAMPLES = 64 * 1024;
// Samples per channel the sample memory holds.
inline constexpr std::uint32_t MAX_CAPTURE_SAMPLES = 0x8000000;

struct CaptureSettings {
    std::uint32_t length = 1024;
    // Unset settings are left as the board has them.
    std::optional<std::uint32_t> delay;
    std::optional<std::uint8_t> source;
    std::optional<std::uint8_t> mode;
    std::optional<std::uint8_t> edge;
    std::optional<std::int16_t> level;
    // Percent, per channel.
    std::optional<std::uint8_t> gain0;
    std::optional<std::uint8_t> gain1;
    // Start with a forced trigger after arming, instead of waiting for the trigger condition.
    bool force = false;
    // How long to wait for the capture to complete.
    std::chrono::milliseconds wait{5000};
    std::uint32_t ready_mask = DEFAULT_READY_MASK;
    std::uint32_t block_samples = DEFAULT_BLOCK_SAMPLES;
};

struct CaptureReport {
    // Samples per channel read out and written.
    std::uint32_t samples = 0;
    std::uint32_t trigger_status = 0;
    // The settings as the board reports them after the capture, when it could report them.
    std::optional<protocol::Configuration> configuration;
    std::string title;
};

// The board rounds a sample length up to a multiple of 1024.
constexpr std::uint32_t rounded_sample_length(std::uint32_t length) {
    return (length + 1023U) & ~1023U;
}

// The plot title: what was captured and with which settings.
std::string capture_title(const CaptureSettings& settings,
                          const std::optional<protocol::Configuration>& configuration,
                          std::uint32_t samples);

// Returns: the error of the first step that failed, prefixed with that step's command name;
// a Local error when the capture does not complete within `settings.wait` or a stream fails.
Result<CaptureReport> capture(BoardClient& board, const CaptureSettings& settings,
                              std::ostream& csv, std::ostream& svg);

}  // namespace client

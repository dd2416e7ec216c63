// Oscilloscope captures from set-up to data. Applies the settings asked for (the others stay as
// the board has them) and reads the settings back; then, for each capture of a campaign, arms
// a single capture (and forces the trigger when asked), sends the stimulus and records its
// answer, waits until the trigger status reports the capture complete and reads the channels in
// blocks, handing the samples to the sinks as they arrive: a capture of any length needs only
// one block in memory.
//
// Requests are pipelined on the connection: the settings go out together, the read-out requests
// go out a few blocks ahead of the data, and the next capture is armed right behind the last
// read-out request. That is safe because the service answers strictly in order and sends each
// read-out before it serves the next request, so a new capture never overwrites samples that
// are still to be read.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/board_client.hpp"
#include "client/error.hpp"
#include "protocol/records.hpp"

namespace client {

// Trigger status bits that mean "capture complete" unless told otherwise.
inline constexpr std::uint32_t DEFAULT_READY_MASK = 0x1;
// Samples per read-out request: 2 MiB of payload.
inline constexpr std::uint32_t DEFAULT_BLOCK_SAMPLES = 1024 * 1024;
// Samples per channel the sample memory holds.
inline constexpr std::uint32_t MAX_CAPTURE_SAMPLES = 0x8000000;
// The longest stimulus: an I2C segment's length is a 16-bit field.
inline constexpr std::size_t MAX_STIMULUS_BYTES = 0xFFFF;

// Settings applied before the first capture; an unset one stays as the board has it.
struct CaptureSettings {
    std::optional<std::uint32_t> length;
    std::optional<std::uint32_t> delay;
    std::optional<std::uint8_t> source;
    std::optional<std::uint8_t> mode;
    std::optional<std::uint8_t> edge;
    std::optional<std::int16_t> level;
    // Percent, per channel.
    std::optional<std::uint8_t> gain0;
    std::optional<std::uint8_t> gain1;
};

enum class Bus { Uart, Spi, I2c };

// "uart", "spi", "i2c".
std::string_view bus_name(Bus bus);

// Bytes sent on a serial bus with every capture, after it is armed, and the answer read back.
// UART: the bytes waiting in the receive FIFO are discarded first, so the answer is what
// arrived after the stimulus. I2C: one write segment with the stimulus, then one read segment
// of the answer's length (`tsf1_count` 1, `tsf2_count` 1, `tsf_rw` 0x02), to the device of the
// I2C master's configuration.
struct Stimulus {
    Bus bus = Bus::Uart;
    // Capture i sends messages[i % messages.size()]; there is at least one.
    std::vector<protocol::Bytes> messages;
    std::uint16_t answer_length = 0;
    // How long the board waits for a UART answer.
    std::uint32_t uart_timeout_ms = 1000;
    // Sets `is_trigger` in the transfer.
    bool trigger = false;
};

struct StimulusRecord {
    // 0 when the answer was received, else the status the service refused the transfer with
    // (0x0002 TimeOut, ...); the answer is then empty.
    std::uint16_t status = 0;
    // The service's text of a refused transfer (or the status's own description).
    std::string text;
    std::span<const std::uint8_t> stimulus;
    protocol::Bytes answer;
};

struct CapturePlan {
    std::uint32_t count = 1;
    // Captures recorded before (a campaign resumed): the run takes captures first to count - 1.
    std::uint32_t first = 0;
    // Channel numbers, ascending: {0}, {1} or {0, 1}.
    std::vector<std::uint8_t> channels = {0, 1};
    CaptureSettings settings;
    // Force the trigger after arming, instead of waiting for the trigger condition.
    bool force = false;
    // How long to wait for each capture to complete.
    std::chrono::milliseconds wait{5000};
    std::uint32_t ready_mask = DEFAULT_READY_MASK;
    std::uint32_t block_samples = DEFAULT_BLOCK_SAMPLES;
    std::optional<Stimulus> stimulus;
    // Read each block of every channel before the next block (for sinks that need the
    // channels of a sample together) instead of each channel whole, capture after capture
    // (the order of the samples in a .npy or raw file).
    bool interleave_channels = false;
    // Called with the board's settings (none when it cannot report them) and bitstream
    // identity before any setting is sent; an error stops the run there (a campaign resumed
    // on a board set up otherwise than recorded).
    std::function<Result<void>(const std::optional<protocol::Configuration>&,
                               const std::optional<std::string>&)>
        check_board;
};

// What every capture of a campaign holds, known once the settings are read back.
struct CaptureLayout {
    std::uint32_t count = 0;
    // The first capture of this run (captures before it were recorded earlier).
    std::uint32_t first = 0;
    std::vector<std::uint8_t> channels;
    std::uint32_t samples = 0;
    // The settings as the board reports them, when it can report them.
    std::optional<protocol::Configuration> configuration;
    // The bitstream identity, when the board reports it.
    std::optional<std::string> bitstream;
};

// Where the samples of a campaign go.
class CaptureSink {
  public:
    virtual ~CaptureSink() = default;
    // Once, before the first sample.
    virtual Result<void> begin(const CaptureLayout& layout) = 0;
    // Sample bytes of capture `capture`, channel `slot` (a position in the plan's channels),
    // continuing where the last part of that channel ended: two bytes per sample,
    // little-endian as the board stores them; a part may end inside a sample.
    virtual Result<void> samples(std::uint32_t capture, std::size_t slot,
                                 std::span<const std::uint8_t> bytes) = 0;
    // Every sample of capture `capture` has been handed over. `record`: its stimulus and
    // answer, null without a stimulus.
    virtual Result<void> captured(std::uint32_t capture, const StimulusRecord* record) = 0;
};

struct CaptureProgress {
    // Zero-based.
    std::uint32_t capture = 0;
    std::uint32_t count = 0;
    // Sample bytes of this capture read so far, out of `total_bytes`.
    std::uint64_t bytes = 0;
    std::uint64_t total_bytes = 0;
};
using ProgressCallback = std::function<void(const CaptureProgress&)>;

struct CaptureReport {
    // Captures completed by this run (from the plan's `first` on).
    std::uint32_t completed = 0;
    // Samples per channel of each capture.
    std::uint32_t samples = 0;
    // Of the last capture.
    std::uint32_t trigger_status = 0;
    // Stimuli whose answer was received.
    std::uint32_t answers = 0;
    std::optional<protocol::Configuration> configuration;
    std::optional<std::string> bitstream;
    std::string title;
    // What ended the run before its last capture: a failed step, a sink's error, or a stop
    // asked for by a signal (a Local error "interrupted by SIGINT"); none when every capture
    // was taken.
    std::optional<Error> error;
};

// The board rounds a sample length up to a multiple of 1024.
constexpr std::uint32_t rounded_sample_length(std::uint32_t length) {
    return (length + 1023U) & ~1023U;
}

// The plot title: what was captured and with which settings.
std::string capture_title(const CapturePlan& plan,
                          const std::optional<protocol::Configuration>& configuration,
                          std::uint32_t samples);

// The gain get_configuration reports once `percent` is set: the board keeps a raw level
// (percent x 2.55, truncated) and reports it divided by 2.55, rounded.
std::uint8_t reported_gain(std::uint8_t percent);

// Runs the campaign, handing its samples to every sink, until every capture is taken, a step
// fails or a signal asks to stop (client::stop_on_signals).
// Returns: what was done; its `error` is the error of the first step that failed, prefixed
// with that step's command name (a refused get_configuration only when the plan sets no
// sample length), a Local error when a capture does not complete within `plan.wait`, the
// error a sink returned, or the stop.
CaptureReport run_captures(BoardClient& board, const CapturePlan& plan,
                           std::span<CaptureSink* const> sinks,
                           const ProgressCallback& progress = {});

}  // namespace client

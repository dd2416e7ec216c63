// The outputs of a capture campaign. Files are written under a temporary name and take their
// own name only at `commit`, so a failed campaign leaves any earlier file of that name as it was.
//
// - .npy: the samples as int16, shape (count, channels, samples), C order, little-endian; with
//   a stimulus also <stem>.io.npy, a structured array of shape (count,) with the fields
//   status '<u2' (0 = answer received, else the service's status of the transfer),
//   stimulus_len '<u4', stimulus ('u1', (S,)), answer_len '<u4', answer ('u1', (A,)), where S
//   is the longest stimulus and A the answer length asked for (unused bytes are 0); and
//   <stem>.json describing the campaign and the board's settings.
// - raw: the samples as int16 little-endian, capture after capture, channel after channel.
// - CSV (one capture): a header "sample,ch0,ch1" (the channels captured), then one row per
//   sample with its index and the signed values.
// - SVG (one capture): a plot of the channels captured.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/capture.hpp"
#include "client/output.hpp"
#include "client/wave_plot.hpp"

namespace client {

class CaptureOutput : public CaptureSink {
  public:
    // Completes the output and gives the files their names.
    virtual Result<void> commit(const CaptureReport& report) = 0;
    // The files written, by their final names.
    virtual std::vector<std::filesystem::path> paths() const = 0;
};

// "<stem>.npy", "<stem>.io.npy", "<stem>.json" from an output path with or without ".npy".
std::filesystem::path npy_stem(const std::filesystem::path& path);

// Returns: a Local error when a file cannot be created.
Result<std::unique_ptr<CaptureOutput>> make_npy_output(const std::filesystem::path& stem,
                                                       const CapturePlan& plan);
Result<std::unique_ptr<CaptureOutput>> make_csv_output(const std::filesystem::path& path);
Result<std::unique_ptr<CaptureOutput>> make_svg_output(const std::filesystem::path& path,
                                                       const CapturePlan& plan);
// To `path`, or to standard output without one.
Result<std::unique_ptr<CaptureOutput>> make_raw_output(
    const std::optional<std::filesystem::path>& path);

}  // namespace client

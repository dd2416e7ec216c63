// The outputs of a capture campaign.
//
// - .npy, the files of the Python client's campaigns: <stem>.npy, the samples as int16, shape
//   (recorded, channels, samples), C order, little-endian; with a stimulus also <stem>.io.npy,
//   a structured array of shape (recorded,) with the fields status '<u2' (0 = answer received,
//   else the service's status of the transfer), stimulus_len '<u4', stimulus ('u1', (S,)),
//   answer_len '<u4', answer ('u1', (A,)), where S is the longest stimulus and A the answer
//   length asked for (unused bytes are 0); and <stem>.json, the sidecar (schema version 2)
//   describing the campaign, the board's settings and its runs. The .npy files grow as
//   captures are recorded (see growing_npy.hpp), so whatever ends a run, a signal or a failed
//   step, they hold exactly the captures recorded, and a later run can go on from there.
// - raw: the samples as int16 little-endian, capture after capture, channel after channel.
// The other outputs are written under a temporary name and take their own name only at
// `commit`, so a failed capture leaves any earlier file of that name as it was:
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
    // Completes the output with what the run recorded (all of it, or up to `report.error`)
    // and gives the files their names.
    virtual Result<void> commit(const CaptureReport& report) = 0;
    // The files written, by their final names.
    virtual std::vector<std::filesystem::path> paths() const = 0;
};

// What is done with files of a campaign that are there already.
enum class OutputMode {
    // They are refused: nothing may be there.
    Create,
    // They are replaced once the run has recorded a capture; until then they stay.
    Overwrite,
    // They are the campaign to go on with (without any, as Create).
    Resume,
};

class CampaignOutput : public CaptureOutput {
  public:
    // Captures recorded before this run (resumed), which the plan's `first` is set to.
    virtual std::uint32_t recorded_before() const = 0;
    // Captures recorded by now, this run's included.
    virtual std::uint32_t recorded() const = 0;
};

// The files of a campaign that `make_npy_output` would write for `stem` (the sidecar last).
std::vector<std::filesystem::path> campaign_paths(const std::filesystem::path& stem, bool stimulus);

// "<stem>.npy", "<stem>.io.npy", "<stem>.json" from an output path with or without ".npy".
std::filesystem::path npy_stem(const std::filesystem::path& path);

// The .npy campaign of `plan` at `stem`, written by `client` (its name and version, for the
// sidecar). Resuming checks the files there against the plan, before anything is sent: the
// count, the channels, the stimulus's bus and lengths and every setting the plan gives must
// be those recorded (and the board's other settings, by `plan.check_board`, which this sets);
// sets `plan.first` to the captures recorded.
// Returns: a Local error when a file cannot be created or opened (locked by another writer),
// or does not belong to this campaign, saying why.
Result<std::unique_ptr<CampaignOutput>> make_npy_output(const std::filesystem::path& stem,
                                                        CapturePlan& plan, OutputMode mode,
                                                        std::string client);
Result<std::unique_ptr<CaptureOutput>> make_csv_output(const std::filesystem::path& path);
Result<std::unique_ptr<CaptureOutput>> make_svg_output(const std::filesystem::path& path,
                                                       const CapturePlan& plan);
// To `path`, or to standard output without one.
Result<std::unique_ptr<CaptureOutput>> make_raw_output(
    const std::optional<std::filesystem::path>& path);

}  // namespace client

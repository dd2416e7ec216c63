#include "client/capture.hpp"

#include <fmt/format.h>

#include <iterator>
#include <thread>

#include "client/samples.hpp"
#include "client/wave_plot.hpp"

namespace client {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds STATUS_POLL_INTERVAL{10};

Result<void> step(Result<void> result, Command command) {
    if (!result) {
        return std::unexpected(std::move(result.error()).context(command_name(command)));
    }
    return {};
}

Result<void> apply_settings(BoardClient& board, const CaptureSettings& settings) {
    if (auto done =
            step(board.osc_set_sample_length({settings.length}), Command::OscSetSampleLength);
        !done) {
        return done;
    }
    if (settings.delay) {
        if (auto done =
                step(board.osc_set_trigger_delay({*settings.delay}), Command::OscSetTriggerDelay);
            !done) {
            return done;
        }
    }
    if (settings.source) {
        if (auto done = step(board.osc_set_trigger_source({*settings.source}),
                             Command::OscSetTriggerSource);
            !done) {
            return done;
        }
    }
    if (settings.mode) {
        if (auto done =
                step(board.osc_set_trigger_mode({*settings.mode}), Command::OscSetTriggerMode);
            !done) {
            return done;
        }
    }
    if (settings.edge) {
        if (auto done =
                step(board.osc_set_trigger_edge({*settings.edge}), Command::OscSetTriggerEdge);
            !done) {
            return done;
        }
    }
    if (settings.level) {
        if (auto done = step(board.osc_set_trigger_edge_level({*settings.level}),
                             Command::OscSetTriggerEdgeLevel);
            !done) {
            return done;
        }
    }
    const std::array<std::optional<std::uint8_t>, 2> gains = {settings.gain0, settings.gain1};
    for (std::uint8_t channel = 0; channel < 2; ++channel) {
        if (gains[channel]) {
            if (auto done = step(board.osc_set_channel_gain({channel, *gains[channel]}),
                                 Command::OscSetChannelGain);
                !done) {
                return done;
            }
        }
    }
    return {};
}

Result<std::uint32_t> start_and_wait(BoardClient& board, const CaptureSettings& settings) {
    if (auto done = step(board.osc_set_single(), Command::OscSetSingle); !done) {
        return std::unexpected(std::move(done.error()));
    }
    if (settings.force) {
        if (auto done = step(board.osc_set_force(), Command::OscSetForce); !done) {
            return std::unexpected(std::move(done.error()));
        }
    }
    const auto deadline = Clock::now() + settings.wait;
    for (;;) {
        auto status = board.osc_get_trigger_status();
        if (!status) {
            return std::unexpected(
                std::move(status.error()).context(command_name(Command::OscGetTriggerStatus)));
        }
        if ((*status & settings.ready_mask) != 0) {
            return *status;
        }
        if (Clock::now() >= deadline) {
            return std::unexpected(Error::local(fmt::format(
                "the capture did not complete within {} ms (trigger status 0x{:08x}, waiting for "
                "0x{:08x})",
                settings.wait.count(), *status, settings.ready_mask)));
        }
        std::this_thread::sleep_for(STATUS_POLL_INTERVAL);
    }
}

// Letters the status panel shows for the trigger codes.
char letter(std::string_view letters, std::uint8_t code) {
    return code < letters.size() ? letters[code] : '?';
}

}  // namespace

std::string capture_title(const CaptureSettings& settings,
                          const std::optional<protocol::Configuration>& configuration,
                          std::uint32_t samples) {
    std::string title = fmt::format("{} samples", samples);
    if (configuration) {
        const protocol::Configuration& c = *configuration;
        fmt::format_to(std::back_inserter(title),
                       ", delay {}, trigger mode {} source {} edge {} level {}, gain {}% / {}%, "
                       "sample clock {} kHz, phase {} deg",
                       c.sample_delay, letter("EP", c.trigger_mode),
                       letter("NABP", c.trigger_source), letter("UDE", c.trigger_edge),
                       c.trigger_edge_level, c.channel0_gain, c.channel1_gain, c.osc_clock_value,
                       c.osc_sample_phase);
    } else {
        if (settings.delay) {
            fmt::format_to(std::back_inserter(title), ", delay {}", *settings.delay);
        }
        if (settings.mode) {
            fmt::format_to(std::back_inserter(title), ", trigger mode {}",
                           letter("EP", *settings.mode));
        }
        if (settings.source) {
            fmt::format_to(std::back_inserter(title), ", source {}",
                           letter("NABP", *settings.source));
        }
        if (settings.edge) {
            fmt::format_to(std::back_inserter(title), ", edge {}", letter("UDE", *settings.edge));
        }
        if (settings.level) {
            fmt::format_to(std::back_inserter(title), ", level {}", *settings.level);
        }
        if (settings.gain0) {
            fmt::format_to(std::back_inserter(title), ", gain CH0 {}%", *settings.gain0);
        }
        if (settings.gain1) {
            fmt::format_to(std::back_inserter(title), ", gain CH1 {}%", *settings.gain1);
        }
    }
    title += settings.force ? ", forced" : ", single";
    return title;
}

Result<CaptureReport> capture(BoardClient& board, const CaptureSettings& settings,
                              std::ostream& csv, std::ostream& svg) {
    if (auto applied = apply_settings(board, settings); !applied) {
        return std::unexpected(std::move(applied.error()));
    }
    auto status = start_and_wait(board, settings);
    if (!status) {
        return std::unexpected(std::move(status.error()));
    }

    CaptureReport report;
    report.trigger_status = *status;
    // The board may refuse to report (a clock outside its table); the capture is still good.
    auto configuration = board.get_configuration();
    if (configuration) {
        report.configuration = *configuration;
    } else if (configuration.error().kind() != Error::Kind::Refused) {
        return std::unexpected(
            std::move(configuration.error()).context(command_name(Command::GetConfiguration)));
    }
    report.samples = report.configuration ? report.configuration->sample_length
                                          : rounded_sample_length(settings.length);
    report.title = capture_title(settings, report.configuration, report.samples);

    WavePlot plot(report.samples);
    csv << "sample,ch0,ch1\n";
    const std::uint32_t block = std::max<std::uint32_t>(settings.block_samples, 1);
    std::string rows;
    for (std::uint32_t offset = 0; offset < report.samples;) {
        const std::uint32_t count = std::min(block, report.samples - offset);
        std::array<protocol::Bytes, 2> waves;
        for (std::uint8_t channel = 0; channel < 2; ++channel) {
            auto wave = board.osc_get_channel_wave({channel, offset, count});
            if (!wave) {
                return std::unexpected(
                    std::move(wave.error()).context(command_name(Command::OscGetChannelWave)));
            }
            waves[channel] = std::move(*wave);
        }
        rows.clear();
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::int16_t channel0 = sample_at(waves[0], i);
            const std::int16_t channel1 = sample_at(waves[1], i);
            fmt::format_to(std::back_inserter(rows), "{},{},{}\n", offset + i, channel0, channel1);
            plot.add(offset + i, channel0, channel1);
        }
        csv.write(rows.data(), static_cast<std::streamsize>(rows.size()));
        if (!csv) {
            return std::unexpected(Error::local("writing the CSV file failed"));
        }
        offset += count;
    }
    csv.flush();
    if (!csv) {
        return std::unexpected(Error::local("writing the CSV file failed"));
    }

    std::optional<std::uint64_t> trigger_index;
    if (report.configuration) {
        trigger_index = report.configuration->sample_delay;
    } else if (settings.delay) {
        trigger_index = *settings.delay;
    }
    plot.write_svg(svg, report.title, trigger_index);
    svg.flush();
    if (!svg) {
        return std::unexpected(Error::local("writing the SVG file failed"));
    }
    return report;
}

}  // namespace client

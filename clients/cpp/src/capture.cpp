#include "client/capture.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <thread>

#include "client/interrupt.hpp"
#include "client/pipeline.hpp"

namespace client {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds STATUS_POLL_INTERVAL{10};
// Read-out requests sent ahead of the one whose samples are arriving.
constexpr std::size_t PIPELINE_DEPTH = 4;

// Letters the status panel shows for the trigger codes.
char letter(std::string_view letters, std::uint8_t code) {
    return code < letters.size() ? letters[code] : '?';
}

Result<void> named(Result<void> result, Command command) {
    if (!result) {
        return std::unexpected(std::move(result.error()).context(command_name(command)));
    }
    return {};
}

std::uint32_t big_endian_u32(const protocol::Bytes& bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

// One campaign on one pipelined connection. The handlers of the requests run strictly in
// request order, which is what lets them share this state: the answers of capture k's arming
// are handled before its read-out, and its read-out before the arming of capture k + 1.
class Campaign {
  public:
    Campaign(BoardClient& board, const CapturePlan& plan, std::span<CaptureSink* const> sinks,
             const ProgressCallback& progress)
        : plan_(plan),
          sinks_(sinks),
          progress_(progress),
          pipeline_(board.connection(), PIPELINE_DEPTH) {}

    CaptureReport run();

  private:
    template <class R>
    Result<void> set(Command command, const R& record) {
        const protocol::Bytes payload = protocol::encode(record);
        return pipeline_.send(command, payload, Pipeline::expect_empty(command));
    }
    Result<void> configure();
    Result<void> check_board();
    Result<void> take_captures();
    // Whether a signal asked to stop. Returns: the stop as an error.
    static Result<void> stopped();
    Result<void> arm(std::uint32_t capture);
    Result<void> send_stimulus(std::uint32_t capture);
    Result<std::uint32_t> wait_until_complete();
    Result<void> read_out(std::uint32_t capture);
    Result<void> finish_capture(std::uint32_t capture);

    const CapturePlan& plan_;
    std::span<CaptureSink* const> sinks_;
    const ProgressCallback& progress_;
    Pipeline pipeline_;
    CaptureReport report_;

    protocol::Bytes configuration_bytes_;
    protocol::Bytes bitstream_bytes_;
    std::optional<Error> configuration_refusal_;
    protocol::Bytes status_bytes_;
    StimulusRecord record_;
    std::uint64_t block_bytes_ = 0;
    std::uint64_t capture_bytes_ = 0;
};

Result<void> Campaign::stopped() {
    if (stop_signal() != 0) {
        return std::unexpected(Error::local(stop_text()));
    }
    return {};
}

// The board's settings and bitstream before anything is sent, for the plan to judge.
Result<void> Campaign::check_board() {
    constexpr std::size_t SIZE = protocol::wire_width<protocol::Configuration>();
    std::optional<protocol::Configuration> configuration;
    Pipeline::Handler handler =
        Pipeline::expect_bytes(Command::GetConfiguration, configuration_bytes_, SIZE);
    handler.done = [&, check = std::move(handler.done)](Result<void> result) -> Result<void> {
        if (!result && result.error().kind() == Error::Kind::Refused) {
            return {};
        }
        if (auto checked = check(std::move(result)); !checked) {
            return checked;
        }
        configuration = decode_configuration(configuration_bytes_);
        return {};
    };
    if (auto sent = pipeline_.send(Command::GetConfiguration, {}, std::move(handler)); !sent) {
        return sent;
    }
    if (auto drained = pipeline_.drain(); !drained) {
        return drained;
    }
    return plan_.check_board(configuration, report_.bitstream);
}

Result<void> Campaign::configure() {
    const CaptureSettings& s = plan_.settings;
    Pipeline::Handler identity;
    identity.limits.max_payload = 4096;
    bitstream_bytes_.clear();
    identity.sink = [this](std::span<const std::uint8_t> part) {
        bitstream_bytes_.insert(bitstream_bytes_.end(), part.begin(), part.end());
        return Result<void>{};
    };
    // A board that cannot tell its bitstream still captures.
    identity.done = [this](Result<void> result) -> Result<void> {
        if (result) {
            report_.bitstream.emplace(bitstream_bytes_.begin(), bitstream_bytes_.end());
        } else if (result.error().kind() != Error::Kind::Refused) {
            return result;
        }
        return {};
    };
    if (auto sent = pipeline_.send(Command::GetBitstreamVersion, {}, std::move(identity)); !sent) {
        return sent;
    }
    if (plan_.check_board) {
        if (auto checked = check_board(); !checked) {
            return checked;
        }
    }
    Result<void> sent;
    if (s.length) {
        sent = set(Command::OscSetSampleLength, protocol::U32Wrapper{*s.length});
    }
    if (sent && s.delay) {
        sent = set(Command::OscSetTriggerDelay, protocol::U32Wrapper{*s.delay});
    }
    if (sent && s.source) {
        sent = set(Command::OscSetTriggerSource, protocol::U8Range<0, 3>{*s.source});
    }
    if (sent && s.mode) {
        sent = set(Command::OscSetTriggerMode, protocol::U8Range<0, 1>{*s.mode});
    }
    if (sent && s.edge) {
        sent = set(Command::OscSetTriggerEdge, protocol::U8Range<0, 2>{*s.edge});
    }
    if (sent && s.level) {
        sent = set(Command::OscSetTriggerEdgeLevel, protocol::I16Wrapper{*s.level});
    }
    const std::array<std::optional<std::uint8_t>, 2> gains = {s.gain0, s.gain1};
    for (std::uint8_t channel = 0; channel < 2 && sent; ++channel) {
        if (gains[channel]) {
            sent = set(Command::OscSetChannelGain, protocol::ChannelGain{channel, *gains[channel]});
        }
    }
    if (!sent) {
        return sent;
    }

    constexpr std::size_t SIZE = protocol::wire_width<protocol::Configuration>();
    Pipeline::Handler handler =
        Pipeline::expect_bytes(Command::GetConfiguration, configuration_bytes_, SIZE);
    // The board may refuse to report (a clock outside its table); with a sample length given,
    // the captures are still good.
    handler.done = [this, check = std::move(handler.done)](Result<void> result) -> Result<void> {
        if (!result && result.error().kind() == Error::Kind::Refused) {
            configuration_refusal_ = std::move(result.error());
            return {};
        }
        if (auto checked = check(std::move(result)); !checked) {
            return checked;
        }
        report_.configuration = decode_configuration(configuration_bytes_);
        return {};
    };
    if (auto requested = pipeline_.send(Command::GetConfiguration, {}, std::move(handler));
        !requested) {
        return requested;
    }
    if (auto drained = pipeline_.drain(); !drained) {
        return drained;
    }

    if (report_.configuration) {
        report_.samples = report_.configuration->sample_length;
    } else if (s.length) {
        report_.samples = rounded_sample_length(*s.length);
    } else {
        return std::unexpected(
            std::move(*configuration_refusal_).context(command_name(Command::GetConfiguration)));
    }
    report_.samples = std::min(report_.samples, MAX_CAPTURE_SAMPLES);
    report_.title = capture_title(plan_, report_.configuration, report_.samples);
    return {};
}

Result<void> Campaign::send_stimulus(std::uint32_t capture) {
    const Stimulus& stimulus = *plan_.stimulus;
    const protocol::Bytes& message = stimulus.messages[capture % stimulus.messages.size()];
    const std::uint8_t trigger = stimulus.trigger ? 1 : 0;
    Command command = Command::UartTransceive;
    protocol::Bytes payload;
    Pipeline::Handler handler;
    handler.limits.max_payload = stimulus.answer_length;
    switch (stimulus.bus) {
        case Bus::Uart: {
            Pipeline::Handler dump;
            dump.sink = [](std::span<const std::uint8_t>) { return Result<void>{}; };
            dump.done = [](Result<void> result) {
                return named(std::move(result), Command::UartReceiveFifoDump);
            };
            if (auto sent = pipeline_.send(Command::UartReceiveFifoDump, {}, std::move(dump));
                !sent) {
                return sent;
            }
            payload = protocol::encode(protocol::UartTransceive{stimulus.answer_length, trigger,
                                                                stimulus.uart_timeout_ms, message});
            handler.limits.extra_time = std::chrono::milliseconds(stimulus.uart_timeout_ms);
            break;
        }
        case Bus::Spi:
            command = Command::SpiTransceive;
            payload = protocol::encode(
                protocol::SpiTransceive{0, 0, stimulus.answer_length, trigger, message});
            break;
        case Bus::I2c: {
            command = Command::I2cTransceive;
            protocol::I2cTransceive record;
            record.tsf1_count = 1;
            record.tsf2_count = stimulus.answer_length > 0 ? 1 : 0;
            record.tsf_rw = stimulus.answer_length > 0 ? 0x02 : 0x00;
            record.tsf_lens[0] = static_cast<std::uint16_t>(message.size());
            record.tsf_lens[1] = stimulus.answer_length;
            record.is_trigger = trigger;
            record.tx_data = message;
            payload = protocol::encode(record);
            break;
        }
    }
    handler.sink = [this](std::span<const std::uint8_t> part) {
        record_.answer.insert(record_.answer.end(), part.begin(), part.end());
        return Result<void>{};
    };
    handler.done = [this, command, &message,
                    length = stimulus.answer_length](Result<void> result) -> Result<void> {
        record_.stimulus = message;
        if (!result) {
            // A refused transfer (an answer that timed out, a busy bus) is part of the record.
            record_.status = result.error().status();
            record_.text = result.error().text().empty()
                               ? std::string(status_description(record_.status))
                               : result.error().text();
            record_.answer.clear();
            return {};
        }
        if (record_.answer.size() != length) {
            return std::unexpected(Error::protocol(
                fmt::format("malformed response: {} answered {} bytes instead of {}",
                            command_name(command), record_.answer.size(), length)));
        }
        record_.status = 0;
        record_.text.clear();
        ++report_.answers;
        return {};
    };
    return pipeline_.send(command, payload, std::move(handler));
}

Result<void> Campaign::arm(std::uint32_t capture) {
    Pipeline::Handler single = Pipeline::expect_empty(Command::OscSetSingle);
    // Handled once the previous capture is read out: the record is this capture's from here.
    single.done = [this, check = std::move(single.done)](Result<void> result) {
        record_ = StimulusRecord{};
        return check(std::move(result));
    };
    if (auto sent = pipeline_.send(Command::OscSetSingle, {}, std::move(single)); !sent) {
        return sent;
    }
    if (plan_.force) {
        if (auto sent = pipeline_.send(Command::OscSetForce, {},
                                       Pipeline::expect_empty(Command::OscSetForce));
            !sent) {
            return sent;
        }
    }
    if (plan_.stimulus) {
        if (auto sent = send_stimulus(capture); !sent) {
            return sent;
        }
    }
    return pipeline_.send(Command::OscGetTriggerStatus, {},
                          Pipeline::expect_bytes(Command::OscGetTriggerStatus, status_bytes_, 4));
}

Result<std::uint32_t> Campaign::wait_until_complete() {
    const auto deadline = Clock::now() + plan_.wait;
    for (;;) {
        if (auto drained = pipeline_.drain(); !drained) {
            return std::unexpected(std::move(drained.error()));
        }
        const std::uint32_t status = big_endian_u32(status_bytes_);
        if ((status & plan_.ready_mask) != 0) {
            return status;
        }
        if (auto stop = stopped(); !stop) {
            return std::unexpected(std::move(stop.error()));
        }
        if (Clock::now() >= deadline) {
            return std::unexpected(Error::local(fmt::format(
                "the capture did not complete within {} ms (trigger status 0x{:08x}, waiting for "
                "0x{:08x})",
                plan_.wait.count(), status, plan_.ready_mask)));
        }
        std::this_thread::sleep_for(STATUS_POLL_INTERVAL);
        if (auto sent = pipeline_.send(
                Command::OscGetTriggerStatus, {},
                Pipeline::expect_bytes(Command::OscGetTriggerStatus, status_bytes_, 4));
            !sent) {
            return std::unexpected(std::move(sent.error()));
        }
    }
}

Result<void> Campaign::finish_capture(std::uint32_t capture) {
    const StimulusRecord* record = plan_.stimulus ? &record_ : nullptr;
    for (CaptureSink* sink : sinks_) {
        if (auto done = sink->captured(capture, record); !done) {
            return done;
        }
    }
    ++report_.completed;
    capture_bytes_ = 0;
    return {};
}

Result<void> Campaign::read_out(std::uint32_t capture) {
    struct Block {
        std::size_t slot;
        std::uint32_t offset;
        std::uint32_t length;
    };
    std::vector<Block> blocks;
    const std::uint32_t step = std::max<std::uint32_t>(plan_.block_samples, 1);
    const std::size_t channels = plan_.channels.size();
    for (std::uint32_t offset = 0; offset < report_.samples; offset += step) {
        const std::uint32_t length = std::min(step, report_.samples - offset);
        for (std::size_t slot = 0; slot < channels; ++slot) {
            blocks.push_back({slot, offset, length});
        }
    }
    if (!plan_.interleave_channels) {
        std::stable_sort(blocks.begin(), blocks.end(),
                         [](const Block& a, const Block& b) { return a.slot < b.slot; });
    }
    if (blocks.empty()) {
        return finish_capture(capture);
    }

    const std::uint64_t total = std::uint64_t{2} * report_.samples * channels;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const Block block = blocks[i];
        const bool last = i + 1 == blocks.size();
        const std::uint64_t expected = std::uint64_t{2} * block.length;
        Pipeline::Handler handler;
        handler.limits.max_payload = static_cast<std::size_t>(expected);
        handler.sink = [this, capture, block, total](std::span<const std::uint8_t> part) {
            if (auto stop = stopped(); !stop) {
                return stop;
            }
            block_bytes_ += part.size();
            capture_bytes_ += part.size();
            for (CaptureSink* sink : sinks_) {
                if (auto taken = sink->samples(capture, block.slot, part); !taken) {
                    return taken;
                }
            }
            if (progress_) {
                progress_({capture, plan_.count, capture_bytes_, total});
            }
            return Result<void>{};
        };
        handler.done = [this, capture, expected, last](Result<void> result) -> Result<void> {
            if (auto received = named(std::move(result), Command::OscGetChannelWave); !received) {
                return received;
            }
            if (std::exchange(block_bytes_, 0) != expected) {
                return std::unexpected(Error::protocol(
                    fmt::format("malformed response: {} answered fewer bytes than {}",
                                command_name(Command::OscGetChannelWave), expected)));
            }
            return last ? finish_capture(capture) : Result<void>{};
        };
        const protocol::Bytes payload = protocol::encode(
            protocol::ChannelWave{plan_.channels[block.slot], block.offset, block.length});
        if (auto sent = pipeline_.send(Command::OscGetChannelWave, payload, std::move(handler));
            !sent) {
            return sent;
        }
    }
    return {};
}

Result<void> Campaign::take_captures() {
    if (auto configured = configure(); !configured) {
        return configured;
    }
    const CaptureLayout layout{plan_.count,     plan_.first,           plan_.channels,
                               report_.samples, report_.configuration, report_.bitstream};
    for (CaptureSink* sink : sinks_) {
        if (auto begun = sink->begin(layout); !begun) {
            return begun;
        }
    }
    if (plan_.first >= plan_.count) {
        return {};
    }
    if (auto stop = stopped(); !stop) {
        return stop;
    }
    if (auto armed = arm(plan_.first); !armed) {
        return armed;
    }
    for (std::uint32_t capture = plan_.first; capture < plan_.count; ++capture) {
        auto status = wait_until_complete();
        if (!status) {
            return std::unexpected(std::move(status.error()));
        }
        report_.trigger_status = *status;
        if (auto read = read_out(capture); !read) {
            return read;
        }
        if (capture + 1 < plan_.count) {
            if (auto stop = stopped(); !stop) {
                return stop;
            }
            if (auto armed = arm(capture + 1); !armed) {
                return armed;
            }
        }
    }
    return pipeline_.drain();
}

CaptureReport Campaign::run() {
    if (auto taken = take_captures(); !taken) {
        report_.error = std::move(taken.error());
    }
    return std::move(report_);
}

}  // namespace

std::string_view bus_name(Bus bus) {
    switch (bus) {
        case Bus::Uart:
            return "uart";
        case Bus::Spi:
            return "spi";
        case Bus::I2c:
            return "i2c";
    }
    return "uart";
}

std::string capture_title(const CapturePlan& plan,
                          const std::optional<protocol::Configuration>& configuration,
                          std::uint32_t samples) {
    const CaptureSettings& settings = plan.settings;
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
    title += plan.force ? ", forced" : ", single";
    return title;
}

std::uint8_t reported_gain(std::uint8_t percent) {
    constexpr float SCALE = 2.55f;
    const float raw = std::min(255.0f, std::trunc(static_cast<float>(percent) * SCALE));
    return static_cast<std::uint8_t>(std::min(255.0f, std::round(raw / SCALE)));
}

CaptureReport run_captures(BoardClient& board, const CapturePlan& plan,
                           std::span<CaptureSink* const> sinks, const ProgressCallback& progress) {
    return Campaign(board, plan, sinks, progress).run();
}

}  // namespace client

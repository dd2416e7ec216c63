#include "client/capture.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <thread>

#include "client/interrupt.hpp"
#include "client/pipeline.hpp"

namespace client {

namespace {

using Clock = std::chrono::steady_clock;

// Status requests sent behind a capture's arming, at first and at most. The service answers
// them back to back while the capture runs, so the first that finds it complete comes about
// when it completes; their number follows how many the captures before needed.
constexpr std::uint32_t FIRST_POLLS = 8;
constexpr std::uint32_t MAX_POLLS = 1024;
// A capture still running after its status requests is polled one request at a time, at
// first after this long, then twice as long each time, up to MAX_POLL_INTERVAL.
constexpr std::chrono::microseconds FIRST_POLL_INTERVAL{100};
constexpr std::chrono::milliseconds MAX_POLL_INTERVAL{10};
// A capture that runs longer than this after its trigger is not polled from its arming on,
// but from POLL_LEAD before it can be complete.
constexpr std::chrono::microseconds LONG_CAPTURE{200};
constexpr std::chrono::microseconds POLL_LEAD{150};
// Read-outs of at most this many bytes go out right behind the status requests, before the
// capture is known to be complete: the service answers in order, so they are good when the
// status right before them reports the capture complete, and are read again otherwise. Larger
// read-outs are requested once the capture is complete.
constexpr std::uint64_t EARLY_READ_BYTES = 256 * 1024;
// Read-out requests sent ahead of the one whose samples are arriving.
constexpr std::size_t READ_AHEAD = 4;
// Responses outstanding at most: the status and read-out requests of two captures, and an
// arming.
constexpr std::size_t PIPELINE_DEPTH = 2 * (MAX_POLLS + READ_AHEAD) + 8;
// Sleeps are cut into slices this long, so that a stop asked for by a signal is seen.
constexpr std::chrono::milliseconds SLEEP_SLICE{10};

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

// What the board's trigger status word says, for a capture that did not complete.
std::string_view status_meaning(std::uint32_t status) {
    switch (status) {
        case 0x0:
            return "nothing armed";
        case 0x2:
            return "armed, its trigger has not come";
        case 0x4:
            return "triggered, still recording";
        default:
            return "";
    }
}

// One campaign on one pipelined connection. The handlers of the requests run strictly in
// request order, which is what lets them share this state: the answers of capture k's arming
// are handled before its status and read-out, and its read-out before the arming of k + 1.
//
// A capture is armed only once the one before it is known to be complete, so no capture is
// ever abandoned by the next strobe. Its arming goes out as soon as a status answer reports
// the one before complete, while that one is still being read out; behind the arming go
// status requests, and behind them, for small captures, the read-out, so that the board is not
// left waiting for a round trip between a capture's end and its read-out.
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
    // The wait for one capture, from its arming to its read-out. Two are in use at a time:
    // the capture being read out and the next.
    struct Wait {
        // The last status answered, and whether one reported the capture complete.
        std::uint32_t status = 0;
        bool complete = false;
        // Status answers that found it still running before one found it complete.
        std::uint32_t running = 0;
        std::uint32_t polls_outstanding = 0;
        // --wait counts from the first status answer.
        std::optional<Clock::time_point> deadline;
        // Its read-out is requested behind its last status request.
        bool reads_requested = false;
        // The capture after it is armed: its read-out must be good.
        bool next_armed = false;
    };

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
    // Sleeps until `when`, waking for a stop asked for by a signal. Returns: the stop.
    static Result<void> sleep_until(Clock::time_point when);
    bool ready(std::uint32_t status) const { return (status & plan_.ready_mask) != 0; }
    Wait& wait_of(std::uint32_t capture) { return waits_[capture % waits_.size()]; }
    bool long_capture() const { return capture_time_ > LONG_CAPTURE; }
    Result<void> arm(std::uint32_t capture);
    Result<void> send_stimulus(std::uint32_t capture);
    Result<void> send_polls(std::uint32_t capture, std::uint32_t polls);
    // Status requests behind the capture's arming, and its read-out when it is small.
    Result<void> poll(std::uint32_t capture);
    Result<void> wait_until_complete(std::uint32_t capture);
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
    // (P + L) / sample clock: how long a capture runs after its trigger, when the board
    // reports its clock.
    Clock::duration capture_time_{};
    // Whether read-outs go out behind the status requests.
    bool early_reads_ = false;
    // Status requests to send behind the next capture.
    std::uint32_t polls_ = FIRST_POLLS;
    std::array<Wait, 2> waits_;

    // Of the capture armed last, from the answer to its arming on.
    StimulusRecord record_;
    protocol::Bytes status_bytes_;
    std::size_t reads_outstanding_ = 0;
    std::uint64_t block_bytes_ = 0;
    std::uint64_t capture_bytes_ = 0;
};

Result<void> Campaign::stopped() {
    if (stop_signal() != 0) {
        return std::unexpected(Error::local(stop_text()));
    }
    return {};
}

Result<void> Campaign::sleep_until(Clock::time_point when) {
    for (auto now = Clock::now(); now < when; now = Clock::now()) {
        if (auto stop = stopped(); !stop) {
            return stop;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(when - now, SLEEP_SLICE));
    }
    return stopped();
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
    if (report_.configuration && report_.configuration->osc_clock_value > 0) {
        const double samples =
            static_cast<double>(report_.configuration->sample_delay) + report_.samples;
        capture_time_ = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
            samples / (1000.0 * report_.configuration->osc_clock_value)));
    }
    const std::uint64_t read_bytes = std::uint64_t{2} * report_.samples * plan_.channels.size();
    early_reads_ = read_bytes > 0 && read_bytes <= EARLY_READ_BYTES;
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
            // A reset of the controller: it empties the receive FIFO and drops whatever is still
            // on its way, such as the late answer to an earlier transfer that timed out, which
            // would otherwise be taken for this stimulus's answer.
            if (auto sent = pipeline_.send(Command::UartReceiveFifoClear, {},
                                           Pipeline::expect_empty(Command::UartReceiveFifoClear));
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
        return send_stimulus(capture);
    }
    return {};
}

Result<void> Campaign::send_polls(std::uint32_t capture, std::uint32_t polls) {
    Pipeline::Handler handler;
    handler.limits.max_payload = 4;
    handler.sink = [this](std::span<const std::uint8_t> part) {
        status_bytes_.insert(status_bytes_.end(), part.begin(), part.end());
        return Result<void>{};
    };
    handler.done = [this, capture](Result<void> result) -> Result<void> {
        Wait& wait = wait_of(capture);
        --wait.polls_outstanding;
        const protocol::Bytes bytes = std::exchange(status_bytes_, {});
        if (auto received = named(std::move(result), Command::OscGetTriggerStatus); !received) {
            return received;
        }
        if (bytes.size() != 4) {
            return std::unexpected(Error::protocol(
                fmt::format("malformed response: {} answered {} bytes instead of 4",
                            command_name(Command::OscGetTriggerStatus), bytes.size())));
        }
        wait.status = big_endian_u32(bytes);
        if (!wait.deadline) {
            wait.deadline = Clock::now() + plan_.wait;
        }
        if (wait.complete) {
            return Result<void>{};
        }
        if (ready(wait.status)) {
            wait.complete = true;
            report_.trigger_status = wait.status;
        } else {
            ++wait.running;
        }
        return Result<void>{};
    };
    wait_of(capture).polls_outstanding += polls;
    return pipeline_.send(Command::OscGetTriggerStatus, {}, std::move(handler), polls);
}

Result<void> Campaign::poll(std::uint32_t capture) {
    if (auto sent = send_polls(capture, polls_); !sent) {
        return sent;
    }
    wait_of(capture).reads_requested = early_reads_;
    return early_reads_ ? read_out(capture) : Result<void>{};
}

Result<void> Campaign::wait_until_complete(std::uint32_t capture) {
    Wait& wait = wait_of(capture);
    auto interval = std::chrono::duration_cast<Clock::duration>(FIRST_POLL_INTERVAL);
    // Status requests sent one at a time after those behind the arming.
    std::uint32_t late_polls = 0;
    for (;;) {
        while (!wait.complete && wait.polls_outstanding > 0) {
            if (auto received = pipeline_.receive(); !received) {
                return received;
            }
        }
        if (wait.complete) {
            if (late_polls == 0) {
                // Half as many again as this capture needed, for the next ones to vary; fewer
                // only slowly, since one too few costs more than many too many.
                const std::uint32_t enough = std::min(MAX_POLLS, wait.running * 3 / 2 + 4);
                polls_ = enough >= polls_ ? enough : polls_ - std::max(1U, (polls_ - enough) / 16);
            } else if (late_polls == 1) {
                // Just too few.
                polls_ = std::min(MAX_POLLS, 2 * polls_);
            } else {
                // Far too few to matter: the capture waits for something else (its trigger, a
                // stimulus), and status requests at its arming are wasted.
                polls_ = std::max(FIRST_POLLS, polls_ / 2);
            }
            return {};
        }
        // A read-out behind the last status request finds the capture still running: it is
        // dropped and read again once the capture is complete.
        wait.reads_requested = false;
        if (auto stop = stopped(); !stop) {
            return stop;
        }
        const auto now = Clock::now();
        const auto deadline = wait.deadline.value_or(now);
        if (now >= deadline) {
            const std::string_view meaning = status_meaning(wait.status);
            return std::unexpected(Error::local(fmt::format(
                "{} did not complete within {} ms: trigger status 0x{:08x}{}{}, waiting for a "
                "bit of 0x{:08x}",
                plan_.count == 1 ? std::string("the capture")
                                 : fmt::format("capture {} of {}", capture + 1, plan_.count),
                plan_.wait.count(), wait.status, meaning.empty() ? "" : ", ", meaning,
                plan_.ready_mask)));
        }
        if (auto slept = sleep_until(std::min(deadline, now + interval)); !slept) {
            return slept;
        }
        interval = std::min<Clock::duration>(2 * interval, MAX_POLL_INTERVAL);
        ++late_polls;
        if (auto sent = send_polls(capture, 1); !sent) {
            return sent;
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

    // A read-out is good when the status answered right before it reports the capture
    // complete: the service answers in order, and a complete capture has every sample in
    // memory. One that found the capture still running is dropped.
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
            if (!ready(wait_of(capture).status)) {
                return Result<void>{};
            }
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
            --reads_outstanding_;
            if (auto received = named(std::move(result), Command::OscGetChannelWave); !received) {
                return received;
            }
            if (std::exchange(block_bytes_, 0) != expected) {
                return std::unexpected(Error::protocol(
                    fmt::format("malformed response: {} answered fewer bytes than {}",
                                command_name(Command::OscGetChannelWave), expected)));
            }
            const Wait& wait = wait_of(capture);
            if (!ready(wait.status)) {
                if (wait.next_armed) {
                    return std::unexpected(Error::local(fmt::format(
                        "capture {} was complete, then its trigger status read 0x{:08x}: another "
                        "client armed a capture while it was read out",
                        capture + 1, wait.status)));
                }
                return Result<void>{};
            }
            return last ? finish_capture(capture) : Result<void>{};
        };
        while (reads_outstanding_ >= READ_AHEAD) {
            if (auto received = pipeline_.receive(); !received) {
                return received;
            }
        }
        const protocol::Bytes payload = protocol::encode(
            protocol::ChannelWave{plan_.channels[block.slot], block.offset, block.length});
        if (auto sent = pipeline_.send(Command::OscGetChannelWave, payload, std::move(handler));
            !sent) {
            return sent;
        }
        ++reads_outstanding_;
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
    auto armed_at = Clock::now();
    for (std::uint32_t capture = plan_.first; capture < plan_.count; ++capture) {
        // A long capture cannot be complete before its capture time: it is polled from a
        // little before then, the others from their arming on.
        if (capture == plan_.first || long_capture()) {
            if (long_capture()) {
                if (auto slept = sleep_until(armed_at + capture_time_ - POLL_LEAD); !slept) {
                    return slept;
                }
            }
            if (auto polled = poll(capture); !polled) {
                return polled;
            }
        }
        if (auto complete = wait_until_complete(capture); !complete) {
            return complete;
        }
        Wait& wait = wait_of(capture);
        if (!wait.reads_requested) {
            if (auto read = read_out(capture); !read) {
                return read;
            }
        }
        if (capture + 1 < plan_.count) {
            if (auto stop = stopped(); !stop) {
                return stop;
            }
            // Behind the read-out: the service serves it before it arms the next capture.
            wait.next_armed = true;
            wait_of(capture + 1) = Wait{};
            if (auto armed = arm(capture + 1); !armed) {
                return armed;
            }
            if (!long_capture()) {
                if (auto polled = poll(capture + 1); !polled) {
                    return polled;
                }
            }
        }
        while (report_.completed < capture + 1 - plan_.first) {
            if (auto received = pipeline_.receive(); !received) {
                return received;
            }
        }
        // The service armed the next capture right after it sent this one's read-out.
        armed_at = Clock::now();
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

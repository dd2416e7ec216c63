// Oscilloscope commands: capture settings, sample clock, captures and read-out.
#include <fmt/format.h>

#include <cmath>

#include "common.hpp"
#include "server/board.hpp"
#include "server/handlers.hpp"

namespace server {

using namespace handler;

namespace {

constexpr std::string_view U8_PREFIX = "parse u8 error:";
constexpr std::string_view U16_PREFIX = "parse u16 error:";
constexpr std::string_view U32_PREFIX = "parse u32 error:";
constexpr std::string_view RANGE_PREFIX = "parse u8 range error:";

// Status display fields of the oscilloscope (line 5 carries the "OSC:" label).
constexpr Field SAMPLE_CLOCK{5, 24, 42};
constexpr Field SAMPLE_CLOCK_PHASE{5, 46, 64};
constexpr Field CHANNEL0_ENABLE{5, 69, 75};
constexpr Field CHANNEL0_GAIN{5, 79, 97};
constexpr Field CHANNEL1_ENABLE{5, 101, 107};
constexpr Field CHANNEL1_GAIN{5, 110, 128};
constexpr Field SAMPLE_LENGTH{6, 24, 72};
constexpr Field TRIGGER_DELAY{6, 78, 128};
constexpr Field TRIGGER_MODE{7, 24, 42};
constexpr Field TRIGGER_SOURCE{7, 42, 60};
constexpr Field TRIGGER_EDGE{7, 60, 72};
constexpr Field TRIGGER_EDGE_LEVEL{7, 72, 128};

constexpr std::array<std::string_view, 2> MODE_LETTERS = {"E", "P"};
constexpr std::array<std::string_view, 4> SOURCE_LETTERS = {"N", "A", "B", "P"};
constexpr std::array<std::string_view, 3> EDGE_LETTERS = {"U", "D", "E"};

// The sample length in units of 1024 samples, rounded up, computed in single precision as
// the panel has always shown it.
std::uint32_t kilo_samples(std::uint32_t length) {
    return static_cast<std::uint32_t>(std::ceil(static_cast<float>(length) * 0.0009765625F));
}

}  // namespace

HandlerResult osc_set_channel_enable(Request request) {
    LOG_DEBUG(TARGET, "Handling osc_set_channel_enable command");
    auto enable = decode<protocol::U8Wrapper>(U8_PREFIX, request.payload);
    if (!enable) {
        return std::unexpected(std::move(enable.error()));
    }
    const std::uint8_t bits = enable->self_0;
    LOG_DEBUG(TARGET, "Setting channel enable to: {}", bits);
    if (auto shown = show(CHANNEL0_ENABLE, yes_no((bits & 1U) != 0)); !shown) {
        return fail(std::move(shown.error()));
    }
    if (auto shown = show(CHANNEL1_ENABLE, yes_no((bits & 2U) != 0)); !shown) {
        return fail(std::move(shown.error()));
    }
    LOG_DEBUG(TARGET, "Channel enable not implemented");
    return empty();
}

HandlerResult osc_set_channel_gain(Request request) {
    LOG_DEBUG(TARGET, "Handling osc_set_channel_gain command");
    auto params = decode<protocol::ChannelGain>("parse channel_gain error:", request.payload);
    if (!params) {
        return std::unexpected(std::move(params.error()));
    }
    const auto [channel, gain] = *params;
    LOG_DEBUG(TARGET, "Channel: {}, Gain value: {}", channel, gain);
    if (auto done = apply(DRIVER().osc.set_channel_gain(channel, gain),
                          fmt::format("Setting osc gain {} on channel {}", gain, channel),
                          channel == 0 ? CHANNEL0_GAIN : CHANNEL1_GAIN, fmt::format("{}", gain));
        !done) {
        return std::unexpected(std::move(done.error()));
    }
    LOG_DEBUG(TARGET, "Gain set for channel {}: {}", channel, gain);
    return empty();
}

HandlerResult osc_set_channel_gain_raw(Request request) {
    LOG_DEBUG(TARGET, "Handling osc_set_channel_gain_raw command");
    auto params = decode<protocol::ChannelGain>("parse channel_gain_raw error:", request.payload);
    if (!params) {
        return std::unexpected(std::move(params.error()));
    }
    const auto [channel, gain] = *params;
    LOG_DEBUG(TARGET, "Channel: {}, Gain raw value: {}", channel, gain);
    if (auto set = DRIVER().osc.set_channel_gain_raw(channel, gain); !set) {
        return fail(
            std::move(set.error())
                .context(fmt::format("Setting osc raw gain {} on channel {}", gain, channel)));
    }
    LOG_DEBUG(TARGET, "Raw gain set for channel {}: {}", channel, gain);
    return empty();
}

HandlerResult osc_set_sample_clock_phase(Request request) {
    LOG_DEBUG(TARGET, "Handling osc_set_sample_clock_phase command");
    auto phase = decode<protocol::U32Wrapper>(U32_PREFIX, request.payload);
    if (!phase) {
        return std::unexpected(std::move(phase.error()));
    }
    const std::uint32_t value = phase->self_0;
    LOG_DEBUG(TARGET, "Setting sample clock phase to: {}", value);
    if (auto done = apply(DRIVER().clock.set_osc_sample_phase(value), "Set sample clock phase",
                          SAMPLE_CLOCK_PHASE, fmt::format("{}", value));
        !done) {
        return std::unexpected(std::move(done.error()));
    }
    LOG_DEBUG(TARGET, "Sample clock phase set to: {}", value);
    return empty();
}

HandlerResult osc_set_trigger_delay(Request request) {
    LOG_DEBUG(TARGET, "Handling osc_set_trigger_delay command");
    auto delay = decode<protocol::U32Wrapper>(U32_PREFIX, request.payload);
    if (!delay) {
        return std::unexpected(std::move(delay.error()));
    }
    const std::uint32_t value = delay->self_0;
    LOG_DEBUG(TARGET, "Setting trigger delay to: {}", value);
    if (auto done = apply(DRIVER().osc.set_sample_delay(value),
                          fmt::format("Setting osc sample delay {}", value), TRIGGER_DELAY,
                          fmt::format("{}", value));
        !done) {
        return std::unexpected(std::move(done.error()));
    }
    LOG_DEBUG(TARGET, "Trigger delay set to: {}", value);
    return empty();
}

HandlerResult osc_set_sample_length(Request request) {
    LOG_DEBUG(TARGET, "Handling osc_set_sample_length command");
    auto length = decode<protocol::U32Wrapper>(U32_PREFIX, request.payload);
    if (!length) {
        return std::unexpected(std::move(length.error()));
    }
    const std::uint32_t value = length->self_0;
    LOG_DEBUG(TARGET, "Setting sample length to: {}", value);
    if (auto done = apply(DRIVER().osc.set_sample_length(value),
                          fmt::format("Setting sample length {}", value), SAMPLE_LENGTH,
                          fmt::format("{}K", kilo_samples(value)));
        !done) {
        return std::unexpected(std::move(done.error()));
    }
    LOG_DEBUG(TARGET, "Sample length set to: {}", value);
    return empty();
}

HandlerResult osc_set_single(Request) {
    LOG_DEBUG(TARGET, "Handling osc_set_single command");
    if (auto started = DRIVER().osc.single(); !started) {
        return fail(std::move(started.error()).context("Setting osc single"));
    }
    LOG_DEBUG(TARGET, "Oscillator set to single mode");
    return empty();
}

HandlerResult osc_set_force(Request) {
    LOG_DEBUG(TARGET, "Handling osc_set_force command");
    if (auto started = DRIVER().osc.force(); !started) {
        return fail(std::move(started.error()).context("Setting osc force"));
    }
    LOG_DEBUG(TARGET, "Oscillator set to force mode");
    return empty();
}

HandlerResult osc_get_trigger_status(Request) {
    LOG_DEBUG(TARGET, "Handling osc_get_trigger_status command");
    auto status = DRIVER().osc.get_trigger_status();
    if (!status) {
        return fail(std::move(status.error()));
    }
    LOG_DEBUG(TARGET, "Trigger status retrieved: {}", *status);
    return be32(*status);
}

HandlerResult osc_set_sample_clock(Request request) {
    LOG_DEBUG(TARGET, "Handling osc_set_sample_clock command");
    auto clock = decode<protocol::U32Wrapper>(U32_PREFIX, request.payload);
    if (!clock) {
        return std::unexpected(std::move(clock.error()));
    }
    const std::uint32_t value = clock->self_0;
    LOG_DEBUG(TARGET, "Setting sample clock to: {}", value);
    if (auto done = apply(DRIVER().clock.set_osc_clock_value(value), std::nullopt, SAMPLE_CLOCK,
                          fmt::format("{}M", value / 1000));
        !done) {
        return std::unexpected(std::move(done.error()));
    }
    LOG_DEBUG(TARGET, "Sample clock set to: {}", value);
    return empty();
}

HandlerResult osc_get_channel_wave(Request request) {
    LOG_DEBUG(TARGET, "Handling osc_get_channel_wave command");
    auto params = decode<protocol::ChannelWave>("parse channel_wave error:", request.payload);
    if (!params) {
        return std::unexpected(std::move(params.error()));
    }
    const auto [channel, offset, length] = *params;
    LOG_DEBUG(TARGET, "Channel: {}, Offset: {}, Sample Length: {}", channel, offset, length);
    // The sample windows live as long as the process, so the read-out is sent straight from
    // the window instead of being copied: a 256 MiB read-out costs no memory of its own.
    auto wave = DRIVER().osc.wave_view(channel, offset, length);
    if (!wave) {
        return fail(std::move(wave.error())
                        .context(fmt::format("Getting osc wave data on channel {}", channel)));
    }
    return protocol::Payload::borrowed(*wave);
}

HandlerResult osc_set_trigger_source(Request request) {
    LOG_DEBUG(TARGET, "Handling osc_set_trigger_source command");
    auto source = decode<protocol::U8Range<0, 3>>(RANGE_PREFIX, request.payload);
    if (!source) {
        return std::unexpected(std::move(source.error()));
    }
    const std::uint8_t value = source->value;
    LOG_DEBUG(TARGET, "Setting trigger source to: {}", value);
    if (auto done = apply(DRIVER().osc.set_trigger_source(value),
                          fmt::format("Setting osc trigger source {}", value), TRIGGER_SOURCE,
                          SOURCE_LETTERS[value]);
        !done) {
        return std::unexpected(std::move(done.error()));
    }
    LOG_DEBUG(TARGET, "Trigger source set to: {}", value);
    return empty();
}

HandlerResult osc_set_trigger_mode(Request request) {
    LOG_DEBUG(TARGET, "Handling osc_set_trigger_mode command");
    auto mode = decode<protocol::U8Range<0, 1>>(RANGE_PREFIX, request.payload);
    if (!mode) {
        return std::unexpected(std::move(mode.error()));
    }
    const std::uint8_t value = mode->value;
    LOG_DEBUG(TARGET, "Setting trigger mode to: {}", value);
    if (auto done = apply(DRIVER().osc.set_trigger_mode(value),
                          fmt::format("Setting osc trigger mode {}", value), TRIGGER_MODE,
                          MODE_LETTERS[value]);
        !done) {
        return std::unexpected(std::move(done.error()));
    }
    LOG_DEBUG(TARGET, "Trigger mode set to: {}", value);
    return empty();
}

HandlerResult osc_set_trigger_edge(Request request) {
    LOG_DEBUG(TARGET, "Handling osc_set_trigger_edge command");
    auto edge = decode<protocol::U8Range<0, 2>>(RANGE_PREFIX, request.payload);
    if (!edge) {
        return std::unexpected(std::move(edge.error()));
    }
    const std::uint8_t value = edge->value;
    LOG_DEBUG(TARGET, "Setting trigger edge to: {}", value);
    if (auto done = apply(DRIVER().osc.set_trigger_edge(value),
                          fmt::format("Setting osc trigger edge {}", value), TRIGGER_EDGE,
                          EDGE_LETTERS[value]);
        !done) {
        return std::unexpected(std::move(done.error()));
    }
    LOG_DEBUG(TARGET, "Trigger edge set to: {}", value);
    return empty();
}

HandlerResult osc_set_trigger_edge_level(Request request) {
    LOG_DEBUG(TARGET, "Handling osc_set_trigger_edge_level command");
    auto level = decode<protocol::I16Wrapper>(U16_PREFIX, request.payload);
    if (!level) {
        return std::unexpected(std::move(level.error()));
    }
    const std::int16_t value = level->self_0;
    LOG_DEBUG(TARGET, "Setting trigger edge level to: {}", value);
    if (auto done = apply(DRIVER().osc.set_trigger_edge_level(value),
                          fmt::format("Setting osc trigger edge level {}", value),
                          TRIGGER_EDGE_LEVEL, fmt::format("{}", value));
        !done) {
        return std::unexpected(std::move(done.error()));
    }
    LOG_DEBUG(TARGET, "Trigger edge level set to: {}", value);
    return empty();
}

}  // namespace server

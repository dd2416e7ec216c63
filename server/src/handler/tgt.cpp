// Target (device under test) power supply and clock commands.
#include <fmt/format.h>

#include "common.hpp"
#include "server/board.hpp"
#include "server/handlers.hpp"

namespace server {

using namespace handler;

namespace {

constexpr std::string_view U8_PREFIX = "parse u8 error:";
constexpr std::string_view U32_PREFIX = "parse u32 error:";

// Status display fields of the target (line 2 carries the "Tgt:" label).
constexpr Field VOLTAGE_ENABLE{2, 30, 42};
constexpr Field VOLTAGE_VALUE{2, 42, 72};
constexpr Field CLOCK_ENABLE{2, 78, 90};
constexpr Field CLOCK_VALUE{2, 90, 128};

// Millivolts as volts with one decimal, from the single-precision quotient; the exact binary
// value decides the rounding and an exact tie goes to the even digit (3250 shows 3.2V).
std::string volts(std::uint32_t millivolts) {
    return fmt::format("{:.1f}V", static_cast<float>(millivolts) / 1000.0F);
}

}  // namespace

HandlerResult tgt_set_voltage_enable(Request request) {
    LOG_DEBUG(TARGET, "Handling tgt_set_voltage_enable command");
    auto enable = decode<protocol::U8Wrapper>(U8_PREFIX, request.payload);
    if (!enable) {
        return std::unexpected(std::move(enable.error()));
    }
    const std::uint8_t value = enable->self_0;
    LOG_DEBUG(TARGET, "Setting voltage enable to: {}", value);
    if (auto done = apply(DRIVER().hw->tgt_set_voltage_enable(value), "Enabling/Disabling voltage",
                          VOLTAGE_ENABLE, yes_no(value != 0));
        !done) {
        return std::unexpected(std::move(done.error()));
    }
    LOG_DEBUG(TARGET, "Voltage enable set to: {}", value);
    return empty();
}

HandlerResult tgt_set_voltage_value(Request request) {
    LOG_DEBUG(TARGET, "Handling tgt_set_voltage_value command");
    auto voltage = decode<protocol::U32Wrapper>(U32_PREFIX, request.payload);
    if (!voltage) {
        return std::unexpected(std::move(voltage.error()));
    }
    const std::uint32_t value = voltage->self_0;
    LOG_DEBUG(TARGET, "Setting voltage value to: {}", value);
    if (auto done = apply(DRIVER().hw->tgt_set_voltage_value(value),
                          fmt::format("Setting voltage to {}", value), VOLTAGE_VALUE, volts(value));
        !done) {
        return std::unexpected(std::move(done.error()));
    }
    LOG_DEBUG(TARGET, "Voltage set to: {}", value);
    return empty();
}

HandlerResult tgt_set_voltage_raw_value(Request request) {
    LOG_DEBUG(TARGET, "Handling tgt_set_voltage_raw_value command");
    auto code = decode<protocol::U8Wrapper>(U8_PREFIX, request.payload);
    if (!code) {
        return std::unexpected(std::move(code.error()));
    }
    const std::uint8_t value = code->self_0;
    LOG_DEBUG(TARGET, "Setting voltage raw value to: {}", value);
    if (auto set = DRIVER().hw->tgt_set_voltage_raw_value(value); !set) {
        return fail(
            std::move(set.error()).context(fmt::format("Setting voltage raw value to {}", value)));
    }
    LOG_DEBUG(TARGET, "Voltage raw value set to: {}", value);
    return empty();
}

HandlerResult tgt_set_clock_value(Request request) {
    LOG_DEBUG(TARGET, "Handling tgt_set_clock command");
    auto clock = decode<protocol::U32Wrapper>(U32_PREFIX, request.payload);
    if (!clock) {
        return std::unexpected(std::move(clock.error()));
    }
    const std::uint32_t value = clock->self_0;
    LOG_DEBUG(TARGET, "Setting clock to: {}", value);
    if (auto done = apply(DRIVER().clock.set_tgt_clock_value(value), std::nullopt, CLOCK_VALUE,
                          fmt::format("{}M", value / 1000));
        !done) {
        return std::unexpected(std::move(done.error()));
    }
    LOG_DEBUG(TARGET, "Clock set to: {}", value);
    return empty();
}

HandlerResult tgt_set_clock_enable(Request request) {
    LOG_DEBUG(TARGET, "Handling tgt_clock_enable command");
    auto enable = decode<protocol::U8Wrapper>(U8_PREFIX, request.payload);
    if (!enable) {
        return std::unexpected(std::move(enable.error()));
    }
    const std::uint8_t value = enable->self_0;
    LOG_DEBUG(TARGET, "Setting tgt clock enable to: {}", value);
    // The display is updated before the clock gate is switched.
    if (auto shown = show(CLOCK_ENABLE, yes_no(value != 0)); !shown) {
        return fail(std::move(shown.error()));
    }
    if (auto set = DRIVER().hw->tgt_set_clock_enable(value); !set) {
        return fail(std::move(set.error()));
    }
    return empty();
}

}  // namespace server

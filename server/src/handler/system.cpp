// System commands: raw register access, log level, bitstream identity, configuration snapshot.
#include <fmt/format.h>

#include <algorithm>

#include "common.hpp"
#include "driver/core/access_fault.hpp"
#include "driver/core/axi.hpp"
#include "server/board.hpp"
#include "server/handlers.hpp"

namespace server {

using namespace handler;

std::optional<logging::ReloadHandle> RELOAD_HANDLE;

namespace {
// Each raw register command maps a window of its own for exactly one access.
constexpr std::uint32_t REGISTER_WINDOW_SIZE = 0x10000;

// The access through `axi`, where a bus fault (no device answers at that address) is an error
// of the access instead of the end of the service.
template <typename Access>
std::invoke_result_t<Access&> guarded(const driver::Axi& axi, std::uint32_t base_addr,
                                      Access access) {
    auto outcome = driver::guard_access(axi.mapped(), axi.size(), access);
    if (!outcome) {
        const std::uint64_t address = std::uint64_t{base_addr} + outcome.error().offset;
        return std::unexpected(ErrorChain(
            outcome.error().describe(fmt::format("physical address 0x{:08X}", address))));
    }
    return std::move(*outcome);
}

}  // namespace

HandlerResult read_register(Request request) {
    LOG_DEBUG(TARGET, "Handling read_register command");
    auto params = decode<protocol::ReadRegister>("parse read_register error:", request.payload);
    if (!params) {
        return std::unexpected(std::move(params.error()));
    }
    LOG_DEBUG(TARGET, "Reading register at base_addr: {}, offset: {}", params->base_addr,
              params->offset);
    auto axi = driver::Axi::create(params->base_addr, REGISTER_WINDOW_SIZE);
    if (!axi) {
        return fail(std::move(axi.error()).context("Opening Axi"));
    }
    auto value =
        guarded(*axi, params->base_addr, [&] { return axi->read_register(params->offset); });
    if (!value) {
        return fail(std::move(value.error()).context("Reading register"));
    }
    LOG_DEBUG(TARGET, "Register value read: {}", *value);
    return be32(*value);
}

HandlerResult write_register(Request request) {
    LOG_DEBUG(TARGET, "Handling write_register command");
    auto params = decode<protocol::WriteRegister>("parse write_register error:", request.payload);
    if (!params) {
        return std::unexpected(std::move(params.error()));
    }
    LOG_DEBUG(TARGET, "Writing register at base_addr: {}, offset: {}, value: {}", params->base_addr,
              params->offset, params->value);
    auto axi = driver::Axi::create(params->base_addr, REGISTER_WINDOW_SIZE);
    if (!axi) {
        return fail(std::move(axi.error()).context("Opening Axi"));
    }
    if (auto written = guarded(*axi, params->base_addr,
                               [&] { return axi->write_register(params->offset, params->value); });
        !written) {
        return fail(std::move(written.error()).context("Writing register"));
    }
    LOG_DEBUG(TARGET, "Register written successfully");
    return empty();
}

HandlerResult set_log_level(Request request) {
    LOG_DEBUG(TARGET, "Handling set_log_level command");
    // Only ASCII letters can spell a level name, so lowercasing ASCII decides the match the
    // same way a full Unicode lowercasing of the text would.
    std::string name(request.payload.begin(), request.payload.end());
    std::transform(name.begin(), name.end(), name.begin(), [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    const auto level = logging::parse_level(name);
    if (!level) {
        return fail(ErrorChain("Invalid log level"));
    }
    if (!RELOAD_HANDLE) {
        return fail(ErrorChain("Reload handle not found"));
    }
    if (auto modified = RELOAD_HANDLE->modify(static_cast<logging::LevelFilter>(*level));
        !modified) {
        return fail(ErrorChain(modified.error()).context("Failed to modify log level"));
    }
    const std::string_view text = logging::level_name(*level);
    LOG_TRACE(TARGET, "Log level set to: {}", text);
    LOG_DEBUG(TARGET, "Log level set to: {}", text);
    LOG_INFO(TARGET, "Log level set to: {}", text);
    LOG_WARN(TARGET, "Log level set to: {}", text);
    LOG_ERROR(TARGET, "Log level set to: {}", text);
    return empty();
}

HandlerResult get_bitstream_version(Request) {
    LOG_DEBUG(TARGET, "Handling get_bitstream_version command");
    auto version = DRIVER().hw->get_bitstream_version();
    if (!version) {
        return fail(std::move(version.error()).context("Getting bitstream version"));
    }
    LOG_DEBUG(TARGET, "Bitstream version: {}", *version);
    return Bytes(version->begin(), version->end());
}

namespace {

protocol::Result<protocol::Configuration> read_configuration(const Board& board) {
    const driver::Hw& hw = *board.hw;
    const driver::Osc& osc = board.osc;
    const driver::Clock& clock = board.clock;
    protocol::Configuration c;
    // The getters run in this order; the first failure ends the snapshot and the rest are
    // not called.
    std::optional<ErrorChain> failure;
    auto read = [&failure](auto getter, auto& field) {
        if (failure) {
            return;
        }
        auto value = getter();
        if (!value) {
            failure = std::move(value.error());
            return;
        }
        field = std::move(*value);
    };
    std::pair<std::uint8_t, std::uint8_t> gains;
    read([&] { return hw.tgt_get_voltage_enable(); }, c.tgt_voltage_enable);
    read([&] { return hw.tgt_get_voltage_value(); }, c.tgt_voltage_value);
    read([&] { return hw.tgt_get_clock_enable(); }, c.tgt_clock_enable);
    read([&] { return clock.get_tgt_clock_value(); }, c.tgt_clock_value);
    read([&] { return clock.get_osc_clock_value(); }, c.osc_clock_value);
    read([&] { return clock.get_osc_sample_phase(); }, c.osc_sample_phase);
    read([&] { return osc.get_sample_length(); }, c.sample_length);
    read([&] { return osc.get_sample_delay(); }, c.sample_delay);
    read([&] { return osc.get_channel_gain(); }, gains);
    read([&] { return osc.get_trigger_mode(); }, c.trigger_mode);
    read([&] { return osc.get_trigger_source(); }, c.trigger_source);
    read([&] { return osc.get_trigger_edge(); }, c.trigger_edge);
    read([&] { return osc.get_trigger_edge_level(); }, c.trigger_edge_level);
    read([&] { return hw.i2c_get_enable(); }, c.i2c_enable);
    read([&] { return hw.i2c_get_config(); }, c.i2c_config);
    read([&] { return hw.uart_get_enable(); }, c.uart_enable);
    read([&] { return hw.uart_get_config(); }, c.uart_config);
    read([&] { return hw.spi_get_enable(); }, c.spi_enable);
    read([&] { return hw.spi_get_config(); }, c.spi_config);
    if (failure) {
        return std::unexpected(std::move(*failure));
    }
    // Enabling channels is not implemented: both are always reported as enabled.
    c.channel0_enable = 1;
    c.channel0_gain = gains.first;
    c.channel1_enable = 1;
    c.channel1_gain = gains.second;
    return c;
}

}  // namespace

HandlerResult get_configuration(Request) {
    auto configuration = read_configuration(DRIVER());
    if (!configuration) {
        return fail(std::move(configuration.error()));
    }
    return protocol::encode(*configuration);
}

}  // namespace server

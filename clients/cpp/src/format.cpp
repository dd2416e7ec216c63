#include "client/format.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <limits>
#include <vector>

#include "utf8.hpp"

namespace client {

namespace {

std::string_view on_off(std::uint8_t flag) {
    return flag != 0 ? "on" : "off";
}

std::string_view code_letter(std::string_view letters, std::uint8_t code) {
    return code < letters.size() ? letters.substr(code, 1) : "?";
}

}  // namespace

std::optional<std::int64_t> parse_integer(std::string_view text) {
    bool negative = false;
    int base = 10;
    if (text.starts_with('-')) {
        negative = true;
        text.remove_prefix(1);
    }
    if (text.starts_with("0x") || text.starts_with("0X")) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t magnitude = 0;
    const auto [end, error] =
        std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    if (error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    constexpr std::uint64_t LIMIT = std::uint64_t{1} << 63;
    if (negative) {
        if (magnitude > LIMIT) {
            return std::nullopt;
        }
        return magnitude == LIMIT ? std::numeric_limits<std::int64_t>::min()
                                  : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude >= LIMIT) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(magnitude);
}

std::string hex_dump(std::span<const std::uint8_t> bytes) {
    constexpr std::size_t PER_LINE = 16;
    std::string out;
    for (std::size_t line = 0; line < bytes.size(); line += PER_LINE) {
        const auto part = bytes.subspan(line, std::min(PER_LINE, bytes.size() - line));
        fmt::format_to(std::back_inserter(out), "{:08x} ", line);
        for (std::size_t i = 0; i < PER_LINE; ++i) {
            if (i == PER_LINE / 2) {
                out += ' ';
            }
            if (i < part.size()) {
                fmt::format_to(std::back_inserter(out), " {:02x}", part[i]);
            } else {
                out += "   ";
            }
        }
        out += "  |";
        for (const std::uint8_t byte : part) {
            out += byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : '.';
        }
        out += "|\n";
    }
    return out;
}

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = detail::utf8_length(text, at);
        if (length == 0) {
            out += "\\ufffd";
            ++at;
            continue;
        }
        if (length > 1) {
            out += text.substr(at, length);
            at += length;
            continue;
        }
        const char c = text[at++];
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                    fmt::format_to(std::back_inserter(out), "\\u{:04x}",
                                   static_cast<unsigned char>(c));
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

std::string json_bytes(std::span<const std::uint8_t> bytes) {
    std::string out = "[";
    std::string_view separator;
    for (const std::uint8_t byte : bytes) {
        out += separator;
        fmt::format_to(std::back_inserter(out), "{}", byte);
        separator = ", ";
    }
    out += ']';
    return out;
}

std::string configuration_table(const protocol::Configuration& c) {
    struct Row {
        std::string_view name;
        std::string value;
        std::string unit;
    };
    const std::vector<Row> rows = {
        {"tgt_voltage_enable", fmt::format("{}", c.tgt_voltage_enable),
         std::string(on_off(c.tgt_voltage_enable))},
        {"tgt_voltage_value", fmt::format("{}", c.tgt_voltage_value), "mV"},
        {"tgt_clock_enable", fmt::format("{}", c.tgt_clock_enable),
         std::string(on_off(c.tgt_clock_enable))},
        {"tgt_clock_value", fmt::format("{}", c.tgt_clock_value), "kHz"},
        {"osc_clock_value", fmt::format("{}", c.osc_clock_value), "kHz"},
        {"osc_sample_phase", fmt::format("{}", c.osc_sample_phase), "degrees"},
        {"sample_length", fmt::format("{}", c.sample_length), "samples"},
        {"sample_delay", fmt::format("{}", c.sample_delay), "samples before the trigger"},
        {"channel0_enable", fmt::format("{}", c.channel0_enable),
         std::string(on_off(c.channel0_enable))},
        {"channel0_gain", fmt::format("{}", c.channel0_gain), "%"},
        {"channel1_enable", fmt::format("{}", c.channel1_enable),
         std::string(on_off(c.channel1_enable))},
        {"channel1_gain", fmt::format("{}", c.channel1_gain), "%"},
        {"trigger_mode", fmt::format("{}", c.trigger_mode),
         std::string(code_letter("EP", c.trigger_mode))},
        {"trigger_source", fmt::format("{}", c.trigger_source),
         std::string(code_letter("NABP", c.trigger_source))},
        {"trigger_edge", fmt::format("{}", c.trigger_edge),
         std::string(code_letter("UDE", c.trigger_edge))},
        {"trigger_edge_level", fmt::format("{}", c.trigger_edge_level), "sample value"},
        {"i2c_enable", fmt::format("{}", c.i2c_enable), std::string(on_off(c.i2c_enable))},
        {"i2c_config.addr", fmt::format("0x{:02x}", c.i2c_config.addr), "address"},
        {"i2c_config.speed", fmt::format("{}", c.i2c_config.speed), "speed code"},
        {"uart_enable", fmt::format("{}", c.uart_enable), std::string(on_off(c.uart_enable))},
        {"uart_config.stop_bits", fmt::format("{}", c.uart_config.stop_bits), "code"},
        {"uart_config.parity", fmt::format("{}", c.uart_config.parity), "code"},
        {"uart_config.bytesize", fmt::format("{}", c.uart_config.bytesize), "bits"},
        {"uart_config.baudrate", fmt::format("{}", c.uart_config.baudrate), "code"},
        {"spi_enable", fmt::format("{}", c.spi_enable), std::string(on_off(c.spi_enable))},
        {"spi_config.psc", fmt::format("{}", c.spi_config.psc), "prescaler"},
        {"spi_config.cpol", fmt::format("{}", c.spi_config.cpol), "clock polarity"},
        {"spi_config.cpha", fmt::format("{}", c.spi_config.cpha), "clock phase"},
        {"spi_config.mode", fmt::format("{}", c.spi_config.mode), "chip-select mode"},
        {"spi_config.csn_delay", fmt::format("{}", c.spi_config.csn_delay), "chip-select delay"},
    };
    std::string out = fmt::format("{:<24}{:>12}  {}\n", "setting", "value", "unit");
    for (const Row& row : rows) {
        fmt::format_to(std::back_inserter(out), "{:<24}{:>12}  {}\n", row.name, row.value,
                       row.unit);
    }
    return out;
}

}  // namespace client

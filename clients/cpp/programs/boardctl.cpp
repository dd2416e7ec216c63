// boardctl: the board control service from the command line. One subcommand per command of the
// service, named as the command; output for people, or JSON with --json.

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/client.hpp"

namespace {

using client::BoardClient;
using client::Command;
using client::Error;
using client::Result;

enum ExitStatus : int {
    EXIT_OK = 0,
    EXIT_REFUSED = 1,
    EXIT_USAGE = 2,
    EXIT_CONNECTION = 3,
    EXIT_LOCAL = 4,
};

constexpr std::string_view EXIT_STATUS_HELP =
    "Numbers may be given in decimal or as 0x-hex.\n"
    "\n"
    "Exit status:\n"
    "  0  success\n"
    "  1  the service refused the request (its status and text go to standard error)\n"
    "  2  usage error (unknown command, missing or out-of-range argument)\n"
    "  3  connection failure: unreachable, refused, closed, timed out, malformed response\n"
    "  4  capture: not complete within --wait, or its files could not be written\n";

constexpr std::int64_t U8_MAX = 0xFF;
constexpr std::int64_t U16_MAX = 0xFFFF;
constexpr std::int64_t U32_MAX = 0xFFFFFFFF;

struct Output {
    bool json = false;
};

using Action = std::function<Result<void>(BoardClient&, const Output&)>;

// Accepts decimal or 0x-hex within [min, max] and hands CLI11 the decimal text.
CLI::Validator integer(std::int64_t min, std::int64_t max) {
    return CLI::Validator(
        [min, max](std::string& text) -> std::string {
            const auto value = client::parse_integer(text);
            if (!value) {
                return fmt::format("'{}' is not a number (decimal or 0x-hex)", text);
            }
            if (*value < min || *value > max) {
                return fmt::format("{} is out of range ({} to {})", text, min, max);
            }
            text = std::to_string(*value);
            return {};
        },
        fmt::format("[{}..{}]", min, max));
}

std::string cli_name(Command command) {
    std::string name(client::command_name(command));
    for (char& c : name) {
        if (c == '_') {
            c = '-';
        }
    }
    return name;
}

void print_text(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
}

void print_line(std::string_view text) {
    fmt::print("{}\n", text);
}

Result<void> print_bytes(const Result<protocol::Bytes>& bytes, const Output& output,
                         std::string_view key) {
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    if (output.json) {
        print_line(fmt::format("{{\"{}\": {}}}", key, client::json_bytes(*bytes)));
    } else {
        print_text(client::hex_dump(*bytes));
    }
    return {};
}

Result<void> done(Result<void> result, const Output& output) {
    if (result && output.json) {
        print_line("{}");
    }
    return result;
}

// The heading a subcommand is listed under in --help.
std::string_view help_group(std::string_view name) {
    constexpr std::array<std::pair<std::string_view, std::string_view>, 5> GROUPS = {{
        {"osc-", "Oscilloscope"},
        {"tgt-", "Target power and clock"},
        {"spi-", "SPI"},
        {"i2c-", "I2C"},
        {"uart-", "UART"},
    }};
    for (const auto& [prefix, group] : GROUPS) {
        if (name.starts_with(prefix)) {
            return group;
        }
    }
    return name == "capture" || name == "request" ? "Tools" : "System";
}

// The subcommands, the storage of their arguments and their actions.
class Commands {
  public:
    explicit Commands(CLI::App& app) : app_(app) {}

    CLI::App* add(std::string name, std::string help) {
        CLI::App* sub = app_.add_subcommand(name, std::move(help));
        sub->group(std::string(help_group(name)));
        return sub;
    }
    CLI::App* add(Command command, std::string help) {
        return add(cli_name(command), std::move(help));
    }
    void on(CLI::App* sub, Action action) { actions_.emplace_back(sub, std::move(action)); }

    // A required positional number.
    const std::int64_t& number(CLI::App* sub, const std::string& name, const std::string& help,
                               std::int64_t min, std::int64_t max) {
        std::int64_t& slot = numbers_.emplace_back(0);
        sub->add_option(name, slot, help)->required()->transform(integer(min, max));
        return slot;
    }
    // An optional number (`--name N`).
    const std::optional<std::int64_t>& option(CLI::App* sub, const std::string& name,
                                              const std::string& help, std::int64_t min,
                                              std::int64_t max) {
        std::optional<std::int64_t>& slot = options_.emplace_back();
        sub->add_option(name, slot, help)->transform(integer(min, max));
        return slot;
    }
    // A number with a default (`--name N`).
    const std::int64_t& setting(CLI::App* sub, const std::string& name, const std::string& help,
                                std::int64_t min, std::int64_t max, std::int64_t default_value) {
        std::int64_t& slot = numbers_.emplace_back(default_value);
        sub->add_option(name, slot, help)->transform(integer(min, max))->capture_default_str();
        return slot;
    }
    // Numbers given as the trailing arguments, or as a comma-separated option.
    const std::vector<std::int64_t>& list(CLI::App* sub, const std::string& name,
                                          const std::string& help, std::int64_t min,
                                          std::int64_t max) {
        std::vector<std::int64_t>& slot = lists_.emplace_back();
        CLI::Option* option = sub->add_option(name, slot, help)->transform(integer(min, max));
        if (name.starts_with('-')) {
            option->delimiter(',');
        }
        return slot;
    }
    const bool& flag(CLI::App* sub, const std::string& name, const std::string& help) {
        bool& slot = flags_.emplace_back(false);
        sub->add_flag(name, slot, help);
        return slot;
    }
    const std::string& text(CLI::App* sub, const std::string& name, const std::string& help,
                            bool required) {
        std::string& slot = texts_.emplace_back();
        CLI::Option* option = sub->add_option(name, slot, help);
        if (required) {
            option->required();
        } else {
            option->capture_default_str();
        }
        return slot;
    }
    std::string& text_with_default(CLI::App* sub, const std::string& name, const std::string& help,
                                   std::string default_value) {
        std::string& slot = texts_.emplace_back(std::move(default_value));
        sub->add_option(name, slot, help)->capture_default_str();
        return slot;
    }

    const Action* chosen() const {
        for (const auto& [sub, action] : actions_) {
            if (sub->parsed()) {
                return &action;
            }
        }
        return nullptr;
    }

  private:
    CLI::App& app_;
    std::vector<std::pair<CLI::App*, Action>> actions_;
    std::deque<std::int64_t> numbers_;
    std::deque<std::optional<std::int64_t>> options_;
    std::deque<std::vector<std::int64_t>> lists_;
    std::deque<bool> flags_;
    std::deque<std::string> texts_;
};

protocol::Bytes to_bytes(const std::vector<std::int64_t>& values) {
    protocol::Bytes out;
    out.reserve(values.size());
    for (const std::int64_t value : values) {
        out.push_back(static_cast<std::uint8_t>(value));
    }
    return out;
}

template <class T>
T narrow(std::int64_t value) {
    return static_cast<T>(value);
}

template <class T>
std::optional<T> narrow(const std::optional<std::int64_t>& value) {
    if (!value) {
        return std::nullopt;
    }
    return static_cast<T>(*value);
}

struct ScalarSetter {
    Command command;
    const char* argument;
    const char* help;
    std::int64_t min;
    std::int64_t max;
    Result<void> (*call)(BoardClient&, std::int64_t);
};

// Commands whose payload is one number. The ranges are the field's wire width; the service
// judges the values.
const std::vector<ScalarSetter>& scalar_setters() {
    static const std::vector<ScalarSetter> SETTERS = {
        {Command::OscSetChannelEnable, "MASK", "bit 0: channel 0, bit 1: channel 1", 0, U8_MAX,
         [](BoardClient& b, std::int64_t v) {
             return b.osc_set_channel_enable({narrow<std::uint8_t>(v)});
         }},
        {Command::OscSetSampleClockPhase, "DEGREES", "sample clock phase in degrees", 0, U32_MAX,
         [](BoardClient& b, std::int64_t v) {
             return b.osc_set_sample_clock_phase({narrow<std::uint32_t>(v)});
         }},
        {Command::OscSetTriggerDelay, "SAMPLES", "samples kept before the trigger", 0, U32_MAX,
         [](BoardClient& b, std::int64_t v) {
             return b.osc_set_trigger_delay({narrow<std::uint32_t>(v)});
         }},
        {Command::OscSetSampleLength, "SAMPLES",
         "samples per capture (rounded up to a multiple of 1024)", 0, U32_MAX,
         [](BoardClient& b, std::int64_t v) {
             return b.osc_set_sample_length({narrow<std::uint32_t>(v)});
         }},
        {Command::OscSetSampleClock, "KHZ", "sample clock in kHz", 0, U32_MAX,
         [](BoardClient& b, std::int64_t v) {
             return b.osc_set_sample_clock({narrow<std::uint32_t>(v)});
         }},
        {Command::OscSetTriggerSource, "SOURCE", "trigger source: 0 N, 1 A, 2 B, 3 P", 0, U8_MAX,
         [](BoardClient& b, std::int64_t v) {
             return b.osc_set_trigger_source({narrow<std::uint8_t>(v)});
         }},
        {Command::OscSetTriggerMode, "MODE", "trigger mode: 0 E, 1 P", 0, U8_MAX,
         [](BoardClient& b, std::int64_t v) {
             return b.osc_set_trigger_mode({narrow<std::uint8_t>(v)});
         }},
        {Command::OscSetTriggerEdge, "EDGE", "trigger edge: 0 U, 1 D, 2 E", 0, U8_MAX,
         [](BoardClient& b, std::int64_t v) {
             return b.osc_set_trigger_edge({narrow<std::uint8_t>(v)});
         }},
        {Command::OscSetTriggerEdgeLevel, "LEVEL", "trigger level, a signed sample value", -32768,
         32767,
         [](BoardClient& b, std::int64_t v) {
             return b.osc_set_trigger_edge_level({narrow<std::int16_t>(v)});
         }},
        {Command::TgtSetVoltageEnable, "ENABLE", "0 switches the target supply off, else on", 0,
         U8_MAX,
         [](BoardClient& b, std::int64_t v) {
             return b.tgt_set_voltage_enable({narrow<std::uint8_t>(v)});
         }},
        {Command::TgtSetVoltageValue, "MILLIVOLTS", "target supply voltage in mV", 0, U32_MAX,
         [](BoardClient& b, std::int64_t v) {
             return b.tgt_set_voltage_value({narrow<std::uint32_t>(v)});
         }},
        {Command::TgtSetClockValue, "KHZ", "target clock in kHz", 0, U32_MAX,
         [](BoardClient& b, std::int64_t v) {
             return b.tgt_set_clock_value({narrow<std::uint32_t>(v)});
         }},
        {Command::TgtSetVoltageRawValue, "CODE", "raw supply level code", 0, U8_MAX,
         [](BoardClient& b, std::int64_t v) {
             return b.tgt_set_voltage_raw_value({narrow<std::uint8_t>(v)});
         }},
        {Command::TgtSetClockEnable, "ENABLE", "0 switches the target clock off, else on", 0,
         U8_MAX,
         [](BoardClient& b, std::int64_t v) {
             return b.tgt_set_clock_enable({narrow<std::uint8_t>(v)});
         }},
        {Command::SpiEnable, "ENABLE", "1 enables the SPI master, 0 disables it", 0, U8_MAX,
         [](BoardClient& b, std::int64_t v) { return b.spi_enable({narrow<std::uint8_t>(v)}); }},
        {Command::I2cEnable, "ENABLE", "1 enables the I2C master, 0 disables it", 0, U8_MAX,
         [](BoardClient& b, std::int64_t v) { return b.i2c_enable({narrow<std::uint8_t>(v)}); }},
        {Command::UartEnable, "ENABLE", "1 enables the UART, 0 disables it", 0, U8_MAX,
         [](BoardClient& b, std::int64_t v) { return b.uart_enable({narrow<std::uint8_t>(v)}); }},
    };
    return SETTERS;
}

struct PlainSetter {
    Command command;
    const char* help;
    Result<void> (BoardClient::*call)();
};

constexpr std::array<PlainSetter, 6> PLAIN_SETTERS = {{
    {Command::OscSetSingle, "arm a single capture", &BoardClient::osc_set_single},
    {Command::OscSetForce, "force the trigger", &BoardClient::osc_set_force},
    {Command::SpiReset, "reset the SPI master", &BoardClient::spi_reset},
    {Command::I2cReset, "reset the I2C master", &BoardClient::i2c_reset},
    {Command::UartReset, "reset the UART", &BoardClient::uart_reset},
    {Command::UartReceiveFifoClear, "empty the UART receive FIFO",
     &BoardClient::uart_receive_fifo_clear},
}};

void add_setters(Commands& commands) {
    for (const ScalarSetter& setter : scalar_setters()) {
        CLI::App* sub = commands.add(setter.command, setter.help);
        const auto& value =
            commands.number(sub, setter.argument, setter.help, setter.min, setter.max);
        commands.on(sub, [&setter, &value](BoardClient& board, const Output& output) {
            return done(setter.call(board, value), output);
        });
    }
    for (const PlainSetter& setter : PLAIN_SETTERS) {
        CLI::App* sub = commands.add(setter.command, setter.help);
        commands.on(sub, [&setter](BoardClient& board, const Output& output) {
            return done((board.*setter.call)(), output);
        });
    }

    CLI::App* sub = commands.add(Command::WriteRegister, "write a 32-bit register");
    const auto& base =
        commands.number(sub, "BASE", "physical base address (page aligned)", 0, U32_MAX);
    const auto& offset =
        commands.number(sub, "OFFSET", "byte offset in the 64 KiB window", 0, U32_MAX);
    const auto& value = commands.number(sub, "VALUE", "the value to write", 0, U32_MAX);
    commands.on(sub, [&](BoardClient& board, const Output& output) {
        return done(
            board.write_register({narrow<std::uint32_t>(base), narrow<std::uint32_t>(offset),
                                  narrow<std::uint32_t>(value)}),
            output);
    });

    sub = commands.add(Command::SetLogLevel, "set the service's log level");
    const auto& level = commands.text(sub, "LEVEL", "trace, debug, info, warn or error", true);
    commands.on(sub, [&level](BoardClient& board, const Output& output) {
        return done(board.set_log_level(level), output);
    });

    for (const auto& [command, help] :
         {std::pair{Command::OscSetChannelGain, "channel gain in percent (0 to 100)"},
          std::pair{Command::OscSetChannelGainRaw, "channel gain as a raw level (0 to 255)"}}) {
        sub = commands.add(command, help);
        const auto& channel = commands.number(sub, "CHANNEL", "0 or 1", 0, U8_MAX);
        const auto& gain = commands.number(sub, "GAIN", help, 0, U8_MAX);
        const bool raw = command == Command::OscSetChannelGainRaw;
        commands.on(sub, [&channel, &gain, raw](BoardClient& board, const Output& output) {
            const protocol::ChannelGain record{narrow<std::uint8_t>(channel),
                                               narrow<std::uint8_t>(gain)};
            return done(
                raw ? board.osc_set_channel_gain_raw(record) : board.osc_set_channel_gain(record),
                output);
        });
    }
}

void add_getters(Commands& commands) {
    CLI::App* sub = commands.add(Command::GetConfiguration, "every setting of the board");
    commands.on(sub, [](BoardClient& board, const Output& output) -> Result<void> {
        auto configuration = board.get_configuration();
        if (!configuration) {
            return std::unexpected(std::move(configuration.error()));
        }
        print_text(output.json ? client::to_json(*configuration) + "\n"
                               : client::configuration_table(*configuration));
        return {};
    });

    sub = commands.add(Command::ReadRegister, "read a 32-bit register");
    const auto& base =
        commands.number(sub, "BASE", "physical base address (page aligned)", 0, U32_MAX);
    const auto& offset =
        commands.number(sub, "OFFSET", "byte offset in the 64 KiB window", 0, U32_MAX);
    commands.on(sub, [&base, &offset](BoardClient& board, const Output& output) -> Result<void> {
        auto value =
            board.read_register({narrow<std::uint32_t>(base), narrow<std::uint32_t>(offset)});
        if (!value) {
            return std::unexpected(std::move(value.error()));
        }
        print_line(output.json ? fmt::format("{{\"value\": {}}}", *value)
                               : fmt::format("0x{:08x} ({})", *value, *value));
        return {};
    });

    sub = commands.add(Command::GetBitstreamVersion, "identity of the FPGA bitstream");
    commands.on(sub, [](BoardClient& board, const Output& output) -> Result<void> {
        auto version = board.get_bitstream_version();
        if (!version) {
            return std::unexpected(std::move(version.error()));
        }
        print_line(output.json ? fmt::format("{{\"version\": {}}}", client::json_string(*version))
                               : client::escape_text(*version));
        return {};
    });

    sub = commands.add(Command::OscGetTriggerStatus, "the trigger status word");
    commands.on(sub, [](BoardClient& board, const Output& output) -> Result<void> {
        auto status = board.osc_get_trigger_status();
        if (!status) {
            return std::unexpected(std::move(status.error()));
        }
        print_line(output.json ? fmt::format("{{\"status\": {}}}", *status)
                               : fmt::format("0x{:08x}", *status));
        return {};
    });

    sub = commands.add(Command::UartReceiveFifoRemained, "bytes waiting in the UART receive FIFO");
    commands.on(sub, [](BoardClient& board, const Output& output) -> Result<void> {
        auto count = board.uart_receive_fifo_remained();
        if (!count) {
            return std::unexpected(std::move(count.error()));
        }
        print_line(output.json ? fmt::format("{{\"count\": {}}}", *count)
                               : fmt::format("{}", *count));
        return {};
    });

    sub = commands.add(Command::UartReceiveFifoDump, "take every byte from the UART receive FIFO");
    commands.on(sub, [](BoardClient& board, const Output& output) {
        return print_bytes(board.uart_receive_fifo_dump(), output, "data");
    });

    sub = commands.add(Command::OscGetChannelWave,
                       "captured samples of one channel (one per line: index, value)");
    const auto& channel = commands.number(sub, "CHANNEL", "0 or 1", 0, U8_MAX);
    const auto& first = commands.number(sub, "OFFSET", "first sample", 0, U32_MAX);
    const auto& length = commands.number(sub, "LENGTH", "number of samples", 0, U32_MAX);
    commands.on(
        sub, [&channel, &first, &length](BoardClient& board, const Output& output) -> Result<void> {
            const protocol::ChannelWave record{narrow<std::uint8_t>(channel),
                                               narrow<std::uint32_t>(first),
                                               narrow<std::uint32_t>(length)};
            std::string text =
                output.json ? fmt::format("{{\"channel\": {}, \"offset\": {}, \"samples\": [",
                                          record.channel, record.offset)
                            : std::string();
            std::optional<std::uint8_t> low_byte;
            std::uint64_t index = record.offset;
            // Printed as the samples arrive, so a long read-out never sits in memory.
            auto streamed =
                board.osc_get_channel_wave(record, [&](std::span<const std::uint8_t> part) {
                    for (const std::uint8_t byte : part) {
                        if (!low_byte) {
                            low_byte = byte;
                            continue;
                        }
                        const auto sample = static_cast<std::int16_t>(
                            static_cast<std::uint16_t>(*low_byte | (byte << 8)));
                        low_byte.reset();
                        if (output.json) {
                            fmt::format_to(std::back_inserter(text), "{}{}",
                                           index == record.offset ? "" : ", ", sample);
                        } else {
                            fmt::format_to(std::back_inserter(text), "{} {}\n", index, sample);
                        }
                        ++index;
                    }
                    if (text.size() > 64 * 1024) {
                        print_text(text);
                        text.clear();
                    }
                    return Result<void>{};
                });
            if (!streamed) {
                return streamed;
            }
            if (output.json) {
                text += "]}\n";
            }
            print_text(text);
            return {};
        });
}

void add_transfers(Commands& commands) {
    CLI::App* sub = commands.add(Command::SpiConfig, "configure the SPI master");
    const auto& psc = commands.number(sub, "PSC", "clock prescaler", 0, U16_MAX);
    const auto& cpol = commands.number(sub, "CPOL", "clock polarity, 0 or 1", 0, U8_MAX);
    const auto& cpha = commands.number(sub, "CPHA", "clock phase, 0 or 1", 0, U8_MAX);
    const auto& mode = commands.number(sub, "MODE", "chip-select mode, 0 or 1", 0, U8_MAX);
    const auto& csn_delay =
        commands.number(sub, "CSN_DELAY", "chip-select delay, 0 or 1", 0, U8_MAX);
    commands.on(sub, [&](BoardClient& board, const Output& output) {
        return done(board.spi_config({narrow<std::uint16_t>(psc), narrow<std::uint8_t>(cpol),
                                      narrow<std::uint8_t>(cpha), narrow<std::uint8_t>(mode),
                                      narrow<std::uint8_t>(csn_delay)}),
                    output);
    });

    sub = commands.add(Command::I2cConfig, "configure the I2C master");
    const auto& addr = commands.number(sub, "ADDR", "device address", 0, U8_MAX);
    const auto& speed = commands.number(sub, "SPEED", "speed code, 0 to 4", 0, U8_MAX);
    commands.on(sub, [&addr, &speed](BoardClient& board, const Output& output) {
        return done(board.i2c_config({narrow<std::uint8_t>(addr), narrow<std::uint8_t>(speed)}),
                    output);
    });

    sub = commands.add(Command::UartConfig, "configure the UART");
    const auto& stop_bits = commands.number(sub, "STOP_BITS", "stop bits code, 0 to 2", 0, U8_MAX);
    const auto& parity = commands.number(sub, "PARITY", "parity code, 0 to 4", 0, U8_MAX);
    const auto& bytesize = commands.number(sub, "BYTESIZE", "data bits, 5 to 8", 0, U8_MAX);
    const auto& baudrate = commands.number(sub, "BAUDRATE", "baud rate code", 0, U8_MAX);
    commands.on(sub, [&](BoardClient& board, const Output& output) {
        return done(
            board.uart_config({narrow<std::uint8_t>(stop_bits), narrow<std::uint8_t>(parity),
                               narrow<std::uint8_t>(bytesize), narrow<std::uint8_t>(baudrate)}),
            output);
    });

    sub = commands.add(Command::SpiTransceive, "one SPI transfer; prints the bytes received");
    {
        const auto& rx_len = commands.setting(sub, "--rx-len", "bytes to receive", 0, U16_MAX, 0);
        const auto& delay =
            commands.option(sub, "--delay", "delay value (sets is_delay)", 0, U32_MAX);
        const auto& trigger = commands.flag(sub, "--trigger", "set is_trigger");
        const auto& data = commands.list(sub, "DATA", "bytes to send", 0, U8_MAX);
        commands.on(sub, [&](BoardClient& board, const Output& output) {
            protocol::SpiTransceive record;
            record.is_delay = delay ? 1 : 0;
            record.delay = delay ? narrow<std::uint32_t>(*delay) : 0;
            record.rx_len = narrow<std::uint16_t>(rx_len);
            record.is_trigger = trigger ? 1 : 0;
            record.tx_data = to_bytes(data);
            return print_bytes(board.spi_transceive(record), output, "rx_data");
        });
    }

    sub = commands.add(Command::I2cTransceive,
                       "one I2C transfer of up to eight segments; prints the bytes read");
    {
        const auto& tsf1_count =
            commands.setting(sub, "--tsf1-count", "segments of the first part", 0, U8_MAX, 0);
        const auto& tsf2_count =
            commands.setting(sub, "--tsf2-count", "segments of the second part", 0, U8_MAX, 0);
        const auto& tsf_rw =
            commands.setting(sub, "--tsf-rw", "bit i set: segment i reads", 0, U8_MAX, 0);
        const auto& lens = commands.list(
            sub, "--lens", "segment lengths in bytes, comma-separated (up to 8)", 0, U16_MAX);
        const auto& delay =
            commands.option(sub, "--delay", "delay value (sets is_delay)", 0, U32_MAX);
        const auto& trigger = commands.flag(sub, "--trigger", "set is_trigger");
        const auto& data = commands.list(sub, "DATA", "bytes to send", 0, U8_MAX);
        sub->get_option("--lens")->expected(0, 8);
        commands.on(sub, [&](BoardClient& board, const Output& output) {
            protocol::I2cTransceive record;
            record.is_delay = delay ? 1 : 0;
            record.delay = delay ? narrow<std::uint32_t>(*delay) : 0;
            record.tsf1_count = narrow<std::uint8_t>(tsf1_count);
            record.tsf2_count = narrow<std::uint8_t>(tsf2_count);
            record.tsf_rw = narrow<std::uint8_t>(tsf_rw);
            for (std::size_t i = 0; i < lens.size() && i < record.tsf_lens.size(); ++i) {
                record.tsf_lens[i] = narrow<std::uint16_t>(lens[i]);
            }
            record.is_trigger = trigger ? 1 : 0;
            record.tx_data = to_bytes(data);
            return print_bytes(board.i2c_transceive(record), output, "rx_data");
        });
    }

    sub = commands.add(Command::UartTransceive, "send bytes and wait for bytes on the UART");
    {
        const auto& rx_len = commands.setting(sub, "--rx-len", "bytes to wait for", 0, U16_MAX, 0);
        const auto& rx_timeout = commands.setting(
            sub, "--rx-timeout", "how long the board waits, in ms", 0, U32_MAX, 1000);
        const auto& trigger = commands.flag(sub, "--trigger", "set is_trigger");
        const auto& data = commands.list(sub, "DATA", "bytes to send", 0, U8_MAX);
        commands.on(sub, [&](BoardClient& board, const Output& output) {
            protocol::UartTransceive record;
            record.rx_len = narrow<std::uint16_t>(rx_len);
            record.is_trigger = trigger ? 1 : 0;
            record.timeout = narrow<std::uint32_t>(rx_timeout);
            record.tx_data = to_bytes(data);
            return print_bytes(board.uart_transceive(record), output, "rx_data");
        });
    }
}

void add_request(Commands& commands) {
    CLI::App* sub = commands.add("request", "send any command code with any payload bytes");
    const auto& code = commands.number(sub, "CODE", "command code", 0, U16_MAX);
    const auto& data = commands.list(sub, "DATA", "payload bytes", 0, U8_MAX);
    commands.on(sub, [&code, &data](BoardClient& board, const Output& output) -> Result<void> {
        auto reply = board.request(narrow<std::uint16_t>(code), to_bytes(data));
        if (!reply) {
            return std::unexpected(std::move(reply.error()));
        }
        if (reply->status != 0) {
            return std::unexpected(Error::refused(
                reply->status, std::string(reply->payload.begin(), reply->payload.end())));
        }
        return print_bytes(std::move(reply->payload), output, "payload");
    });
}

void add_capture(Commands& commands) {
    CLI::App* sub = commands.add(
        "capture",
        "set up a capture, start it, wait for it, read both channels and write CSV and SVG");
    const auto& length =
        commands.setting(sub, "--length", "samples per channel (rounded up to a multiple of 1024)",
                         1, client::MAX_CAPTURE_SAMPLES, 1024);
    const auto& delay =
        commands.option(sub, "--delay", "samples kept before the trigger", 0, U32_MAX);
    const auto& source =
        commands.option(sub, "--source", "trigger source: 0 N, 1 A, 2 B, 3 P", 0, U8_MAX);
    const auto& mode = commands.option(sub, "--mode", "trigger mode: 0 E, 1 P", 0, U8_MAX);
    const auto& edge = commands.option(sub, "--edge", "trigger edge: 0 U, 1 D, 2 E", 0, U8_MAX);
    const auto& level = commands.option(sub, "--level", "trigger level", -32768, 32767);
    const auto& gain0 = commands.option(sub, "--gain0", "channel 0 gain in percent", 0, U8_MAX);
    const auto& gain1 = commands.option(sub, "--gain1", "channel 1 gain in percent", 0, U8_MAX);
    const auto& force =
        commands.flag(sub, "--force", "force the trigger instead of waiting for it");
    const auto& wait_ms = commands.setting(sub, "--wait", "how long to wait for the capture, in ms",
                                           0, U32_MAX, 5000);
    const auto& ready_mask =
        commands.setting(sub, "--ready-mask", "trigger status bits that mean complete", 1, U32_MAX,
                         client::DEFAULT_READY_MASK);
    const auto& block =
        commands.setting(sub, "--block", "samples per read request", 1, client::MAX_CAPTURE_SAMPLES,
                         client::DEFAULT_BLOCK_SAMPLES);
    const auto& csv_path =
        commands.text_with_default(sub, "--csv", "CSV output file", "capture.csv");
    const auto& svg_path =
        commands.text_with_default(sub, "--svg", "SVG output file", "capture.svg");
    commands.on(sub, [&](BoardClient& board, const Output& output) -> Result<void> {
        client::CaptureSettings settings;
        settings.length = narrow<std::uint32_t>(length);
        settings.delay = narrow<std::uint32_t>(delay);
        settings.source = narrow<std::uint8_t>(source);
        settings.mode = narrow<std::uint8_t>(mode);
        settings.edge = narrow<std::uint8_t>(edge);
        settings.level = narrow<std::int16_t>(level);
        settings.gain0 = narrow<std::uint8_t>(gain0);
        settings.gain1 = narrow<std::uint8_t>(gain1);
        settings.force = force;
        settings.wait = std::chrono::milliseconds(wait_ms);
        settings.ready_mask = narrow<std::uint32_t>(ready_mask);
        settings.block_samples = narrow<std::uint32_t>(block);

        std::ofstream csv(csv_path, std::ios::binary | std::ios::trunc);
        if (!csv) {
            return std::unexpected(Error::local(fmt::format("cannot write {}", csv_path)));
        }
        std::ofstream svg(svg_path, std::ios::binary | std::ios::trunc);
        if (!svg) {
            return std::unexpected(Error::local(fmt::format("cannot write {}", svg_path)));
        }
        auto report = client::capture(board, settings, csv, svg);
        if (!report) {
            return std::unexpected(std::move(report.error()));
        }
        if (output.json) {
            print_line(fmt::format(
                "{{\"samples\": {}, \"trigger_status\": {}, \"title\": {}, "
                "\"csv\": {}, \"svg\": {}}}",
                report->samples, report->trigger_status, client::json_string(report->title),
                client::json_string(csv_path), client::json_string(svg_path)));
        } else {
            print_line(fmt::format(
                "captured {} samples per channel (trigger status 0x{:08x})\n"
                "{}\nCSV: {}\nSVG: {}",
                report->samples, report->trigger_status, report->title, csv_path, svg_path));
        }
        return {};
    });
}

int exit_status(const Error& error) {
    switch (error.kind()) {
        case Error::Kind::Refused:
            return EXIT_REFUSED;
        case Error::Kind::Connection:
        case Error::Kind::Protocol:
            return EXIT_CONNECTION;
        case Error::Kind::Local:
            return EXIT_LOCAL;
    }
    return EXIT_LOCAL;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app("Command-line client of the board control service.", "boardctl");
    app.footer(std::string(EXIT_STATUS_HELP));
    app.require_subcommand(1, 1);
    app.fallthrough();

    std::string host = "127.0.0.1";
    std::int64_t port = client::DEFAULT_PORT;
    double timeout_seconds = static_cast<double>(client::DEFAULT_TIMEOUT.count()) / 1000.0;
    Output output;
    app.add_option("--host", host, "address or name of the board")->capture_default_str();
    app.add_option("--port", port, "TCP port of the service")
        ->transform(integer(1, U16_MAX))
        ->capture_default_str();
    app.add_option("--timeout", timeout_seconds, "seconds to wait for the service on each request")
        ->check(CLI::Range(0.001, 86400.0))
        ->capture_default_str();
    app.add_flag("--json", output.json, "print results as JSON");

    Commands commands(app);
    add_getters(commands);
    add_setters(commands);
    add_transfers(commands);
    add_request(commands);
    add_capture(commands);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() == 0) {
            return app.exit(error);
        }
        std::string message = error.what();
        if (app.get_subcommands().empty() && !app.remaining().empty()) {
            message = fmt::format("unknown command '{}'", app.remaining().front());
        }
        fmt::print(stderr, "boardctl: {} (see boardctl --help)\n", client::escape_text(message));
        return EXIT_USAGE;
    }

    const Action* action = commands.chosen();
    if (action == nullptr) {
        fmt::print(stderr, "boardctl: no command given (see boardctl --help)\n");
        return EXIT_USAGE;
    }
    const auto timeout =
        std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(timeout_seconds * 1000.0)));
    auto board = BoardClient::connect(host, narrow<std::uint16_t>(port), timeout);
    if (!board) {
        fmt::print(stderr, "boardctl: {}\n", board.error().message());
        return exit_status(board.error());
    }
    auto result = (*action)(*board, output);
    std::fflush(stdout);
    if (!result) {
        const std::string name =
            app.get_subcommands().empty() ? "" : app.get_subcommands().front()->get_name();
        fmt::print(stderr, "boardctl: {}: {}\n", name, result.error().message());
        return exit_status(result.error());
    }
    return EXIT_OK;
}

// boardctl: the board control service from the command line. One subcommand per command of the
// service, named as the command; output for people, or JSON with --json; oscilloscope capture
// campaigns to .npy, CSV or raw files.

#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "client/client.hpp"
#include "client/interrupt.hpp"
#include "manual.hpp"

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

constexpr std::string_view SUMMARY = "command-line client of the board control service";

constexpr std::string_view DESCRIPTION =
    "boardctl sends the commands of the board control service (TCP port 9761) and prints "
    "their answers for people, or as JSON with --json. There is one command per command of "
    "the service, request for any command code, and capture for oscilloscope captures and "
    "capture campaigns.\n"
    "\n"
    "Numbers are decimal or 0x-hex. A negative number as a positional argument follows -- "
    "where it could be taken for an option. Global options may also follow the command.";

constexpr std::string_view ENVIRONMENT =
    "BOARD_HOST  address or name of the board when --host is not given\n"
    "BOARD_PORT  TCP port of the service when --port is not given";

constexpr std::string_view EXIT_STATUS =
    "0  success\n"
    "1  the service refused the request (its status and text go to standard error)\n"
    "2  usage error (unknown command, missing or out-of-range argument)\n"
    "3  connection failure: unreachable, refused, closed, timed out, malformed response\n"
    "4  a capture did not complete within --wait, a file or standard output could not be "
    "written, or a campaign to go on with (--resume) is not this one\n"
    "130, 143  a capture campaign stopped by SIGINT or SIGTERM (the captures recorded are kept)";

constexpr std::string_view EXAMPLES =
    "  boardctl osc-set-sample-clock 48000\n"
    "  boardctl tgt-set-clock-value 24000\n"
    "  boardctl get-configuration\n"
    "  boardctl i2c-transceive --lens 1,4 --tsf-rw 0x2 0x10\n"
    "  boardctl capture --count 100 --channels 0 --output run1\n"
    "  boardctl capture --format raw --force | od -An -td2 | head";

constexpr std::int64_t U8_MAX = 0xFF;
constexpr std::int64_t U16_MAX = 0xFFFF;
constexpr std::int64_t U32_MAX = 0xFFFFFFFF;

struct Output {
    bool json = false;
};

using Action = std::function<Result<void>(BoardClient&, const Output&)>;
// Checks the arguments of a subcommand beyond their single values, before connecting.
// Returns: the usage error as a sentence.
using Check = std::function<std::optional<std::string>(const Output&)>;
// Prepares a subcommand once its arguments are checked, before connecting (opening files).
using Prepare = std::function<Result<void>(const Output&)>;

// Standard output, checked: a full disk or a closed pipe fails the command.
client::OutputStream& standard_output() {
    static client::OutputStream stream(STDOUT_FILENO, "standard output");
    return stream;
}

Result<void> print_text(std::string_view text) {
    return standard_output().write(text);
}

Result<void> print_line(std::string_view text) {
    if (auto printed = print_text(text); !printed) {
        return printed;
    }
    return print_text("\n");
}

std::string in_quotes(std::string_view text) {
    return fmt::format("'{}'", client::escape_text(text));
}

// Accepts decimal or 0x-hex within [min, max] and hands CLI11 the decimal text. `accepted`
// names the values in the refusal ("a gain in percent, 0 to 100"); by default the range.
CLI::Validator integer(std::int64_t min, std::int64_t max, std::string accepted = {}) {
    if (accepted.empty()) {
        accepted = fmt::format("a number from {} to {}", min, max);
    }
    return CLI::Validator(
        [min, max, accepted](std::string& text) -> std::string {
            const auto value = client::parse_integer(text);
            if (!value || *value < min || *value > max) {
                return fmt::format("expected {} (decimal or 0x-hex), got {}", accepted,
                                   in_quotes(text));
            }
            text = std::to_string(*value);
            return {};
        },
        "");
}

// Accepts a number from 0 to `wire_max` (whether the service takes it is its decision) or one of
// the words of `names`, and hands CLI11 the decimal text.
CLI::Validator named_value(const client::ValueNames& names, std::int64_t wire_max) {
    return CLI::Validator(
        [&names, wire_max](std::string& text) -> std::string {
            if (const auto value = client::parse_integer(text); value) {
                if (*value >= 0 && *value <= wire_max) {
                    text = std::to_string(*value);
                    return {};
                }
            } else if (const auto word = client::word_value(names, text); word) {
                text = std::to_string(*word);
                return {};
            }
            std::string refusal =
                fmt::format("expected {}, got {}", client::accepted_words(names), in_quotes(text));
            std::vector<std::string> words;
            for (const auto& list : {names.words, names.letters}) {
                for (const client::ValueWord& word : list) {
                    words.emplace_back(word.word);
                }
            }
            if (auto nearest = client::nearest_word(text, words)) {
                refusal += fmt::format("; did you mean {}?", in_quotes(*nearest));
            }
            return refusal;
        },
        "");
}

// The words a completion offers for a value of `names`.
std::vector<std::string> completion_words(const client::ValueNames& names) {
    std::vector<std::string> words;
    for (const client::ValueWord& word : names.words) {
        words.emplace_back(word.word);
    }
    return words;
}

std::vector<std::string> clock_words() {
    std::vector<std::string> words;
    for (const std::uint32_t khz : client::CLOCK_TABLE_KHZ) {
        words.push_back(std::to_string(khz));
    }
    return words;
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

Result<void> print_bytes(const Result<protocol::Bytes>& bytes, const Output& output,
                         std::string_view key) {
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    if (output.json) {
        return print_line(fmt::format("{{\"{}\": {}}}", key, client::json_bytes(*bytes)));
    }
    return print_text(client::hex_dump(*bytes));
}

Result<void> done(Result<void> result, const Output& output) {
    if (result && output.json) {
        return print_line("{}");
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

// The subcommands, the storage of their arguments, their checks and their actions.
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
    void on(CLI::App* sub, Action action, Check check = {}, Prepare prepare = {}) {
        actions_.push_back({sub, std::move(action), std::move(check), std::move(prepare)});
    }

    // A required positional number; `completions` are the values the completion offers.
    const std::int64_t& number(CLI::App* sub, const std::string& name, const std::string& help,
                               std::int64_t min, std::int64_t max, std::string accepted = {},
                               std::vector<std::string> completions = {}) {
        std::int64_t& slot = numbers_.emplace_back(0);
        sub->add_option(name, slot, help)
            ->required()
            ->transform(integer(min, max, std::move(accepted)));
        hints_.positional[sub->get_name()].push_back(std::move(completions));
        return slot;
    }
    // A required positional value given by number (0 to `wire_max`) or by a word of `names`.
    const std::int64_t& named(CLI::App* sub, const std::string& name, const std::string& help,
                              const client::ValueNames& names, std::int64_t wire_max) {
        std::int64_t& slot = numbers_.emplace_back(0);
        sub->add_option(name, slot, help)->required()->transform(named_value(names, wire_max));
        hints_.positional[sub->get_name()].push_back(completion_words(names));
        return slot;
    }
    // An optional `--name VALUE` given by number (0 to the highest the service accepts) or by a
    // word of `names`.
    const std::optional<std::int64_t>& named_option(CLI::App* sub, const std::string& name,
                                                    const std::string& help,
                                                    const client::ValueNames& names) {
        std::optional<std::int64_t>& slot = options_.emplace_back();
        CLI::Option* option =
            sub->add_option(name, slot, help)->transform(named_value(names, names.max));
        option->type_name("WORD");
        for (const std::string& long_name : option->get_lnames()) {
            hints_.choices["--" + long_name] = completion_words(names);
        }
        return slot;
    }
    // An optional number (`--name N`).
    const std::optional<std::int64_t>& option(CLI::App* sub, const std::string& name,
                                              const std::string& help, std::int64_t min,
                                              std::int64_t max, std::string accepted = {}) {
        std::optional<std::int64_t>& slot = options_.emplace_back();
        sub->add_option(name, slot, help)
            ->transform(integer(min, max, std::move(accepted)))
            ->type_name("N");
        return slot;
    }
    // A number with a default (`--name N`).
    const std::int64_t& setting(CLI::App* sub, const std::string& name, const std::string& help,
                                std::int64_t min, std::int64_t max, std::int64_t default_value) {
        std::int64_t& slot = numbers_.emplace_back(default_value);
        sub->add_option(name, slot, help)
            ->transform(integer(min, max))
            ->type_name("N")
            ->capture_default_str();
        return slot;
    }
    // Numbers given as the trailing arguments.
    const std::vector<std::int64_t>& list(CLI::App* sub, const std::string& name,
                                          const std::string& help, std::int64_t min,
                                          std::int64_t max) {
        std::vector<std::int64_t>& slot = lists_.emplace_back();
        sub->add_option(name, slot, help)->transform(integer(min, max));
        return slot;
    }
    const bool& flag(CLI::App* sub, const std::string& name, const std::string& help) {
        bool& slot = flags_.emplace_back(false);
        sub->add_flag(name, slot, help);
        return slot;
    }
    // A text option or argument; `choices` are offered by the completion, `file` completes
    // file names.
    const std::string& text(CLI::App* sub, const std::string& name, const std::string& help,
                            std::string type_name, bool required = false,
                            std::vector<std::string> choices = {}, bool file = false) {
        std::string& slot = texts_.emplace_back();
        CLI::Option* option = sub->add_option(name, slot, help);
        if (option->nonpositional()) {
            option->type_name(std::move(type_name));
        }
        if (required) {
            option->required();
        }
        if (!option->nonpositional()) {
            hints_.positional[sub->get_name()].push_back(choices);
        }
        for (const std::string& long_name : option->get_lnames()) {
            if (!choices.empty()) {
                hints_.choices["--" + long_name] = choices;
            }
            if (file) {
                hints_.files.insert("--" + long_name);
            }
        }
        if (file) {
            for (const std::string& short_name : option->get_snames()) {
                hints_.files.insert("-" + short_name);
            }
        }
        return slot;
    }

    const boardctl::CompletionHints& hints() const { return hints_; }

    struct Entry {
        CLI::App* sub;
        Action action;
        Check check;
        Prepare prepare;
    };
    const Entry* chosen() const {
        for (const Entry& entry : actions_) {
            if (entry.sub->parsed()) {
                return &entry;
            }
        }
        return nullptr;
    }

  private:
    CLI::App& app_;
    std::vector<Entry> actions_;
    std::deque<std::int64_t> numbers_;
    std::deque<std::optional<std::int64_t>> options_;
    std::deque<std::vector<std::int64_t>> lists_;
    std::deque<bool> flags_;
    std::deque<std::string> texts_;
    boardctl::CompletionHints hints_;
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

std::string clock_help(std::string_view what) {
    return fmt::format("{} in kHz: {}", what, client::clock_table_text());
}

// "trigger edge: up, down or either (the panel's U, D, E), or 0 to 2".
std::string trigger_help(const client::ValueNames& names) {
    return fmt::format("{}: {}", names.what, client::accepted_words(names));
}

std::string gain_help(std::string_view what) {
    return fmt::format("{} in percent, 0 to {}", what, client::GAIN_MAX_PERCENT);
}

struct ScalarSetter {
    Command command;
    const char* argument;
    std::string help;
    std::int64_t min;
    std::int64_t max;
    Result<void> (*call)(BoardClient&, std::int64_t);
    // Words the value may be given as, besides its number.
    const client::ValueNames* names = nullptr;
    // Values the completion offers when there are no words.
    std::vector<std::string> completions = {};
};

// Commands whose payload is one number. The ranges are the field's wire width; the service
// judges the values, and the help names those it accepts.
const std::vector<ScalarSetter>& scalar_setters() {
    static const std::vector<ScalarSetter> SETTERS = {
        {Command::OscSetChannelEnable, "MASK",
         "channels shown as enabled: bit 0 channel 0, bit 1 channel 1", 0, U8_MAX,
         [](BoardClient& b, std::int64_t v) {
             return b.osc_set_channel_enable({narrow<std::uint8_t>(v)});
         }},
        {Command::OscSetSampleClockPhase, "DEGREES",
         fmt::format("sample clock phase in whole degrees, 0 to {}", client::PHASE_MAX_DEGREES), 0,
         U32_MAX,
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
        {Command::OscSetSampleClock, "KHZ", clock_help("sample clock"), 0, U32_MAX,
         [](BoardClient& b, std::int64_t v) {
             return b.osc_set_sample_clock({narrow<std::uint32_t>(v)});
         },
         nullptr, clock_words()},
        {Command::OscSetTriggerSource, "SOURCE", trigger_help(client::TRIGGER_SOURCE), 0, U8_MAX,
         [](BoardClient& b, std::int64_t v) {
             return b.osc_set_trigger_source({narrow<std::uint8_t>(v)});
         },
         &client::TRIGGER_SOURCE},
        {Command::OscSetTriggerMode, "MODE", trigger_help(client::TRIGGER_MODE), 0, U8_MAX,
         [](BoardClient& b, std::int64_t v) {
             return b.osc_set_trigger_mode({narrow<std::uint8_t>(v)});
         },
         &client::TRIGGER_MODE},
        {Command::OscSetTriggerEdge, "EDGE", trigger_help(client::TRIGGER_EDGE), 0, U8_MAX,
         [](BoardClient& b, std::int64_t v) {
             return b.osc_set_trigger_edge({narrow<std::uint8_t>(v)});
         },
         &client::TRIGGER_EDGE},
        {Command::OscSetTriggerEdgeLevel, "LEVEL",
         "trigger level, a signed sample value, -32768 to 32767", -32768, 32767,
         [](BoardClient& b, std::int64_t v) {
             return b.osc_set_trigger_edge_level({narrow<std::int16_t>(v)});
         }},
        {Command::TgtSetVoltageEnable, "ENABLE",
         "on or off: the target supply (a number: 0 off, else on)", 0, U8_MAX,
         [](BoardClient& b, std::int64_t v) {
             return b.tgt_set_voltage_enable({narrow<std::uint8_t>(v)});
         },
         &client::SWITCH},
        {Command::TgtSetVoltageValue, "MILLIVOLTS",
         fmt::format("target supply in mV, {} to {} (set in bands of 100 mV)",
                     client::SUPPLY_MIN_MV, client::SUPPLY_MAX_MV),
         0, U32_MAX,
         [](BoardClient& b, std::int64_t v) {
             return b.tgt_set_voltage_value({narrow<std::uint32_t>(v)});
         }},
        {Command::TgtSetClockValue, "KHZ", clock_help("target clock"), 0, U32_MAX,
         [](BoardClient& b, std::int64_t v) {
             return b.tgt_set_clock_value({narrow<std::uint32_t>(v)});
         },
         nullptr, clock_words()},
        {Command::TgtSetVoltageRawValue, "CODE", "raw supply level code, 0 to 255", 0, U8_MAX,
         [](BoardClient& b, std::int64_t v) {
             return b.tgt_set_voltage_raw_value({narrow<std::uint8_t>(v)});
         }},
        {Command::TgtSetClockEnable, "ENABLE",
         "on or off: the target clock (a number: 0 off, else on)", 0, U8_MAX,
         [](BoardClient& b, std::int64_t v) {
             return b.tgt_set_clock_enable({narrow<std::uint8_t>(v)});
         },
         &client::SWITCH},
        {Command::SpiEnable, "ENABLE", "on or off (1 or 0): the SPI master", 0, U8_MAX,
         [](BoardClient& b, std::int64_t v) { return b.spi_enable({narrow<std::uint8_t>(v)}); },
         &client::SWITCH},
        {Command::I2cEnable, "ENABLE", "on or off (1 or 0): the I2C master", 0, U8_MAX,
         [](BoardClient& b, std::int64_t v) { return b.i2c_enable({narrow<std::uint8_t>(v)}); },
         &client::SWITCH},
        {Command::UartEnable, "ENABLE", "on or off (1 or 0): the UART", 0, U8_MAX,
         [](BoardClient& b, std::int64_t v) { return b.uart_enable({narrow<std::uint8_t>(v)}); },
         &client::SWITCH},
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
            setter.names != nullptr
                ? commands.named(sub, setter.argument, setter.help, *setter.names, setter.max)
                : commands.number(sub, setter.argument, setter.help, setter.min, setter.max, {},
                                  setter.completions);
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
    const auto& offset = commands.number(
        sub, "OFFSET", "byte offset in the 64 KiB window, a multiple of 4", 0, U32_MAX);
    const auto& value = commands.number(sub, "VALUE", "the value to write", 0, U32_MAX);
    commands.on(sub, [&](BoardClient& board, const Output& output) {
        return done(
            board.write_register({narrow<std::uint32_t>(base), narrow<std::uint32_t>(offset),
                                  narrow<std::uint32_t>(value)}),
            output);
    });

    sub = commands.add(Command::SetLogLevel, "set the service's log level");
    const auto& level =
        commands.text(sub, "LEVEL", "trace, debug, info, warn or error", "LEVEL", true,
                      {std::begin(client::LOG_LEVELS), std::end(client::LOG_LEVELS)});
    commands.on(sub, [&level](BoardClient& board, const Output& output) {
        return done(board.set_log_level(level), output);
    });

    for (const auto& [command, help, raw] :
         {std::tuple{Command::OscSetChannelGain, gain_help("channel gain"), false},
          std::tuple{Command::OscSetChannelGainRaw,
                     std::string("channel gain as a raw level, 0 to 255"), true}}) {
        sub = commands.add(command, help);
        const auto& channel = commands.number(sub, "CHANNEL", "0 or 1", 0, U8_MAX);
        const auto& gain = commands.number(sub, "GAIN", help, 0, U8_MAX,
                                           raw ? std::string() : gain_help("a gain"));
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
        return print_text(output.json ? client::to_json(*configuration) + "\n"
                                      : client::configuration_table(*configuration));
    });

    sub = commands.add(Command::ReadRegister, "read a 32-bit register");
    const auto& base =
        commands.number(sub, "BASE", "physical base address (page aligned)", 0, U32_MAX);
    const auto& offset = commands.number(
        sub, "OFFSET", "byte offset in the 64 KiB window, a multiple of 4", 0, U32_MAX);
    commands.on(sub, [&base, &offset](BoardClient& board, const Output& output) -> Result<void> {
        auto value =
            board.read_register({narrow<std::uint32_t>(base), narrow<std::uint32_t>(offset)});
        if (!value) {
            return std::unexpected(std::move(value.error()));
        }
        return print_line(output.json ? fmt::format("{{\"value\": {}}}", *value)
                                      : fmt::format("0x{:08x} ({})", *value, *value));
    });

    sub = commands.add(Command::GetBitstreamVersion, "identity of the FPGA bitstream");
    commands.on(sub, [](BoardClient& board, const Output& output) -> Result<void> {
        auto version = board.get_bitstream_version();
        if (!version) {
            return std::unexpected(std::move(version.error()));
        }
        return print_line(output.json
                              ? fmt::format("{{\"version\": {}}}", client::json_string(*version))
                              : client::escape_text(*version));
    });

    sub = commands.add(Command::OscGetTriggerStatus, "the trigger status word");
    commands.on(sub, [](BoardClient& board, const Output& output) -> Result<void> {
        auto status = board.osc_get_trigger_status();
        if (!status) {
            return std::unexpected(std::move(status.error()));
        }
        return print_line(output.json ? fmt::format("{{\"status\": {}}}", *status)
                                      : fmt::format("0x{:08x}", *status));
    });

    sub = commands.add(Command::UartReceiveFifoRemained, "bytes waiting in the UART receive FIFO");
    commands.on(sub, [](BoardClient& board, const Output& output) -> Result<void> {
        auto count = board.uart_receive_fifo_remained();
        if (!count) {
            return std::unexpected(std::move(count.error()));
        }
        return print_line(output.json ? fmt::format("{{\"count\": {}}}", *count)
                                      : fmt::format("{}", *count));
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
                        auto printed = print_text(text);
                        text.clear();
                        return printed;
                    }
                    return Result<void>{};
                });
            if (!streamed) {
                return streamed;
            }
            if (output.json) {
                text += "]}\n";
            }
            return print_text(text);
        });
}

// Segment lengths of an I2C transfer: up to eight comma-separated numbers.
std::optional<std::string> parse_lens(const std::string& text, std::vector<std::uint16_t>& lens) {
    constexpr std::size_t MAX_SEGMENTS = 8;
    const std::string expected = fmt::format(
        "--lens: expected up to {} comma-separated lengths from 0 to 65535 (e.g. --lens 1,4), got "
        "{}",
        MAX_SEGMENTS, in_quotes(text));
    lens.clear();
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const auto value =
            client::parse_integer(std::string_view(text).substr(start, comma - start));
        if (!value || *value < 0 || *value > U16_MAX || lens.size() == MAX_SEGMENTS) {
            return expected;
        }
        lens.push_back(narrow<std::uint16_t>(*value));
        if (comma == text.size()) {
            return std::nullopt;
        }
        start = comma + 1;
    }
}

// The write segments of an I2C transfer must take exactly the data bytes given.
std::optional<std::string> check_i2c_segments(const std::vector<std::uint16_t>& lens,
                                              std::uint8_t tsf_rw, std::size_t data_bytes) {
    for (std::size_t bit = lens.size(); bit < 8; ++bit) {
        if ((tsf_rw >> bit) & 1U) {
            return fmt::format(
                "--tsf-rw 0x{:02x} makes segment {} a read, but --lens gives {} segment{}: give "
                "its length in --lens",
                tsf_rw, bit, lens.size(), lens.size() == 1 ? "" : "s");
        }
    }
    std::size_t write_bytes = 0;
    std::string writes;
    std::string lens_text;
    for (std::size_t i = 0; i < lens.size(); ++i) {
        fmt::format_to(std::back_inserter(lens_text), "{}{}", i == 0 ? "" : ",", lens[i]);
        if (((tsf_rw >> i) & 1U) == 0) {
            write_bytes += lens[i];
            fmt::format_to(std::back_inserter(writes), "{}{}", writes.empty() ? "" : ", ", i);
        }
    }
    if (write_bytes == data_bytes) {
        return std::nullopt;
    }
    const std::string given =
        fmt::format("{} data byte{} {} given", data_bytes, data_bytes == 1 ? "" : "s",
                    data_bytes == 1 ? "was" : "were");
    if (lens.empty()) {
        return fmt::format(
            "{}, but no --lens: --lens gives each segment's length (e.g. --lens {}), the data "
            "bytes follow the options",
            given, data_bytes);
    }
    const std::string segments =
        writes.empty()
            ? "every segment reads"
            : fmt::format("segment{} {}", writes.find(',') == std::string::npos ? "" : "s", writes);
    return fmt::format("--lens {} with --tsf-rw 0x{:02x} writes {} data byte{} ({}), but {}",
                       lens_text, tsf_rw, write_bytes, write_bytes == 1 ? "" : "s", segments,
                       given);
}

void add_transfers(Commands& commands) {
    CLI::App* sub = commands.add(Command::SpiConfig, "configure the SPI master");
    const auto& psc = commands.number(sub, "PSC", "clock prescaler, 0 to 65535", 0, U16_MAX);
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
    const auto& addr = commands.number(sub, "ADDR", "device address, 0 to 255", 0, U8_MAX);
    const auto& speed = commands.number(sub, "SPEED", "speed code, 0 to 4", 0, U8_MAX);
    commands.on(sub, [&addr, &speed](BoardClient& board, const Output& output) {
        return done(board.i2c_config({narrow<std::uint8_t>(addr), narrow<std::uint8_t>(speed)}),
                    output);
    });

    sub = commands.add(Command::UartConfig, "configure the UART");
    const auto& stop_bits = commands.number(sub, "STOP_BITS", "stop bits code, 0 to 2", 0, U8_MAX);
    const auto& parity = commands.number(sub, "PARITY", "parity code, 0 to 4", 0, U8_MAX);
    const auto& bytesize = commands.number(sub, "BYTESIZE", "data bits, 5 to 8", 0, U8_MAX);
    const auto& baudrate = commands.number(sub, "BAUDRATE", "baud rate code, 0 to 255", 0, U8_MAX);
    commands.on(sub, [&](BoardClient& board, const Output& output) {
        return done(
            board.uart_config({narrow<std::uint8_t>(stop_bits), narrow<std::uint8_t>(parity),
                               narrow<std::uint8_t>(bytesize), narrow<std::uint8_t>(baudrate)}),
            output);
    });

    sub = commands.add(Command::SpiTransceive, "one SPI transfer; prints the bytes received");
    {
        const auto& rx_len =
            commands.setting(sub, "--rx-len", "bytes to receive, 0 to 65535", 0, U16_MAX, 0);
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
        const auto& tsf1_count = commands.setting(
            sub, "--tsf1-count", "segments of the first part, 0 to 15", 0, U8_MAX, 0);
        const auto& tsf2_count = commands.setting(
            sub, "--tsf2-count", "segments of the second part, 0 to 15", 0, U8_MAX, 0);
        const auto& tsf_rw = commands.setting(
            sub, "--tsf-rw", "bit i set: segment i reads, clear: it writes", 0, U8_MAX, 0);
        const auto& lens_text = commands.text(
            sub, "--lens",
            "byte length of each segment, up to 8, comma-separated (e.g. --lens 1,4)", "L0,L1,...");
        const auto& delay =
            commands.option(sub, "--delay", "delay value (sets is_delay)", 0, U32_MAX);
        const auto& trigger = commands.flag(sub, "--trigger", "set is_trigger");
        const auto& data = commands.list(
            sub, "DATA", "the bytes of the write segments, in order, after the options", 0, U8_MAX);
        auto lens = std::make_shared<std::vector<std::uint16_t>>();
        const Check check = [&, lens](const Output&) -> std::optional<std::string> {
            if (!lens_text.empty()) {
                if (auto refused = parse_lens(lens_text, *lens)) {
                    return refused;
                }
            }
            return check_i2c_segments(*lens, narrow<std::uint8_t>(tsf_rw), data.size());
        };
        commands.on(
            sub,
            [&, lens](BoardClient& board, const Output& output) {
                protocol::I2cTransceive record;
                record.is_delay = delay ? 1 : 0;
                record.delay = delay ? narrow<std::uint32_t>(*delay) : 0;
                record.tsf1_count = narrow<std::uint8_t>(tsf1_count);
                record.tsf2_count = narrow<std::uint8_t>(tsf2_count);
                record.tsf_rw = narrow<std::uint8_t>(tsf_rw);
                std::copy(lens->begin(), lens->end(), record.tsf_lens.begin());
                record.is_trigger = trigger ? 1 : 0;
                record.tx_data = to_bytes(data);
                return print_bytes(board.i2c_transceive(record), output, "rx_data");
            },
            check);
    }

    sub = commands.add(Command::UartTransceive, "send bytes and wait for bytes on the UART");
    {
        const auto& rx_len =
            commands.setting(sub, "--rx-len", "bytes to wait for, 0 to 65535", 0, U16_MAX, 0);
        const auto& rx_timeout = commands.setting(
            sub, "--rx-timeout", "how long the board waits for them, in ms", 0, U32_MAX, 1000);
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

// Bytes written in hex: "414243", "41 42 43", "0x41,0x42"; spaces, commas and colons separate.
std::optional<protocol::Bytes> parse_hex(std::string_view text) {
    protocol::Bytes bytes;
    std::size_t at = 0;
    const auto separator = [](char c) { return c == ' ' || c == '\t' || c == ',' || c == ':'; };
    while (at < text.size()) {
        if (separator(text[at])) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < text.size() && !separator(text[end])) {
            ++end;
        }
        std::string_view word = text.substr(at, end - at);
        if (word.starts_with("0x") || word.starts_with("0X")) {
            word.remove_prefix(2);
        }
        if (word.empty() || word.size() % 2 != 0) {
            return std::nullopt;
        }
        for (std::size_t i = 0; i < word.size(); i += 2) {
            const auto value = client::parse_integer(fmt::format("0x{}", word.substr(i, 2)));
            if (!value) {
                return std::nullopt;
            }
            bytes.push_back(narrow<std::uint8_t>(*value));
        }
        at = end;
    }
    return bytes;
}

// The stimuli of a file: one per line in hex; empty lines and lines starting with '#' are
// skipped.
std::optional<std::string> read_stimuli(const std::string& path,
                                        std::vector<protocol::Bytes>& messages) {
    std::ifstream file(path);
    if (!file) {
        return fmt::format("--stimulus-file: cannot read {}: {}", in_quotes(path),
                           std::strerror(errno));
    }
    std::string line;
    for (std::size_t number = 1; std::getline(file, line); ++number) {
        const std::size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') {
            continue;
        }
        auto bytes = parse_hex(line);
        if (!bytes || bytes->empty()) {
            return fmt::format("--stimulus-file: line {} of {} is not bytes in hex: {}", number,
                               in_quotes(path), in_quotes(line));
        }
        messages.push_back(std::move(*bytes));
    }
    if (messages.empty()) {
        return fmt::format("--stimulus-file: {} holds no stimulus (one line of hex bytes each)",
                           in_quotes(path));
    }
    return std::nullopt;
}

// "0", "1" or "0,1".
std::optional<std::vector<std::uint8_t>> parse_channels(std::string_view text) {
    if (text == "0" || text == "1") {
        return std::vector<std::uint8_t>{static_cast<std::uint8_t>(text[0] - '0')};
    }
    if (text == "0,1" || text == "1,0") {
        return std::vector<std::uint8_t>{0, 1};
    }
    return std::nullopt;
}

// The progress of a campaign on standard error, one line rewritten in place; only where
// standard error is a terminal.
class ProgressLine {
  public:
    void show(const client::CaptureProgress& progress) {
        const auto now = std::chrono::steady_clock::now();
        const bool finished = progress.bytes == progress.total_bytes;
        if (progress.capture == capture_ && !finished && now - shown_ < INTERVAL) {
            return;
        }
        capture_ = progress.capture;
        shown_ = now;
        const double mib = 1024.0 * 1024.0;
        const double percent = progress.total_bytes == 0
                                   ? 100.0
                                   : 100.0 * static_cast<double>(progress.bytes) /
                                         static_cast<double>(progress.total_bytes);
        fmt::print(stderr, "\rcapture {} of {}: {:3.0f}% of {:.1f} MiB\x1b[K", progress.capture + 1,
                   progress.count, percent, static_cast<double>(progress.total_bytes) / mib);
        std::fflush(stderr);
        visible_ = true;
    }
    void clear() {
        if (visible_) {
            fmt::print(stderr, "\r\x1b[K");
            std::fflush(stderr);
        }
    }

  private:
    static constexpr std::chrono::milliseconds INTERVAL{100};
    std::uint32_t capture_ = UINT32_MAX;
    std::chrono::steady_clock::time_point shown_;
    bool visible_ = false;
};

std::string channel_text(const std::vector<std::uint8_t>& channels) {
    std::string text;
    for (const std::uint8_t channel : channels) {
        fmt::format_to(std::back_inserter(text), "{}{}", text.empty() ? "" : ",", channel);
    }
    return text;
}

// What a capture command opens before it connects and uses once connected.
struct CaptureRun {
    client::CapturePlan plan;
    std::vector<std::unique_ptr<client::CaptureOutput>> outputs;
    // The .npy campaign among the outputs, if any.
    client::CampaignOutput* campaign = nullptr;
};

void add_capture(Commands& commands) {
    CLI::App* sub = commands.add(
        "capture",
        "capture campaigns: set up, arm, send a stimulus, wait, read the channels and write "
        ".npy, CSV, raw or SVG");
    const auto& count = commands.setting(sub, "--count", "captures in the campaign", 1, U32_MAX, 1);
    const auto& channels_text =
        commands.text(sub, "--channels", "channels to read: 0, 1 or 0,1 (default: 0,1)", "LIST");
    const auto& format = commands.text(
        sub, "--format",
        "npy (default): NAME.npy of int16 (count, channels, samples) with a .json description; "
        "csv: one capture as rows; raw: int16 little-endian to standard output or --output",
        "FORMAT", false, {"npy", "csv", "raw"});
    const auto& output_path = commands.text(
        sub, "-o,--output",
        "output file (default: capture.npy, capture.csv, standard output for raw); for npy the "
        "stem of NAME.npy, NAME.io.npy and NAME.json",
        "PATH", false, {}, true);
    const auto& svg_path = commands.text(sub, "--svg", "also plot the capture as SVG (one capture)",
                                         "FILE", false, {}, true);
    const auto& length = commands.option(
        sub, "--length",
        "samples per channel, 1 to 134217728, rounded up to a multiple of 1024 (default: the "
        "board's setting)",
        1, client::MAX_CAPTURE_SAMPLES);
    const auto& delay =
        commands.option(sub, "--delay", "samples kept before the trigger", 0, U32_MAX);
    const auto& source = commands.named_option(
        sub, "--source", trigger_help(client::TRIGGER_SOURCE), client::TRIGGER_SOURCE);
    const auto& mode = commands.named_option(sub, "--mode", trigger_help(client::TRIGGER_MODE),
                                             client::TRIGGER_MODE);
    const auto& edge = commands.named_option(sub, "--edge", trigger_help(client::TRIGGER_EDGE),
                                             client::TRIGGER_EDGE);
    const auto& level =
        commands.option(sub, "--level", "trigger level, -32768 to 32767", -32768, 32767);
    // Every value is checked before anything is sent, so a refused one changes nothing.
    const auto& gain0 = commands.option(sub, "--gain0", gain_help("channel 0 gain"), 0,
                                        client::GAIN_MAX_PERCENT, gain_help("a gain"));
    const auto& gain1 = commands.option(sub, "--gain1", gain_help("channel 1 gain"), 0,
                                        client::GAIN_MAX_PERCENT, gain_help("a gain"));
    const auto& force =
        commands.flag(sub, "--force", "force the trigger instead of waiting for it");
    const auto& wait_ms = commands.setting(
        sub, "--wait", "how long to wait for each capture, in ms", 0, U32_MAX, 5000);
    const auto& ready_mask =
        commands.setting(sub, "--ready-mask", "trigger status bits that mean complete", 1, U32_MAX,
                         client::DEFAULT_READY_MASK);
    const auto& block =
        commands.setting(sub, "--block", "samples per read request", 1, client::MAX_CAPTURE_SAMPLES,
                         client::DEFAULT_BLOCK_SAMPLES);
    const auto& bus = commands.text(
        sub, "--stimulus", "send a stimulus with every capture on this bus: uart, spi or i2c",
        "BUS", false, {"uart", "spi", "i2c"});
    const auto& stimulus_hex = commands.text(
        sub, "--stimulus-hex", "the stimulus bytes in hex, e.g. 414243 or '41 42 43'", "HEX");
    const auto& stimulus_file = commands.text(
        sub, "--stimulus-file",
        "stimuli, one line of hex bytes each, sent in turn (capture i sends line i modulo their "
        "number)",
        "FILE", false, {}, true);
    const auto& answer_len = commands.setting(
        sub, "--answer-len", "bytes of the answer to record, 0 to 65535", 0, U16_MAX, 0);
    const auto& answer_timeout = commands.option(
        sub, "--answer-timeout",
        "uart: how long the board waits for the answer, in ms (default: 1000)", 0, U32_MAX);
    const auto& stimulus_trigger =
        commands.flag(sub, "--stimulus-trigger", "set is_trigger in the stimulus transfer");
    const auto& resume = commands.flag(
        sub, "--resume",
        "go on with the campaign in the .npy files of --output from the captures recorded (the "
        "same count, channels, stimulus and settings); without files there, start it");
    const auto& overwrite =
        commands.flag(sub, "--overwrite",
                      "replace output files that are there (once a capture is recorded); without "
                      "it, and without --resume, they are refused");

    auto run = std::make_shared<CaptureRun>();
    auto plan = std::shared_ptr<client::CapturePlan>(run, &run->plan);
    const Check settings_check = [&, plan](const Output& output) -> std::optional<std::string> {
        client::CapturePlan& p = *plan;
        p.count = narrow<std::uint32_t>(count);
        if (!channels_text.empty()) {
            auto channels = parse_channels(channels_text);
            if (!channels) {
                return fmt::format("--channels: expected 0, 1 or 0,1, got {}",
                                   in_quotes(channels_text));
            }
            p.channels = *channels;
        }
        if (!format.empty() && format != "npy" && format != "csv" && format != "raw") {
            return fmt::format("--format: expected npy, csv or raw, got {}", in_quotes(format));
        }
        const std::string chosen = format.empty() ? "npy" : format;
        if (chosen == "csv" && p.count > 1) {
            return fmt::format(
                "--format csv holds one capture, not --count {}: use --format npy or raw", p.count);
        }
        if (!svg_path.empty() && p.count > 1) {
            return fmt::format("--svg plots one capture, not --count {}", p.count);
        }
        const bool to_standard_output =
            chosen == "raw" && (output_path.empty() || output_path == "-");
        if (to_standard_output && output.json) {
            return "--format raw writes the samples to standard output, which leaves no room for "
                   "--json: give --output FILE or leave out --json";
        }
        p.interleave_channels = chosen == "csv";
        p.settings.length = narrow<std::uint32_t>(length);
        p.settings.delay = narrow<std::uint32_t>(delay);
        p.settings.source = narrow<std::uint8_t>(source);
        p.settings.mode = narrow<std::uint8_t>(mode);
        p.settings.edge = narrow<std::uint8_t>(edge);
        p.settings.level = narrow<std::int16_t>(level);
        p.settings.gain0 = narrow<std::uint8_t>(gain0);
        p.settings.gain1 = narrow<std::uint8_t>(gain1);
        p.force = force;
        p.wait = std::chrono::milliseconds(wait_ms);
        p.ready_mask = narrow<std::uint32_t>(ready_mask);
        p.block_samples = narrow<std::uint32_t>(block);

        const bool stimulus_options = !stimulus_hex.empty() || !stimulus_file.empty() ||
                                      answer_len != 0 || answer_timeout || stimulus_trigger;
        if (bus.empty()) {
            if (stimulus_options) {
                return "--stimulus-hex, --stimulus-file, --answer-len, --answer-timeout and "
                       "--stimulus-trigger need --stimulus uart, spi or i2c";
            }
            return std::nullopt;
        }
        client::Stimulus stimulus;
        if (bus == "uart") {
            stimulus.bus = client::Bus::Uart;
        } else if (bus == "spi") {
            stimulus.bus = client::Bus::Spi;
        } else if (bus == "i2c") {
            stimulus.bus = client::Bus::I2c;
        } else {
            return fmt::format("--stimulus: expected uart, spi or i2c, got {}", in_quotes(bus));
        }
        if (stimulus_hex.empty() == stimulus_file.empty()) {
            return fmt::format(
                "--stimulus {} needs the bytes to send: either --stimulus-hex HEX or "
                "--stimulus-file FILE",
                bus);
        }
        if (!stimulus_hex.empty()) {
            auto bytes = parse_hex(stimulus_hex);
            if (!bytes || bytes->empty()) {
                return fmt::format(
                    "--stimulus-hex: expected bytes in hex (e.g. 414243 or '41 42 43'), got {}",
                    in_quotes(stimulus_hex));
            }
            stimulus.messages.push_back(std::move(*bytes));
        } else if (auto refused = read_stimuli(stimulus_file, stimulus.messages)) {
            return refused;
        }
        for (const protocol::Bytes& message : stimulus.messages) {
            if (message.size() > client::MAX_STIMULUS_BYTES) {
                return fmt::format("a stimulus of {} bytes is longer than the {} bytes allowed",
                                   message.size(), client::MAX_STIMULUS_BYTES);
            }
        }
        if (answer_timeout && stimulus.bus != client::Bus::Uart) {
            return "--answer-timeout applies to --stimulus uart only";
        }
        if (chosen != "npy") {
            return fmt::format(
                "--stimulus records its answers in the .io.npy file: use --format npy, not {}",
                chosen);
        }
        stimulus.answer_length = narrow<std::uint16_t>(answer_len);
        stimulus.uart_timeout_ms = narrow<std::uint32_t>(answer_timeout).value_or(1000);
        stimulus.trigger = stimulus_trigger;
        p.stimulus = std::move(stimulus);
        return std::nullopt;
    };

    const auto chosen_format = [&format] { return format.empty() ? std::string("npy") : format; };
    const auto to_standard_output = [&, chosen_format] {
        return chosen_format() == "raw" && (output_path.empty() || output_path == "-");
    };
    const auto npy_stem = [&output_path] {
        return client::npy_stem(output_path.empty() ? "capture" : output_path);
    };
    // The files the outputs would write, the campaign's first. (The helpers are local: the
    // lambdas that outlive this function hold copies of them.)
    const auto output_files = [&, plan, chosen_format, to_standard_output, npy_stem] {
        std::vector<std::filesystem::path> files;
        const std::string chosen = chosen_format();
        if (chosen == "npy") {
            files = client::campaign_paths(npy_stem(), plan->stimulus.has_value());
        } else if (chosen == "csv") {
            files.emplace_back(output_path.empty() ? "capture.csv" : output_path);
        } else if (!to_standard_output()) {
            files.emplace_back(output_path);
        }
        if (!svg_path.empty()) {
            files.emplace_back(svg_path);
        }
        return files;
    };

    const Check check = [&, settings_check, chosen_format,
                         output_files](const Output& output) -> std::optional<std::string> {
        if (auto refused = settings_check(output)) {
            return refused;
        }
        if (resume && overwrite) {
            return "--resume goes on with the files there, --overwrite replaces them: give one";
        }
        if (resume && (chosen_format() != "npy" || !svg_path.empty())) {
            return "--resume goes on with a campaign in .npy files: leave out --format and --svg";
        }
        for (const std::filesystem::path& file : output_files()) {
            client::remove_stale_temporaries(file);
        }
        if (resume || overwrite) {
            return std::nullopt;
        }
        for (const std::filesystem::path& file : output_files()) {
            std::error_code ignored;
            if (!std::filesystem::exists(file, ignored)) {
                continue;
            }
            const bool campaign = chosen_format() == "npy" && file.extension() != ".svg";
            return fmt::format("{} exists: give --overwrite to replace it{}", file.string(),
                               campaign ? ", or --resume to go on with the campaign in it" : "");
        }
        return std::nullopt;
    };

    // Opens the outputs before anything is sent: a path that cannot be written, or a campaign
    // to go on with that is not this one, is known before the board is touched.
    const Prepare prepare = [&, run, chosen_format, to_standard_output,
                             npy_stem](const Output&) -> Result<void> {
        client::CapturePlan& p = run->plan;
        const std::string chosen = chosen_format();
        const client::OutputMode files_mode = resume      ? client::OutputMode::Resume
                                              : overwrite ? client::OutputMode::Overwrite
                                                          : client::OutputMode::Create;
        Result<std::unique_ptr<client::CaptureOutput>> made;
        if (chosen == "npy") {
            auto campaign = client::make_npy_output(npy_stem(), p, files_mode,
                                                    fmt::format("boardctl {}", BOARDCTL_VERSION));
            if (!campaign) {
                return std::unexpected(std::move(campaign.error()));
            }
            run->campaign = campaign->get();
            made = std::unique_ptr<client::CaptureOutput>(std::move(*campaign));
        } else if (chosen == "csv") {
            made = client::make_csv_output(output_path.empty() ? "capture.csv" : output_path);
        } else {
            made = client::make_raw_output(to_standard_output()
                                               ? std::nullopt
                                               : std::optional<std::filesystem::path>(output_path));
        }
        if (!made) {
            return std::unexpected(std::move(made.error()));
        }
        run->outputs.push_back(std::move(*made));
        if (!svg_path.empty()) {
            auto plot = client::make_svg_output(svg_path, p);
            if (!plot) {
                return std::unexpected(std::move(plot.error()));
            }
            run->outputs.push_back(std::move(*plot));
        }
        // From here a stop keeps what is recorded.
        client::stop_on_signals();
        return {};
    };

    const Action action = [&, run, to_standard_output](BoardClient& board,
                                                       const Output& output) -> Result<void> {
        const client::CapturePlan& p = run->plan;
        if (run->campaign != nullptr && p.first >= p.count) {
            return print_line(
                output.json ? fmt::format("{{\"count\": {}, \"completed\": {}, \"files\": []}}",
                                          p.count, p.count)
                            : fmt::format("all {} captures are recorded already", p.count));
        }
        std::vector<client::CaptureSink*> sinks;
        for (const auto& made_output : run->outputs) {
            sinks.push_back(made_output.get());
        }

        ProgressLine line;
        client::ProgressCallback progress;
        if (::isatty(STDERR_FILENO) != 0) {
            progress = [&line](const client::CaptureProgress& step) { line.show(step); };
        }
        client::CaptureReport report = client::run_captures(board, p, sinks, progress);
        line.clear();
        std::vector<std::string> files;
        std::optional<Error> failed = report.error;
        for (const auto& made_output : run->outputs) {
            // A CSV, raw or SVG file holds a whole run or nothing; the campaign's files keep
            // the captures recorded whatever ended the run.
            if (failed && made_output.get() != run->campaign) {
                continue;
            }
            if (auto committed = made_output->commit(report); !committed && !failed) {
                failed = std::move(committed.error());
            }
            for (const auto& path : made_output->paths()) {
                files.push_back(path.string());
            }
        }
        std::string file_list;
        for (const std::string& file : files) {
            file_list += (file_list.empty() ? "" : ", ") + file;
        }
        const std::uint32_t recorded =
            run->campaign != nullptr ? run->campaign->recorded() : report.completed;
        if (failed) {
            if (run->campaign == nullptr || recorded == 0) {
                return std::unexpected(std::move(*failed).note(
                    fmt::format("no capture recorded{}",
                                run->campaign == nullptr ? "" : ", no campaign file written")));
            }
            return std::unexpected(std::move(*failed).note(
                fmt::format("{} of {} captures recorded in {}; the same command with --resume "
                            "goes on",
                            recorded, p.count, file_list)));
        }
        // Samples on standard output leave no room for anything else there.
        if (to_standard_output()) {
            return {};
        }
        if (output.json) {
            std::string json_files;
            for (const std::string& file : files) {
                json_files += (json_files.empty() ? "" : ", ") + client::json_string(file);
            }
            return print_line(fmt::format(
                "{{\"count\": {}, \"first\": {}, \"completed\": {}, \"channels\": [{}], "
                "\"samples\": {}, \"trigger_status\": {}, \"answers\": {}, \"title\": {}, "
                "\"files\": [{}]}}",
                p.count, p.first, recorded, channel_text(p.channels), report.samples,
                report.trigger_status,
                p.stimulus ? std::to_string(report.answers) : std::string("null"),
                client::json_string(report.title), json_files));
        }
        std::string text =
            p.first > 0 ? fmt::format("went on from capture {}: ", p.first) : std::string();
        text +=
            fmt::format("captured {} x {} samples of channel {} (trigger status 0x{:08x})\n{}\n",
                        report.completed, report.samples, channel_text(p.channels),
                        report.trigger_status, report.title);
        if (p.stimulus) {
            fmt::format_to(std::back_inserter(text), "stimulus answers received: {} of {}\n",
                           report.answers, report.completed);
        }
        text += "wrote " + file_list;
        return print_line(text);
    };
    commands.on(sub, action, check, prepare);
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

// The rule behind a refusal, as the help states it, where the service's text alone does not
// say it; empty when the text says enough.
std::string refusal_hint(std::string_view subcommand, const Error& error) {
    if (error.kind() != Error::Kind::Refused) {
        return {};
    }
    const bool transfer = subcommand.ends_with("-transceive");
    switch (error.status()) {
        case 0x0001:
            return transfer || subcommand == "capture"
                       ? "another client's transfer holds the bus: try again once it is done"
                       : std::string();
        case 0x0002:
            if (subcommand == "uart-transceive") {
                return "fewer than --rx-len bytes arrived within --rx-timeout ms";
            }
            return transfer ? "the device did not answer in time" : std::string();
        case 0x8000:
            break;
        default:
            return {};
    }
    const std::string& text = error.text();
    if (text == "Invalid clock") {
        if (subcommand == "osc-set-sample-clock" || subcommand == "tgt-set-clock-value") {
            return fmt::format("the clock accepts {} kHz", client::clock_table_text());
        }
        return fmt::format(
            "the sample clock or the target clock holds no frequency of the table yet, as on a "
            "board nothing has set up: set both, e.g. boardctl osc-set-sample-clock 48000 and "
            "boardctl tgt-set-clock-value 24000; kHz: {}{}",
            client::clock_table_text(),
            subcommand == "capture" ? "; or give capture --length, which needs no read-back" : "");
    }
    if (text.starts_with("Setting voltage to ")) {
        return fmt::format("the target supply accepts {} to {} mV", client::SUPPLY_MIN_MV,
                           client::SUPPLY_MAX_MV);
    }
    if (text.starts_with("Setting osc gain ")) {
        return fmt::format("the gain is a percentage, 0 to {}", client::GAIN_MAX_PERCENT);
    }
    if (text == "Opening Axi") {
        return "BASE must be a multiple of 4096 (a page), and the board's physical-memory device "
               "must open: the service's log says which failed";
    }
    if (text == "Reading register" || text == "Writing register") {
        return "OFFSET + 4 must lie within the 64 KiB window (OFFSET at most 0xfffc), at an "
               "address where a device answers: the service's log says which failed";
    }
    if (text == "Invalid log level") {
        return fmt::format("the level is {}",
                           client::or_list(std::vector<std::string>(std::begin(client::LOG_LEVELS),
                                                                    std::end(client::LOG_LEVELS))));
    }
    const std::array<std::pair<std::string_view, const client::ValueNames*>, 6> NAMED = {{
        {"osc-set-trigger-source", &client::TRIGGER_SOURCE},
        {"osc-set-trigger-mode", &client::TRIGGER_MODE},
        {"osc-set-trigger-edge", &client::TRIGGER_EDGE},
        {"spi-enable", &client::SWITCH},
        {"i2c-enable", &client::SWITCH},
        {"uart-enable", &client::SWITCH},
    }};
    for (const auto& [name, names] : NAMED) {
        if (subcommand == name && text.starts_with("parse u8 range error:")) {
            return fmt::format("{}: {}", names->what, client::accepted_words(*names));
        }
    }
    return {};
}

// A failure under --json: one JSON object on standard error.
void print_json_failure(std::string_view kind, std::optional<std::uint16_t> status,
                        std::string_view text, std::string_view hint) {
    fmt::print(stderr, "{{\"error\": \"{}\", \"status\": {}, \"text\": {}, \"hint\": {}}}\n", kind,
               status ? std::to_string(*status) : std::string("null"), client::json_string(text),
               hint.empty() ? std::string("null") : client::json_string(hint));
}

std::string_view failure_kind(const Error& error) {
    switch (error.kind()) {
        case Error::Kind::Refused:
            return "refused";
        case Error::Kind::Connection:
        case Error::Kind::Protocol:
            return "connection";
        case Error::Kind::Local:
            return "local";
    }
    return "local";
}

// A CLI11 parse error as a sentence.
std::string usage_sentence(const CLI::ParseError& error) {
    const std::string what = error.what();
    const auto after = [&what](std::string_view marker) {
        const std::size_t at = what.find(marker);
        return at == std::string::npos ? std::string() : what.substr(at + marker.size());
    };
    const auto before_colon = [&what] { return what.substr(0, what.find(':')); };
    if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) {
        constexpr std::string_view SUFFIX = " is required";
        if (what.starts_with("A subcommand")) {
            return "no command given";
        }
        if (what.ends_with(SUFFIX)) {
            const std::string name = what.substr(0, what.size() - SUFFIX.size());
            return name.starts_with('-') ? fmt::format("the option {} is required", name)
                                         : fmt::format("the argument {} is missing", name);
        }
    }
    if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
        std::string words = after("expected: ");
        return fmt::format("unexpected argument{} {}",
                           words.find(' ') == std::string::npos ? "" : "s", in_quotes(words));
    }
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
        if (what.find(" required ") != std::string::npos && what.ends_with(" missing")) {
            return fmt::format("{} needs a value", before_colon());
        }
        if (what.find("flag override") != std::string::npos ||
            what.find("At Most") != std::string::npos) {
            return fmt::format("{} takes no more values here", before_colon());
        }
    }
    if (dynamic_cast<const CLI::ConversionError*>(&error) != nullptr) {
        if (what.find("too many inputs for a flag") != std::string::npos) {
            return fmt::format("{} is a switch and takes no value", before_colon());
        }
        return fmt::format("a value could not be read: {}", what);
    }
    return what;
}

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

// Every line of `text` indented by two spaces.
std::string indented(std::string_view text) {
    std::string out = "  ";
    for (const char c : text) {
        out += c;
        if (c == '\n') {
            out += "  ";
        }
    }
    return out;
}

// Prints a usage error (as JSON with `json`) and returns its exit status.
int usage_error(std::string_view subcommand, std::string_view message, bool json) {
    const std::string help = subcommand.empty() ? "see boardctl --help"
                                                : fmt::format("see boardctl {} --help", subcommand);
    if (json) {
        print_json_failure(
            "usage", std::nullopt,
            subcommand.empty() ? std::string(message) : fmt::format("{}: {}", subcommand, message),
            help);
    } else if (subcommand.empty()) {
        fmt::print(stderr, "boardctl: {} ({})\n", client::escape_text(message), help);
    } else {
        fmt::print(stderr, "boardctl: {}: {} ({})\n", subcommand, client::escape_text(message),
                   help);
    }
    return EXIT_USAGE;
}

// Prints the failure of a command: the service's refusal with the rule behind it, a connection
// or a local failure. Returns: its exit status.
int command_failed(std::string_view subcommand, const Error& error, bool json) {
    const std::string hint = refusal_hint(subcommand, error);
    if (json) {
        const bool refused = error.kind() == Error::Kind::Refused;
        std::string text = refused ? error.text() : error.message();
        if (refused && text.empty()) {
            text = client::status_description(error.status());
        }
        print_json_failure(failure_kind(error),
                           refused ? std::optional<std::uint16_t>(error.status()) : std::nullopt,
                           text, hint);
    } else {
        fmt::print(stderr, "boardctl: {}{}{}\n",
                   subcommand.empty() ? std::string() : std::string(subcommand) + ": ",
                   error.message(), hint.empty() ? std::string() : " (" + hint + ")");
    }
    return exit_status(error);
}

// Flushes standard output. Returns: the exit status after a failed write, or `status`.
int finish(int status, bool json) {
    auto flushed = standard_output().flush();
    if (!flushed) {
        command_failed("", flushed.error(), json);
        return status == EXIT_OK ? EXIT_LOCAL : status;
    }
    return status;
}

// The exit status after printing: success, or the failed write reported.
int printed(const Result<void>& result, bool json) {
    if (!result) {
        return command_failed("", result.error(), json);
    }
    return finish(EXIT_OK, json);
}

// Whether --json is among the arguments (before a "--" that ends the options), known before
// the command line is parsed, so that a usage error is reported as JSON as well.
bool asks_for_json(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (word == "--") {
            return false;
        }
        if (word == "--json") {
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // A reader that went away is reported as a failed write (EPIPE), not a silent death.
    std::signal(SIGPIPE, SIG_IGN);

    CLI::App app(fmt::format("boardctl {}: {}.", BOARDCTL_VERSION, SUMMARY), "boardctl");
    app.require_subcommand(0, 1);
    app.fallthrough();
    app.set_version_flag("--version", fmt::format("boardctl {}", BOARDCTL_VERSION),
                         "print the version and exit");

    const std::optional<std::string> host_variable = environment("BOARD_HOST");
    const std::optional<std::string> port_variable = environment("BOARD_PORT");
    std::string host = host_variable.value_or("127.0.0.1");
    std::int64_t port = client::DEFAULT_PORT;
    std::string timeout_text = "5";
    Output output;
    bool print_completion = false;
    bool print_manual = false;
    app.add_option("--host", host,
                   "address or name of the board (default: $BOARD_HOST, else 127.0.0.1)")
        ->type_name("HOST");
    app.add_option("--port", port,
                   "TCP port of the service, 1 to 65535 (default: $BOARD_PORT, else 9761)")
        ->transform(integer(1, U16_MAX, "a port number from 1 to 65535"))
        ->type_name("PORT");
    app.add_option("--timeout", timeout_text,
                   "seconds to wait for the service: connecting, and each request until the last "
                   "byte of its response (default: 5)")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                char* end = nullptr;
                const double seconds = std::strtod(text.c_str(), &end);
                if (text.empty() || *end != '\0' || !(seconds >= 0.001 && seconds <= 86400.0)) {
                    return fmt::format("expected seconds from 0.001 to 86400, got {}",
                                       in_quotes(text));
                }
                return {};
            },
            ""))
        ->type_name("SECONDS");
    app.add_flag("--json", output.json, "print results as JSON");
    app.add_flag("--bash-completion", print_completion, "print the bash completion script")
        ->group("Documentation");
    app.add_flag("--man-page", print_manual, "print the manual page (roff)")
        ->group("Documentation");

    Commands commands(app);
    add_getters(commands);
    add_setters(commands);
    add_transfers(commands);
    add_request(commands);
    add_capture(commands);
    // Set after the subcommands, which would otherwise repeat it in their own help.
    app.footer(fmt::format("{}\n\nEnvironment:\n{}\n\nExit status:\n{}\n", DESCRIPTION,
                           indented(ENVIRONMENT), indented(EXIT_STATUS)));

    const bool json_failures = asks_for_json(argc, argv);
    const auto subcommand_name = [&app]() -> std::string {
        return app.get_subcommands().empty() ? "" : app.get_subcommands().front()->get_name();
    };
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        return printed(print_text(app.help()), json_failures);
    } catch (const CLI::CallForVersion& version) {
        return printed(print_line(version.what()), json_failures);
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() == 0) {
            return app.exit(error);
        }
        if (app.get_subcommands().empty() && !app.remaining().empty() &&
            dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
            const std::string typed = app.remaining().front();
            std::string message = fmt::format("unknown command {}", in_quotes(typed));
            std::vector<std::string> names;
            for (const CLI::App* command :
                 app.get_subcommands([](const CLI::App*) { return true; })) {
                names.push_back(command->get_name());
            }
            if (auto nearest = client::nearest_word(typed, names)) {
                message += fmt::format("; did you mean {}?", in_quotes(*nearest));
            }
            return usage_error("", message, json_failures);
        }
        return usage_error(subcommand_name(), usage_sentence(error), json_failures);
    }

    if (print_completion || print_manual) {
        const boardctl::ManualText text{BOARDCTL_VERSION, SUMMARY,     DESCRIPTION,
                                        ENVIRONMENT,      EXIT_STATUS, EXAMPLES};
        const std::string document = print_completion
                                         ? boardctl::bash_completion(app, commands.hints())
                                         : boardctl::man_page(app, text);
        return printed(print_text(document), json_failures);
    }
    const Commands::Entry* chosen = commands.chosen();
    if (chosen == nullptr) {
        return usage_error("", "no command given", json_failures);
    }
    if (chosen->check) {
        if (auto refused = chosen->check(output)) {
            return usage_error(subcommand_name(), *refused, json_failures);
        }
    }
    if (chosen->prepare) {
        if (auto prepared = chosen->prepare(output); !prepared) {
            return command_failed(subcommand_name(), prepared.error(), json_failures);
        }
    }
    if (app.count("--port") == 0 && port_variable) {
        const auto value = client::parse_integer(*port_variable);
        if (!value || *value < 1 || *value > U16_MAX) {
            return usage_error("",
                               fmt::format("BOARD_PORT: expected a port number from 1 to 65535, "
                                           "got {}",
                                           in_quotes(*port_variable)),
                               json_failures);
        }
        port = *value;
    }
    const double timeout_seconds = std::strtod(timeout_text.c_str(), nullptr);
    const auto timeout =
        std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(timeout_seconds * 1000.0)));

    auto board = BoardClient::connect(host, narrow<std::uint16_t>(port), timeout);
    if (!board) {
        const int status = command_failed("", board.error(), json_failures);
        return client::stop_signal() != 0 ? 128 + client::stop_signal() : status;
    }
    auto result = chosen->action(*board, output);
    if (!result) {
        const int status = command_failed(subcommand_name(), result.error(), json_failures);
        // Ended by a signal that asked to stop: the shell's status for it.
        return finish(client::stop_signal() != 0 ? 128 + client::stop_signal() : status,
                      json_failures);
    }
    return finish(EXIT_OK, json_failures);
}

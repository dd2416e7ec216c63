/*
 * Decides whether a status and payload are an answer the service may give to one request, working
 * only from the command code and the request payload. rule_for maps each code to a Rule, decoding
 * the payload with the command's record type where it has one, so a failed decode gives the exact
 * refusal text and a successful one gives the expected success size. check_answer then tests the
 * status against the Rule in a fixed order: unknown code, then refusal, then per status, with
 * check_success adding checks on the content of some commands. Every mismatch goes to check or
 * fail, which abort the run.
 */
#include "answers.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "check.hpp"
#include "log/log.hpp"
#include "protocol/error.hpp"
#include "protocol/records.hpp"

namespace fuzz {

namespace {

using protocol::Status;

// Everything check_answer needs about one command. A default Rule is a supported command with no
// refusal, any success size and no Busy or TimeOut, as get_bitstream_version and
// uart_receive_fifo_dump use.
struct Rule {
    std::string_view name;
    // False only for codes rule_for does not list; then only an empty Unsupported answer passes.
    bool supported = true;
    // The exact InternalError text when the payload does not decode.
    std::optional<std::string> refusal;
    // The only possible answer is success.
    bool always_succeeds = false;
    // The payload size of a success; any when empty.
    std::optional<std::size_t> success_length;
    // Busy and TimeOut are possible answers.
    bool transfer = false;
    // The prefix this command's decode refusals start with. An InternalError for a payload that
    // did decode must not start with it; empty turns that test off.
    std::string_view decode_prefix;
};

// Success length for commands whose success carries no payload, whatever the record decoded to.
constexpr auto NOTHING = [](const auto&) -> std::size_t { return 0; };

// Decodes the payload as record R. A failure fixes the refusal to the prefix followed by the
// decode error's text and leaves any success size open. A success leaves the refusal empty and
// asks success_length for the size from the decoded record.
template <protocol::Record R, typename Length>
Rule decoding(std::string_view name, std::string_view prefix, std::span<const std::uint8_t> payload,
              Length success_length) {
    Rule rule{.name = name, .decode_prefix = prefix};
    const auto record = protocol::decode<R>(payload);
    if (!record) {
        rule.refusal = std::string(prefix) + record.error().text();
    } else {
        rule.success_length = success_length(*record);
    }
    return rule;
}

// For commands without a request record: the payload is never decoded, so there is no refusal,
// only a fixed success size.
Rule fixed(std::string_view name, std::size_t success_length) {
    return {.name = name, .success_length = success_length};
}

// Lowercases ASCII letters only, so "DEBUG" and "debug" are judged the same and other bytes pass
// unchanged. A name parse_level accepts must succeed with an empty payload. Any other name is
// refused with fixed text and, having no decode prefix, is not held to the prefix test.
Rule log_level(std::span<const std::uint8_t> payload) {
    std::string name(payload.begin(), payload.end());
    std::transform(name.begin(), name.end(), name.begin(), [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    Rule rule{.name = "set_log_level"};
    if (logging::parse_level(name)) {
        rule.always_succeeds = true;
        rule.success_length = 0;
    } else {
        rule.refusal = "Invalid log level";
    }
    return rule;
}

// Sums only the segments whose bit in tsf_rw is set, bit k for segment k: lengths {3, 5} with
// tsf_rw 0b10 give 5, since only segment 1 counts.
std::size_t i2c_received(const protocol::I2cTransceive& transfer) {
    std::size_t total = 0;
    for (std::size_t segment = 0; segment < transfer.tsf_lens.size(); ++segment) {
        if (((transfer.tsf_rw >> segment) & 1U) != 0) {
            total += transfer.tsf_lens[segment];
        }
    }
    return total;
}

// clang-format off
Rule rule_for(std::uint16_t command, std::span<const std::uint8_t> p) {
    using namespace protocol;
    // Shared refusal prefixes for the wrapper records; commands with their own record pass their
    // own prefix instead.
    constexpr std::string_view U8 = "parse u8 error:";
    constexpr std::string_view U16 = "parse u16 error:";
    constexpr std::string_view U32 = "parse u32 error:";
    constexpr std::string_view RANGE = "parse u8 range error:";
    switch (command) {
        case 0x0001: return fixed("get_configuration", wire_width<Configuration>());
        case 0x0004: return decoding<ReadRegister>("read_register", "parse read_register error:", p, [](const auto&) -> std::size_t { return 4; });
        case 0x0005: return decoding<WriteRegister>("write_register", "parse write_register error:", p, NOTHING);
        case 0x0006: return log_level(p);
        case 0x0007: return {.name = "get_bitstream_version"};
        case 0x0100: return decoding<U8Wrapper>("osc_set_channel_enable", U8, p, NOTHING);
        case 0x0104: return decoding<ChannelGain>("osc_set_channel_gain", "parse channel_gain error:", p, NOTHING);
        case 0x0105: return decoding<ChannelGain>("osc_set_channel_gain_raw", "parse channel_gain_raw error:", p, NOTHING);
        case 0x0108: return decoding<U32Wrapper>("osc_set_sample_clock_phase", U32, p, NOTHING);
        case 0x0124: return decoding<U32Wrapper>("osc_set_trigger_delay", U32, p, NOTHING);
        case 0x0125: return decoding<U32Wrapper>("osc_set_sample_length", U32, p, NOTHING);
        case 0x0126: return fixed("osc_set_single", 0);
        case 0x0127: return fixed("osc_get_trigger_status", 4);
        case 0x0128: return decoding<U32Wrapper>("osc_set_sample_clock", U32, p, NOTHING);
        case 0x0129: return fixed("osc_set_force", 0);
        // Success carries two bytes per sample, so a length of 100 expects 200 bytes.
        case 0x0130: return decoding<ChannelWave>("osc_get_channel_wave", "parse channel_wave error:", p, [](const ChannelWave& wave) { return 2 * std::size_t{wave.length}; });
        case 0x0150: return decoding<U8Range<0, 3>>("osc_set_trigger_source", RANGE, p, NOTHING);
        case 0x0151: return decoding<U8Range<0, 1>>("osc_set_trigger_mode", RANGE, p, NOTHING);
        case 0x0152: return decoding<U8Range<0, 2>>("osc_set_trigger_edge", RANGE, p, NOTHING);
        case 0x0153: return decoding<I16Wrapper>("osc_set_trigger_edge_level", U16, p, NOTHING);
        case 0x0200: return decoding<U8Wrapper>("tgt_set_voltage_enable", U8, p, NOTHING);
        case 0x0201: return decoding<U32Wrapper>("tgt_set_voltage_value", U32, p, NOTHING);
        case 0x0202: return decoding<U32Wrapper>("tgt_set_clock_value", U32, p, NOTHING);
        case 0x0203: return decoding<U8Wrapper>("tgt_set_voltage_raw_value", U8, p, NOTHING);
        case 0x0204: return decoding<U8Wrapper>("tgt_set_clock_enable", U8, p, NOTHING);
        case 0x023C: return decoding<SpiTransceive>("spi_transceive", "parse spi_transceive error:", p, [](const SpiTransceive& t) -> std::size_t { return t.rx_len; });
        case 0x023D: return decoding<U8Range<0, 1>>("spi_enable", RANGE, p, NOTHING);
        case 0x023E: return fixed("spi_reset", 0);
        case 0x023F: return decoding<SpiConfig>("spi_config", "parse spi_config error:", p, NOTHING);
        // Only this command and uart_transceive may answer Busy or TimeOut. The flag is set after
        // decoding, but a refusal returns in check_answer before the flag is read.
        case 0x024A: {
            Rule rule = decoding<I2cTransceive>("i2c_transceive", "parse i2c_transceive error:", p, i2c_received);
            rule.transfer = true;
            return rule;
        }
        case 0x024B: return decoding<U8Range<0, 1>>("i2c_enable", RANGE, p, NOTHING);
        case 0x024C: return fixed("i2c_reset", 0);
        case 0x024D: return decoding<I2cConfig>("i2c_config", "parse i2c config error:", p, NOTHING);
        case 0x0260: return decoding<U8Range<0, 1>>("uart_enable", RANGE, p, NOTHING);
        case 0x0261: return fixed("uart_reset", 0);
        case 0x0262: return decoding<UartConfig>("uart_config", "parse uart_config error:", p, NOTHING);
        case 0x0263: {
            Rule rule = decoding<UartTransceive>("uart_transceive", "parse uart_transceive error:", p, [](const UartTransceive& t) -> std::size_t { return t.rx_len; });
            rule.transfer = true;
            return rule;
        }
        case 0x0264: return fixed("uart_receive_fifo_remained", 2);
        case 0x0265: return {.name = "uart_receive_fifo_dump"};
        case 0x0266: return fixed("uart_receive_fifo_clear", 0);
        // Any code not listed here, whatever its payload.
        default: return {.name = "unsupported code", .supported = false};
    }
}
// clang-format on

std::string_view as_text(std::span<const std::uint8_t> bytes) {
    // A view over the same bytes with no copy, valid only while the span's data lives.
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The size test runs first, and check aborts on a mismatch, so the content tests below see a
// payload of the expected size whenever one is set.
void check_success(std::uint16_t command, const Rule& rule, std::span<const std::uint8_t> answer) {
    if (rule.success_length) {
        check(answer.size() == *rule.success_length,
              "{} (0x{:04x}) succeeded with {} bytes, expected {}", rule.name, command,
              answer.size(), *rule.success_length);
    }
    if (command == 0x0001) {
        // Both channels always report enabled (offsets 26 and 28).
        check(answer[26] == 1 && answer[28] == 1, "get_configuration reports a channel disabled");
    } else if (command == 0x0007) {
        // The rule allows any size, but the text must be non-empty printable ASCII, 0x20 to 0x7E.
        check(!answer.empty() && std::all_of(answer.begin(), answer.end(),
                                             [](std::uint8_t c) { return c >= 0x20 && c < 0x7F; }),
              "get_bitstream_version answered \"{}\"", as_text(answer));
    }
}

}  // namespace

void check_answer(const protocol::RequestHeader& header, std::span<const std::uint8_t> payload,
                  std::uint16_t status, std::span<const std::uint8_t> answer) {
    // The Rule comes from the request alone, before the answer is looked at.
    const Rule rule = rule_for(header.command, payload);
    const std::string_view text = as_text(answer);
    if (!rule.supported) {
        check(status == static_cast<std::uint16_t>(Status::Unsupport) && answer.empty(),
              "code 0x{:04x} answered status 0x{:04x} with {} bytes, expected Unsupported",
              header.command, status, answer.size());
        return;
    }
    // Known codes must never answer Unsupported, whatever the payload.
    check(status != static_cast<std::uint16_t>(Status::Unsupport), "{} answered Unsupported",
          rule.name);
    // A payload that did not decode allows only this one refusal; success, Busy and any other
    // error text all fail.
    if (rule.refusal) {
        check(status == static_cast<std::uint16_t>(Status::InternalError) && text == *rule.refusal,
              "{} answered status 0x{:04x} \"{}\", expected the refusal \"{}\"", rule.name, status,
              text, *rule.refusal);
        return;
    }
    // Status values outside the enumerators match no case and reach the fail below. Unsupport does
    // too, though the check above has already aborted on it.
    switch (static_cast<Status>(status)) {
        case Status::Success:
            check_success(header.command, rule, answer);
            return;
        case Status::Busy:
        case Status::TimeOut:
            // Busy and TimeOut come with no payload, and only from transfer commands.
            check(rule.transfer && answer.empty(), "{} answered status 0x{:04x} with {} bytes",
                  rule.name, status, answer.size());
            return;
        case Status::InternalError:
            check(!rule.always_succeeds, "{} failed with \"{}\"", rule.name, text);
            // Any other internal error must be non-empty, valid UTF-8 text. For a command with a
            // record, it must also not look like a decode refusal, since its payload decoded.
            check(!answer.empty() && valid_utf8(answer) &&
                      (rule.decode_prefix.empty() || !text.starts_with(rule.decode_prefix)),
                  "{} failed with \"{}\"", rule.name, text);
            return;
        case Status::Unsupport:
            break;
    }
    fail(fmt::format("{} answered status 0x{:04x}", rule.name, status));
}

}  // namespace fuzz

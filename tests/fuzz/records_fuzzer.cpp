// libFuzzer target: every payload record's decoder.
//
// The outcome for each record is worked out here, field by field from the record's
// description (widths from the member types, the values read big-endian, the validations), and
// compared with what decode<R> returns:
// - a record that decodes encodes back to exactly the bytes it was read from (all of them for
//   the transfer records, whose data takes the rest), decoding those gives the same record, and
//   its debug form is "<Name> { ... }";
// - a refused value belongs to the first validated field outside its bounds, at the offset where
//   its record starts;
// - a short payload names the first field that does not fit, under every record around it;
// - the error text is the one docs/protocol.md lays out, byte for byte, in valid UTF-8, and a
//   handler's report of it is its decode prefix followed by that text.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "check.hpp"
#include "protocol/records.hpp"

namespace {

using protocol::DecodeError;
using protocol::DESCRIPTION;

constexpr std::string_view RECORDS_FILE = "protocol/include/protocol/records.hpp";

struct Expected {
    enum class Kind { Decodes, Missing, Refused };
    Kind kind = Kind::Decodes;
    std::string message;         // Refused: the validation message
    std::uint64_t position = 0;  // Refused: where the refusing record starts
    // "While parsing field '<field>' in <Record>", innermost record first.
    std::vector<std::string> contexts;
};

std::uint64_t read_unsigned(std::span<const std::uint8_t> bytes) {
    std::uint64_t value = 0;
    for (const std::uint8_t byte : bytes) {
        value = (value << 8) | byte;
    }
    return value;
}

// What decoding R from `cursor` must give; `cursor` ends after the bytes a success reads.
template <protocol::Record R>
Expected expect(std::span<const std::uint8_t> payload, std::size_t& cursor) {
    const std::size_t start = cursor;
    Expected outcome;
    const auto step = [&](const auto& field) {
        using Member = typename std::remove_cvref_t<decltype(field)>::Member;
        const auto context = [&] {
            return fmt::format("While parsing field '{}' in {}", field.name, DESCRIPTION<R>.name);
        };
        if constexpr (std::same_as<Member, protocol::Bytes>) {
            cursor = payload.size();
            return true;
        } else if constexpr (protocol::Record<Member>) {
            outcome = expect<Member>(payload, cursor);
            if (outcome.kind != Expected::Kind::Decodes) {
                outcome.contexts.push_back(context());
                return false;
            }
            return true;
        } else {
            constexpr std::size_t WIDTH = protocol::wire_width<Member>();
            if (payload.size() - cursor < WIDTH) {
                outcome.kind = Expected::Kind::Missing;
                outcome.contexts.push_back(context());
                return false;
            }
            const auto bytes = payload.subspan(cursor, WIDTH);
            cursor += WIDTH;
            if constexpr (std::unsigned_integral<Member>) {
                const std::uint64_t value = read_unsigned(bytes);
                if (field.validation &&
                    (value < field.validation->min || value > field.validation->max)) {
                    outcome.kind = Expected::Kind::Refused;
                    outcome.message = std::string(field.validation->message);
                    outcome.position = start;
                    return false;
                }
            }
            return true;
        }
    };
    std::apply([&](const auto&... fields) { (step(fields) && ...); }, DESCRIPTION<R>.fields);
    if (outcome.kind != Expected::Kind::Decodes) {
        cursor = start;
    }
    return outcome;
}

template <protocol::Record R>
void check_decoded(std::span<const std::uint8_t> payload, std::size_t read, const R& record) {
    const std::string_view name = DESCRIPTION<R>.name;
    const protocol::Bytes wire = protocol::encode(record);
    fuzz::check(wire.size() == read && std::equal(wire.begin(), wire.end(), payload.begin()),
                "{}: encodes to {} bytes that differ from the {} it was read from", name,
                wire.size(), read);
    const auto again = protocol::decode<R>(wire);
    fuzz::check(again.has_value() && *again == record, "{}: its own encoding decodes differently",
                name);
    const std::string shown = protocol::debug(record);
    fuzz::check(shown.starts_with(std::string(name) + " { ") && shown.ends_with(" }") &&
                    fuzz::valid_utf8(shown),
                "{}: debug form \"{}\"", name, shown);
}

template <protocol::Record R>
void check_refused(const Expected& expected, const DecodeError& error) {
    const std::string_view name = DESCRIPTION<R>.name;
    const bool missing = expected.kind == Expected::Kind::Missing;
    const std::string innermost = missing ? std::string("failed to fill whole buffer")
                                          : fuzz::refusal_text(expected.message, expected.position);
    const std::string text = error.text();
    if (expected.contexts.empty()) {
        fuzz::check(error.kind() == DecodeError::Kind::Assertion &&
                        error.message() == expected.message &&
                        error.position() == expected.position && text == innermost,
                    "{}: refusal \"{}\", expected \"{}\"", name, text, innermost);
    } else {
        const DecodeError* inner = error.inner();
        fuzz::check(error.kind() == DecodeError::Kind::WithContext && inner != nullptr &&
                        inner->kind() == (missing ? DecodeError::Kind::EndOfData
                                                  : DecodeError::Kind::Assertion) &&
                        inner->text() == innermost,
                    "{}: error \"{}\", expected \"{}\" in context", name, text, innermost);
        const auto& contexts = error.contexts();
        fuzz::check(contexts.size() == expected.contexts.size(),
                    "{}: {} context lines, expected {}", name, contexts.size(),
                    expected.contexts.size());
        std::vector<fuzz::ContextLine> lines;
        for (std::size_t i = 0; i < contexts.size(); ++i) {
            const auto& context = contexts[i];
            fuzz::check(context.message == expected.contexts[i] && context.file == RECORDS_FILE &&
                            context.line > 0 && !context.code,
                        "{}: context \"{}\" at {}:{}, expected \"{}\" at {}", name, context.message,
                        context.file, context.line, expected.contexts[i], RECORDS_FILE);
            lines.push_back({context.message, context.file, context.line});
        }
        const std::string block = fuzz::decode_error_block(innermost, lines);
        fuzz::check(text == block, "{}: error text\n{}\nexpected\n{}", name, text, block);
    }
    fuzz::check(fuzz::valid_utf8(text), "{}: error text is not UTF-8", name);
    const DecodeError copy = error;
    fuzz::check(copy.kind() == error.kind() && copy.message() == error.message() &&
                    copy.contexts().size() == error.contexts().size() &&
                    (copy.inner() == nullptr) == (error.inner() == nullptr),
                "{}: a copy of the error differs", name);
    constexpr std::string_view PREFIX = "parse record error:";
    const protocol::ErrorChain report = protocol::parse_error(PREFIX, error);
    fuzz::check(report.messages().size() == 1 && report.message() == std::string(PREFIX) + text,
                "{}: report \"{}\"", name, report.message());
}

template <protocol::Record R>
void check_record(std::span<const std::uint8_t> payload) {
    std::size_t read = 0;
    const Expected expected = expect<R>(payload, read);
    const auto decoded = protocol::decode<R>(payload);
    const std::string_view name = DESCRIPTION<R>.name;
    if (expected.kind == Expected::Kind::Decodes) {
        fuzz::check(decoded.has_value(), "{}: {} bytes refused with \"{}\"", name, payload.size(),
                    decoded ? std::string() : decoded.error().text());
        check_decoded(payload, read, *decoded);
        return;
    }
    fuzz::check(!decoded.has_value(), "{}: {} bytes decode, expected a refusal", name,
                payload.size());
    check_refused<R>(expected, decoded.error());
}

using Check = void (*)(std::span<const std::uint8_t>);

// In the order of docs/protocol.md; the first input byte picks one (modulo their number).
constexpr std::array<Check, 17> CHECKS = {
    check_record<protocol::U8Wrapper>,     check_record<protocol::I16Wrapper>,
    check_record<protocol::U32Wrapper>,    check_record<protocol::U8Range<0, 1>>,
    check_record<protocol::U8Range<0, 2>>, check_record<protocol::U8Range<0, 3>>,
    check_record<protocol::ReadRegister>,  check_record<protocol::WriteRegister>,
    check_record<protocol::ChannelGain>,   check_record<protocol::ChannelWave>,
    check_record<protocol::I2cConfig>,     check_record<protocol::SpiConfig>,
    check_record<protocol::UartConfig>,    check_record<protocol::I2cTransceive>,
    check_record<protocol::SpiTransceive>, check_record<protocol::UartTransceive>,
    check_record<protocol::Configuration>,
};

}  // namespace

// Input: one byte that picks the record, then the payload.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    CHECKS[data[0] % CHECKS.size()](std::span(data + 1, size - 1));
    return 0;
}

// Declarative payload records. Each record has one description: its name, where the description
// is written, and its fields in wire order (name, member, validation). The wire width of a field
// follows from its member type: integers are big-endian of their own size, arrays are their
// elements in order, a nested record is its own fields, and a trailing `Bytes` member takes the
// rest of the payload. That description drives `decode`, `encode` and `debug`, so the wire
// layout, the error texts and the log form of a record cannot drift apart.
#pragma once

#include <fmt/format.h>

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "protocol/decode_error.hpp"
#include "protocol/frame.hpp"

namespace protocol {

// Selects a record's description by overload resolution: `description(RecordTag<R>{})`.
template <class R>
struct RecordTag {};

template <class R>
concept Record = requires {
    description(RecordTag<R>{});
};

// Inclusive bounds of an unsigned field and the message of a value outside them.
struct Validation {
    std::uint64_t min = 0;
    std::uint64_t max = 0;
    std::string_view message;

    constexpr bool admits(std::uint64_t value) const { return value >= min && value <= max; }
};

template <class R, class M>
struct Field {
    using Member = M;

    std::string_view name;
    M R::*member;
    std::optional<Validation> validation;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view name, M R::*member) {
    return {name, member, std::nullopt};
}

template <class R, std::unsigned_integral M>
constexpr Field<R, M> field(std::string_view name, M R::*member, Validation validation) {
    return {name, member, validation};
}

// Error texts name description files relative to the source tree, so what a client receives
// does not depend on where the service was built.
constexpr std::string_view source_path(std::string_view file) {
    constexpr std::string_view TREE_ROOT_MARK = "protocol/include/";
    const std::size_t at = file.rfind(TREE_ROOT_MARK);
    return at == std::string_view::npos ? file : file.substr(at);
}

// A record's name. Converting the name literal records the place of the conversion, which is
// the record's description.
struct RecordName {
    std::string_view name;
    std::string_view file;
    std::uint32_t line;

    consteval RecordName(const char* text,  // NOLINT: implicit, to capture the caller's location
                         std::source_location location = std::source_location::current())
        : name(text), file(source_path(location.file_name())), line(location.line()) {}
};

template <class R, class... Fields>
struct Description {
    std::string_view name;
    std::string_view file;
    std::uint32_t line;
    std::tuple<Fields...> fields;
};

template <class... M>
consteval bool rest_is_last() {
    constexpr std::array<bool, sizeof...(M)> IS_REST = {std::same_as<M, Bytes>...};
    for (std::size_t i = 0; i + 1 < IS_REST.size(); ++i) {
        if (IS_REST[i]) {
            return false;
        }
    }
    return true;
}

template <class R, class... M>
constexpr Description<R, Field<R, M>...> describe(RecordName name, Field<R, M>... fields) {
    static_assert(sizeof...(M) > 0, "a record has at least one field");
    static_assert(rest_is_last<M...>(), "only the last field may take the rest of the payload");
    return {name.name, name.file, name.line, std::tuple{fields...}};
}

template <Record R>
inline constexpr auto DESCRIPTION = description(RecordTag<R>{});

// A message known at compile time that is built from numbers ("Value must be between 0 and 3").
class FixedText {
  public:
    constexpr FixedText& operator<<(std::string_view text) {
        for (const char c : text) {
            data_[size_++] = c;
        }
        return *this;
    }
    constexpr FixedText& operator<<(std::uint64_t number) {
        std::array<char, 20> digits{};
        std::size_t count = 0;
        do {
            digits[count++] = static_cast<char>('0' + number % 10);
            number /= 10;
        } while (number != 0);
        while (count > 0) {
            data_[size_++] = digits[--count];
        }
        return *this;
    }
    constexpr std::string_view view() const { return {data_.data(), size_}; }

  private:
    std::array<char, 64> data_{};
    std::size_t size_ = 0;
};

// Bytes a value of type T occupies on the wire; a trailing `Bytes` field is not counted.
template <class T>
constexpr std::size_t wire_width() {
    if constexpr (std::integral<T>) {
        return sizeof(T);
    } else if constexpr (std::same_as<T, Bytes>) {
        return 0;
    } else if constexpr (Record<T>) {
        return std::apply(
            [](const auto&... fields) {
                return (wire_width<typename std::remove_cvref_t<decltype(fields)>::Member>() + ...);
            },
            DESCRIPTION<T>.fields);
    } else {
        return std::tuple_size_v<T> * wire_width<typename T::value_type>();
    }
}

namespace detail {

// Cold path of every decoder: `error` under "While parsing field '<field>' in <record>".
DecodeError in_field(DecodeError error, std::string_view record, std::string_view field,
                     std::string_view file, std::uint32_t line);

template <std::integral T>
T read_big_endian(std::span<const std::uint8_t> bytes) {
    std::make_unsigned_t<T> value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        value = static_cast<std::make_unsigned_t<T>>((value << 8U) | bytes[i]);
    }
    return static_cast<T>(value);
}

template <class T>
T read_wire(std::span<const std::uint8_t> bytes) {
    if constexpr (std::integral<T>) {
        return read_big_endian<T>(bytes);
    } else {
        using Element = typename T::value_type;
        constexpr std::size_t WIDTH = wire_width<Element>();
        T value{};
        for (std::size_t i = 0; i < value.size(); ++i) {
            value[i] = read_wire<Element>(bytes.subspan(i * WIDTH, WIDTH));
        }
        return value;
    }
}

template <class R>
std::expected<R, DecodeError> decode_at(std::span<const std::uint8_t> payload, std::size_t& cursor);

// Reads one field at `cursor`. Returns false with `error` set when the field is missing or
// fails its validation; `start` is where the record began.
template <class D, class R, class M>
bool decode_field(const D& record_description, const Field<R, M>& field,
                  std::span<const std::uint8_t> payload, std::size_t start, std::size_t& cursor,
                  R& record, std::optional<DecodeError>& error) {
    M& value = record.*field.member;
    if constexpr (std::same_as<M, Bytes>) {
        const auto rest = payload.subspan(cursor);
        value.assign(rest.begin(), rest.end());
        cursor = payload.size();
        return true;
    } else if constexpr (Record<M>) {
        auto nested = decode_at<M>(payload, cursor);
        if (!nested) {
            error = in_field(std::move(nested.error()), record_description.name, field.name,
                             record_description.file, record_description.line);
            return false;
        }
        value = std::move(*nested);
        return true;
    } else {
        constexpr std::size_t WIDTH = wire_width<M>();
        if (payload.size() - cursor < WIDTH) {
            error = in_field(DecodeError::end_of_data(), record_description.name, field.name,
                             record_description.file, record_description.line);
            return false;
        }
        value = read_wire<M>(payload.subspan(cursor, WIDTH));
        cursor += WIDTH;
        if constexpr (std::unsigned_integral<M>) {
            if (field.validation && !field.validation->admits(value)) {
                error = DecodeError::assertion(start, std::string(field.validation->message));
                return false;
            }
        }
        return true;
    }
}

template <class R>
std::expected<R, DecodeError> decode_at(std::span<const std::uint8_t> payload,
                                        std::size_t& cursor) {
    const std::size_t start = cursor;
    R record{};
    std::optional<DecodeError> error;
    const bool complete = std::apply(
        [&](const auto&... fields) {
            return (decode_field(DESCRIPTION<R>, fields, payload, start, cursor, record, error) &&
                    ...);
        },
        DESCRIPTION<R>.fields);
    if (!complete) {
        cursor = start;
        return std::unexpected(std::move(*error));
    }
    return record;
}

template <class T>
void write_wire(const T& value, Bytes& out);

template <class T>
void write_debug(const T& value, std::string& out);

}  // namespace detail

// Decodes R from the start of `payload`. Fields are read in order; a field's validation runs
// before the next field is read; a trailing `Bytes` field takes the rest of `payload`, other
// bytes after the record are ignored.
// Returns: WithContext over EndOfData naming the first missing field, or the bare Assertion
// (at the record start) of the first field that fails its validation.
template <Record R>
std::expected<R, DecodeError> decode(std::span<const std::uint8_t> payload) {
    std::size_t cursor = 0;
    return detail::decode_at<R>(payload, cursor);
}

// Appends exactly the bytes `decode` reads. Validates nothing: a value read back from the
// hardware is sent as read.
template <Record R>
void encode(const R& record, Bytes& out) {
    std::apply(
        [&](const auto&... fields) { (detail::write_wire(record.*fields.member, out), ...); },
        DESCRIPTION<R>.fields);
}

template <Record R>
Bytes encode(const R& record) {
    Bytes out;
    out.reserve(wire_width<R>());
    encode(record, out);
    return out;
}

// "I2cConfig { addr: 80, speed: 1 }"; numbers in decimal, sequences as "[159, 0]".
template <Record R>
std::string debug(const R& record) {
    std::string out;
    detail::write_debug(record, out);
    return out;
}

namespace detail {

template <class T>
void write_wire(const T& value, Bytes& out) {
    if constexpr (std::integral<T>) {
        const auto bits = static_cast<std::make_unsigned_t<T>>(value);
        for (std::size_t i = sizeof(T); i > 0; --i) {
            out.push_back(static_cast<std::uint8_t>(bits >> (8 * (i - 1))));
        }
    } else if constexpr (std::same_as<T, Bytes>) {
        out.insert(out.end(), value.begin(), value.end());
    } else if constexpr (Record<T>) {
        encode(value, out);
    } else {
        for (const auto& element : value) {
            write_wire(element, out);
        }
    }
}

template <class T>
void write_debug(const T& value, std::string& out) {
    if constexpr (std::integral<T>) {
        // Widened so that 8-bit fields print as numbers.
        fmt::format_to(std::back_inserter(out), "{}", static_cast<std::int64_t>(value));
    } else if constexpr (Record<T>) {
        out += DESCRIPTION<T>.name;
        out += " { ";
        std::string_view separator;
        const auto write_field = [&](const auto& field) {
            out += separator;
            out += field.name;
            out += ": ";
            write_debug(value.*field.member, out);
            separator = ", ";
        };
        std::apply([&](const auto&... fields) { (write_field(fields), ...); },
                   DESCRIPTION<T>.fields);
        out += " }";
    } else {
        out += '[';
        std::string_view separator;
        for (const auto& element : value) {
            out += separator;
            write_debug(element, out);
            separator = ", ";
        }
        out += ']';
    }
}

}  // namespace detail

}  // namespace protocol

// Helpers shared by the record tests.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <span>
#include <string>

#include "protocol/records.hpp"

namespace protocol {

// Lets GoogleTest print records in their debug form.
template <Record R>
void PrintTo(const R& record, std::ostream* out) {
    *out << debug(record);
}

namespace test {

// A decode error in brief: the text of a bare error, or the inner text followed by each
// context message ("failed to fill whole buffer <- While parsing field ...").
inline std::string brief(const DecodeError& error) {
    if (error.kind() != DecodeError::Kind::WithContext) {
        return error.text();
    }
    std::string text = error.inner()->text();
    for (const auto& context : error.contexts()) {
        text += " <- " + context.message;
    }
    return text;
}

// What decoding R from `payload` gives, as text: the debug form or the brief error.
template <Record R>
std::string outcome(std::span<const std::uint8_t> payload) {
    const auto decoded = decode<R>(payload);
    return decoded ? debug(*decoded) : brief(decoded.error());
}

using Outcome = std::string (*)(std::span<const std::uint8_t>);

inline std::string missing(std::string_view field, std::string_view record) {
    return fmt::format("failed to fill whole buffer <- While parsing field '{}' in {}", field,
                       record);
}

inline std::string at_record_start(std::string_view message) {
    return std::string(message) + " at 0x0";
}

struct OutcomeCase {
    std::string label;
    Outcome decode;
    Bytes payload;
    std::string expected;
};

inline void expect_outcomes(std::span<const OutcomeCase> cases) {
    for (const OutcomeCase& c : cases) {
        EXPECT_EQ(c.decode(c.payload), c.expected) << c.label;
    }
}

}  // namespace test
}  // namespace protocol

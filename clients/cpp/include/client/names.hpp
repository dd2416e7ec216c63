// Words for values that people think of by name: the trigger settings as the board's panel shows
// them, switches as on and off, log levels; and the nearest of a set of words to a misspelt one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace client {

struct ValueWord {
    std::string_view word;
    std::uint8_t value;
};

// A value given by number or by one of its words. `words` lists the words people read (the
// panel's letters are accepted too, as `letters`); `max` is the highest number the service
// accepts.
struct ValueNames {
    std::string_view what;
    std::span<const ValueWord> words;
    std::span<const ValueWord> letters;
    std::uint8_t max;
    // The panel's letter of each value, in order; empty where the panel shows none.
    std::string_view panel;
};

// Trigger source: none, a, b, p (the panel's N, A, B, P); 0 to 3.
extern const ValueNames TRIGGER_SOURCE;
// Trigger mode: e, p, as on the panel; 0 or 1.
extern const ValueNames TRIGGER_MODE;
// Trigger edge: up, down, either (the panel's U, D, E); 0 to 2.
extern const ValueNames TRIGGER_EDGE;
// Switches: off and on; 0 and 1.
extern const ValueNames SWITCH;

// The levels of set_log_level, lowest first.
inline constexpr std::string_view LOG_LEVELS[] = {"trace", "debug", "info", "warn", "error"};

// The value of `text`: one of the words or letters (any case), or nothing.
std::optional<std::uint8_t> word_value(const ValueNames& names, std::string_view text);

// "up, down or either (the panel's U, D, E), or 0 to 2".
std::string accepted_words(const ValueNames& names);

// The word of a value for people ("up"), or the number when there is none.
std::string value_word(const ValueNames& names, std::int64_t value);

// The word of `candidates` that `typed` most likely means: one a typo or two away (an
// underscore counts as a dash, case is ignored), or the only one that starts with it.
std::optional<std::string> nearest_word(std::string_view typed,
                                        std::span<const std::string> candidates);

// "either or" lists: "a, b or c".
std::string or_list(std::span<const std::string> words);

}  // namespace client

#include "client/names.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <iterator>

namespace client {

namespace {

constexpr std::array<ValueWord, 4> SOURCE_WORDS = {{{"none", 0}, {"a", 1}, {"b", 2}, {"p", 3}}};
constexpr std::array<ValueWord, 1> SOURCE_LETTERS = {{{"n", 0}}};
constexpr std::array<ValueWord, 2> MODE_WORDS = {{{"e", 0}, {"p", 1}}};
constexpr std::array<ValueWord, 3> EDGE_WORDS = {{{"up", 0}, {"down", 1}, {"either", 2}}};
constexpr std::array<ValueWord, 3> EDGE_LETTERS = {{{"u", 0}, {"d", 1}, {"e", 2}}};
constexpr std::array<ValueWord, 2> SWITCH_WORDS = {{{"off", 0}, {"on", 1}}};

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (c == '_') {
            c = '-';
        }
    }
    return out;
}

// Edits (insertions, deletions, substitutions, swaps of neighbours) from `a` to `b`.
std::size_t distance(std::string_view a, std::string_view b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) {
        d[i][0] = i;
    }
    for (std::size_t j = 0; j <= b.size(); ++j) {
        d[0][j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

}  // namespace

const ValueNames TRIGGER_SOURCE{"trigger source", SOURCE_WORDS, SOURCE_LETTERS, 3, "NABP"};
const ValueNames TRIGGER_MODE{"trigger mode", MODE_WORDS, {}, 1, "EP"};
const ValueNames TRIGGER_EDGE{"trigger edge", EDGE_WORDS, EDGE_LETTERS, 2, "UDE"};
const ValueNames SWITCH{"switch", SWITCH_WORDS, {}, 1, ""};

std::optional<std::uint8_t> word_value(const ValueNames& names, std::string_view text) {
    const std::string typed = lower(text);
    for (const auto& list : {names.words, names.letters}) {
        for (const ValueWord& word : list) {
            if (word.word == typed) {
                return word.value;
            }
        }
    }
    return std::nullopt;
}

std::string or_list(std::span<const std::string> words) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) {
            out += i + 1 == words.size() ? " or " : ", ";
        }
        out += words[i];
    }
    return out;
}

std::string accepted_words(const ValueNames& names) {
    std::vector<std::string> words;
    for (const ValueWord& word : names.words) {
        words.emplace_back(word.word);
    }
    std::string out = or_list(words);
    if (!names.panel.empty()) {
        std::string letters;
        for (const char letter : names.panel) {
            letters += (letters.empty() ? "" : ", ") + std::string(1, letter);
        }
        out += fmt::format(" (the panel's {})", letters);
    }
    return out + fmt::format(", or 0 to {}", names.max);
}

std::string value_word(const ValueNames& names, std::int64_t value) {
    for (const ValueWord& word : names.words) {
        if (word.value == value) {
            return std::string(word.word);
        }
    }
    return std::to_string(value);
}

std::optional<std::string> nearest_word(std::string_view typed,
                                        std::span<const std::string> candidates) {
    const std::string wanted = lower(typed);
    if (wanted.empty()) {
        return std::nullopt;
    }
    // Close enough to be a typo: one edit in a short word, two in a longer one.
    const std::size_t allowed = wanted.size() <= 4 ? 1 : 2;
    std::optional<std::string> best;
    std::size_t best_distance = allowed + 1;
    std::vector<const std::string*> extending;
    for (const std::string& candidate : candidates) {
        const std::string word = lower(candidate);
        const std::size_t d = distance(wanted, word);
        if (d < best_distance) {
            best_distance = d;
            best = candidate;
        }
        if (word.starts_with(wanted)) {
            extending.push_back(&candidate);
        }
    }
    if (best) {
        return best;
    }
    if (extending.size() == 1) {
        return *extending.front();
    }
    return std::nullopt;
}

}  // namespace client

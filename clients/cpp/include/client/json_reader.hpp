// A small JSON reader for the files and output of the clients (a campaign's description,
// boardctl's --json): objects, arrays, strings with the common escapes, numbers (integers
// exactly, others as double) and the three literals. Malformed text, or nesting deeper than
// 64, reads as nothing.
#pragma once

#include <cctype>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace client {

struct JsonValue;
using JsonObject = std::map<std::string, JsonValue>;
using JsonArray = std::vector<JsonValue>;

struct JsonValue {
    std::variant<std::nullptr_t, bool, std::int64_t, double, std::string,
                 std::shared_ptr<JsonArray>, std::shared_ptr<JsonObject>>
        value;

    bool is_null() const { return std::holds_alternative<std::nullptr_t>(value); }
    bool is_integer() const { return std::holds_alternative<std::int64_t>(value); }
    bool is_object() const { return std::holds_alternative<std::shared_ptr<JsonObject>>(value); }
    bool is_array() const { return std::holds_alternative<std::shared_ptr<JsonArray>>(value); }
    std::int64_t number() const { return std::get<std::int64_t>(value); }
    const std::string& text() const { return std::get<std::string>(value); }
    const JsonArray& array() const { return *std::get<std::shared_ptr<JsonArray>>(value); }
    const JsonObject& object() const { return *std::get<std::shared_ptr<JsonObject>>(value); }
    const JsonValue& operator[](const std::string& key) const { return object().at(key); }
    // The member `key` of an object; null when this is no object or has no such member.
    const JsonValue* find(const std::string& key) const {
        if (!is_object()) {
            return nullptr;
        }
        const auto found = object().find(key);
        return found == object().end() ? nullptr : &found->second;
    }
};

inline bool operator==(const JsonValue& a, const JsonValue& b) {
    if (a.value.index() != b.value.index()) {
        return false;
    }
    if (a.is_array()) {
        return a.array() == b.array();
    }
    if (a.is_object()) {
        return a.object() == b.object();
    }
    return a.value == b.value;
}

class JsonReader {
  public:
    // Returns: the value, when `text` is one JSON value and nothing but white space follows.
    static std::optional<JsonValue> parse(std::string_view text) {
        JsonReader reader(text);
        auto value = reader.value();
        reader.skip_space();
        if (!value || reader.at_ != text.size()) {
            return std::nullopt;
        }
        return value;
    }

  private:
    explicit JsonReader(std::string_view text) : text_(text) {}

    void skip_space() {
        while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) {
            ++at_;
        }
    }
    bool take(char c) {
        skip_space();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    bool take_word(std::string_view word) {
        if (text_.substr(at_, word.size()) == word) {
            at_ += word.size();
            return true;
        }
        return false;
    }

    std::optional<std::string> string() {
        if (!take('"')) {
            return std::nullopt;
        }
        std::string out;
        while (at_ < text_.size()) {
            const char c = text_[at_++];
            if (c == '"') {
                return out;
            }
            if (static_cast<unsigned char>(c) < 0x20) {
                return std::nullopt;
            }
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_ >= text_.size()) {
                return std::nullopt;
            }
            const char escaped = text_[at_++];
            switch (escaped) {
                case '"':
                case '\\':
                case '/':
                    out += escaped;
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 'u':
                    if (at_ + 4 > text_.size()) {
                        return std::nullopt;
                    }
                    out += "\\u" + std::string(text_.substr(at_, 4));
                    at_ += 4;
                    break;
                default:
                    return std::nullopt;
            }
        }
        return std::nullopt;
    }

    std::optional<JsonValue> value() {
        constexpr int MAX_DEPTH = 64;
        skip_space();
        if (at_ >= text_.size() || depth_ > MAX_DEPTH) {
            return std::nullopt;
        }
        ++depth_;
        auto read = container_or_scalar();
        --depth_;
        return read;
    }

    std::optional<JsonValue> container_or_scalar() {
        const char c = text_[at_];
        if (c == '{') {
            ++at_;
            auto object = std::make_shared<JsonObject>();
            if (take('}')) {
                return JsonValue{object};
            }
            do {
                auto key = string();
                if (!key || !take(':')) {
                    return std::nullopt;
                }
                auto member = value();
                if (!member) {
                    return std::nullopt;
                }
                (*object)[*key] = *member;
            } while (take(','));
            return take('}') ? std::optional(JsonValue{object}) : std::nullopt;
        }
        if (c == '[') {
            ++at_;
            auto array = std::make_shared<JsonArray>();
            if (take(']')) {
                return JsonValue{array};
            }
            do {
                auto element = value();
                if (!element) {
                    return std::nullopt;
                }
                array->push_back(*element);
            } while (take(','));
            return take(']') ? std::optional(JsonValue{array}) : std::nullopt;
        }
        if (c == '"') {
            auto text = string();
            return text ? std::optional(JsonValue{*text}) : std::nullopt;
        }
        if (take_word("true")) {
            return JsonValue{true};
        }
        if (take_word("false")) {
            return JsonValue{false};
        }
        if (take_word("null")) {
            return JsonValue{nullptr};
        }
        const std::size_t start = at_;
        if (text_[at_] == '-') {
            ++at_;
        }
        while (at_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[at_]))) {
            ++at_;
        }
        if (at_ == start || (at_ == start + 1 && text_[start] == '-')) {
            return std::nullopt;
        }
        const std::size_t digits_end = at_;
        while (at_ < text_.size() && (std::isdigit(static_cast<unsigned char>(text_[at_])) ||
                                      std::string_view(".eE+-").find(text_[at_]) !=
                                          std::string_view::npos)) {
            ++at_;
        }
        const std::string number(text_.substr(start, at_ - start));
        try {
            if (at_ == digits_end) {
                return JsonValue{std::stoll(number)};
            }
            std::size_t used = 0;
            const double fraction = std::stod(number, &used);
            return used == number.size() ? std::optional(JsonValue{fraction}) : std::nullopt;
        } catch (const std::logic_error&) {
            return std::nullopt;
        }
    }

    std::string_view text_;
    std::size_t at_ = 0;
    int depth_ = 0;
};

}  // namespace client

// A small JSON reader for the files and output of the clients (a campaign's description,
// boardctl's --json): objects, arrays, strings with the common escapes, numbers (integers
// exactly, others as double) and the three literals. Malformed text, or nesting deeper than
// 64, reads as nothing.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdio>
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
    // The members of an object, to change them (values copied from this one share them).
    JsonObject& object_for_update() { return *std::get<std::shared_ptr<JsonObject>>(value); }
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

// `value` as JSON text, indented by two spaces per level as Python's json.dump(indent=2)
// writes it; text is written as UTF-8, with only the characters JSON requires escaped.
// With `compact`, on one line: "[0, 1]", "{"a": 1}".
inline void write_json_value(const JsonValue& value, std::string& out, int depth, bool compact) {
    const auto newline = [&out, compact](int level) {
        if (compact) {
            return;
        }
        out += '\n';
        out.append(static_cast<std::size_t>(level) * 2, ' ');
    };
    if (value.is_null()) {
        out += "null";
    } else if (const bool* flag = std::get_if<bool>(&value.value)) {
        out += *flag ? "true" : "false";
    } else if (value.is_integer()) {
        out += std::to_string(value.number());
    } else if (const double* number = std::get_if<double>(&value.value)) {
        char text[32];
        std::snprintf(text, sizeof text, "%.17g", *number);
        out += text;
    } else if (const std::string* text = std::get_if<std::string>(&value.value)) {
        out += '"';
        for (const char c : *text) {
            if (c == '"' || c == '\\') {
                out += '\\';
                out += c;
            } else if (c == '\n') {
                out += "\\n";
            } else if (c == '\t') {
                out += "\\t";
            } else if (c == '\r') {
                out += "\\r";
            } else if (static_cast<unsigned char>(c) < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += c;
            }
        }
        out += '"';
    } else if (value.is_array()) {
        if (value.array().empty()) {
            out += "[]";
            return;
        }
        out += '[';
        bool first = true;
        for (const JsonValue& element : value.array()) {
            out += first ? "" : compact ? ", " : ",";
            first = false;
            newline(depth + 1);
            write_json_value(element, out, depth + 1, compact);
        }
        newline(depth);
        out += ']';
    } else {
        if (value.object().empty()) {
            out += "{}";
            return;
        }
        out += '{';
        bool first = true;
        for (const auto& [key, member] : value.object()) {
            out += first ? "" : compact ? ", " : ",";
            first = false;
            newline(depth + 1);
            write_json_value(JsonValue{key}, out, depth + 1, compact);
            out += ": ";
            write_json_value(member, out, depth + 1, compact);
        }
        newline(depth);
        out += '}';
    }
}

inline std::string json_text(const JsonValue& value, bool compact = false) {
    std::string out;
    write_json_value(value, out, 0, compact);
    return out;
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

    std::optional<std::uint32_t> hex4() {
        if (at_ + 4 > text_.size()) {
            return std::nullopt;
        }
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[at_++];
            value <<= 4;
            if (c >= '0' && c <= '9') {
                value |= static_cast<std::uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                value |= static_cast<std::uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                value |= static_cast<std::uint32_t>(c - 'A' + 10);
            } else {
                return std::nullopt;
            }
        }
        return value;
    }

    static void append_utf8(std::uint32_t code, std::string& out) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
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
                case 'u': {
                    auto unit = hex4();
                    if (!unit) {
                        return std::nullopt;
                    }
                    std::uint32_t code = *unit;
                    // A surrogate pair makes one character beyond the 16-bit range.
                    if (code >= 0xD800 && code < 0xDC00 && take_word("\\u")) {
                        auto low = hex4();
                        if (!low || *low < 0xDC00 || *low >= 0xE000) {
                            return std::nullopt;
                        }
                        code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
                    }
                    append_utf8(code, out);
                    break;
                }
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
        while (at_ < text_.size() &&
               (std::isdigit(static_cast<unsigned char>(text_[at_])) ||
                std::string_view(".eE+-").find(text_[at_]) != std::string_view::npos)) {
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

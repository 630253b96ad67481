#include <array>

#include "platform/tokenizers/components.h"
#include "platform/tokenizers/onig_regex.h"
#include "platform/tokenizers/unicode.h"

namespace platform::tokenizers::detail {

namespace {
std::string_view json_kind(Json const& value) {
    switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "an object";
    case Json::value_t::array: return "an array";
    case Json::value_t::string: return "a string";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "an integer";
    case Json::value_t::number_float: return "a number";
    default: return "an unsupported value";
    }
}
}  // namespace

Result<void> require_object(Json const& value, std::string_view where) {
    if (!value.is_object()) return fail("{}: expected an object, found {}", where, json_kind(value));
    return {};
}

Result<Json const*> member(Json const& object, std::string_view key, std::string_view where) {
    TRY_VOID(require_object(object, where));
    auto it = object.find(key);
    if (it == object.end()) return fail("{}: missing \"{}\"", where, key);
    return &*it;
}

Result<std::string> string_member(Json const& object, std::string_view key, std::string_view where) {
    Json const* value = TRY(member(object, key, where));
    if (!value->is_string()) return fail("{}.{}: expected a string, found {}", where, key, json_kind(*value));
    return value->get<std::string>();
}

Result<std::optional<std::string>> optional_string(Json const& object, std::string_view key,
                                                   std::string_view where) {
    TRY_VOID(require_object(object, where));
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return fail("{}.{}: expected a string, found {}", where, key, json_kind(*it));
    return std::optional<std::string>(it->get<std::string>());
}

Result<bool> bool_member(Json const& object, std::string_view key, bool fallback, std::string_view where) {
    TRY_VOID(require_object(object, where));
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return fallback;
    if (!it->is_boolean()) return fail("{}.{}: expected a boolean, found {}", where, key, json_kind(*it));
    return it->get<bool>();
}

Result<uint32_t> u32_value(Json const& value, std::string_view where) {
    if (value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0)) {
        auto const v = value.get<uint64_t>();
        if (v <= UINT32_MAX) return static_cast<uint32_t>(v);
    }
    return fail("{}: expected a token id (an integer from 0 to 4294967295), found {}", where,
                value.is_number() ? value.dump() : std::string(json_kind(value)));
}

Result<std::optional<uint64_t>> optional_uint(Json const& object, std::string_view key,
                                              std::string_view where) {
    TRY_VOID(require_object(object, where));
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<uint64_t>{};
    if (it->is_number_unsigned() || (it->is_number_integer() && it->get<int64_t>() >= 0))
        return std::optional<uint64_t>(it->get<uint64_t>());
    return fail("{}.{}: expected a non-negative integer, found {}", where, key, json_kind(*it));
}

Result<std::string> type_of(Json const& object, std::string_view where) {
    return string_member(object, "type", where);
}

namespace {

class LiteralPattern final : public PatternMatcher {
public:
    explicit LiteralPattern(std::string literal) : m_literal(std::move(literal)) {}
    void find_all(std::string_view text, std::vector<std::pair<size_t, size_t>>& out) const override {
        if (m_literal.empty()) return;
        size_t pos = 0;
        while ((pos = text.find(m_literal, pos)) != std::string_view::npos) {
            out.emplace_back(pos, pos + m_literal.size());
            pos += m_literal.size();
        }
    }

private:
    std::string m_literal;
};

class RegexPattern final : public PatternMatcher {
public:
    explicit RegexPattern(OnigRegex regex) : m_regex(std::move(regex)) {}
    void find_all(std::string_view text, std::vector<std::pair<size_t, size_t>>& out) const override {
        m_regex.for_each_match(text, [&](size_t b, size_t e) { out.emplace_back(b, e); });
    }

private:
    OnigRegex m_regex;
};

}  // namespace

Result<std::shared_ptr<PatternMatcher const>> make_pattern(Json const& object, std::string_view where) {
    std::string const at = fmt::format("{}.pattern", where);
    Json const* pattern = TRY(member(object, "pattern", where));
    TRY_VOID(require_object(*pattern, at));
    if (auto it = pattern->find("String"); it != pattern->end()) {
        if (!it->is_string()) return fail("{}.String: expected a string", at);
        return std::shared_ptr<PatternMatcher const>(std::make_shared<LiteralPattern>(it->get<std::string>()));
    }
    if (auto it = pattern->find("Regex"); it != pattern->end()) {
        if (!it->is_string()) return fail("{}.Regex: expected a string", at);
        auto regex = OnigRegex::compile(it->get<std::string>());
        if (!regex) return fail("{}.Regex: {}", at, regex.error());
        return std::shared_ptr<PatternMatcher const>(std::make_shared<RegexPattern>(std::move(*regex)));
    }
    return fail("{}: expected \"String\" or \"Regex\"", at);
}

std::string replace_all(PatternMatcher const& pattern, std::string_view text, std::string_view content) {
    std::vector<std::pair<size_t, size_t>> matches;
    pattern.find_all(text, matches);
    if (matches.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    size_t last = 0;
    for (auto [b, e] : matches) {
        out.append(text.substr(last, b - last));
        out.append(content);
        last = e;
    }
    out.append(text.substr(last));
    return out;
}

namespace {
struct ByteTables {
    std::array<char32_t, 256> to_char{};
    std::array<int16_t, 324> to_byte{};  // every stand-in is below U+0144
    ByteTables() {
        to_byte.fill(-1);
        int n = 0;
        for (int b = 0; b < 256; ++b) {
            bool const printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
            char32_t const c = printable ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + n++);
            to_char[static_cast<size_t>(b)] = c;
            to_byte[c] = static_cast<int16_t>(b);
        }
    }
};
ByteTables const& byte_tables() {
    static ByteTables const tables;
    return tables;
}
}  // namespace

char32_t byte_to_char(uint8_t byte) {
    return byte_tables().to_char[byte];
}

std::optional<uint8_t> char_to_byte(char32_t c) {
    auto const& t = byte_tables();
    if (c >= t.to_byte.size() || t.to_byte[c] < 0) return std::nullopt;
    return static_cast<uint8_t>(t.to_byte[c]);
}

namespace {
void replace_every(std::string& text, std::string_view from, std::string_view to) {
    size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
}
}  // namespace

std::string clean_up_tokenization(std::string text) {
    static constexpr std::pair<std::string_view, std::string_view> kRules[] = {
        {" .", "."},   {" ?", "?"},     {" !", "!"},     {" ,", ","},     {" ' ", "'"},
        {" n't", "n't"}, {" 'm", "'m"}, {" 's", "'s"}, {" 've", "'ve"}, {" 're", "'re"},
    };
    for (auto [from, to] : kRules) replace_every(text, from, to);
    return text;
}

}  // namespace platform::tokenizers::detail

#include "src/bridge/strict_reader.h"

#include <cmath>
#include <limits>
#include <set>

namespace fendra::tarnik_bridge {

namespace {

std::string without_exception_prefix(std::string message) {
    if (message.starts_with("[json.exception.")) {
        auto end = message.find("] ");
        if (end != std::string::npos) message.erase(0, end + 2);
    }
    return message;
}

char const* kind_of(Json const& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "a boolean";
        case Json::value_t::string: return "a string";
        case Json::value_t::array: return "an array";
        case Json::value_t::object: return "an object";
        case Json::value_t::number_unsigned:
        case Json::value_t::number_integer: return "an integer";
        case Json::value_t::number_float: return "a floating-point number";
        default: return "an unsupported value";
    }
}

// Decodes one UTF-8 sequence at `i`; returns its length, or 0 when the bytes are not UTF-8.
size_t utf8_sequence_length(std::string_view s, size_t i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    size_t n = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    uint32_t cp = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

}  // namespace

Result<Json> parse_strict_json(std::string_view text) {
    // Parsing folds repeated keys into one, so repeats are caught on the way, object by object.
    std::vector<std::set<std::string>> open_objects;
    std::optional<std::string> duplicate;
    auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start: open_objects.emplace_back(); break;
            case Json::parse_event_t::object_end:
                if (!open_objects.empty()) open_objects.pop_back();
                break;
            case Json::parse_event_t::key:
                if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second &&
                    !duplicate)
                    duplicate = parsed.get<std::string>();
                break;
            default: break;
        }
        return true;
    };
    try {
        Json value = Json::parse(text.begin(), text.end(), watch);
        if (duplicate) return platform::fail("duplicate field `{}`", *duplicate);
        return value;
    } catch (Json::exception const& e) {
        return std::unexpected(without_exception_prefix(e.what()));
    }
}

std::unexpected<std::string> RecordReader::type_error(std::string_view expected, Json const& value,
                                                      std::string const& path) {
    return platform::fail("invalid type: expected {} at `{}`, found {}", expected, path, kind_of(value));
}

Result<RecordReader> RecordReader::of(Json const& value, std::string path) {
    if (!value.is_object()) return type_error("an object", value, path);
    return RecordReader(value, std::move(path));
}

Json const* RecordReader::find(std::string_view key) const {
    auto it = m_object->find(key);
    if (it == m_object->end() || it->is_null()) return nullptr;
    return &*it;
}

std::string RecordReader::member_path(std::string_view key) const {
    return m_path.empty() ? std::string(key) : fmt::format("{}.{}", m_path, key);
}

Result<Json const*> RecordReader::required(std::string_view key) const {
    auto it = m_object->find(key);
    if (it == m_object->end()) return platform::fail("missing field `{}`", member_path(key));
    return &*it;
}

Result<std::string> RecordReader::string(std::string_view key) const {
    Json const* value = TRY(required(key));
    if (!value->is_string()) return type_error("a string", *value, member_path(key));
    return value->get<std::string>();
}

Result<std::optional<std::string>> RecordReader::optional_string(std::string_view key) const {
    Json const* value = find(key);
    if (value == nullptr) return std::optional<std::string>{};
    if (!value->is_string()) return type_error("a string", *value, member_path(key));
    return std::optional<std::string>(value->get<std::string>());
}

Result<bool> RecordReader::boolean(std::string_view key) const {
    Json const* value = TRY(required(key));
    if (!value->is_boolean()) return type_error("a boolean", *value, member_path(key));
    return value->get<bool>();
}

Result<uint64_t> RecordReader::unsigned_integer(std::string_view key) const {
    Json const* value = TRY(required(key));
    if (value->is_number_unsigned()) return value->get<uint64_t>();
    if (value->is_number_integer())
        return platform::fail("invalid value: integer `{}` at `{}`, expected a non-negative integer",
                              value->get<int64_t>(), member_path(key));
    return type_error("a non-negative integer", *value, member_path(key));
}

Result<std::optional<double>> RecordReader::optional_number(std::string_view key) const {
    Json const* value = find(key);
    if (value == nullptr) return std::optional<double>{};
    if (!value->is_number()) return type_error("a number", *value, member_path(key));
    return std::optional<double>(value->get<double>());
}

Result<float> RecordReader::float32(std::string_view key) const {
    Json const* value = TRY(required(key));
    if (!value->is_number()) return type_error("a number", *value, member_path(key));
    double d = value->get<double>();
    if (std::fabs(d) > std::numeric_limits<float>::max())
        return platform::fail("invalid value: {} at `{}`, expected a 32-bit float", d, member_path(key));
    return static_cast<float>(d);
}

Result<std::vector<std::string>> RecordReader::string_list(std::string_view key) const {
    return list(key, [](Json const& item, std::string const& path) -> Result<std::string> {
        if (!item.is_string()) return type_error("a string", item, path);
        return item.get<std::string>();
    });
}

std::string utf8_prefix(std::string_view text, size_t count) {
    std::string out;
    size_t i = 0;
    for (size_t taken = 0; taken < count && i < text.size(); ++taken) {
        size_t n = utf8_sequence_length(text, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += 1;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

}  // namespace fendra::tarnik_bridge

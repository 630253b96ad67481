#include "src/effects/interaction_log.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "src/effects/numeric.h"

namespace fendra::effects::zoom {
namespace {

using nlohmann::json;
using platform::fail;
using platform::Result;

// A log of a long recording is tens of megabytes; anything near this is not a log.
constexpr uint64_t kMaxLogBytes = uint64_t{1} << 30;

// Parses text as JSON and refuses a key that appears twice in one object, anywhere in the value.
Result<json> parse_json_without_duplicate_keys(std::string_view text) {
    std::vector<std::vector<std::string>> open_objects;
    std::optional<std::string> duplicate;
    json::parser_callback_t callback = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
        case json::parse_event_t::object_start:
            open_objects.emplace_back();
            break;
        case json::parse_event_t::object_end:
            if (!open_objects.empty()) open_objects.pop_back();
            break;
        case json::parse_event_t::key: {
            auto const& key = parsed.get_ref<std::string const&>();
            auto& keys = open_objects.back();
            if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
                if (!duplicate) duplicate = key;
            } else {
                keys.push_back(key);
            }
            break;
        }
        default:
            break;
        }
        return true;
    };
    json value;
    try {
        value = json::parse(text.begin(), text.end(), callback);
    } catch (json::exception const& e) {
        // The library prefixes its messages with "[json.exception.<kind>.<id>] ".
        std::string_view message = e.what();
        if (auto pos = message.find("] "); message.starts_with("[json.exception.") && pos != message.npos)
            message.remove_prefix(pos + 2);
        return fail("{}", message);
    }
    if (duplicate) return fail("duplicate field `{}`", *duplicate);
    return value;
}

// Typed access to the keys of one line. `path` names the object for nested keys ("rect.").
class Fields {
public:
    Fields(json const& object, std::string prefix) : m_object(object), m_prefix(std::move(prefix)) {}

    Result<double> number(char const* key) const {
        auto const* v = TRY(required(key));
        if (!v->is_number()) return invalid(key, "a number");
        return v->get<double>();
    }
    Result<std::optional<double>> optional_number(char const* key) const {
        auto const* v = find(key);
        if (!v || v->is_null()) return std::optional<double>{};
        if (!v->is_number()) return invalid(key, "a number");
        return std::optional<double>(v->get<double>());
    }
    Result<uint64_t> unsigned_integer(char const* key) const {
        auto const* v = TRY(required(key));
        if (v->is_number_unsigned()) return v->get<uint64_t>();
        // A literal "-0" reads as a signed zero; it is still a non-negative integer.
        if (v->is_number_integer() && v->get<int64_t>() == 0) return uint64_t{0};
        return invalid(key, "an unsigned integer");
    }
    Result<std::string> string(char const* key) const {
        auto const* v = TRY(required(key));
        if (!v->is_string()) return invalid(key, "a string");
        return v->get<std::string>();
    }
    Result<std::optional<std::string>> optional_string(char const* key) const {
        auto const* v = find(key);
        if (!v || v->is_null()) return std::optional<std::string>{};
        if (!v->is_string()) return invalid(key, "a string");
        return std::optional<std::string>(v->get<std::string>());
    }
    Result<std::vector<std::string>> string_array(char const* key) const {
        auto const* v = TRY(required(key));
        if (!v->is_array()) return invalid(key, "an array of strings");
        std::vector<std::string> out;
        out.reserve(v->size());
        for (auto const& item : *v) {
            if (!item.is_string()) return invalid(key, "an array of strings");
            out.push_back(item.get<std::string>());
        }
        return out;
    }
    Result<Fields> object(char const* key) const {
        auto const* v = TRY(required(key));
        if (!v->is_object()) return invalid(key, "an object");
        return Fields(*v, m_prefix + key + ".");
    }

private:
    json const* find(char const* key) const {
        auto it = m_object.find(key);
        return it == m_object.end() ? nullptr : &*it;
    }
    Result<json const*> required(char const* key) const {
        auto const* v = find(key);
        if (!v || v->is_null()) return fail("missing field `{}{}`", m_prefix, key);
        return v;
    }
    std::unexpected<std::string> invalid(char const* key, char const* expected) const {
        return fail("invalid type for `{}{}`: expected {}", m_prefix, key, expected);
    }

    json const& m_object;
    std::string m_prefix;
};

Result<Metadata> read_metadata(Fields const& f) {
    Metadata m;
    m.width = TRY(f.number("width"));
    m.height = TRY(f.number("height"));
    m.scale = TRY(f.number("scale"));
    m.origin_x = TRY(f.optional_number("origin_x")).value_or(0.0);
    m.origin_y = TRY(f.optional_number("origin_y")).value_or(0.0);
    m.origin_top_y = TRY(f.optional_number("origin_top_y")).value_or(0.0);
    return m;
}

Result<MouseMove> read_mouse_move(Fields const& f) {
    MouseMove m;
    m.time_ms = TRY(f.unsigned_integer("time_ms"));
    m.x = TRY(f.number("x"));
    m.y = TRY(f.number("y"));
    m.cursor_type = TRY(f.optional_string("cursor_type"));
    return m;
}

Result<MouseClick> read_mouse_click(Fields const& f) {
    MouseClick c;
    c.time_ms = TRY(f.unsigned_integer("time_ms"));
    c.x = TRY(f.number("x"));
    c.y = TRY(f.number("y"));
    c.button = TRY(f.string("button"));
    c.state = TRY(f.string("state"));
    c.cursor_type = TRY(f.optional_string("cursor_type"));
    c.interaction_type = TRY(f.optional_string("interaction_type"));
    return c;
}

Result<FocusStart> read_focus_start(Fields const& f) {
    FocusStart s;
    s.time_ms = TRY(f.unsigned_integer("time_ms"));
    s.id = TRY(f.string("id"));
    s.role = TRY(f.optional_string("role"));
    s.app_name = TRY(f.optional_string("app_name"));
    auto rect = TRY(f.object("rect"));
    s.rect.x = TRY(rect.number("x"));
    s.rect.y = TRY(rect.number("y"));
    s.rect.w = TRY(rect.number("w"));
    s.rect.h = TRY(rect.number("h"));
    return s;
}

Result<FocusActive> read_focus_active(Fields const& f) {
    FocusActive a;
    a.time_ms = TRY(f.unsigned_integer("time_ms"));
    a.id = TRY(f.string("id"));
    return a;
}

Result<Keystroke> read_keystroke(Fields const& f) {
    Keystroke k;
    k.time_ms = TRY(f.unsigned_integer("time_ms"));
    k.modifiers = TRY(f.string_array("modifiers"));
    k.key = TRY(f.string("key"));
    return k;
}

// Index of the first byte that is not part of well-formed UTF-8, or none.
std::optional<size_t> find_invalid_utf8(std::string_view s) {
    size_t i = 0;
    auto const n = s.size();
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    while (i < n) {
        unsigned char c = byte(i);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c == 0xE0) len = 3, lo = 0xA0;
        else if (c >= 0xE1 && c <= 0xEC) len = 3;
        else if (c == 0xED) len = 3, hi = 0x9F;
        else if (c >= 0xEE && c <= 0xEF) len = 3;
        else if (c == 0xF0) len = 4, lo = 0x90;
        else if (c >= 0xF1 && c <= 0xF3) len = 4;
        else if (c == 0xF4) len = 4, hi = 0x8F;
        else return i;
        if (i + len > n) return i;
        if (byte(i + 1) < lo || byte(i + 1) > hi) return i;
        for (size_t k = 2; k < len; ++k)
            if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return i;
        i += len;
    }
    return std::nullopt;
}

}  // namespace

Result<JsonlTelemetryEntry> parse_jsonl_telemetry_entry(std::string_view line) {
    auto value = TRY(parse_json_without_duplicate_keys(line));
    if (!value.is_object()) return fail("expected a JSON object");
    Fields fields(value, "");
    auto type = TRY(fields.string("type"));
    if (type == "metadata") return JsonlTelemetryEntry(TRY(read_metadata(fields)));
    if (type == "mouse_move") return JsonlTelemetryEntry(TRY(read_mouse_move(fields)));
    if (type == "mouse_click") return JsonlTelemetryEntry(TRY(read_mouse_click(fields)));
    if (type == "focus_start") return JsonlTelemetryEntry(TRY(read_focus_start(fields)));
    if (type == "focus_active") return JsonlTelemetryEntry(TRY(read_focus_active(fields)));
    if (type == "keystroke") return JsonlTelemetryEntry(TRY(read_keystroke(fields)));
    return fail("unknown variant `{}`, expected one of `metadata`, `mouse_move`, `mouse_click`, "
                "`focus_start`, `focus_active`, `keystroke`",
                type);
}

bool RecordingInteractionsMetadata::is_valid() const {
    auto positive = [](double v) { return std::isfinite(v) && v > 0.0; };
    return positive(width) && positive(height) && positive(scale) && std::isfinite(origin_x) &&
           std::isfinite(origin_y) && std::isfinite(origin_top_y);
}

double RecordingInteractionsFile::frame_width() const {
    return metadata && metadata->is_valid() ? metadata->width : 1920.0;
}

double RecordingInteractionsFile::frame_height() const {
    return metadata && metadata->is_valid() ? metadata->height : 1080.0;
}

Result<RecordingInteractionsFile> RecordingInteractionsFile::parse_text(std::string_view text) {
    if (auto bad = find_invalid_utf8(text))
        return fail("recording interactions jsonl is not valid UTF-8 (byte {})", *bad);

    RecordingInteractionsFile file;
    std::optional<RecordingInteractionsMetadata> current;
    // Position of each started input by id; a later start with the same id takes the id over.
    std::unordered_map<std::string, size_t> input_by_id;

    auto point = [&](double x, double y) -> std::optional<std::pair<double, double>> {
        if (!current || !current->is_valid() || !std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
        auto const& m = *current;
        return std::pair{clamp_unit(m.scale * (x - m.origin_x) / m.width),
                         clamp_unit(1.0 - m.scale * (y - m.origin_y) / m.height)};
    };

    size_t line_number = 0;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        bool last = end == std::string_view::npos;
        std::string_view line = text.substr(pos, (last ? text.size() : end) - pos);
        pos = last ? text.size() + 1 : end + 1;
        ++line_number;
        if (!last && line.ends_with('\r')) line.remove_suffix(1);
        line = trim_white_space(line);
        if (line.empty()) continue;

        auto entry = parse_jsonl_telemetry_entry(line);
        if (!entry) return fail("invalid recording interactions jsonl at line {}: {}", line_number, entry.error());

        if (auto* meta = std::get_if<Metadata>(&*entry)) {
            current = RecordingInteractionsMetadata{meta->width, meta->height, meta->scale,
                                                    meta->origin_x, meta->origin_y, meta->origin_top_y};
            file.metadata = current;
        } else if (auto* move = std::get_if<MouseMove>(&*entry)) {
            if (auto p = point(move->x, move->y))
                file.cursor_moves.push_back({std::move(move->cursor_type), move->time_ms, p->first, p->second});
        } else if (auto* click = std::get_if<MouseClick>(&*entry)) {
            if (auto p = point(click->x, click->y)) {
                file.clicks.push_back({
                    .id = fmt::format("{}-{}", click->button, click->time_ms),
                    .button = std::move(click->button),
                    .cursor_type = std::move(click->cursor_type),
                    .interaction_type = std::move(click->interaction_type),
                    .time_ms = click->time_ms,
                    .x = p->first,
                    .y = p->second,
                    .is_down = click->state == "down",
                });
            }
        } else if (auto* start = std::get_if<FocusStart>(&*entry)) {
            RecordingInteractionFocusedInput input{
                .last_active_ms = std::nullopt,
                .rect = std::nullopt,
                .raw_rect = start->rect,
                .id = start->id,
                .role = std::move(start->role),
                .app_name = std::move(start->app_name),
                .time_ms = start->time_ms,
            };
            auto const& r = start->rect;
            bool usable = std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.w) && r.w > 0.0 &&
                          std::isfinite(r.h) && r.h > 0.0;
            if (current && current->is_valid() && usable) {
                // Rectangles are logged top-down from the top of the main display, so the
                // capture's top edge in that convention is their origin.
                auto const& m = *current;
                input.rect = NormalizedRect{
                    clamp_unit(m.scale * (r.x - m.origin_x) / m.width),
                    clamp_unit(m.scale * (r.y - m.origin_top_y) / m.height),
                    std::min(m.scale * r.w / m.width, 1.0),
                    std::min(m.scale * r.h / m.height, 1.0),
                };
            }
            input_by_id[start->id] = file.focused_inputs.size();
            file.focused_inputs.push_back(std::move(input));
        } else if (auto* active = std::get_if<FocusActive>(&*entry)) {
            if (auto it = input_by_id.find(active->id); it != input_by_id.end()) {
                auto& input = file.focused_inputs[it->second];
                input.last_active_ms = std::max(input.time_ms, active->time_ms);
            }
        }
        // Keystrokes are checked for shape and otherwise unused.
    }

    std::stable_sort(file.cursor_moves.begin(), file.cursor_moves.end(),
                     [](auto const& a, auto const& b) { return a.time_ms < b.time_ms; });
    std::stable_sort(file.clicks.begin(), file.clicks.end(),
                     [](auto const& a, auto const& b) { return a.time_ms < b.time_ms; });
    std::stable_sort(file.focused_inputs.begin(), file.focused_inputs.end(),
                     [](auto const& a, auto const& b) { return a.time_ms < b.time_ms; });
    return file;
}

Result<RecordingInteractionsFile> RecordingInteractionsFile::load_from_path(std::string const& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("Failed to read {}: {}", path, std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st{};
    if (::fstat(fd, &st) != 0) return fail("Failed to read {}: {}", path, std::strerror(errno));
    if (S_ISDIR(st.st_mode)) return fail("Failed to read {}: {}", path, std::strerror(EISDIR));
    if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kMaxLogBytes)
        return fail("Failed to read {}: file is larger than {} bytes", path, kMaxLogBytes);

    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("Failed to read {}: {}", path, std::strerror(errno));
        }
        if (n == 0) break;
        if (text.size() + static_cast<size_t>(n) > kMaxLogBytes)
            return fail("Failed to read {}: file is larger than {} bytes", path, kMaxLogBytes);
        text.append(buffer, static_cast<size_t>(n));
    }
    return parse_text(text);
}

}  // namespace fendra::effects::zoom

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

#include "platform/fs/fs.h"
#include "platform/json/record.h"
#include "src/effects/numeric.h"

namespace fendra::effects::zoom {

using platform::fail;
using platform::Result;

// The line records (found by the JSON reader through argument-dependent lookup, so they live in
// the records' own namespace). Keys of other line types, and any key not listed, are ignored; optional keys
// may be null. No record takes the array form: every line and its rectangle are JSON objects.
using platform::json::field;
using platform::json::record;

inline auto const& json_schema(JsonlRect const*) {
    static auto const s = record<JsonlRect>("JsonlRect", field("x", &JsonlRect::x), field("y", &JsonlRect::y),
                                            field("w", &JsonlRect::w), field("h", &JsonlRect::h))
                              .without_array_form();
    return s;
}
inline auto const& json_schema(Metadata const*) {
    static auto const s =
        record<Metadata>("Metadata", field("width", &Metadata::width), field("height", &Metadata::height),
                         field("scale", &Metadata::scale), field("origin_x", &Metadata::origin_x),
                         field("origin_y", &Metadata::origin_y), field("origin_top_y", &Metadata::origin_top_y))
            .without_array_form();
    return s;
}
inline auto const& json_schema(MouseMove const*) {
    static auto const s = record<MouseMove>("MouseMove", field("time_ms", &MouseMove::time_ms),
                                            field("x", &MouseMove::x), field("y", &MouseMove::y),
                                            field("cursor_type", &MouseMove::cursor_type))
                              .without_array_form();
    return s;
}
inline auto const& json_schema(MouseClick const*) {
    static auto const s =
        record<MouseClick>("MouseClick", field("time_ms", &MouseClick::time_ms), field("x", &MouseClick::x),
                           field("y", &MouseClick::y), field("button", &MouseClick::button),
                           field("state", &MouseClick::state), field("cursor_type", &MouseClick::cursor_type),
                           field("interaction_type", &MouseClick::interaction_type))
            .without_array_form();
    return s;
}
inline auto const& json_schema(FocusStart const*) {
    static auto const s =
        record<FocusStart>("FocusStart", field("time_ms", &FocusStart::time_ms), field("id", &FocusStart::id),
                           field("role", &FocusStart::role), field("app_name", &FocusStart::app_name),
                           field("rect", &FocusStart::rect))
            .without_array_form();
    return s;
}
inline auto const& json_schema(FocusActive const*) {
    static auto const s = record<FocusActive>("FocusActive", field("time_ms", &FocusActive::time_ms),
                                              field("id", &FocusActive::id))
                              .without_array_form();
    return s;
}
inline auto const& json_schema(Keystroke const*) {
    static auto const s = record<Keystroke>("Keystroke", field("time_ms", &Keystroke::time_ms),
                                            field("modifiers", &Keystroke::modifiers), field("key", &Keystroke::key))
                              .without_array_form();
    return s;
}

namespace {

// A log of a long recording is tens of megabytes; anything near this is not a log.
constexpr uint64_t kMaxLogBytes = uint64_t{1} << 30;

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
    namespace pj = platform::json;
    auto doc = TRY(pj::parse(line, {pj::Duplicates::Reject}));
    auto root = doc.root();
    if (!root.is_object()) return pj::invalid_type(root, "internally tagged enum JsonlTelemetryEntry");
    auto type_node = root.member("type");
    if (!type_node) return pj::missing_field(root, "type");
    auto type = TRY(pj::read<std::string>(*type_node));
    if (type == "metadata") return JsonlTelemetryEntry(TRY(pj::read<Metadata>(root)));
    if (type == "mouse_move") return JsonlTelemetryEntry(TRY(pj::read<MouseMove>(root)));
    if (type == "mouse_click") return JsonlTelemetryEntry(TRY(pj::read<MouseClick>(root)));
    if (type == "focus_start") return JsonlTelemetryEntry(TRY(pj::read<FocusStart>(root)));
    if (type == "focus_active") return JsonlTelemetryEntry(TRY(pj::read<FocusActive>(root)));
    if (type == "keystroke") return JsonlTelemetryEntry(TRY(pj::read<Keystroke>(root)));
    static constexpr std::string_view kNames[] = {"metadata",    "mouse_move",   "mouse_click",
                                                  "focus_start", "focus_active", "keystroke"};
    return pj::unknown_variant(*type_node, type, kNames);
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
            current = RecordingInteractionsMetadata{meta->width,
                                                    meta->height,
                                                    meta->scale,
                                                    meta->origin_x.value_or(0.0),
                                                    meta->origin_y.value_or(0.0),
                                                    meta->origin_top_y.value_or(0.0)};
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
            bool usable = is_usable_focus_rect(r.x, r.y, r.w, r.h);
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
    // A regular file only: a FIFO or a device in its place fails at once instead of blocking.
    auto text = platform::fs::read_regular_file(path, {.max_bytes = kMaxLogBytes});
    if (!text) return fail("Failed to read {}: {}", path, text.error());
    return parse_text(*text);
}

}  // namespace fendra::effects::zoom

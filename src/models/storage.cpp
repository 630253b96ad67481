#include "src/models/storage.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/fs/fs.h"

namespace fendra::models {
namespace {

namespace fs = std::filesystem;

// A decimal integer that fits a signed 64-bit number, with an optional leading sign.
std::optional<int64_t> parse_i64(std::string_view text) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty() || text[0] == '+') return std::nullopt;
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool is_file(fs::path const& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// A revision file is a few bytes; a FIFO or a device in its place reads as no revision at all.
std::optional<std::string> read_text(fs::path const& path) {
    auto text = platform::fs::read_regular_file(path, {.max_bytes = 4096});
    if (!text) return std::nullopt;
    return std::move(*text);
}

bool revisions_match(std::string const& stored, std::string const& wanted) {
    auto a = parse_i64(stored), b = parse_i64(wanted);
    if (a && b) return *a == *b;
    return stored == wanted;
}

}  // namespace

bool is_model_downloaded(fs::path const& app_data_dir, ModelInGroup const& member) {
    fs::path dir = app_data_dir / "models" / member.id;
    std::error_code ec;
    if (member.id == "ffmpeg-binaries") {
        if (!is_file(dir / "ffmpeg") || !is_file(dir / "ffprobe")) return false;
    } else if (!fs::is_directory(dir, ec)) {
        return false;
    }
    if (!member.metadata.revision) return true;
    auto wanted = trim_unicode(*member.metadata.revision);
    if (wanted.empty()) return true;
    auto stored_text = read_text(dir / kRevisionFileName);
    if (!stored_text) return false;
    auto stored = trim_unicode(*stored_text);
    if (stored.empty()) return false;
    return revisions_match(stored, wanted);
}

bool is_group_downloaded(fs::path const& app_data_dir, ModelGroupResolved const& group) {
    return std::all_of(group.models.begin(), group.models.end(),
                       [&](auto const& m) { return is_model_downloaded(app_data_dir, m); });
}

Result<void> write_model_revision_file(fs::path const& model_dir,
                                       std::optional<std::string> const& revision) {
    if (!revision) return {};
    auto text = trim_unicode(*revision);
    if (text.empty()) return {};
    if (auto made = platform::fs::create_directories(model_dir); !made)
        return platform::fail("Failed to create model directory '{}' for revision file: {}",
                              model_dir.string(), made.error());
    fs::path file = model_dir / kRevisionFileName;
    if (auto written = platform::fs::write_file_atomic(file, text + "\n"); !written)
        return platform::fail("Failed to write model revision file '{}': {}", file.string(), written.error());
    return {};
}

CategoryState build_category_state(std::vector<ModelGroupResolved> const& groups, std::string_view backend,
                                   fs::path const& app_data_dir,
                                   std::optional<std::string> const& saved_selection) {
    std::vector<ModelGroupResolved> candidates;
    for (auto const& group : groups)
        if (std::find(group.impl.begin(), group.impl.end(), backend) != group.impl.end())
            candidates.push_back(group);
    CategoryState state;
    for (auto const& group : candidates)
        if (auto entry = model_entry_with_state(group, app_data_dir))
            state.models.push_back(std::move(*entry));
    if (auto chosen = select_group(candidates, saved_selection)) state.selected = chosen->id;
    return state;
}

nlohmann::ordered_json to_json(CategoryState const& state) {
    nlohmann::ordered_json models = nlohmann::ordered_json::array();
    for (auto const& entry : state.models) models.push_back(to_json(entry));
    return {
        {"models", std::move(models)},
        {"selected", state.selected ? nlohmann::ordered_json(*state.selected) : nlohmann::ordered_json()}};
}

}  // namespace fendra::models

#include "src/models/entries.h"

#include <cmath>
#include <limits>

#include "src/models/storage.h"

namespace fendra::models {
namespace {

constexpr char const* kEnDash = "\xE2\x80\x93";

// Rounds to the nearest whole number with halves away from zero.
double round_half_away(double x) { return std::round(x); }

std::string format_number(double value, bool one_decimal) {
    return one_decimal ? fmt::format("{:.1f}", value) : fmt::format("{:.0f}", value);
}

}  // namespace

std::string format_size_mb(double x) {
    if (!(x >= 0)) return kEnDash;
    if (x < 1000) return format_number(round_half_away(x), false) + " MB";
    double g = x / 1000;
    double value = g >= 10 ? round_half_away(g) : round_half_away(g * 10) / 10;
    bool whole = std::abs(value - round_half_away(value)) < std::numeric_limits<double>::epsilon();
    return format_number(value, !whole) + " GB";
}

std::string slug_for_model(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // One "_" per character, so skip the continuation bytes of a multi-byte one.
        out.push_back('_');
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    size_t begin = out.find_first_not_of('_');
    if (begin == std::string::npos) return {};
    size_t end = out.find_last_not_of('_');
    return out.substr(begin, end - begin + 1);
}

std::optional<ModelEntry> model_entry_from_group(ModelGroupResolved const& group, bool downloaded,
                                                 std::filesystem::path const& app_data_dir) {
    auto const* primary = primary_member(group);
    if (!primary) return std::nullopt;
    ModelEntry entry;
    entry.id = group.id;
    entry.name = primary->metadata.name;
    entry.huggingface = model_source_label(primary->metadata);
    entry.slug = slug_for_model(entry.huggingface);
    entry.license = primary->metadata.license;
    entry.languages = primary->metadata.languages.value_or(kEnDash);
    entry.rating = group.rating;
    entry.preferred = group.preferred;
    entry.downloaded = downloaded;
    double total = 0, pending = 0;
    for (auto const& member : group.models) {
        bool member_downloaded = is_model_downloaded(app_data_dir, member);
        total += member.metadata.size;
        if (!member_downloaded) pending += member.metadata.size;
        entry.requires_auth = entry.requires_auth || model_uses_huggingface(member.metadata);
        entry.members.push_back({.id = member.id,
                                 .name = member.metadata.name,
                                 .license = member.metadata.license,
                                 .size = format_size_mb(member.metadata.size),
                                 .downloaded = member_downloaded});
    }
    entry.size = format_size_mb(total);
    if (pending > 0) entry.pending_download_size = format_size_mb(pending);
    return entry;
}

std::optional<ModelEntry> model_entry_with_state(ModelGroupResolved const& group,
                                                 std::filesystem::path const& app_data_dir) {
    auto entry = model_entry_from_group(group, false, app_data_dir);
    if (!entry) return entry;
    bool all = true;
    for (auto const& member : entry->members) all = all && member.downloaded;
    entry->downloaded = all;
    return entry;
}

nlohmann::ordered_json to_json(ModelEntry const& e) {
    nlohmann::ordered_json members = nlohmann::ordered_json::array();
    for (auto const& m : e.members)
        members.push_back({{"id", m.id},
                           {"name", m.name},
                           {"license", m.license},
                           {"size", m.size},
                           {"downloaded", m.downloaded}});
    nlohmann::ordered_json j;
    j["id"] = e.id;
    j["name"] = e.name;
    j["huggingface"] = e.huggingface;
    j["requires_auth"] = e.requires_auth;
    j["size"] = e.size;
    j["license"] = e.license;
    j["languages"] = e.languages;
    j["rating"] = e.rating;
    j["preferred"] = e.preferred;
    j["slug"] = e.slug;
    j["downloaded"] = e.downloaded;
    j["pending_download_size"] =
        e.pending_download_size ? nlohmann::ordered_json(*e.pending_download_size) : nlohmann::ordered_json();
    j["members"] = std::move(members);
    return j;
}

}  // namespace fendra::models

#include <algorithm>

#include "src/models/catalogue.h"
#include "src/models/config.h"

namespace fendra::models {
namespace {

bool has_impl(ModelGroupResolved const& group, std::string_view backend) {
    return std::find(group.impl.begin(), group.impl.end(), backend) != group.impl.end();
}

struct CategoryContext {
    RawModelsConfig catalogue;
    UserConfig config;
    std::string backend;
};

Result<CategoryContext> load_category_context(AppDataDirFn const& app_data_dir) {
    auto dir = app_data_dir();
    if (!dir) return platform::fail("Failed to get app data directory: {}", dir.error());
    // Locals first: a TRY returning from inside the aggregate would leak the catalogue (g++ 12).
    auto catalogue = TRY(load_raw_models());
    auto config = TRY(load_config(*dir));
    CategoryContext ctx{.catalogue = std::move(catalogue), .config = std::move(config), .backend = {}};
    ctx.backend = ctx.config.model_backend.value_or(std::string(kDefaultBackend));
    return ctx;
}

Result<std::pair<std::vector<ModelGroupResolved> const*, std::optional<std::string>>> category_of(
    CategoryContext const& ctx, std::string_view category) {
    auto const* list = category_list(ctx.catalogue, category);
    if (!list) return platform::fail("Unknown category '{}'", category);
    auto const& sel = ctx.config.models;
    auto selection = category == "tts" ? sel.tts : category == "basics" ? sel.basics : sel.transcribe;
    return std::pair{list, selection};
}

}  // namespace

std::vector<ModelGroupResolved> const* category_list(RawModelsConfig const& config,
                                                     std::string_view category) {
    if (category == "transcribe") return &config.transcribe;
    if (category == "tts") return &config.tts;
    if (category == "basics") return &config.basics;
    return nullptr;
}

std::optional<ModelGroupResolved> select_group(std::vector<ModelGroupResolved> const& candidates,
                                               std::optional<std::string> const& selection) {
    if (candidates.empty()) return std::nullopt;
    if (selection) {
        std::optional<std::string> wanted;
        for (auto const& group : candidates)
            if (group.id == *selection) wanted = *selection;
        for (size_t g = 0; !wanted && g < candidates.size(); ++g) {
            for (auto const& member : candidates[g].models) {
                bool hub_match = false;
                if (member.metadata.huggingface) {
                    auto hub = trim_unicode(*member.metadata.huggingface);
                    hub_match = !hub.empty() && hub == *selection;
                }
                if (member.id == *selection || hub_match) {
                    wanted = candidates[g].id;
                    break;
                }
            }
        }
        if (wanted)
            for (auto const& group : candidates)
                if (group.id == *wanted) return group;
    }
    for (auto const& group : candidates)
        if (group.preferred) return group;
    return candidates.front();
}

Result<std::optional<ModelGroupResolved>> get_model_group(AppDataDirFn const& app_data_dir,
                                                          std::string_view category) {
    auto ctx = TRY(load_category_context(app_data_dir));
    auto [list, selection] = TRY(category_of(ctx, category));
    std::vector<ModelGroupResolved> candidates;
    for (auto const& group : *list)
        if (has_impl(group, ctx.backend)) candidates.push_back(group);
    return select_group(candidates, selection);
}

Result<std::optional<ModelGroupResolved>> get_model_group_by_id(AppDataDirFn const& app_data_dir,
                                                                std::string_view category,
                                                                std::string_view group_id) {
    auto ctx = TRY(load_category_context(app_data_dir));
    auto [list, selection] = TRY(category_of(ctx, category));
    (void)selection;
    for (auto const& group : *list)
        if (group.id == group_id && has_impl(group, ctx.backend)) return std::optional{group};
    return std::optional<ModelGroupResolved>{};
}

Result<std::filesystem::path> get_model_path(AppDataDirFn const& app_data_dir, std::string_view model_id) {
    auto dir = app_data_dir();
    if (!dir) return platform::fail("Failed to get app data directory: {}", dir.error());
    return *dir / "models" / std::string(model_id);
}

namespace {
std::string strip_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}
}  // namespace

std::string model_source_label(ModelMetadata const& metadata) {
    if (metadata.url) {
        auto url = strip_trailing_slashes(trim_unicode(*metadata.url));
        if (!url.empty()) return url;
    }
    if (metadata.huggingface) {
        auto hub = trim_unicode(*metadata.huggingface);
        if (!hub.empty()) return hub;
    }
    return metadata.id;
}

bool model_uses_huggingface(ModelMetadata const& metadata) {
    if (metadata.url && !strip_trailing_slashes(trim_unicode(*metadata.url)).empty()) return false;
    return metadata.huggingface && !trim_unicode(*metadata.huggingface).empty();
}

ModelInGroup const* primary_member(ModelGroupResolved const& group) {
    for (auto const& member : group.models)
        if (member.primary) return &member;
    return group.models.empty() ? nullptr : &group.models.front();
}

ModelInGroup const* member_of_type(ModelGroupResolved const& group, std::string_view type) {
    for (auto const& member : group.models)
        if (member.type == type) return &member;
    return nullptr;
}

}  // namespace fendra::models

#include "platform/tokenizers/components.h"

namespace platform::tokenizers::detail {

namespace {

class FramePostProcessor final : public PostProcessor {
public:
    std::vector<uint32_t> before;
    std::vector<uint32_t> after;
    void process(std::vector<uint32_t>& ids) const override {
        ids.insert(ids.begin(), before.begin(), before.end());
        ids.insert(ids.end(), after.begin(), after.end());
    }
};

class SequencePostProcessor final : public PostProcessor {
public:
    std::vector<std::unique_ptr<PostProcessor>> parts;
    void process(std::vector<uint32_t>& ids) const override {
        for (auto const& part : parts) part->process(ids);
    }
};

// ["[CLS]", 101]: a token and its id.
Result<uint32_t> token_pair_id(Json const& config, std::string_view key, std::string_view where) {
    Json const* pair = TRY(member(config, key, where));
    if (!pair->is_array() || pair->size() != 2 || !(*pair)[0].is_string())
        return fail("{}.{}: expected [token, id]", where, key);
    return u32_value((*pair)[1], fmt::format("{}.{}[1]", where, key));
}

Result<std::unique_ptr<PostProcessor>> make_template(Json const& config, std::string const& where,
                                                     TokenLookup const& lookup) {
    Json const* single = TRY(member(config, "single", where));
    if (!single->is_array()) return fail("{}.single: expected an array of template pieces", where);
    Json const* specials = nullptr;
    if (auto it = config.find("special_tokens"); it != config.end() && !it->is_null()) {
        if (!it->is_object()) return fail("{}.special_tokens: expected an object", where);
        specials = &*it;
    }
    auto frame = std::make_unique<FramePostProcessor>();
    bool seen_sequence = false;
    for (size_t i = 0; i < single->size(); ++i) {
        std::string const at = fmt::format("{}.single[{}]", where, i);
        Json const& piece = (*single)[i];
        TRY_VOID(require_object(piece, at));
        if (piece.contains("Sequence")) {
            if (seen_sequence) return fail("{}: the single template names its sequence twice", at);
            seen_sequence = true;
            continue;
        }
        Json const* special = TRY(member(piece, "SpecialToken", at));
        std::string const name = TRY(string_member(*special, "id", at + ".SpecialToken"));
        std::vector<uint32_t> ids;
        if (specials != nullptr && specials->contains(name)) {
            Json const& entry = (*specials)[name];
            std::string const entry_at = fmt::format("{}.special_tokens[\"{}\"]", where, name);
            Json const* list = TRY(member(entry, "ids", entry_at));
            if (!list->is_array()) return fail("{}.ids: expected an array", entry_at);
            for (size_t k = 0; k < list->size(); ++k)
                ids.push_back(TRY(u32_value((*list)[k], fmt::format("{}.ids[{}]", entry_at, k))));
        } else if (auto id = lookup(name)) {
            ids.push_back(*id);
        } else {
            return fail("{}: special token \"{}\" is neither in special_tokens nor in the vocabulary", at, name);
        }
        auto& target = seen_sequence ? frame->after : frame->before;
        target.insert(target.end(), ids.begin(), ids.end());
    }
    if (!seen_sequence) return fail("{}.single: the template has no sequence", where);
    return std::unique_ptr<PostProcessor>(std::move(frame));
}

}  // namespace

Result<std::unique_ptr<PostProcessor>> make_post_processor(Json const& config, std::string const& where,
                                                           TokenLookup const& lookup) {
    std::string const type = TRY(type_of(config, where));
    if (type == "TemplateProcessing") return make_template(config, where, lookup);
    if (type == "BertProcessing" || type == "RobertaProcessing") {
        auto frame = std::make_unique<FramePostProcessor>();
        frame->before.push_back(TRY(token_pair_id(config, "cls", where)));
        frame->after.push_back(TRY(token_pair_id(config, "sep", where)));
        return std::unique_ptr<PostProcessor>(std::move(frame));
    }
    // Byte-level post-processing only adjusts offsets, which this library does not report.
    if (type == "ByteLevel") return std::unique_ptr<PostProcessor>(std::make_unique<FramePostProcessor>());
    if (type == "Sequence") {
        Json const* list = TRY(member(config, "processors", where));
        if (!list->is_array()) return fail("{}.processors: expected an array", where);
        auto seq = std::make_unique<SequencePostProcessor>();
        for (size_t i = 0; i < list->size(); ++i)
            seq->parts.push_back(
                TRY(make_post_processor((*list)[i], fmt::format("{}.processors[{}]", where, i), lookup)));
        return std::unique_ptr<PostProcessor>(std::move(seq));
    }
    return fail("{}: unsupported post-processor type \"{}\"", where, type);
}

}  // namespace platform::tokenizers::detail

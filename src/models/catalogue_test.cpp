#include "src/models/catalogue.h"

#include <gtest/gtest.h>

#include "platform/fs/fs.h"
#include "platform/fs/temp_dir.h"
#include "src/models/entries.h"

namespace fendra::models {
namespace {

namespace fs = std::filesystem;

// The shipped catalogue as the product defines it: group, impl, rating, preferred, then members
// as (id, type, primary, name, license, languages or "", size in MB, revision).
struct MemberRow {
    char const* id;
    char const* type;
    bool primary;
    char const* name;
    char const* license;
    char const* languages;
    double size;
    char const* revision;
};
struct GroupRow {
    char const* id;
    char const* impl;
    int rating;
    bool preferred;
    std::vector<MemberRow> members;
};

GroupRow whisper(char const* id, char const* impl, int rating, bool preferred, char const* name,
                 char const* license, char const* languages, double size) {
    return {id, impl, rating, preferred, {{id, "whisper", true, name, license, languages, size, "1"}}};
}

std::vector<GroupRow> expected_transcribe() {
    return {
        {"parakeet-tdt-0.6b-v3-mlx",
         "tarnik",
         4,
         true,
         {{"parakeet-tdt-0.6b-v3-mlx", "parakeet-tdt", true, "Parakeet TDT 0.6b v3 (MLX)", "cc-by-4.0",
           "Multilingual", 2510, "1"}}},
        whisper("whisper-large-v3", "morvel", 4, false, "Whisper Large v3", "apache-2.0", "Multilingual",
                24703),
        whisper("whisper-large-v3-mlx", "tarnik", 4, false, "Whisper Large v3 MLX", "MIT", "Multilingual",
                3084),
        whisper("whisper-large-v3-turbo", "morvel", 4, true, "Whisper Large v3 Turbo", "MIT", "Multilingual",
                1624),
        whisper("whisper-large-v3-turbo-mlx", "tarnik", 4, false, "Whisper Large v3 Turbo MLX", "MIT",
                "Multilingual", 1615),
        whisper("whisper-medium", "morvel", 4, false, "Whisper Medium", "apache-2.0", "Multilingual", 12229),
        whisper("whisper-medium-mlx", "tarnik", 4, false, "Whisper Medium (MLX)", "MIT", "Multilingual",
                1526),
        whisper("whisper-medium-en", "morvel", 4, false, "Whisper Medium (EN only)", "apache-2.0", "EN",
                12228),
        whisper("whisper-medium-en-mlx", "tarnik", 4, false, "Whisper Medium MLX (EN only, MLX)", "MIT", "EN",
                1526),
        whisper("whisper-small-en", "morvel", 4, false, "Whisper Small (EN only)", "apache-2.0", "EN", 3874),
        whisper("whisper-small-en-mlx", "tarnik", 4, false, "Whisper Small (EN only, MLX)", "MIT", "EN", 483),
        whisper("whisper-small", "morvel", 4, false, "Whisper Small", "apache-2.0", "Multilingual", 3874),
        whisper("whisper-small-mlx", "tarnik", 4, false, "Whisper Small (MLX)", "MIT", "Multilingual", 483),
        whisper("whisper-tiny-en", "morvel", 3, false, "Whisper Tiny (EN only)", "apache-2.0", "EN", 610),
        whisper("whisper-tiny-en-mlx", "tarnik", 3, false, "Whisper Tiny (EN only, MLX)", "MIT", "EN", 75),
        whisper("whisper-tiny", "morvel", 3, false, "Whisper Tiny", "apache-2.0", "Multilingual", 610),
        whisper("whisper-tiny-mlx", "tarnik", 3, false, "Whisper Tiny (MLX)", "MIT", "Multilingual", 75),
    };
}

std::vector<GroupRow> expected_tts() {
    return {
        {"chatterbox-tts-mlx",
         "tarnik",
         4,
         true,
         {{"chatterbox-tts-mlx", "chatterbox-tts", true, "Chatterbox - MLX", "MIT", "EN +22 others", 2578,
           "1"},
          {"S3TokenizerV2-mlx", "S3TokenizerV2", false, "S3TokenizerV2 - MLX", "unknown", "EN +22 others",
           520, "1"}}},
        {"f5-tts",
         "morvel",
         2,
         true,
         {{"f5-tts", "f5tts", true, "F5 TTS", "cc-by-nc-4.0", "EN, CN", 6744, "1"}}},
        {"f5-tts-mlx",
         "tarnik",
         3,
         false,
         {{"f5-tts-mlx", "f5tts", true, "F5 TTS - MLX", "cc-by-nc-4.0", "EN, CN", 1349, "1"},
          {"vocos-mel-24khz-mlx-comm", "vocos", false, "Vocos Mel 24kHz", "MIT", "", 57, "1"}}},
        {"open-f5-tts-base",
         "tarnik",
         3,
         false,
         {{"open-f5-tts-base", "f5tts", true, "OpenF5 TTS Base", "apache-2.0", "EN, CN", 5404, "1"},
          {"vocos-mel-24khz-charactr", "vocos", false, "Vocos Mel 24kHz", "MIT", "", 57, "1"}}},
    };
}

// The two basics groups: the macOS-era group plus the chapter model, and the group that gives the
// morvel backend its tools, voice activity (ONNX), tagger and chapter model.
std::vector<GroupRow> expected_basics() {
    MemberRow wav2vec2{"wav2vec2-base-960h-mlx", "wav2vec2", false, "Wav2Vec2-Base-960h", "apache-2.0",
                       "Multilingual",           379,        "1"};
    MemberRow ffmpeg{"ffmpeg-binaries", "ffmpeg", false, "FFmpeg", "Various licenses", "", 49.19, "1"};
    MemberRow tagger{"disfluency-tagger-coreml", "disfluency", false, "dtag",
                     "Fendra License",           "EN",         200,   "2"};
    MemberRow gemma{"gemma-3-270m-it-bf16", "gemma", false, "Gemma 3 270m IT", "gemma", "EN", 576, "1"};
    return {
        {"basics-macos",
         "tarnik",
         4,
         false,
         {{"silero-vad-coreml", "vad", true, "Silero VAD (CoreML)", "MIT", "", 3, "1"},
          wav2vec2,
          ffmpeg,
          tagger,
          gemma}},
        {"basics-morvel",
         "morvel",
         4,
         false,
         {{"silero-vad", "vad", true, "Silero VAD", "MIT", "", 3, "1"}, wav2vec2, ffmpeg, tagger, gemma}},
    };
}

void expect_category(std::vector<ModelGroupResolved> const& got, std::vector<GroupRow> const& want,
                     char const* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < want.size(); ++i) {
        auto const& g = got[i];
        auto const& w = want[i];
        SCOPED_TRACE(w.id);
        EXPECT_EQ(g.id, w.id);
        EXPECT_EQ(g.impl, std::vector<std::string>{w.impl});
        EXPECT_EQ(g.rating, w.rating);
        EXPECT_EQ(g.preferred, w.preferred);
        ASSERT_EQ(g.models.size(), w.members.size());
        for (size_t m = 0; m < w.members.size(); ++m) {
            auto const& gm = g.models[m];
            auto const& wm = w.members[m];
            EXPECT_EQ(gm.id, wm.id);
            EXPECT_EQ(gm.type, wm.type);
            EXPECT_EQ(gm.primary, wm.primary);
            EXPECT_EQ(gm.metadata.name, wm.name);
            EXPECT_EQ(gm.metadata.license, wm.license);
            EXPECT_EQ(gm.metadata.languages.value_or(""), wm.languages);
            EXPECT_DOUBLE_EQ(gm.metadata.size, wm.size);
            EXPECT_EQ(gm.metadata.revision.value_or(""), wm.revision);
        }
    }
}

TEST(BuiltinCatalogue, MatchesProductTables) {
    auto config = load_raw_models();
    ASSERT_TRUE(config) << config.error();
    expect_category(config->transcribe, expected_transcribe(), "transcribe");
    expect_category(config->tts, expected_tts(), "tts");
    expect_category(config->basics, expected_basics(), "basics");
}

TEST(BuiltinCatalogue, DownloadSourcesAndShownSizes) {
    auto config = load_raw_models().value();
    auto dir = platform::fs::TempDir::create("catalogue").value();
    auto row = [&](std::vector<ModelGroupResolved> const& list, std::string_view id) {
        for (auto const& g : list)
            if (g.id == id) return model_entry_with_state(g, dir.path()).value();
        ADD_FAILURE() << "no group " << id;
        return ModelEntry{};
    };
    auto chatterbox = row(config.tts, "chatterbox-tts-mlx");
    EXPECT_EQ(chatterbox.size, "3.1 GB");
    EXPECT_EQ(chatterbox.pending_download_size, "3.1 GB");
    EXPECT_EQ(chatterbox.languages, "EN +22 others");
    EXPECT_TRUE(chatterbox.requires_auth);
    EXPECT_EQ(chatterbox.members[0].size, "2.6 GB");
    EXPECT_EQ(chatterbox.members[1].size, "520 MB");
    EXPECT_EQ(row(config.transcribe, "whisper-large-v3").size, "25 GB");
    EXPECT_EQ(row(config.transcribe, "whisper-small-en-mlx").size, "483 MB");

    auto basics = row(config.basics, "basics-macos");
    EXPECT_EQ(basics.languages, "\xE2\x80\x93");
    EXPECT_TRUE(basics.requires_auth);
    for (auto const& g : config.basics)
        for (auto const& m : g.models) {
            if (m.id == "ffmpeg-binaries" || m.id == "disfluency-tagger-coreml") {
                EXPECT_FALSE(model_uses_huggingface(m.metadata)) << m.id;
                ASSERT_TRUE(m.metadata.download_only) << m.id;
            }
            if (m.id == "disfluency-tagger-coreml") {
                EXPECT_TRUE(m.metadata.huggingface);
                EXPECT_EQ(m.metadata.download_only, std::vector<std::string>{"DisfluencyTagger.tar.gz"});
            }
            if (m.id == "silero-vad" || m.id == "silero-vad-coreml") {
                EXPECT_EQ(m.metadata.huggingface, "onnx-community/silero-vad") << m.id;
                EXPECT_EQ(m.metadata.download_only, std::vector<std::string>{"onnx/model.onnx"}) << m.id;
            }
            // Here the macOS package cannot run: the ONNX export is installed as our package.
            if (m.id == "silero-vad-coreml")
                EXPECT_EQ(m.metadata.model_package, "silero-vad-unified-256ms-v6.0.0.mlpackage");
        }
    auto const& vocos = config.tts[2].models[1];
    EXPECT_EQ(vocos.metadata.id, "mlx-community-vocos-mel-24khz");
}

fs::path app_dir_with(std::string const& config_text, platform::fs::TempDir const& dir) {
    if (!config_text.empty())
        EXPECT_TRUE(platform::fs::write_file_atomic(dir.path() / "config.json", config_text));
    return dir.path();
}

struct GroupCase {
    char const* name;
    char const* config;
    char const* category;
    std::optional<std::string> group;  // none: no group
    char const* error;
};

class GetModelGroup : public ::testing::TestWithParam<GroupCase> {};

TEST_P(GetModelGroup, Table) {
    auto const& c = GetParam();
    auto dir = platform::fs::TempDir::create("groups").value();
    auto path = app_dir_with(c.config, dir);
    auto r = get_model_group([&] { return Result<fs::path>(path); }, c.category);
    if (*c.error) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        return;
    }
    ASSERT_TRUE(r) << r.error();
    if (c.group) {
        ASSERT_TRUE(r->has_value());
        EXPECT_EQ((*r)->id, *c.group);
    } else {
        EXPECT_FALSE(r->has_value());
    }
}

INSTANTIATE_TEST_SUITE_P(
    All, GetModelGroup,
    ::testing::Values(
        GroupCase{"tarnik_transcribe", "", "transcribe", "parakeet-tdt-0.6b-v3-mlx", ""},
        GroupCase{"tarnik_tts", "", "tts", "chatterbox-tts-mlx", ""},
        GroupCase{"tarnik_basics_first_not_preferred", "", "basics", "basics-macos", ""},
        GroupCase{"morvel_transcribe", R"({"model_backend":"morvel"})", "transcribe",
                  "whisper-large-v3-turbo", ""},
        GroupCase{"morvel_tts", R"({"model_backend":"morvel"})", "tts", "f5-tts", ""},
        GroupCase{"morvel_basics", R"({"model_backend":"morvel"})", "basics", "basics-morvel", ""},
        GroupCase{"unknown_backend_has_none", R"({"model_backend":"Tarnik"})", "tts", std::nullopt, ""},
        GroupCase{"other_backend_selection_falls_back", R"({"models":{"transcribe":"whisper-small"}})",
                  "transcribe", "parakeet-tdt-0.6b-v3-mlx", ""},
        GroupCase{"member_id_selects_group", R"({"models":{"tts":"S3TokenizerV2-mlx"}})", "tts",
                  "chatterbox-tts-mlx", ""},
        GroupCase{"hub_id_selects_group", R"({"models":{"tts":"charactr/vocos-mel-24khz"}})", "tts",
                  "open-f5-tts-base", ""},
        GroupCase{"empty_selection_matches_nothing", R"({"models":{"tts":""}})", "tts", "chatterbox-tts-mlx",
                  ""},
        GroupCase{"llm_is_not_a_category", "", "llm", std::nullopt, "Unknown category 'llm'"},
        GroupCase{"category_is_case_sensitive", "", "Transcribe", std::nullopt,
                  "Unknown category 'Transcribe'"}),
    [](auto const& row) { return std::string(row.param.name); });

TEST(GetModelGroup, ErrorsInCheckOrder) {
    auto failing = [] { return Result<fs::path>(std::unexpected(std::string("no home"))); };
    EXPECT_EQ(get_model_group(failing, "llm").error(), "Failed to get app data directory: no home");
    EXPECT_EQ(get_model_path(failing, "x").error(), "Failed to get app data directory: no home");
    auto dir = platform::fs::TempDir::create("groups").value();
    ASSERT_TRUE(platform::fs::write_file_atomic(dir.path() / "config.json", "{"));
    auto r = get_model_group([&] { return Result<fs::path>(dir.path()); }, "llm");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Failed to parse config.json: ")) << r.error();
}

TEST(GetModelGroupById, NoFallback) {
    auto dir = platform::fs::TempDir::create("groups").value();
    auto app = [&] { return Result<fs::path>(dir.path()); };
    EXPECT_FALSE(get_model_group_by_id(app, "tts", "f5-tts").value().has_value());
    EXPECT_EQ(get_model_group_by_id(app, "tts", "f5-tts-mlx").value()->id, "f5-tts-mlx");
    EXPECT_EQ(get_model_path(app, "whisper-tiny").value(), dir.path() / "models" / "whisper-tiny");
}

struct LoadCase {
    char const* name;
    char const* text;
    char const* error;  // empty: loads
};

class LoadRawModels : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadRawModels, Errors) {
    auto r = load_raw_models_from(GetParam().text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), GetParam().error);
}

constexpr char const* kGroupsHead =
    R"({"__model_groups__":{"g":{"impl":["tarnik"],"rating":1,"models":[{"id":"m","type":"t"}]}},)";

INSTANTIATE_TEST_SUITE_P(
    All, LoadRawModels,
    ::testing::Values(
        LoadCase{"missing_group", R"({"__model_groups__":{},"__models__":{},"tts":["nope"]})",
                 "Group 'nope' referenced in category list is missing from __model_groups__"},
        LoadCase{
            "missing_model",
            R"({"__model_groups__":{"g":{"impl":[],"rating":1,"models":[{"id":"m","type":"t"}]}},"__models__":{},"tts":["g"]})",
            "Model 'm' referenced in group 'g' is missing from __models__"},
        LoadCase{
            "bad_size_text",
            R"({"__model_groups__":{},"__models__":{"m":{"id":"m","name":"n","size":"abc","license":"l"}}})",
            "Failed to parse grouped models.json: Invalid size 'abc': invalid float literal"},
        LoadCase{"missing_license",
                 R"({"__model_groups__":{},"__models__":{"m":{"id":"m","name":"n","size":1}}})",
                 "Failed to parse grouped models.json: missing field `license`"},
        LoadCase{"neither_form", R"({"other":1})",
                 "models.json is missing top-level `transcribe`/`tts`/`basics` arrays or `models` object"},
        LoadCase{"top_level_array", R"([1])",
                 "models.json is missing top-level `transcribe`/`tts`/`basics` arrays or `models` object"},
        LoadCase{"form_b_no_transcribe", R"({"models":{"tts":[]}})",
                 "models.json missing `models.transcribe`"},
        LoadCase{"form_b_no_tts", R"({"models":{"transcribe":[]}})", "models.json missing `models.tts`"},
        LoadCase{"form_b_no_basics", R"({"models":{"transcribe":[],"tts":[]}})",
                 "models.json missing `models.basics`"},
        LoadCase{"form_a_not_array", R"({"transcribe":{},"tts":[]})",
                 "Failed to parse models.json category: invalid type: map, expected a sequence"},
        LoadCase{"legacy_category_bad", R"({"models":{"transcribe":{"info":{}},"tts":[],"basics":[]}})",
                 "Failed to parse legacy models.json category: missing field `options`"}),
    [](auto const& row) { return std::string(row.param.name); });

TEST(LoadRawModels, SyntaxErrorAndLlmFallback) {
    auto bad = load_raw_models_from("{");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("Failed to parse models.json: ")) << bad.error();

    std::string text =
        std::string(kGroupsHead) +
        R"("__models__":{"m":{"id":"m","name":"n","size":"1.5 GB","license":"l"}},"basics":[],"llm":["g","g"]})";
    auto config = load_raw_models_from(text).value();
    ASSERT_EQ(config.basics.size(), 2u);  // named twice, listed twice
    EXPECT_DOUBLE_EQ(config.basics[0].models[0].metadata.size, 1500);
    EXPECT_FALSE(config.basics[0].models[0].primary);
    EXPECT_EQ(primary_member(config.basics[0])->id, "m");
}

TEST(LoadRawModels, LegacyForms) {
    auto model = [](char const* id, char const* extra) {
        return fmt::format(
            R"({{"id":"{}","name":"N {}","huggingface":"org/{}","size":"800 MB","license":"MIT",)"
            R"("impl":["tarnik"],"rating":3{}}})",
            id, id, id, extra);
    };
    std::string form_a = fmt::format(R"({{"transcribe":[{}],"tts":[],"llm":[{}]}})", model("a", ""),
                                     model("b", R"(,"model_type":"vad","preferred":true)"));
    auto a = load_raw_models_from(form_a).value();
    ASSERT_EQ(a.transcribe.size(), 1u);
    EXPECT_EQ(a.transcribe[0].models[0].type, "unknown");
    EXPECT_TRUE(a.transcribe[0].models[0].primary);
    EXPECT_DOUBLE_EQ(a.transcribe[0].models[0].metadata.size, 800);
    ASSERT_EQ(a.basics.size(), 1u);
    EXPECT_EQ(a.basics[0].models[0].type, "vad");
    EXPECT_TRUE(a.basics[0].preferred);

    std::string form_b = fmt::format(
        R"({{"models":{{"transcribe":{{"options":["y","y","missing"],"info":{{"x":{},"y":{}}}}},"tts":[],"llm":[]}}}})",
        model("x", ""), model("y", ""));
    auto b = load_raw_models_from(form_b).value();
    ASSERT_EQ(b.transcribe.size(), 2u);
    EXPECT_EQ(b.transcribe[0].id, "y");
    EXPECT_EQ(b.transcribe[1].id, "x");
}

TEST(SelectGroup, EmptyCandidatesGiveNone) { EXPECT_FALSE(select_group({}, std::string("x"))); }

}  // namespace
}  // namespace fendra::models

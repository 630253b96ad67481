// detect_disfluency_labels end to end through the real fendra-invoke binary, with a tiny seeded
// tagger written by scripts/golden/disfluency_tagger.py where the catalogue puts the model: words
// with base labels, and a second run that loads the compiled copy of the first.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/fs/temp_dir.h"
#include "platform/process/process.h"

namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::ordered_json;

std::string read(stdfs::path const& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The one answer line ({"ok": ...} or {"error": ...}) of a fendra-invoke run.
Json invoke(stdfs::path const& app_data, std::string const& command, Json const& args) {
    auto out = platform::process::run({std::string(FENDRA_BUILD_DIR) + "/src/invoke/fendra-invoke",
                                       {"--app-data", app_data.string(), command, args.dump()}});
    EXPECT_TRUE(out) << out.error();
    if (!out) return {};
    EXPECT_EQ(out->exit_code, 0) << out->stderr_bytes;
    std::istringstream lines(out->stdout_bytes);
    for (std::string line; std::getline(lines, line);) {
        auto value = Json::parse(line, nullptr, false);
        if (value.is_object() && (value.contains("ok") || value.contains("error"))) return value;
    }
    ADD_FAILURE() << "no answer in: " << out->stdout_bytes << out->stderr_bytes;
    return {};
}

TEST(DisfluencyInvoke, InstalledTaggerLabelsWordsAndReusesItsCompiledCopy) {
    auto app_data = platform::fs::TempDir::create("disfluency-invoke");
    ASSERT_TRUE(app_data);
    auto written =
        platform::process::run({"/usr/bin/python3",
                                {std::string(FENDRA_SOURCE_DIR) + "/scripts/golden/disfluency_tagger.py",
                                 "--install-into", app_data->path().string()}});
    ASSERT_TRUE(written) << written.error();
    ASSERT_TRUE(written->success()) << written->stderr_bytes;

    Json args = {{"segments", Json::array({{{"id", "a"}, {"text", "Um, I I mean it."}},
                                           {{"id", "b"}, {"text", "so uh yes"}}})}};
    Json first = invoke(app_data->path(), "detect_disfluency_labels", args);
    ASSERT_TRUE(first.contains("ok")) << first.dump();
    ASSERT_EQ(first["ok"].size(), 2u) << first.dump();
    EXPECT_EQ(first["ok"][0]["id"], "a");
    EXPECT_EQ(first["ok"][0]["tokens"], Json::array({"Um", "I", "I", "mean", "it", "."}));
    EXPECT_EQ(first["ok"][1]["tokens"], Json::array({"so", "uh", "yes"}));
    for (auto const& segment : first["ok"]) {
        ASSERT_EQ(segment["labels"].size(), segment["tokens"].size()) << segment.dump();
        for (auto const& label : segment["labels"])
            EXPECT_TRUE(label == "O" || label == "FILLER" || label == "REPEAT") << segment.dump();
    }

    stdfs::path compiled = app_data->path() / "models" / "disfluency-tagger-coreml" / "build" /
                           "DisfluencyTagger-unknown.mlmodelc" / "compiled.fen.json";
    std::string manifest = read(compiled);
    ASSERT_FALSE(manifest.empty());
    Json second = invoke(app_data->path(), "detect_disfluency_labels", args);
    EXPECT_EQ(second, first);
    EXPECT_EQ(read(compiled), manifest) << "the second run compiled the package again";
}

}  // namespace

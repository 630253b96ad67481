#include "src/transcript_json/transcript_json.h"

#include <fstream>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/fs/fs.h"
#include "platform/fs/temp_dir.h"

namespace fendra::transcript_json {
namespace {

namespace fs = std::filesystem;

class TranscriptJson : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = platform::fs::TempDir::create("transcript-json");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_path = m_dir->path() / "t.json";
    }
    void put(std::string const& text) { std::ofstream(m_path, std::ios::binary) << text; }
    std::string content() { return *platform::fs::read_regular_file(m_path); }

    std::optional<platform::fs::TempDir> m_dir;
    fs::path m_path;
};

TEST_F(TranscriptJson, AnnotatesWithSortedKeysAndNoFinalLineFeed) {
    put(R"({"text":" hi","segments":[{"start":0.5,"end":1,"text":" hi","id":0}],"language":"en"})");
    ASSERT_TRUE(annotate_transcript_metadata(m_path, "whisper-tiny-mlx", 1234));
    ASSERT_TRUE(annotate_transcript_time_domain(m_path, "composition"));
    std::string text = content();
    auto doc = nlohmann::json::parse(text);
    uint64_t at = doc["fendra"]["transcribedAtMs"];
    EXPECT_GT(at, 1'700'000'000'000u);
    EXPECT_EQ(text, "{\n"
                    "  \"fendra\": {\n"
                    "    \"timeDomain\": \"composition\",\n"
                    "    \"transcribedAtMs\": " + std::to_string(at) + ",\n"
                    "    \"transcriptionElapsedMs\": 1234,\n"
                    "    \"transcriptionModelId\": \"whisper-tiny-mlx\"\n"
                    "  },\n"
                    "  \"language\": \"en\",\n"
                    "  \"segments\": [\n"
                    "    {\n"
                    "      \"end\": 1,\n"
                    "      \"id\": 0,\n"
                    "      \"start\": 0.5,\n"
                    "      \"text\": \" hi\"\n"
                    "    }\n"
                    "  ],\n"
                    "  \"text\": \" hi\"\n"
                    "}");
}

TEST_F(TranscriptJson, KeepsOtherAnnotationKeysAndReplacesNonObjects) {
    put(R"({"fendra":{"extra":true,"timeDomain":"source"}})");
    ASSERT_TRUE(annotate_transcript_metadata(m_path, "m", 1));
    ASSERT_TRUE(annotate_transcript_metadata(m_path, "m2", 2));
    auto doc = nlohmann::json::parse(content());
    EXPECT_EQ(doc["fendra"]["extra"], true);
    EXPECT_EQ(doc["fendra"]["timeDomain"], "source");
    EXPECT_EQ(doc["fendra"]["transcriptionModelId"], "m2");
    EXPECT_EQ(doc["fendra"]["transcriptionElapsedMs"], 2);

    for (std::string value : {"\"x\"", "3", "null", "[1]"}) {
        put("{\"fendra\":" + value + "}");
        ASSERT_TRUE(annotate_transcript_time_domain(m_path, "composition"));
        EXPECT_EQ(content(), "{\n  \"fendra\": {\n    \"timeDomain\": \"composition\"\n  }\n}") << value;
    }
}

TEST_F(TranscriptJson, ElapsedTimeSaturatesAtSixtyFourBits) {
    put("{}");
    unsigned __int128 big = static_cast<unsigned __int128>(1) << 64;
    ASSERT_TRUE(annotate_transcript_metadata(m_path, "m", big));
    auto doc = nlohmann::json::parse(content());
    EXPECT_EQ(doc["fendra"]["transcriptionElapsedMs"].get<uint64_t>(), std::numeric_limits<uint64_t>::max());
}

TEST_F(TranscriptJson, RefusesWhatIsNotAnObjectAndLeavesTheFile) {
    std::string shown = m_path.string();
    struct Case {
        std::string content;
        std::string error_start;
    };
    std::vector<Case> cases = {
        {"[1,2]", "Transcript JSON '" + shown + "' must be a top-level object"},
        {"", "Failed to parse transcript JSON '" + shown + "': "},
        {"{\"text\":", "Failed to parse transcript JSON '" + shown + "': "},
    };
    for (auto const& c : cases) {
        put(c.content);
        auto r = annotate_transcript_metadata(m_path, "m", 1);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
        EXPECT_EQ(content(), c.content);
    }
    fs::remove(m_path);
    auto missing = annotate_transcript_time_domain(m_path, "composition");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Failed to read transcript JSON '" + shown + "': ")) << missing.error();
    EXPECT_FALSE(fs::exists(m_path));
}

}  // namespace
}  // namespace fendra::transcript_json

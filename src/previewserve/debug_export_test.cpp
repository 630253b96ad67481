// The debug audio export command with outside input: where it may write and what it may write.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/audio/wav_writer.h"
#include "src/previewserve/preview_test_surface.h"

namespace fendra::previewserve {
namespace {

using testing::PreviewSurface;

std::string read_all(std::filesystem::path const& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct DebugExport : ::testing::Test {
    std::shared_ptr<platform::audio::VirtualAudioDevice> device = platform::audio::VirtualAudioDevice::create();
    PreviewSurface s{device->factory(), std::chrono::milliseconds(20)};
    std::filesystem::path project = std::filesystem::weakly_canonical(s.dir()) / "project";
    std::filesystem::path input = project / "media" / "mic.wav";

    void SetUp() override {
        std::filesystem::create_directories(input.parent_path());
        std::ofstream(project / "project.json") << R"({"id":"p"})";
        std::vector<float> samples(4800, 0.25f);
        ASSERT_TRUE(platform::audio::write_wav_file(input, samples, 1, 48000, platform::audio::WavWriteFormat::PcmS16));
    }
    Json graph() const {
        return {{"version", 1},
                {"audioTracks",
                 {{{"trackKey", "mic"},
                   {"muted", false},
                   {"segments",
                    {{{"absPath", input.string()}, {"compStartMs", 0}, {"compEndMs", 100}, {"sourceStartMs", 0},
                      {"playbackSpeed", 1}, {"volume", 1}}}}}}},
                {"videoMain", Json::array()},
                {"videoCamera", Json::array()},
                {"videoMainZoomEffects", Json::array()},
                {"videoMainClickIndicators", Json::array()}};
    }
    platform::shell::Answer run(Json extra) {
        Json args = {{"projectPath", project.string()}, {"graph", graph()}};
        for (auto& [k, v] : extra.items()) args[k] = v;
        return s.invoke("previewserve_debug_export_session_audio", args);
    }
};

TEST_F(DebugExport, NeverOverwritesTheProjectDocumentOrAnInput) {
    std::string const document = read_all(project / "project.json");
    std::string const source = read_all(input);
    std::filesystem::create_symlink(input, project / "alias.wav");
    struct Case {
        std::string output;
        std::string error;
    };
    for (auto const& c : std::vector<Case>{
             {"project.json", "debug export path must not be the project document: " + (project / "project.json").string()},
             {(project / "project.json").string(),
              "debug export path must not be the project document: " + (project / "project.json").string()},
             {"media/mic.wav", "debug export path must not be an input of the graph: " + input.string()},
             {"media/../media/./mic.wav", "debug export path must not be an input of the graph: " + input.string()},
             // A link resolves to what it names.
             {"alias.wav", "debug export path must not be an input of the graph: " + input.string()},
             {"media", "debug export path is a directory: " + (project / "media").string()},
         }) {
        SCOPED_TRACE(c.output);
        auto a = run({{"outputPath", c.output}});
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.value, c.error);
    }
    EXPECT_EQ(read_all(project / "project.json"), document);
    EXPECT_EQ(read_all(input), source);
    EXPECT_TRUE(std::filesystem::is_symlink(project / "alias.wav"));
    // Another file inside the project is written.
    auto a = run({{"outputPath", "exports/out.wav"}});
    EXPECT_TRUE(a.ok) << a.value.dump();
}

TEST_F(DebugExport, OnlyAFolderWithAProjectDocumentIsAProject) {
    for (std::string folder : {std::string("/"), (project / "media").string(), s.dir().string()}) {
        SCOPED_TRACE(folder);
        auto a = s.invoke("previewserve_debug_export_session_audio",
                          {{"projectPath", folder}, {"outputPath", "x.wav"}, {"graph", graph()}});
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.value, "not a project folder (it holds no project.json): " + folder);
    }
    EXPECT_FALSE(std::filesystem::exists("/x.wav"));
    EXPECT_FALSE(std::filesystem::exists(project / "media" / "x.wav"));
}

TEST_F(DebugExport, RefusesFormatsNoWavFileCanHold) {
    struct Case {
        Json format;
        std::string why;
    };
    for (auto const& c : std::vector<Case>{
             {{{"sampleRate", 0}}, "(sampleRate 0, channels 2): Cannot write WAV: zero sample rate"},
             {{{"channels", 0}}, "(sampleRate 48000, channels 0): Cannot write WAV: zero channels"},
             {{{"channels", 40000}}, "(sampleRate 48000, channels 40000): Cannot write WAV: 40000 channels do not fit a WAV frame"},
             {{{"sampleRate", 4000000000u}},
              "(sampleRate 4000000000, channels 2): Cannot write WAV: 4000000000 Hz with 4-byte frames exceeds the byte "
              "rate a WAV header can hold"},
         }) {
        SCOPED_TRACE(c.format.dump());
        auto a = run(c.format.is_null() ? Json::object() : [&] {
            Json f = c.format;
            f["outputPath"] = "bad.wav";
            return f;
        }());
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.value, "invalid previewserve export format " + c.why);
    }
    EXPECT_FALSE(std::filesystem::exists(project / "bad.wav"));
    // Within the WAV bounds, more channels than the decoder produces are refused without a huge
    // allocation; a WAV of the header's extensible form is written for three.
    auto many = run({{"outputPath", "many.wav"}, {"channels", 30000}});
    EXPECT_FALSE(many.ok);
    EXPECT_NE(many.value.get<std::string>().find("at most 64 are decoded"), std::string::npos) << many.value.dump();
    auto three = run({{"outputPath", "three.wav"}, {"channels", 3}});
    ASSERT_TRUE(three.ok) << three.value.dump();
    std::string bytes = read_all(project / "three.wav");
    ASSERT_GT(bytes.size(), 44u);
    EXPECT_EQ(static_cast<unsigned char>(bytes[20]) | static_cast<unsigned char>(bytes[21]) << 8, 0xFFFE);
    EXPECT_EQ(static_cast<unsigned char>(bytes[40]), 7);  // channel mask
}

}  // namespace
}  // namespace fendra::previewserve

// The export job through the real fendra-invoke binary on generated projects, checked with ffprobe,
// ffmpeg and sox.
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <regex>

#include "platform/audio/wav_reader.h"
#include "src/commands/command_test_app.h"
#include "src/export/export_test_support.h"
#include "src/previewserve/preview_serve_state.h"

namespace fendra::media_export {
namespace {

using testing::answers;
using testing::copy_fixture;
using testing::export_events;
using testing::invoke_script;
using testing::leftover_temporaries;
using testing::probe;
using testing::read_all;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

Json segment(fs::path const& path, std::uint64_t start, std::uint64_t end, std::uint64_t source, double volume = 1.0) {
    return {{"absPath", path.string()}, {"compStartMs", start}, {"compEndMs", end}, {"sourceStartMs", source},
            {"playbackSpeed", 1.0},     {"volume", volume}};
}

Json audio_graph(fs::path const& project) {
    fs::path speech = project / "user-inputs-1.m4a", tone = project / "sources/system-audio.m4a";
    return {{"version", 1},
            {"audioTracks",
             Json::array({{{"trackKey", "3:0"}, {"muted", false},
                           {"segments", Json::array({segment(speech, 0, 3000, 1000),
                                                     segment(speech, 5000, 8000, 4000, 0.5)})}},
                          {{"trackKey", "4:0"}, {"muted", false},
                           {"segments", Json::array({segment(tone, 1000, 4000, 0, 0.5)})}}})},
            {"videoMain", Json::array()},
            {"videoCamera", Json::array()},
            {"videoMainZoomEffects", Json::array()},
            {"videoMainClickIndicators", Json::array()}};
}

Json export_call(Json request) { return {{"cmd", "export_media"}, {"args", {{"previewserveRequest", std::move(request)}}}}; }

Json request_for(fs::path const& project, std::string const& job_id, Json graph) {
    return {{"projectPath", project.string()}, {"graph", std::move(graph)}, {"jobId", job_id}, {"totalDurationMs", 0}};
}

Json m4a_settings(std::optional<std::uint32_t> kbps) {
    Json audio = {{"codec", "aac"}, {"sampleRate", 48000}, {"channels", 2}, {"channelLayout", "stereo"}};
    if (kbps) audio["bitrateKbps"] = *kbps;
    return {{"audioOnly", true}, {"container", "m4a"}, {"audio", audio}};
}

std::vector<std::string> names_of(std::vector<std::pair<std::string, Json>> const& events) {
    std::vector<std::string> out;
    for (auto const& [name, payload] : events) out.push_back(name);
    return out;
}

// Pearson correlation of two sample sequences over their common length.
double correlation(std::vector<float> const& a, std::vector<float> const& b) {
    std::size_t n = std::min(a.size(), b.size());
    double ma = 0, mb = 0;
    for (std::size_t i = 0; i < n; ++i) ma += a[i], mb += b[i];
    ma /= n, mb /= n;
    double sab = 0, saa = 0, sbb = 0;
    for (std::size_t i = 0; i < n; ++i) {
        double x = a[i] - ma, y = b[i] - mb;
        sab += x * y, saa += x * x, sbb += y * y;
    }
    return sab / std::sqrt(saa * sbb);
}

double sox_max_amplitude(fs::path const& wav, double start_s, double length_s) {
    auto out = platform::process::run(
        {.program = "sox", .args = {wav.string(), "-n", "trim", fmt::format("{}", start_s), fmt::format("{}", length_s), "stat"}});
    EXPECT_TRUE(out && out->success()) << (out ? out->stderr_bytes : out.error());
    std::smatch m;
    std::string text = out ? out->stderr_bytes : "";
    EXPECT_TRUE(std::regex_search(text, m, std::regex(R"(Maximum amplitude:\s+([-0-9.e]+))"))) << text;
    return m.empty() ? 1.0 : std::stod(m[1]);
}

TEST(ExportJobMedia, WavWithoutSettingsMatchesAnFfmpegMix) {
    auto dir = platform::fs::TempDir::create("export-wav");
    ASSERT_TRUE(dir) << dir.error();
    fs::path project = copy_fixture(dir->path());
    auto lines = invoke_script(dir->path() / "data", {export_call(request_for(project, "wav-1", audio_graph(project)))});
    auto replies = answers(lines);
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_TRUE(replies[0].contains("ok")) << replies[0].dump();
    fs::path out = project / "out/export.wav";
    EXPECT_EQ(replies[0]["ok"].dump(),
              Json({{"sessionId", "manual"}, {"outputPath", out.string()}, {"width", nullptr}, {"height", nullptr},
                    {"fps", nullptr}, {"durationMs", 8000}, {"audioTracks", 2}, {"audioSegments", 3},
                    {"videoSegments", 0}})
                  .dump());
    auto events = export_events(lines);
    ASSERT_EQ(names_of(events), (std::vector<std::string>{"export:queued", "export:started", "export:progress",
                                                          "export:progress", "export:completed"}));
    EXPECT_EQ(events[0].second["outputPath"], out.string());
    EXPECT_TRUE(events[0].second["percent"].is_null());
    EXPECT_EQ(events[1].second["percent"], 0);
    EXPECT_EQ(events[2].second["stage"], "audio_graph_prep");
    EXPECT_TRUE(events[3].second["stage"].is_null());
    EXPECT_EQ(events[4].second["percent"], 100);
    EXPECT_TRUE(events[4].second["elapsedMs"].is_number_unsigned());

    auto info = probe(out);
    ASSERT_FALSE(info["streams"].empty());
    auto const& s = info["streams"][0];
    EXPECT_EQ(s["codec_name"], "pcm_s16le");
    EXPECT_EQ(s["sample_rate"], "48000");
    EXPECT_EQ(s["channels"], 2);
    EXPECT_EQ(s["duration_ts"], 8000 * 48);

    // The same edit mixed by ffmpeg: each clip cut with -ss/-t, delayed, scaled and summed.
    fs::path speech = project / "user-inputs-1.m4a", tone = project / "sources/system-audio.m4a";
    fs::path reference = dir->path() / "reference.wav";
    auto mixed = platform::process::run(
        {.program = "ffmpeg",
         .args = {"-nostdin", "-v", "error", "-y", "-ss", "1", "-t", "3", "-i", speech.string(), "-ss", "4", "-t", "3",
                  "-i", speech.string(), "-ss", "0", "-t", "3", "-i", tone.string(), "-filter_complex",
                  "[1]volume=0.5,adelay=5000|5000[b];[2]volume=0.5,adelay=1000|1000[c];"
                  "[0][b][c]amix=inputs=3:normalize=0:duration=longest,apad=whole_len=384000",
                  "-ar", "48000", "-ac", "2", "-c:a", "pcm_s16le", reference.string()}});
    ASSERT_TRUE(mixed && mixed->success()) << (mixed ? mixed->stderr_bytes : mixed.error());
    auto ours = platform::audio::read_wav_file(out);
    auto theirs = platform::audio::read_wav_file(reference);
    ASSERT_TRUE(ours && theirs);
    EXPECT_GE(correlation(ours->samples, theirs->samples), 0.999);
    // Nothing plays between 4 and 5 seconds.
    EXPECT_EQ(sox_max_amplitude(out, 4.01, 0.98), 0.0);
    EXPECT_GT(sox_max_amplitude(out, 1.0, 1.0), 0.1);
    EXPECT_EQ(leftover_temporaries(project), std::vector<std::string>{});
}

TEST(ExportJobMedia, M4aAtTheAskedRate) {
    auto dir = platform::fs::TempDir::create("export-m4a");
    ASSERT_TRUE(dir) << dir.error();
    fs::path project = copy_fixture(dir->path());
    Json with_rate = request_for(project, "m4a-1", audio_graph(project));
    with_rate["settings"] = m4a_settings(96);
    with_rate["outputPath"] = "clips/speech.m4a";
    Json default_rate = request_for(project, "m4a-2", audio_graph(project));
    default_rate["settings"] = m4a_settings(std::nullopt);
    auto lines = invoke_script(dir->path() / "data", {export_call(with_rate), export_call(default_rate)});
    auto replies = answers(lines);
    ASSERT_EQ(replies.size(), 2u);
    for (auto const& r : replies) ASSERT_TRUE(r.contains("ok")) << r.dump();
    // Audio-only without an output: named after its container.
    EXPECT_EQ(replies[1]["ok"]["outputPath"], (project / "out/export.m4a").string());
    // The encoder spends fewer bits on the fixture's silent second than it was asked for, so each
    // file's average lies somewhat below its rate; the two files' ratio shows the asked rate arrived.
    std::vector<double> rates;
    for (auto const& [file, kbps] : {std::pair{project / "clips/speech.m4a", 96}, std::pair{project / "out/export.m4a", 192}}) {
        auto info = probe(file);
        ASSERT_FALSE(info["streams"].empty()) << file;
        EXPECT_EQ(info["streams"][0]["codec_name"], "aac");
        EXPECT_EQ(info["streams"][0]["sample_rate"], "48000");
        double rate = std::stod(info["streams"][0]["bit_rate"].get<std::string>()) / 1000.0;
        EXPECT_GT(rate, kbps * 0.6) << file;
        EXPECT_LT(rate, kbps * 1.2) << file;
        rates.push_back(rate);
        EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), 8.0, 0.05);
    }
    ASSERT_EQ(rates.size(), 2u);
    EXPECT_NEAR(rates[0] / rates[1], 0.5, 0.1);
    EXPECT_EQ(leftover_temporaries(project), std::vector<std::string>{});
}

TEST(ExportJobMedia, FailuresAfterTheRenderKeepThePreviousOutput) {
    auto dir = platform::fs::TempDir::create("export-fail");
    ASSERT_TRUE(dir) << dir.error();
    fs::path project = copy_fixture(dir->path());
    fs::create_directories(project / "out");
    std::string const previous = "previous export";
    std::ofstream(project / "out/export.wav") << previous;
    Json video_asked = request_for(project, "f-1", audio_graph(project));
    video_asked["settings"] = m4a_settings(std::nullopt);
    video_asked["settings"]["audioOnly"] = false;
    video_asked["outputPath"] = "out/export.wav";
    Json flac = request_for(project, "f-2", audio_graph(project));
    flac["settings"] = m4a_settings(std::nullopt);
    flac["settings"]["container"] = "flac";
    auto lines = invoke_script(dir->path() / "data", {export_call(video_asked), export_call(flac)});
    auto replies = answers(lines);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0], Json({{"error", "video export requested without any video segments"}}));
    EXPECT_EQ(replies[1], Json({{"error", "unsupported native audio export container: flac"}}));
    auto events = export_events(lines);
    std::vector<std::string> const one_job = {"export:queued", "export:started", "export:progress", "export:progress",
                                              "export:failed"};
    std::vector<std::string> both = one_job;
    both.insert(both.end(), one_job.begin(), one_job.end());
    EXPECT_EQ(names_of(events), both);
    EXPECT_EQ(events[4].second["error"], "video export requested without any video segments");
    EXPECT_EQ(events[9].second["jobId"], "f-2");
    EXPECT_EQ(read_all(project / "out/export.wav"), previous);
    EXPECT_EQ(leftover_temporaries(project), std::vector<std::string>{});
}

TEST(ExportJobMedia, CancelSentBeforeTheExportEndsItAfterStarted) {
    auto dir = platform::fs::TempDir::create("export-early-cancel");
    ASSERT_TRUE(dir) << dir.error();
    fs::path project = copy_fixture(dir->path());
    auto lines = invoke_script(dir->path() / "data",
                               {{{"cmd", "cancel_export_job"}, {"args", {{"jobId", "early"}}}},
                                export_call(request_for(project, "early", audio_graph(project)))});
    auto replies = answers(lines);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0], Json({{"ok", nullptr}}));
    EXPECT_EQ(replies[1], Json({{"error", "cancelled"}}));
    auto events = export_events(lines);
    EXPECT_EQ(names_of(events), (std::vector<std::string>{"export:queued", "export:started", "export:cancelled"}));
    EXPECT_EQ(events[2].second.dump(),
              R"({"jobId":"early","percent":null,"outputPath":null,"stage":null,"elapsedMs":null,"error":null})");
    EXPECT_FALSE(fs::exists(project / "out/export.wav"));
    EXPECT_EQ(leftover_temporaries(project), std::vector<std::string>{});
}

TEST(ExportJobMedia, DebugMediaExportWritesOnlyInsideTheProject) {
    auto dir = platform::fs::TempDir::create("export-debug");
    ASSERT_TRUE(dir) << dir.error();
    fs::path project = copy_fixture(dir->path());
    Json inside = {{"cmd", "previewserve_debug_export_session_media"},
                   {"args", {{"projectPath", project.string()}, {"graph", audio_graph(project)}}}};
    Json outside = inside;
    outside["args"]["outputPath"] = (dir->path() / "elsewhere.wav").string();
    Json no_graph = {{"cmd", "previewserve_debug_export_session_media"}, {"args", Json::object()}};
    auto lines = invoke_script(dir->path() / "data", {inside, outside, no_graph});
    auto replies = answers(lines);
    ASSERT_EQ(replies.size(), 3u);
    ASSERT_TRUE(replies[0].contains("ok")) << replies[0].dump();
    EXPECT_EQ(replies[0]["ok"]["outputPath"], (project / "out/export.wav").string());
    EXPECT_EQ(replies[1]["error"].get<std::string>(),
              "debug export path must lie inside the project folder: " + (dir->path() / "elsewhere.wav").string());
    EXPECT_EQ(replies[2], Json({{"error", "no previewserve session selected and no graph provided"}}));
    EXPECT_TRUE(export_events(lines).empty());
    EXPECT_FALSE(fs::exists(dir->path() / "elsewhere.wav"));
}

// A cancel while a ten-minute render runs: in process, so the cancel can follow the first event.
TEST(ExportJobMedia, CancelDuringALongRender) {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<std::string, Json>> events;
    auto app = commands::testing::CommandTestApp::start(
        "export-cancel",
        {.setup = [](platform::shell::App& a) -> platform::Result<void> {
             a.manage(std::make_shared<previewserve::PreviewServeState>());
             return {};
         },
         .on_event = [&](platform::shell::EmittedEvent const& e) {
             if (!e.name.starts_with("export:")) return;
             std::lock_guard lock(mutex);
             events.emplace_back(e.name, e.payload);
             cv.notify_all();
         }});
    ASSERT_TRUE(app) << app.error();
    fs::path project = copy_fixture((*app)->root());
    Json graph = audio_graph(project);
    Json long_track = Json::array();
    for (std::uint64_t i = 0; i < 50; ++i) long_track.push_back(segment(project / "sources/system-audio.m4a", i * 12000, (i + 1) * 12000, 0));
    graph["audioTracks"][1]["segments"] = long_track;
    Json request = request_for(project, "long", graph);
    request["settings"] = m4a_settings(std::nullopt);
    platform::shell::Answer second;
    std::thread canceller([&] {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return !events.empty() && events.back().first == "export:progress"; });
        lock.unlock();
        // A second export to the same file is refused while the first one writes it.
        Json again = request;
        again["jobId"] = "long-2";
        second = (*app)->invoke("export_media", Json{{"previewserveRequest", again}});
        (*app)->invoke("cancel_export_job", Json{{"jobId", "long"}});
    });
    auto answer = (*app)->invoke("export_media", Json{{"previewserveRequest", request}});
    canceller.join();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "cancelled");
    EXPECT_EQ(second.value, fmt::format("an export to {} is already running (process {}, job long)",
                                        (project / "out/export.m4a").string(), ::getpid()));
    std::lock_guard lock(mutex);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().first, "export:cancelled");
    EXPECT_FALSE(fs::exists(project / "out/export.m4a"));
    EXPECT_EQ(leftover_temporaries(project), std::vector<std::string>{});
}

}  // namespace
}  // namespace fendra::media_export

// `fendra export` of a project the app itself imported (its probe and extract commands through
// fendra-invoke) from a stereo 48 kHz recording whose audio starts 0.3 s after its video.
#include <gtest/gtest.h>

#include "src/export/export_test_support.h"
#include "src/media_tools/tool_paths.h"

namespace fendra::media_export {
namespace {

using testing::fendra_command;
using testing::invoke_binary;
using testing::probe;
using testing::read_all;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// One command through the real harness; its answer's "ok" value.
Json invoke_ok(fs::path const& app_data, std::string const& command, Json args) {
    args["appSessionId"] = "s";
    auto out = platform::process::run({.program = invoke_binary(), .args = {"--app-data", app_data.string(), command, args.dump()}});
    EXPECT_TRUE(out) << out.error();
    if (!out) return nullptr;
    std::string_view text = out->stdout_bytes;
    while (text.ends_with('\n')) text.remove_suffix(1);
    auto at = text.rfind('\n');
    Json answer = Json::parse(text.substr(at == std::string_view::npos ? 0 : at + 1), nullptr, false);
    EXPECT_TRUE(answer.is_object() && answer.contains("ok")) << command << ": " << out->stdout_bytes << out->stderr_bytes;
    return answer.is_object() && answer.contains("ok") ? answer["ok"] : Json(nullptr);
}

// NumPy's view of an exported file's audio, decoded by ffmpeg to 48 kHz float: channel count,
// spectral peaks of each channel (above 100 Hz, over 1-2.5 s), their correlation, and the RMS
// before and after the audio's start.
Json analyse(fs::path const& file) {
    static char const* const kScript = R"PY(
import json, subprocess, sys
import numpy as np
raw = subprocess.run(["ffmpeg", "-v", "error", "-i", sys.argv[1], "-vn", "-f", "f32le", "-ar", "48000", "-"],
                     capture_output=True, check=True).stdout
ch = int(subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", "stream=channels",
                          "-of", "csv=p=0", sys.argv[1]], capture_output=True, text=True, check=True).stdout.strip())
x = np.frombuffer(raw, dtype=np.float32).reshape(-1, ch)
def peaks(sig):
    w = sig[48000:120000] * np.hanning(72000)
    spec = np.abs(np.fft.rfft(w))
    freqs = np.fft.rfftfreq(len(w), 1 / 48000)
    spec[freqs < 100] = 0
    strong = spec > spec.max() * 0.1
    found = []
    for i in np.nonzero(strong)[0]:
        if spec[i] >= spec[max(i - 1, 0)] and spec[i] >= spec[min(i + 1, len(spec) - 1)]:
            found.append(round(float(freqs[i])))
    return found
rms = lambda a: float(np.sqrt(np.mean(np.square(a)))) if len(a) else 0.0
out = {"channels": ch, "peaks": [peaks(x[:, c]) for c in range(ch)],
       "before": rms(x[int(0.05 * 48000):int(0.25 * 48000)]), "after": rms(x[int(0.35 * 48000):int(0.6 * 48000)])}
first = np.nonzero(np.abs(x).max(axis=1) > 0.02)[0]
out["startMs"] = float(first[0]) * 1000 / 48000 if len(first) else -1
if ch > 1:
    out["correlation"] = float(np.corrcoef(x[48000:120000, 0], x[48000:120000, 1])[0, 1])
print(json.dumps(out))
)PY";
    auto out = platform::process::run({.program = "/usr/bin/python3", .args = {"-c", kScript, file.string()}});
    EXPECT_TRUE(out && out->success()) << (out ? out->stderr_bytes : out.error());
    if (!out || !out->success()) return Json::object();
    return Json::parse(out->stdout_bytes);
}

// The times (ms) of an exported MP4's white frames (from their presentation times) and of its
// clicks (where the left channel first passes 0.5 after a quiet stretch), by NumPy.
Json flashes_and_clicks(fs::path const& file) {
    static char const* const kScript = R"PY(
import json, subprocess, sys
import numpy as np
frames = subprocess.run(["ffprobe", "-v", "error", "-f", "lavfi", "movie=" + sys.argv[1] + ",scale=16:16,signalstats",
                         "-show_entries", "frame=pts_time:frame_tags=lavfi.signalstats.YAVG", "-of", "csv=p=0"],
                        capture_output=True, text=True, check=True).stdout.split()
flashes = []
for line in frames:
    t, y = line.split(",")[:2]
    if float(y) > 200:
        flashes.append(float(t) * 1000)
raw = subprocess.run(["ffmpeg", "-v", "error", "-i", sys.argv[1], "-vn", "-f", "f32le", "-ar", "48000", "-ac", "2", "-"],
                     capture_output=True, check=True).stdout
left = np.frombuffer(raw, dtype=np.float32).reshape(-1, 2)[:, 0]
clicks, quiet_until = [], 0
for i in np.nonzero(np.abs(left) > 0.5)[0]:
    if i >= quiet_until:
        clicks.append(float(i) * 1000 / 48000)
    quiet_until = i + 4800
print(json.dumps({"flashes": flashes, "clicks": clicks}))
)PY";
    auto out = platform::process::run({.program = "/usr/bin/python3", .args = {"-c", kScript, file.string()}});
    EXPECT_TRUE(out && out->success()) << (out ? out->stderr_bytes : out.error());
    if (!out || !out->success()) return Json::object();
    return Json::parse(out->stdout_bytes);
}

bool has_peak_near(Json const& peaks, double hz) {
    for (auto const& p : peaks)
        if (std::abs(p.get<double>() - hz) < 20) return true;
    return false;
}

// `fendra export --format {format}` of the project (to out/export.{format}); empty when it failed.
Json export_and_analyse(fs::path const& home, fs::path const& project, std::string const& format) {
    auto r = platform::process::run(fendra_command(home, {"export", "--project", project.string(), "--format", format}));
    EXPECT_TRUE(r);
    if (!r) return Json::object();
    EXPECT_EQ(r->exit_code, 0) << r->stderr_bytes;
    if (r->exit_code != 0) return Json::object();
    return analyse(project / ("out/export." + format));
}

// A user's home with the app's media tools in place (the system's ffmpeg and ffprobe).
struct AppHome {
    platform::fs::TempDir home;
    fs::path app_data;
};

AppHome app_home(char const* name) {
    auto home = platform::fs::TempDir::create(name);
    EXPECT_TRUE(home) << home.error();
    fs::path const app_data = home->path() / "data/app.fendra.desktop";
    fs::path const tools = utils::ffmpeg_tools_dir(app_data);
    fs::create_directories(tools);
    for (char const* tool : {"ffmpeg", "ffprobe"}) fs::create_symlink(fs::path("/usr/bin") / tool, tools / tool);
    return {std::move(*home), app_data};
}

// `file` (inside `project`) enters a new project.json unprobed, then goes through the app's own
// probe and extract commands, as the app imports it; false when a command failed.
bool import_as_the_app_does(fs::path const& app_data, fs::path const& project, std::string const& file) {
    Json entry = {{"id", 1}, {"probed", false}, {"info", nullptr}, {"filePath", file}, {"removed", false}};
    std::ofstream(project / "project.json") << Json{{"files", Json::array({entry})}}.dump();
    entry = invoke_ok(app_data, "probe_single_file", {{"projectPath", project.string()}, {"fileData", entry}});
    if (!entry.is_object()) return false;
    entry = invoke_ok(app_data, "extract_audio_from_file", {{"projectPath", project.string()}, {"fileData", entry}});
    return entry.is_object();
}

TEST(CliExportSourcesMedia, OriginalAudioAtFullQualityAndItsStartOffset) {
    auto [home, app_data] = app_home("cli-export-sources");
    fs::path const project = home.path() / "P";
    fs::create_directories(project);
    // Left: 440 Hz and 12 kHz; right: 3 kHz; the audio begins 0.3 s into the video. A white
    // frame flashes at 0.5 s and at 2.6 s of the video, and a click sounds with each (0.2 s and
    // 2.3 s into the audio), outside the spans analysed for tones.
    auto made = platform::process::run(
        {.program = "ffmpeg",
         .args = {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:duration=3",
                  "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=2.7", "-f", "lavfi", "-i",
                  "sine=frequency=12000:sample_rate=48000:duration=2.7", "-f", "lavfi", "-i",
                  "sine=frequency=3000:sample_rate=48000:duration=2.7", "-f", "lavfi", "-i",
                  "aevalsrc=exprs='0.8*(between(t,0.2,0.203)+between(t,2.3,2.303))':s=48000:d=2.7",
                  "-filter_complex",
                  "[0:v]drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:enable='eq(n,15)+eq(n,78)'[v];"
                  "[4:a]asplit[c1][c2];[1:a][2:a][c1]amix=inputs=3:normalize=0[l];"
                  "[3:a][c2]amix=inputs=2:normalize=0[r];[l][r]join=inputs=2:channel_layout=stereo[a]",
                  "-map", "[v]", "-map", "[a]", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a",
                  "256k", (project / "recording.mp4").string()}});
    ASSERT_TRUE(made && made->success()) << (made ? made->stderr_bytes : made.error());
    // An audio stream that starts late: its own start time in the container, not leading silence.
    auto late = platform::process::run(
        {.program = "ffmpeg",
         .args = {"-nostdin", "-v", "error", "-y", "-i", (project / "recording.mp4").string(), "-itsoffset", "0.3",
                  "-i", (project / "recording.mp4").string(), "-map", "0:v", "-map", "1:a", "-c", "copy",
                  (project / "screen.mp4").string()}});
    ASSERT_TRUE(late && late->success()) << (late ? late->stderr_bytes : late.error());
    fs::remove(project / "recording.mp4");
    ASSERT_TRUE(import_as_the_app_does(app_data, project, "screen.mp4"));
    ASSERT_TRUE(fs::exists(project / "extract_1_1.wav"));
    std::string const extract_before = read_all(project / "extract_1_1.wav");

    for (std::string format : {"wav", "m4a", "mp4"}) {
        SCOPED_TRACE(format);
        Json a = export_and_analyse(home.path(), project, format);
        ASSERT_EQ(a["channels"], 2) << a.dump();
        EXPECT_TRUE(has_peak_near(a["peaks"][0], 440)) << a.dump();
        EXPECT_TRUE(has_peak_near(a["peaks"][0], 12000)) << a.dump();
        EXPECT_TRUE(has_peak_near(a["peaks"][1], 3000)) << a.dump();
        EXPECT_FALSE(has_peak_near(a["peaks"][1], 12000)) << a.dump();
        EXPECT_LT(std::abs(a["correlation"].get<double>()), 0.5) << a.dump();
        // Placed where it starts in the recording: silent before 0.3 s, sounding after, within
        // one AAC frame (1024 samples, 21.3 ms) of 300 ms.
        EXPECT_LT(a["before"].get<double>(), 0.005) << a.dump();
        EXPECT_GT(a["after"].get<double>(), 0.05) << a.dump();
        EXPECT_NEAR(a["startMs"].get<double>(), 300.0, 21.4) << a.dump();
    }
    // The flashes and the clicks stay together: each click within one AAC frame (1024 samples) of
    // its flash, in the MP4 as exported.
    Json sync = flashes_and_clicks(project / "out/export.mp4");
    ASSERT_EQ(sync["flashes"].size(), 2u) << sync.dump();
    ASSERT_EQ(sync["clicks"].size(), 2u) << sync.dump();
    for (int i = 0; i < 2; ++i) {
        EXPECT_NEAR(sync["flashes"][i].get<double>(), i == 0 ? 500.0 : 2600.0, 1.0) << sync.dump();
        EXPECT_NEAR(sync["clicks"][i].get<double>(), sync["flashes"][i].get<double>(), 1024 * 1000.0 / 48000) << sync.dump();
    }

    // The extract stays what transcription reads.
    EXPECT_EQ(read_all(project / "extract_1_1.wav"), extract_before);
    Json probe_extract = probe(project / "extract_1_1.wav");
    EXPECT_EQ(probe_extract["streams"][0]["sample_rate"], "16000");
    EXPECT_EQ(probe_extract["streams"][0]["channels"], 1);
}

// A recording with two audio streams of different sound (a screen recording's system audio and
// its microphone, say): each stream is read from the original by its index, so every export holds
// both streams' tones in their own channels, the 12 kHz and 10 kHz ones too.
TEST(CliExportSourcesMedia, EachAudioStreamOfAFileKeepsItsOwnSound) {
    auto [home, app_data] = app_home("cli-export-two-streams");
    fs::path const project = home.path() / "P";
    fs::create_directories(project);
    // Stream 1: left 440 Hz and 12 kHz, right 5 kHz. Stream 2: left 3 kHz, right 10 kHz.
    std::vector<std::string> args = {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                      "testsrc2=size=320x240:rate=30:duration=3"};
    for (int hz : {440, 12000, 5000, 3000, 10000})
        args.insert(args.end(), {"-f", "lavfi", "-i", fmt::format("sine=frequency={}:sample_rate=48000:duration=3", hz)});
    args.insert(args.end(),
                {"-filter_complex",
                 "[1:a][2:a]amix=inputs=2:normalize=0[l1];[l1][3:a]join=inputs=2:channel_layout=stereo[s1];"
                 "[4:a][5:a]join=inputs=2:channel_layout=stereo[s2]",
                 "-map", "0:v", "-map", "[s1]", "-map", "[s2]", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a",
                 "aac", "-b:a", "256k", (project / "screen.mp4").string()});
    auto made = platform::process::run({.program = "ffmpeg", .args = args});
    ASSERT_TRUE(made && made->success()) << (made ? made->stderr_bytes : made.error());
    ASSERT_TRUE(import_as_the_app_does(app_data, project, "screen.mp4"));
    ASSERT_TRUE(fs::exists(project / "extract_1_1.wav"));
    ASSERT_TRUE(fs::exists(project / "extract_1_2.wav"));

    for (std::string format : {"mp4", "wav", "m4a"}) {
        SCOPED_TRACE(format);
        Json a = export_and_analyse(home.path(), project, format);
        ASSERT_EQ(a["channels"], 2) << a.dump();
        for (double hz : {440.0, 12000.0, 3000.0}) {
            EXPECT_TRUE(has_peak_near(a["peaks"][0], hz)) << hz << " " << a.dump();
            EXPECT_FALSE(has_peak_near(a["peaks"][1], hz)) << hz << " " << a.dump();
        }
        for (double hz : {5000.0, 10000.0}) {
            EXPECT_TRUE(has_peak_near(a["peaks"][1], hz)) << hz << " " << a.dump();
            EXPECT_FALSE(has_peak_near(a["peaks"][0], hz)) << hz << " " << a.dump();
        }
    }
    // The extracts stay what transcription reads.
    for (char const* name : {"extract_1_1.wav", "extract_1_2.wav"}) {
        Json p = probe(project / name);
        EXPECT_EQ(p["streams"][0]["sample_rate"], "16000") << name;
        EXPECT_EQ(p["streams"][0]["channels"], 1) << name;
    }
}

// Portrait and rotated recordings export at their displayed size; a variable-rate screen
// recording at a plain rate that shows every one of its frames.
TEST(CliExportSourcesMedia, DisplayedSizeAndAPlainRate) {
    auto [home, app_data] = app_home("cli-export-shapes");
    auto ffmpeg = [](std::vector<std::string> args) {
        args.insert(args.begin(), {"-nostdin", "-v", "error", "-y"});
        auto r = platform::process::run({.program = "ffmpeg", .args = std::move(args)});
        EXPECT_TRUE(r && r->success()) << (r ? r->stderr_bytes : r.error());
    };
    fs::path const base = home.path() / "base.mp4";
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:duration=2", "-c:v", "libx264", "-pix_fmt", "yuv420p",
            base.string()});
    struct Case {
        std::string name;
        std::vector<std::string> make;  // ffmpeg arguments from base.mp4 to the clip
        int width, height;
        std::string rate;
        int min_frames;
    };
    std::vector<Case> const cases = {
        {"rot90", {"-i", base.string(), "-c", "copy", "-metadata:s:v:0", "rotate=90"}, 240, 320, "30/1", 60},
        {"rot180", {"-i", base.string(), "-c", "copy", "-metadata:s:v:0", "rotate=180"}, 320, 240, "30/1", 60},
        {"rot270", {"-i", base.string(), "-c", "copy", "-metadata:s:v:0", "rotate=270"}, 240, 320, "30/1", 60},
        // Every third frame dropped: an average of 20 fps on a 30 fps clock.
        {"vfr", {"-i", base.string(), "-vf", "select='not(eq(mod(n\\,3)\\,2))'", "-vsync", "vfr", "-c:v", "libx264",
                 "-pix_fmt", "yuv420p"}, 320, 240, "30/1", 40},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path const project = home.path() / c.name;
        fs::create_directories(project);
        std::vector<std::string> args = c.make;
        args.push_back((project / "clip.mp4").string());
        ffmpeg(args);
        ASSERT_TRUE(import_as_the_app_does(app_data, project, "clip.mp4"));
        auto r = platform::process::run(
            fendra_command(home.path(), {"export", "--project", project.string(), "--format", "mp4"}));
        ASSERT_TRUE(r);
        ASSERT_EQ(r->exit_code, 0) << r->stderr_bytes;
        Json info = probe(project / "out/export.mp4");
        ASSERT_FALSE(info["streams"].empty());
        auto const& v = info["streams"][0];
        EXPECT_EQ(v["width"], c.width);
        EXPECT_EQ(v["height"], c.height);
        EXPECT_EQ(v["r_frame_rate"], c.rate);
        EXPECT_EQ(v["avg_frame_rate"], c.rate);
        EXPECT_GE(std::stoi(v["nb_frames"].get<std::string>()), c.min_frames);
    }
}

}  // namespace
}  // namespace fendra::media_export

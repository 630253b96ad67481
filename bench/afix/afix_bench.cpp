// Voice-replacement previews and generation against ffmpeg doing the same work in the same run.
// The ffmpeg commands our code runs are recorded once through a logging wrapper in the tools
// folder, then replayed one after another with the system ffmpeg: that is the "by hand" peer.
// Ratios are ours / peer (lower is better).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/fs/process_paths.h"
#include "platform/fs/temp_dir.h"
#include "platform/process/process.h"
#include "src/afix/afix_util.h"
#include "src/afix/context_preview.h"
#include "src/afix/loudness.h"
#include "src/media_tools/tool_paths.h"

namespace {

namespace fs = std::filesystem;
using namespace fendra;

struct Fixture {
    platform::fs::TempDir dir;
    fs::path project, tools, log;
};
Fixture* g_fixture = nullptr;
std::map<std::string, double> g_ms;

bool run(std::string const& program, std::vector<std::string> args) {
    auto out = platform::process::run({.program = program, .args = std::move(args)});
    if (!out || !out->success()) {
        std::fprintf(stderr, "%s failed: %s\n", program.c_str(), out ? out->stderr_bytes.c_str() : out.error().c_str());
        return false;
    }
    return true;
}

// The tools folder's ffmpeg: the system program itself, or a wrapper that logs each argv first.
void use_ffmpeg(bool logging) {
    auto& fx = *g_fixture;
    fs::path const tool = fx.tools / "ffmpeg";
    std::error_code ignored;
    fs::remove(tool, ignored);
    if (!logging) {
        fs::create_symlink("/usr/bin/ffmpeg", tool);
        return;
    }
    // Filter scripts are copied as they are at the call (the code renames some of them after), and
    // each call's line is written at once: clips run in parallel.
    std::ofstream(tool) << "#!/bin/sh\nsep=$(printf '\\037')\nprev=\nline=\nfor a in \"$@\"; do\n"
                        << "  if [ \"$prev\" = -filter_complex_script ]; then a=\"${a#file:}\"; cp \"$a\" \"$a.replay\"; a=\"$a.replay\"; fi\n"
                        << "  line=\"$line$a$sep\"; prev=\"$a\"\ndone\nprintf '%s\\n' \"$line\" >> '" << fx.log.string()
                        << "'\nexec /usr/bin/ffmpeg \"$@\"\n";
    fs::permissions(tool, fs::perms::owner_all);
}

std::vector<std::vector<std::string>> recorded() {
    std::vector<std::vector<std::string>> commands;
    std::ifstream in(g_fixture->log);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> args;
        std::string arg;
        for (char c : line) {
            if (c == '\037') args.push_back(std::move(arg)), arg.clear();
            else arg += c;
        }
        if (!args.empty()) commands.push_back(std::move(args));
    }
    fs::remove(g_fixture->log);
    return commands;
}

Fixture& fixture() {
    if (g_fixture) return *g_fixture;
    auto dir = platform::fs::TempDir::create("fendra-bench-afix");
    if (!dir) std::abort();
    g_fixture = new Fixture{std::move(*dir), {}, {}, {}};
    auto& fx = *g_fixture;
    fx.project = fx.dir.path() / "project";
    fx.log = fx.dir.path() / "ffmpeg.log";
    fs::create_directories(fx.project);
    platform::fs::APP_DATA_DIR.set(fx.dir.path() / "app");
    fx.tools = utils::ffmpeg_tools_dir(fx.dir.path() / "app");
    fs::create_directories(fx.tools);
    fs::create_symlink("/usr/bin/ffprobe", fx.tools / "ffprobe");
    use_ffmpeg(false);
    auto p = [&](char const* name) { return (fx.project / name).string(); };
    run("/usr/bin/ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30:duration=20", "-c:v",
                            "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-y", p("screen.mp4")});
    run("/usr/bin/ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "aevalsrc=0.3*sin(2*PI*(200+80*sin(3*t))*t):s=16000:d=20",
                            "-y", p("mic.wav")});
    run("/usr/bin/ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "aevalsrc=0.6*sin(2*PI*(300+90*sin(5*t))*t):s=24000:d=3.2",
                            "-y", p("speech-24k.wav")});
    run("/usr/bin/ffmpeg", {"-v", "error", "-i", p("speech-24k.wav"), "-ar", "16000", "-y", p("speech.wav")});
    std::ofstream(fx.project / "project.json")
        << R"({"files":[{"id":1,"probed":true,"filePath":"screen.mp4","removed":false,"info":{"duration":20000,"size":1,)"
           R"("bitRate":"1","formatName":"mov","streams":[{"id":0,"streamType":"video","codecName":"h264","width":1920,)"
           R"("height":1080,"fps":"30/1","default":true,"videoExtract":{"width":1920,"height":1080,"fps":"30/1",)"
           R"("filePath":"screen.mp4"}},{"id":1,"streamType":"audio","codecName":"pcm_s16le","audioExtract":)"
           R"({"sampleRate":16000,"filePath":"mic.wav"}}]}}]})";
    // Both tracks with a gap from 4.5 s to 5 s.
    for (auto [key, media] : {std::pair{"1_1", "audio"}, std::pair{"1_0", "video"}})
        std::ofstream(fx.project / fmt::format("ts_{}.json", key)) << fmt::format(
            R"({{"track":{{"fileId":"1","streamId":"{}","mediaType":"{}","source":{{"path":"x"}}}},"base":[)"
            R"({{"start":0,"end":4500,"sourceOffset":0}},{{"start":5000,"end":19000,"sourceOffset":5000}}],)"
            R"("totalDuration":19000}})",
            key[2], media);
    return fx;
}

// What the recorded run left, which the replayed commands read (its clips, its scripts).
std::set<fs::path> g_recorded_files;

// Removes what a call made, but keeps the recorded run's files; the caches, named by content, go
// either way so that the next call is cold.
void clear_previews() {
    std::vector<fs::path> doomed;
    for (auto const& e : fs::directory_iterator(g_fixture->project)) {
        std::string const name = e.path().filename().string();
        bool const cache = name.ends_with("-audio.wav") || name.starts_with("afix-trim-") ||
                           name.starts_with("afix-loudref-") || name.starts_with("gen-16k");
        bool const ours = name.starts_with("afix-") || name.starts_with(".") || name.starts_with("gen-16k");
        if (ours && (cache || !g_recorded_files.count(e.path()))) doomed.push_back(e.path());
    }
    for (auto const& p : doomed) fs::remove(p);
}

void remember_recorded_files() {
    g_recorded_files.clear();
    for (auto const& e : fs::directory_iterator(g_fixture->project)) g_recorded_files.insert(e.path());
}

// A 10 s preview: 3.5 s either side of a 3 s replaced span holding the gap.
afix::ContextPreviewRequest preview_request(char const* fit) {
    afix::ContextPreviewRequest r;
    r.project_path = g_fixture->project.string();
    r.track_key = "1:1";
    r.afix_path = "speech.wav";
    r.window_start_ms = 3000, r.window_end_ms = 6000, r.context_ms = 3500;
    r.fit = fit;
    r.post_generated_gap_ms = 200;
    return r;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void replay(std::vector<std::vector<std::string>> const& commands, benchmark::State& state) {
    for (auto args : commands) {
        if (!run("/usr/bin/ffmpeg", std::move(args))) state.SkipWithError("replayed ffmpeg failed");
    }
}

bool is_video_command(std::vector<std::string> const& args) {
    for (auto const& a : args)
        if (a.ends_with(".mp4")) return true;
    return false;
}

void BM_ContextPreview(benchmark::State& state, char const* fit) {
    fixture();
    auto const request = preview_request(fit);
    // Record the commands of one cold call.
    g_recorded_files.clear();
    clear_previews();
    use_ffmpeg(true);
    auto first = afix::afix_build_context_preview(request);
    use_ffmpeg(false);
    if (!first || (*first)["videoPreviewPath"].is_null()) {
        state.SkipWithError(first ? "no video preview" : first.error().c_str());
        return;
    }
    auto const commands = recorded();
    remember_recorded_files();
    std::vector<std::vector<std::string>> video_commands;
    for (auto const& c : commands)
        if (is_video_command(c)) video_commands.push_back(c);
    double cold = 0, serial = 0, warm = 0, video_only = 0;
    for (auto _ : state) {
        clear_previews();
        auto t0 = std::chrono::steady_clock::now();
        auto r = afix::afix_build_context_preview(request);
        cold += ms_since(t0);
        if (!r) state.SkipWithError(r.error().c_str());
        t0 = std::chrono::steady_clock::now();
        r = afix::afix_build_context_preview(request);
        warm += ms_since(t0);
        t0 = std::chrono::steady_clock::now();
        replay(commands, state);
        serial += ms_since(t0);
        t0 = std::chrono::steady_clock::now();
        replay(video_commands, state);
        video_only += ms_since(t0);
    }
    double const n = double(state.iterations());
    std::string const f = fit;
    g_ms[f + " cold"] = cold / n, g_ms[f + " serial"] = serial / n;
    g_ms[f + " warm"] = warm / n, g_ms[f + " video commands"] = video_only / n;
    g_ms[f + " commands"] = double(commands.size());
}

// The same picture from one hand-written graph: the edit's pieces, the middle fitted, one encode.
void BM_OneFilterGraph(benchmark::State& state, char const* fit) {
    auto& fx = fixture();
    bool const freeze = std::string(fit) == "useAsIsFreeze";
    // Left 3.5 s = [0.5, 4.0); middle [3.0 .. 6.0) of the composition is source 3.0-4.5 and 5.0-6.0
    // around the 500 ms gap; right [6.0, 9.5).
    std::string graph =
        "[0:v]trim=start=0.5:end=4.5,setpts=PTS-STARTPTS[l];"
        "color=c=black:s=1920x1080:r=30:d=0.5[g];"
        "[0:v]trim=start=5.0:end=6.0,setpts=PTS-STARTPTS[m2];"
        "[0:v]trim=start=6.0:end=9.5,setpts=PTS-STARTPTS[r];";
    double const speech_s = 3.2;
    if (std::string(fit) == "speedVideo") {
        graph += fmt::format("[l][g][m2]concat=n=3:v=1:a=0[lm];[lm]split[a][b];[a]trim=0:3.5,setpts=PTS-STARTPTS[L];"
                             "[b]trim=start=3.5,setpts={:.8f}*(PTS-STARTPTS)[M];color=c=black:s=1920x1080:r=30:d=0.2[G];"
                             "[L][M][G][r]concat=n=4:v=1:a=0[outv]",
                             speech_s / 3.0);
    } else {
        graph += fmt::format("[l][g][m2]concat=n=3:v=1:a=0[lm];[lm]tpad=stop_mode={}:stop_duration={:.3f}[M];"
                             "[M][r]concat=n=2:v=1:a=0[outv]",
                             freeze ? "clone" : "add", speech_s + 0.2 - 3.0);
    }
    fs::path const out = fx.dir.path() / "one-graph.mp4";
    double total = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        if (!run("/usr/bin/ffmpeg", {"-hide_banner", "-nostdin", "-v", "error", "-i", (fx.project / "screen.mp4").string(),
                                     "-filter_complex", graph, "-map", "[outv]", "-pix_fmt", "yuv420p", "-movflags",
                                     "+faststart", "-r", "30", "-y", out.string()}))
            state.SkipWithError("one-graph ffmpeg failed");
        total += ms_since(t0);
    }
    g_ms[std::string(fit) + " one graph"] = total / double(state.iterations());
}

// Generation without the model: 16 kHz conversion, loudness reference, both measurements, the gain
// pass and the probe.
void BM_GenerationMinusModel(benchmark::State& state) {
    auto& fx = fixture();
    afix::LoudnessMatchRequest match{.speech = fx.project / "gen-16k.wav", .project_dir = fx.project, .track_key = "1:1",
                                     .file_id = 1, .stream_id = 1, .timeline_override = std::nullopt,
                                     .range_start = 2000, .range_end = 7000, .output_dir = fx.project};
    auto once = [&]() -> platform::Result<void> {
        uint64_t const ms = TRY(afix::finish_generated_speech(fx.project / "speech-24k.wav", match.speech, match));
        if (ms == 0) return platform::fail("generated speech probed as empty");
        return {};
    };
    g_recorded_files.clear();
    clear_previews();
    use_ffmpeg(true);
    auto recorded_run = once();
    use_ffmpeg(false);
    if (!recorded_run) {
        state.SkipWithError(recorded_run.error().c_str());
        return;
    }
    auto const commands = recorded();
    remember_recorded_files();
    double ours = 0, serial = 0;
    for (auto _ : state) {
        clear_previews();
        auto t0 = std::chrono::steady_clock::now();
        if (auto r = once(); !r) state.SkipWithError(r.error().c_str());
        ours += ms_since(t0);
        t0 = std::chrono::steady_clock::now();
        replay(commands, state);
        // The probe is ffprobe, which the wrapper does not see.
        run("/usr/bin/ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of",
                                 "default=noprint_wrappers=1:nokey=1", match.speech.string()});
        serial += ms_since(t0);
    }
    g_ms["generation ours"] = ours / double(state.iterations());
    g_ms["generation serial"] = serial / double(state.iterations());
}

BENCHMARK_CAPTURE(BM_ContextPreview, useAsIsFreeze, "useAsIsFreeze")->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_ContextPreview, speedVideo, "speedVideo")->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_OneFilterGraph, useAsIsFreeze, "useAsIsFreeze")->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_OneFilterGraph, speedVideo, "speedVideo")->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_GenerationMinusModel)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (char const* fit : {"useAsIsFreeze", "speedVideo"}) {
        std::string const f = fit;
        if (!g_ms.count(f + " cold")) continue;
        std::printf("%s: cold %.0f ms / same %d commands serially %.0f ms = %.2f (goal <= 0.7)\n", fit,
                    g_ms[f + " cold"], int(g_ms[f + " commands"]), g_ms[f + " serial"],
                    g_ms[f + " cold"] / g_ms[f + " serial"]);
        if (g_ms.count(f + " one graph"))
            std::printf("%s: cold / one filter graph %.0f ms = %.2f (goal <= 1.5)\n", fit, g_ms[f + " one graph"],
                        g_ms[f + " cold"] / g_ms[f + " one graph"]);
        std::printf("%s: warm %.0f ms / video commands alone %.0f ms = %.2f (goal <= 1.05)\n", fit, g_ms[f + " warm"],
                    g_ms[f + " video commands"], g_ms[f + " warm"] / g_ms[f + " video commands"]);
    }
    if (g_ms.count("generation ours"))
        std::printf("generation minus model: %.0f ms / serially %.0f ms = %.2f (goal <= 0.8)\n", g_ms["generation ours"],
                    g_ms["generation serial"], g_ms["generation ours"] / g_ms["generation serial"]);
    delete g_fixture;
    return 0;
}

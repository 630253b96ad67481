// Audio-only exports against ffmpeg, one run each, every job in a child process of its own so its
// peak memory is its own:
//   1. export_previewserve_media of the ten-minute graph of bench/previewserve to WAV, against
//      ffmpeg mixing the same clip ranges into the same WAV;
//   2. the same to M4A at 192 kbit/s, against the same ffmpeg mix encoded to AAC 192k, and against
//      ffmpeg encoding the already-mixed WAV to AAC alone (the floor: our M4A export is the WAV
//      render plus that encode);
//   3. `fendra export --format m4a` of a generated fixture project, against ffmpeg mixing its
//      graph (speeds by resampling, volumes, delays) into AAC 192k.
// Prints seconds, ours/ffmpeg and peak resident memory (MB) of each job.
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>

#include "bench/previewserve/ten_minute_graph.h"
#include "src/commands/command_test_app.h"
#include "src/export/cli_request.h"
#include "src/previewserve/preview_serve_state.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

struct Measured {
    double seconds = -1;
    double peak_mb = -1;
};

// Runs fn in a child process: wall time and the larger of the child's own peak and its children's.
Measured measure(std::function<bool()> const& fn) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    std::fflush(nullptr);  // or the child prints what the parent has buffered a second time
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        auto t0 = std::chrono::steady_clock::now();
        bool ok = fn();
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        rusage self{}, children{};
        getrusage(RUSAGE_SELF, &self);
        getrusage(RUSAGE_CHILDREN, &children);
        Measured m{ok ? s : -1, std::max(self.ru_maxrss, children.ru_maxrss) / 1024.0};
        [[maybe_unused]] auto n = write(fds[1], &m, sizeof m);
        std::fflush(nullptr);
        _exit(0);
    }
    close(fds[1]);
    Measured m;
    if (read(fds[0], &m, sizeof m) != sizeof m) m = {};
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return m;
}

bool run_ok(std::string program, std::vector<std::string> args) {
    auto out = platform::process::run({.program = std::move(program), .args = std::move(args)});
    if (!out || !out->success()) std::fprintf(stderr, "%s\n", out ? out->stderr_bytes.c_str() : out.error().c_str());
    return out && out->success();
}

// export_media in a fresh headless application (made in the child: threads do not survive fork).
bool export_in_process(Json request) {
    auto app = fendra::commands::testing::CommandTestApp::start(
        "bench-export", {.setup = [](platform::shell::App& a) -> platform::Result<void> {
            a.manage(std::make_shared<fendra::previewserve::PreviewServeState>());
            return {};
        }});
    if (!app) return false;
    auto answer = (*app)->invoke("export_media", Json{{"previewserveRequest", std::move(request)}});
    if (!answer.ok) std::fprintf(stderr, "export failed: %s\n", answer.value.dump().c_str());
    return answer.ok;
}

std::vector<std::string> with_output(std::vector<std::string> args, std::vector<std::string> const& codec,
                                     std::string const& out) {
    args.erase(args.end() - 7, args.end());  // "-c:a pcm_s16le -ar 48000 -ac 2 OUT"
    args.insert(args.end(), codec.begin(), codec.end());
    args.insert(args.end(), {"-ar", "48000", "-ac", "2", out});
    return args;
}

// ffmpeg mixing a graph as the export does: each segment's source range, resampled for its speed,
// scaled, delayed, and summed without normalisation.
std::vector<std::string> ffmpeg_mix_of(fendra::previewserve::graph::PreviewServeGraphV1 const& graph,
                                       std::string const& out) {
    std::vector<std::string> args = {"-v", "error", "-y"};
    std::string filter, labels;
    int n = 0;
    for (auto const& t : graph.audio_tracks) {
        if (t.muted) continue;
        for (auto const& s : t.segments) {
            double speed = s.playback_speed > 0 ? s.playback_speed : 1.0;
            double length = (s.comp_end_ms - s.comp_start_ms) / 1000.0 * speed;
            args.insert(args.end(), {"-ss", fmt::format("{:.3f}", s.source_start_ms / 1000.0), "-t",
                                     fmt::format("{:.3f}", length), "-i", s.abs_path});
            filter += fmt::format("[{}:a]aresample=48000,asetrate={},aresample=48000,volume={},adelay={}|{}[s{}];", n,
                                  48000.0 * speed, s.volume, s.comp_start_ms, s.comp_start_ms, n);
            labels += fmt::format("[s{}]", n);
            ++n;
        }
    }
    filter += labels + fmt::format("amix=inputs={}:normalize=0:duration=longest[out]", n);
    args.insert(args.end(), {"-filter_complex", filter, "-map", "[out]", "-c:a", "aac", "-b:a", "192k", "-ar", "48000",
                             "-ac", "2", out});
    return args;
}

void report(char const* name, Measured ours, Measured peer) {
    std::printf("%-44s ours %7.2f s %7.1f MB | ffmpeg %7.2f s %7.1f MB | ours/ffmpeg %.2f\n", name, ours.seconds,
                ours.peak_mb, peer.seconds, peer.peak_mb, peer.seconds > 0 ? ours.seconds / peer.seconds : -1.0);
}

}  // namespace

int main() {
    bench_previewserve::TenMinuteGraph fx;
    fs::path dir = fx.dir.path();
    Json graph = platform::json::to_json(fx.graph);
    auto request = [&](std::string const& out, Json settings) {
        Json r = {{"projectPath", dir.string()}, {"outputPath", out}, {"graph", graph}, {"jobId", out},
                  {"totalDurationMs", 0}};
        if (!settings.is_null()) r["settings"] = std::move(settings);
        return r;
    };
    Json m4a = {{"audioOnly", true},
                {"container", "m4a"},
                {"audio", {{"codec", "aac"}, {"sampleRate", 48000}, {"channels", 2}, {"channelLayout", "stereo"},
                           {"bitrateKbps", 192}}}};

    auto wav_ours = measure([&] { return export_in_process(request("ours.wav", nullptr)); });
    auto wav_peer = measure([&] { return run_ok("ffmpeg", fx.ffmpeg_args((dir / "ffmpeg.wav").string())); });
    report("10-min graph -> WAV", wav_ours, wav_peer);

    auto m4a_ours = measure([&] { return export_in_process(request("ours.m4a", m4a)); });
    auto m4a_peer = measure([&] {
        return run_ok("ffmpeg", with_output(fx.ffmpeg_args((dir / "ffmpeg.wav").string()), {"-c:a", "aac", "-b:a", "192k"},
                                            (dir / "ffmpeg.m4a").string()));
    });
    report("10-min graph -> M4A 192k", m4a_ours, m4a_peer);
    auto floor = measure([&] {
        return run_ok("ffmpeg", {"-v", "error", "-y", "-i", (dir / "ours.wav").string(), "-c:a", "aac", "-b:a", "192k",
                                 (dir / "floor.m4a").string()});
    });
    std::printf("%-44s ours/(WAV render + ffmpeg AAC of the mix) %.2f; AAC alone %.2f s\n", "  M4A against its floor",
                m4a_ours.seconds / (wav_ours.seconds + floor.seconds), floor.seconds);

    fs::path project = dir / "fixture";
    if (!run_ok(std::string(FENDRA_SOURCE_DIR) + "/scripts/make-export-fixture", {project.string(), "--minutes", "3", "--build", FENDRA_BUILD_DIR}))
        return 1;
    auto built = fendra::media_export::build_previewserve_export_request(project.string(), std::nullopt, "m4a");
    if (!built) {
        std::fprintf(stderr, "%s\n", built.error().c_str());
        return 1;
    }
    auto cli_ours = measure([&] {
        return run_ok(std::string(FENDRA_BUILD_DIR) + "/src/app/fendra",
                      {"export", "--project", project.string(), "--format", "m4a"});
    });
    auto cli_peer = measure([&] { return run_ok("ffmpeg", ffmpeg_mix_of(built->graph, (dir / "cli-ffmpeg.m4a").string())); });
    report("fendra export --format m4a (3-min fixture)", cli_ours, cli_peer);
    return 0;
}

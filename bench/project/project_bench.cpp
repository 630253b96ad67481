// The project document on a large project (500 files with 5 streams each): reading it strictly,
// writing it, and one update_file_data (read, change one entry, rewrite through a temporary). The
// peer is plain nlohmann parse and dump of the same text, measured in the same run; the counter
// "vs_nlohmann" is our time over the peer's.
#include <chrono>
#include <string>

#include <fmt/format.h>

#include <benchmark/benchmark.h>

#include "platform/fs/fs.h"
#include "platform/fs/temp_dir.h"
#include "src/project/project_data.h"
#include "src/project/project_paths.h"

namespace {

using namespace fendra;

ProjectData large_project() {
    ProjectData p;
    for (int f = 0; f < 500; ++f) {
        FileData e;
        e.id = f + 1;
        e.probed = true;
        e.file_path = fmt::format("media/recording-{}.mov", f);
        e.removed = false;
        e.info = FileProbeInfo{3600000 + f, 734003200, "1630000", "mov,mp4,m4a,3gp,3g2,mj2", {}};
        for (int s = 0; s < 5; ++s) {
            StreamInfo st;
            st.id = s;
            st.stream_type = s == 0 ? "video" : "audio";
            st.codec_name = s == 0 ? "h264" : "aac";
            if (s == 0) {
                st.width = 1920;
                st.height = 1080;
                st.fps = "60/1";
                st.pixel_format = "yuv420p";
                st.video_extract = VideoExtract{1920, 1080, "60/1", fmt::format("extract_{}_0.mp4", f + 1)};
            } else {
                st.sample_rate = "48000";
                st.channels = 2;
                st.channel_layout = "stereo";
                st.audio_extract = AudioExtract{16000, fmt::format("extract_{}_{}.wav", f + 1, s)};
                st.transcribe_output = TranscribeOutput{fmt::format("transcript_{}_{}.json", f + 1, s)};
            }
            st.language = "und";
            st.is_default = s < 2;
            st.forced = false;
            st.start_time = 0.021333;
            e.info->streams.push_back(st);
        }
        p.files.push_back(e);
    }
    return p;
}

std::string const& large_text() {
    static std::string const text = *serialize_project_data(large_project());
    return text;
}

double peer_seconds() {
    static double const seconds = [] {
        auto start = std::chrono::steady_clock::now();
        constexpr int kRuns = 10;
        for (int i = 0; i < kRuns; ++i) {
            auto j = nlohmann::ordered_json::parse(large_text());
            benchmark::DoNotOptimize(j.dump(2));
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kRuns;
    }();
    return seconds;
}

void report(benchmark::State& state, double seconds_per_iteration) {
    state.counters["vs_nlohmann"] = seconds_per_iteration / peer_seconds();
    state.counters["bytes"] = static_cast<double>(large_text().size());
}

template <class Fn>
void timed(benchmark::State& state, Fn&& fn) {
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) fn();
    double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    report(state, total / static_cast<double>(state.iterations()));
}

void BM_ReadProject(benchmark::State& state) {
    timed(state, [] { benchmark::DoNotOptimize(parse_project_data(large_text())); });
}

void BM_WriteProject(benchmark::State& state) {
    ProjectData p = large_project();
    timed(state, [&] { benchmark::DoNotOptimize(serialize_project_data(p)); });
}

void BM_UpdateFileData(benchmark::State& state) {
    auto dir = platform::fs::TempDir::create("bench-project");
    if (!dir || !platform::fs::write_file_atomic(dir->path() / "project.json", large_text())) {
        state.SkipWithError("cannot write the project");
        return;
    }
    FileData e = large_project().files[250];
    int n = 0;
    timed(state, [&] {
        e.import_start_ms = static_cast<std::uint64_t>(++n);
        if (!update_file_data(dir->path(), e)) state.SkipWithError("update failed");
    });
}

BENCHMARK(BM_ReadProject)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteProject)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateFileData)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

#include "src/media_tools/waveform_peaks.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <limits>

#include "platform/fs/fs.h"
#include "platform/fs/temp_dir.h"
#include "platform/process/process.h"
#include "src/media_tools/audio_snippets.h"
#include "src/media_tools/temp_files.h"
#include "src/media_tools/text_util.h"
#include "src/media_tools/tool_paths.h"

namespace fendra::waveform {
namespace {

namespace fs = std::filesystem;

// Index files are tiny; a larger file is not ours.
constexpr size_t kMaxIndexBytes = size_t{1} << 20;

struct SourceStamp {
    uint64_t size = 0;
    int64_t modified_ns = 0;
};

platform::Result<SourceStamp> stamp_of(fs::path const& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return platform::fail("audio input not found: {}", path.string());
    }
    return SourceStamp{static_cast<uint64_t>(info.st_size),
                       int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec};
}

std::vector<MinMax> next_level(std::vector<MinMax> const& below) {
    std::vector<MinMax> out;
    out.reserve((below.size() + kLevelFactor - 1) / kLevelFactor);
    for (size_t i = 0; i < below.size(); i += kLevelFactor) {
        MinMax m = below[i];
        for (size_t j = i + 1; j < std::min(below.size(), i + kLevelFactor); ++j) {
            m.min = std::min(m.min, below[j].min);
            m.max = std::max(m.max, below[j].max);
        }
        out.push_back(m);
    }
    return out;
}

// Level 0 of a stream of samples, fed in chunks of any size.
class Level0Builder {
public:
    void add(std::span<int16_t const> samples) {
        for (int16_t s : samples) {
            if (m_in_run == 0) m_current = {s, s};
            m_current.min = std::min(m_current.min, s);
            m_current.max = std::max(m_current.max, s);
            if (++m_in_run == kLevel0SamplesPerPeak) {
                m_peaks.push_back(m_current);
                m_in_run = 0;
            }
        }
        m_count += samples.size();
    }
    std::vector<MinMax> finish() {
        if (m_in_run > 0) m_peaks.push_back(m_current);
        m_in_run = 0;
        return std::move(m_peaks);
    }
    uint64_t count() const { return m_count; }

private:
    std::vector<MinMax> m_peaks;
    MinMax m_current;
    uint64_t m_in_run = 0;
    uint64_t m_count = 0;
};

std::vector<std::vector<MinMax>> levels_from(std::vector<MinMax> level0) {
    std::vector<std::vector<MinMax>> levels;
    levels.push_back(std::move(level0));
    while (levels.back().size() > kTopLevelMaxPeaks) levels.push_back(next_level(levels.back()));
    return levels;
}

std::string level_bytes(std::vector<MinMax> const& peaks) {
    std::string bytes;
    bytes.reserve(peaks.size() * 4);
    auto put = [&](int16_t v) {
        auto const u = static_cast<uint16_t>(v);
        bytes.push_back(static_cast<char>(u & 0xff));
        bytes.push_back(static_cast<char>(u >> 8));
    };
    for (auto const& p : peaks) {
        put(p.min);
        put(p.max);
    }
    return bytes;
}

bool index_is_current(fs::path const& index_path, PeakSource const& source, SourceStamp const& stamp) {
    auto text = platform::fs::read_file(index_path, {.max_bytes = kMaxIndexBytes});
    if (!text) return false;
    auto index = platform::json::read_text<PeakIndex>(*text);
    if (!index || index->source != source.path.string() || index->stream_index != source.stream_index ||
        index->source_size != stamp.size || index->source_modified_ns != stamp.modified_ns) {
        return false;
    }
    for (auto const& level : index->levels) {
        if (!fs::exists(index_path.parent_path() / level.file)) return false;
    }
    return true;
}

uint64_t fnv1a64(std::string_view text) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

}  // namespace

std::vector<std::vector<MinMax>> compute_peak_levels(std::span<int16_t const> samples) {
    Level0Builder builder;
    builder.add(samples);
    return levels_from(builder.finish());
}

std::string stream_peaks_base(int32_t file_id, int32_t stream_id) {
    return fmt::format("peaks_{}_{}", file_id, stream_id);
}

std::string path_peaks_base(fs::path const& resolved_path) {
    return fmt::format("peaks_path_{:016x}", fnv1a64(resolved_path.lexically_normal().string()));
}

platform::Result<fs::path> ensure_peaks(PeakSource const& source, fs::path const& dir, std::string const& base) {
    auto const stamp = TRY(stamp_of(source.path));
    auto const index_path = dir / (base + ".json");
    if (index_is_current(index_path, source, stamp)) return index_path;

    auto const ffmpeg = TRY(utils::ffmpeg_path_prepared());
    auto const input = TRY(audio_snippets::ffmpeg_input_args(source.path));
    // Named after this process, so the scratch of a run that was killed is swept at the next start.
    auto scratch = TRY(platform::fs::TempDir::create(media_temp::scratch_prefix()));
    auto const raw = scratch.path() / "samples.s16";
    platform::process::Command command{.program = ffmpeg.string(), .args = {"-hide_banner", "-nostdin", "-v", "error"}};
    command.args.insert(command.args.end(), input.begin(), input.end());
    if (source.stream_index) command.args.insert(command.args.end(), {"-map", fmt::format("0:{}", *source.stream_index)});
    command.args.insert(command.args.end(), {"-vn", "-ac", "1", "-ar", std::to_string(kPeakSampleRate), "-f", "s16le",
                                             "-c:a", "pcm_s16le", "-y", audio_snippets::ffmpeg_file_arg(raw)});
    auto output = platform::process::run(command);
    if (!output) return platform::fail("ffmpeg failed for waveform: {}", output.error());
    if (!output->success()) {
        auto const message = trim_blank(output->stderr_bytes);
        if (message.empty()) return platform::fail("ffmpeg failed for waveform");
        return platform::fail("ffmpeg failed for waveform: {}", message);
    }

    // Read the decoded samples in chunks: an hour is 115 MB we never need whole.
    Level0Builder builder;
    std::ifstream in(raw, std::ios::binary);
    if (!in) return platform::fail("failed to read decoded samples {}", raw.string());
    std::vector<int16_t> chunk(1 << 16);
    while (in) {
        in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(chunk.size() * 2));
        auto const got = static_cast<size_t>(in.gcount()) / 2;
        if (got == 0) break;
        builder.add(std::span<int16_t const>(chunk.data(), got));
    }
    uint64_t const sample_count = builder.count();
    auto const levels = levels_from(builder.finish());

    PeakIndex index;
    index.format = "minmax-s16le";
    index.sample_count = sample_count;
    index.duration_ms = sample_count * 1000 / kPeakSampleRate;
    index.source = source.path.string();
    index.stream_index = source.stream_index;
    index.source_size = stamp.size;
    index.source_modified_ns = stamp.modified_ns;
    if (source.samples_file) index.samples_file = source.samples_file->string();
    TRY_VOID(platform::fs::create_directories(dir));
    uint64_t samples_per_peak = kLevel0SamplesPerPeak;
    for (size_t n = 0; n < levels.size(); ++n) {
        PeakLevel level{.level = static_cast<uint32_t>(n), .samples_per_peak = samples_per_peak,
                        .peak_count = levels[n].size(), .file = fmt::format("{}_L{}.bin", base, n)};
        TRY_VOID(platform::fs::write_file_atomic(dir / level.file, level_bytes(levels[n])));
        index.levels.push_back(std::move(level));
        samples_per_peak *= kLevelFactor;
    }
    auto const text = TRY(platform::json::write_text(index, platform::json::Style::Pretty));
    TRY_VOID(platform::fs::write_file_atomic(index_path, text));
    return index_path;
}

}  // namespace fendra::waveform

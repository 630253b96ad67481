#include "src/media_tools/waveform_peaks.h"

#include <gtest/gtest.h>

#include "platform/fs/fs.h"
#include "platform/fs/temp_dir.h"
#include "src/media_tools/media_test_support.h"

namespace fendra::waveform {
namespace {

namespace fs = std::filesystem;

// Min and max of every run of `per_peak` samples, straight from the samples.
std::vector<MinMax> reference_level(std::vector<int16_t> const& samples, uint64_t per_peak) {
    std::vector<MinMax> out;
    for (size_t i = 0; i < samples.size(); i += per_peak) {
        auto end = std::min(samples.size(), size_t(i + per_peak));
        auto [lo, hi] = std::minmax_element(samples.begin() + i, samples.begin() + end);
        out.push_back({*lo, *hi});
    }
    return out;
}

std::vector<MinMax> read_level(fs::path const& path) {
    auto bytes = platform::fs::read_file(path);
    EXPECT_TRUE(bytes) << bytes.error();
    std::vector<MinMax> out(bytes->size() / 4);
    for (size_t i = 0; i < out.size(); ++i) {
        auto at = [&](size_t k) {
            return int16_t(uint16_t(uint8_t((*bytes)[k])) | uint16_t(uint8_t((*bytes)[k + 1])) << 8);
        };
        out[i] = {at(i * 4), at(i * 4 + 2)};
    }
    return out;
}

TEST(PeakLevels, EveryLevelMatchesTheSamples) {
    std::vector<int16_t> samples(200'003);
    uint32_t state = 12345;
    for (auto& s : samples) {
        state = state * 1664525u + 1013904223u;
        s = int16_t(state >> 16);
    }
    auto levels = compute_peak_levels(samples);
    ASSERT_EQ(levels.size(), 3u);  // 12501, 3126, 782 peaks
    uint64_t per_peak = kLevel0SamplesPerPeak;
    for (auto const& level : levels) {
        EXPECT_EQ(level, reference_level(samples, per_peak)) << per_peak;
        per_peak *= kLevelFactor;
    }
    EXPECT_TRUE(compute_peak_levels({})[0].empty());
}

TEST(PeakNames, StreamAndPath) {
    EXPECT_EQ(stream_peaks_base(3, 1), "peaks_3_1");
    EXPECT_EQ(path_peaks_base("/p/a.wav"), path_peaks_base("/p/./a.wav"));
    EXPECT_NE(path_peaks_base("/p/a.wav"), path_peaks_base("/q/a.wav"));
    EXPECT_EQ(path_peaks_base("/p/a.wav").size(), std::string("peaks_path_").size() + 16);
}

TEST(PeaksMedia, FilesReproduceTheDecodedSamples) {
    media_test::install_system_tools();
    auto tmp = platform::fs::TempDir::create("fendra-peaks-test");
    ASSERT_TRUE(tmp) << tmp.error();
    auto const src = tmp->path() / "swell.wav";
    // A 44.1 kHz stereo sine whose level grows: every run has its own min and max.
    media_test::run_tool("/usr/bin/ffmpeg", {"-v", "error", "-f", "lavfi", "-i",
                                             "aevalsrc=0.9*t/6*sin(2*PI*300*t)|0.5*sin(2*PI*200*t):s=44100:d=6",
                                             "-c:a", "pcm_s16le", "-y", src.string()});
    auto index_path = ensure_peaks({.path = src, .stream_index = 0, .samples_file = std::nullopt}, tmp->path() / "p",
                                   "peaks_1_0");
    ASSERT_TRUE(index_path) << index_path.error();
    EXPECT_EQ(*index_path, tmp->path() / "p" / "peaks_1_0.json");
    auto index = platform::json::read_text<PeakIndex>(*platform::fs::read_file(*index_path));
    ASSERT_TRUE(index) << index.error();

    auto decoded = media_test::run_tool("/usr/bin/ffmpeg", {"-v", "error", "-i", src.string(), "-ac", "1", "-ar",
                                                            "16000", "-f", "s16le", "-"});
    std::vector<int16_t> samples(decoded.size() / 2);
    std::memcpy(samples.data(), decoded.data(), samples.size() * 2);
    EXPECT_EQ(index->sample_count, samples.size());
    EXPECT_EQ(index->duration_ms, 6000u);
    ASSERT_EQ(index->levels.size(), 2u);  // 6000 and 1500 peaks
    for (auto const& level : index->levels) {
        SCOPED_TRACE(level.file);
        auto peaks = read_level(tmp->path() / "p" / level.file);
        EXPECT_EQ(peaks.size(), level.peak_count);
        EXPECT_EQ(peaks, reference_level(samples, level.samples_per_peak));
    }

    // Unchanged source: the index is kept as it is.
    auto const written = fs::last_write_time(*index_path);
    ASSERT_TRUE(ensure_peaks({.path = src, .stream_index = 0, .samples_file = std::nullopt}, tmp->path() / "p",
                             "peaks_1_0"));
    EXPECT_EQ(fs::last_write_time(*index_path), written);

    auto missing = ensure_peaks({.path = tmp->path() / "gone.wav", .stream_index = {}, .samples_file = {}},
                                tmp->path(), "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "audio input not found: " + (tmp->path() / "gone.wav").string());
}

}  // namespace
}  // namespace fendra::waveform

#include "morvel/audio/mel_stuff.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "morvel/audio/loader.h"
#include "morvel/audio/log.h"
#include "morvel/audio/mel_reference_test_util.h"
#include "platform/fs/temp_dir.h"
#include "platform/process/process.h"

namespace morvel::audio::mel_stuff {
namespace {

namespace pt = platform::tensor;
using pt::Tensor;

std::vector<float> mel80() {
    auto m = test::load_mel_filters(FENDRA_SOURCE_DIR, 80);
    if (m.empty()) ADD_FAILURE() << "testdata/morvel_audio/mel_filters_80x201.f32 missing";
    return m;
}

// Debug messages of the log-mel target.
class MelLog {
public:
    MelLog() {
        set_log_observer(
            [this](platform::shell::LogLevel, std::string_view target, std::string_view message) {
                if (target == "morvel::audio::mel_stuff") lines.emplace_back(message);
            });
    }
    ~MelLog() { set_log_observer({}); }
    std::vector<std::string> lines;
};

// max |got - ref| relative to max |ref|.
double max_abs_diff(std::vector<float> const& got, std::vector<double> const& ref) {
    return test::relative_error(got, ref);
}

TEST(LogMel, SilenceIsMinusOneAndAHalfThenZeros) {
    MelLog log;
    Tensor const out = log_mel_spectrogram_t(pt::zeros({1000 * 160}), {}, mel80());
    ASSERT_EQ(out.shape(), (pt::Shape{1, 80, 3000}));
    auto const v = out.to_vector<float>();
    for (size_t m = 0; m < 80; ++m) {
        EXPECT_NEAR(v[m * 3000], -1.5f, 1e-6);
        EXPECT_NEAR(v[m * 3000 + 999], -1.5f, 1e-6);
        EXPECT_EQ(v[m * 3000 + 1000], 0.0f);
        EXPECT_EQ(v[m * 3000 + 2999], 0.0f);
    }
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_TRUE(log.lines[0].starts_with("step=compat operation=\"Final reshaped tensor [1, n_mels, 3000]\""))
        << log.lines[0];
    EXPECT_NE(log.lines[0].find("-1.500000000000000000"), std::string::npos) << log.lines[0];
}

TEST(LogMel, ExactWindowNeedsNoFitAndLongerIsCut) {
    auto const x = test::random_floats(480000, 3);
    MelLog log;
    Tensor const exact = log_mel_spectrogram_t(pt::from_vector<float>(x), {}, mel80());
    EXPECT_EQ(exact.shape(), (pt::Shape{1, 80, 3000}));
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0], "No padding/trimming needed");
    auto const mel = mel80();
    EXPECT_LE(max_abs_diff(exact.to_vector<float>(), test::reference_log_mel(x, mel, 80)), 1e-4);
    auto longer = x;
    longer.resize(500000, 0.25f);
    Tensor const cut = log_mel_spectrogram_t(pt::from_vector<float>(longer), {}, mel80());
    EXPECT_EQ(cut.shape(), (pt::Shape{1, 80, 3000}));
}

TEST(LogMel, HalfPrecisionSilenceStaysFinite) {
    Tensor const out = log_mel_spectrogram_t(pt::zeros({16000}, pt::Dtype::f16), {}, mel80());
    EXPECT_EQ(out.dtype(), pt::Dtype::f16);
    auto const v = out.to_vector<float>();
    for (float f : v) ASSERT_TRUE(std::isfinite(f));
}

TEST(LogMel, FusedEqualsTensorPath) {
    auto const x = test::random_floats(48000, 6);
    ::unsetenv("MORVEL_FUSED");
    Tensor const tensor_path = log_mel_spectrogram_t(pt::from_vector<float>(x), {}, mel80());
    ::setenv("MORVEL_FUSED", "1", 1);
    Tensor const fused = log_mel_spectrogram_t(pt::from_vector<float>(x), {}, mel80());
    ::unsetenv("MORVEL_FUSED");
    EXPECT_LE(pt::max_abs_diff(fused, tensor_path), 1e-4);
}

TEST(LogMelMedia, SpeechMatchesDoublePrecisionReference) {
    auto dir = platform::fs::TempDir::create("morvel-logmel");
    ASSERT_TRUE(dir) << dir.error();
    auto const wav = dir->path() / "speech.wav";
    auto made = platform::process::run(
        {.program = "espeak-ng",
         .args = {"-w", wav.string(), "Recording the screen, then editing the video by its words."}});
    ASSERT_TRUE(made && made->success());
    auto samples = loader::load_audio(wav);
    ASSERT_TRUE(samples) << samples.error();
    auto const mel128 = test::load_mel_filters(FENDRA_SOURCE_DIR, 128);
    ASSERT_FALSE(mel128.empty());
    for (size_t n_mels : {size_t(80), size_t(128)}) {
        auto const& mel = n_mels == 80 ? mel80() : mel128;
        // The speech as it comes, and inside a full 30-second window.
        std::vector<float> window = *samples;
        window.resize(480000, 0.0f);
        for (auto const* x : {&*samples, &window}) {
            Tensor const out = log_mel_spectrogram_t(pt::from_vector<float>(*x), {400, 160, n_mels}, mel);
            ASSERT_EQ(out.shape(), (pt::Shape{1, int64_t(n_mels), 3000}));
            EXPECT_LE(max_abs_diff(out.to_vector<float>(), test::reference_log_mel(*x, mel, n_mels)), 1e-4)
                << n_mels << " mels, " << x->size() << " samples";
        }
    }
}

}  // namespace
}  // namespace morvel::audio::mel_stuff

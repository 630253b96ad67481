#include "tarnik/chatterbox/dsp.h"

#include <gtest/gtest.h>

#include "tarnik/chatterbox/testing/golden.h"

namespace tarnik::chatterbox {
namespace {

namespace tn = platform::tensor;
using testing::golden;
using testing::test_signal_f32;

std::vector<float> values(Tensor const& t) { return tn::astype(t, tn::Dtype::f32).to_vector<float>(); }

// Log spectra compared as energies relative to their peak: the reference's double-precision FFT
// and our single-precision one differ far more in the log of the weakest bins than anywhere else.
double relative_energy_error(Tensor const& ours_log, Tensor const& ref_log) {
    Tensor ref = tn::exp(ref_log);
    return tn::max_abs_diff(tn::exp(ours_log), ref) / double(tn::max(ref).item<float>());
}

TEST(ChatterboxDsp, HanningMatchesTheSinglePrecisionDefinition) {
    auto p4 = values(ChatterboxDSP::hanning(4, true));
    ASSERT_EQ(p4.size(), 4u);
    for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(p4[i], (std::vector<float>{0.0f, 0.5f, 1.0f, 0.5f})[i], 1e-7);
    auto sym = values(ChatterboxDSP::hanning(4, false));
    ASSERT_EQ(sym.size(), 4u);
    EXPECT_FLOAT_EQ(sym[0], 0.0f);
    EXPECT_FLOAT_EQ(sym[1], 0.75f);
    EXPECT_FLOAT_EQ(sym[2], 0.75f);
    EXPECT_NEAR(sym[3], 0.0f, 1e-7);
    EXPECT_EQ(ChatterboxDSP::hanning(0, false).size(), 0);
    for (auto [size, periodic] : std::vector<std::pair<int, bool>>{{4, true}, {4, false}, {400, false}, {1920, false}, {7, true}}) {
        Tensor ref = golden(fmt::format("hanning_{}_{}", size, int(periodic)));
        EXPECT_LE(tn::max_abs_diff(ChatterboxDSP::hanning(size, periodic), ref), 1e-7) << size << " " << periodic;
    }
}

TEST(ChatterboxDsp, MelScalesAndTheirSwitch) {
    EXPECT_DOUBLE_EQ(ChatterboxDSP::hzToMel(1000.0, "slaney"), 15.0);
    EXPECT_NEAR(ChatterboxDSP::hzToMel(500.0, "slaney"), 7.5, 1e-12);
    EXPECT_NEAR(ChatterboxDSP::hzToMel(8000.0, "slaney"), 45.2456, 1e-4);
    EXPECT_NEAR(ChatterboxDSP::hzToMel(20.0, "htk"), 31.748415, 1e-5);
    // Only the exact name "htk" selects the HTK formulas.
    EXPECT_EQ(ChatterboxDSP::hzToMel(700.0, "HTK"), ChatterboxDSP::hzToMel(700.0, "slaney"));
    EXPECT_NE(ChatterboxDSP::hzToMel(700.0, "htk"), ChatterboxDSP::hzToMel(700.0, "slaney"));
    Tensor mels = tn::from_vector<float>({0.0f, 7.5f, 15.0f, 45.2456f});
    auto hz = values(ChatterboxDSP::melToHz(mels, "slaney"));
    EXPECT_NEAR(hz[1], 500.0f, 1e-3);
    EXPECT_NEAR(hz[2], 1000.0f, 1e-3);
    EXPECT_NEAR(hz[3], 8000.0f, 0.1);
    EXPECT_NEAR(values(ChatterboxDSP::melToHz(tn::from_vector<float>({2840.0230f}), "htk"))[0], 8000.0f, 0.01);
}

TEST(ChatterboxDsp, MelFiltersMatchTheReference) {
    struct Case {
        char const* name;
        int sr, n_fft, n_mels;
        float f_min;
        std::optional<float> f_max;
        std::optional<std::string> norm;
        char const* scale;
    };
    for (Case const& c : {Case{"s3tok", 16000, 400, 128, 0.0f, std::nullopt, "slaney", "slaney"},
                          Case{"s3gen", 24000, 1920, 80, 0.0f, 8000.0f, "slaney", "slaney"},
                          Case{"htk", 16000, 400, 40, 0.0f, 8000.0f, std::nullopt, "htk"},
                          Case{"odd", 22050, 1024, 64, 50.0f, 7000.0f, std::nullopt, "slaney"}}) {
        Tensor ours = ChatterboxDSP::melFilters(c.sr, c.n_fft, c.n_mels, c.f_min, c.f_max, c.norm, c.scale);
        Tensor ref = golden(std::string("filters_") + c.name);
        ASSERT_EQ(ours.shape(), ref.shape()) << c.name;
        EXPECT_LE(tn::max_abs_diff(ours, ref), 1e-5 * std::max(1.0, double(tn::max(tn::abs(ref)).item<float>()))) << c.name;
    }
    // Without a norm every triangle peaks at 1 (within the bin grid); with "slaney" it is area-scaled.
    Tensor plain = ChatterboxDSP::melFilters(16000, 4096, 10, 0.0f, std::nullopt, std::nullopt, "htk");
    auto peaks = values(tn::max(plain, 1));
    for (float p : peaks) EXPECT_NEAR(p, 1.0f, 0.02f);
}

TEST(ChatterboxDsp, MelSpectrogramMatchesTheReference) {
    Tensor batch = tn::stack({test_signal_f32(4800, 0), test_signal_f32(4800, 1, 0.5)});
    Tensor ours = ChatterboxDSP::computeMelSpectrogram(batch, 1920, 80, 24000, 480, 1920, 0, 8000, false);
    Tensor ref = golden("mel_s3gen");
    ASSERT_EQ(ours.shape(), (tn::Shape{2, 80, 10}));  // floor(4800 / 480) frames
    EXPECT_LE(relative_energy_error(ours, ref), 1e-5);
    // Centred framing with a window shorter than the FFT (zero-filled at its end).
    Tensor centred = ChatterboxDSP::computeMelSpectrogram(tn::slice(test_signal_f32(4800, 0), 0, 0, 3000), 512, 40, 16000,
                                                          160, 400, 0, 8000, true);
    Tensor ref_c = golden("mel_center");
    ASSERT_EQ(centred.shape(), ref_c.shape());
    EXPECT_LE(relative_energy_error(centred, ref_c), 1e-5);
    // Silence sits on the natural-log floor.
    Tensor silent = ChatterboxDSP::computeMelSpectrogram(tn::zeros({960}), 1920, 80, 24000, 480, 1920, 0, 8000, false);
    EXPECT_NEAR(tn::max(silent).item<float>(), std::log(1e-5f), 1e-5);
}

TEST(ChatterboxDsp, MelSpectrogramFrameCounts) {
    struct Case {
        int64_t samples, frames;
    };
    for (Case c : {Case{480, 1}, Case{959, 1}, Case{960, 2}, Case{24000, 50}, Case{1000, 2}, Case{479, 0}, Case{1, 0}}) {
        Tensor s = ChatterboxDSP::computeMelSpectrogram(test_signal_f32(c.samples, 0), 1920, 80, 24000, 480, 1920, 0, 8000,
                                                        false);
        EXPECT_EQ(s.shape(), (tn::Shape{1, 80, c.frames})) << c.samples;
    }
}

TEST(ChatterboxDsp, ReflectPadMirrorsWithoutTheEdge) {
    Tensor row = tn::from_vector<float>({1, 2, 3, 4, 5}, {1, 5});
    EXPECT_EQ(values(reflectPad2d(row, 2)), (std::vector<float>{3, 2, 1, 2, 3, 4, 5, 4, 3}));
    EXPECT_EQ(values(reflectPad2d(row, 0)), values(row));
    EXPECT_EQ(reflectPad2d(row, 4).shape(), (tn::Shape{1, 13}));
}

TEST(ChatterboxDsp, PoveyWindow) {
    EXPECT_EQ(values(poveyWindow(1)), std::vector<float>{1.0f});
    auto w = values(poveyWindow(400));
    EXPECT_EQ(w.front(), 0.0f);
    EXPECT_NEAR(w[200], std::pow(0.5f - 0.5f * std::cos(6.283185f * 200.0f / 399.0f), 0.85f), 1e-7);
    for (size_t k = 0; k < 200; ++k) EXPECT_NEAR(w[k], w[399 - k], 1e-6) << k;
}

TEST(ChatterboxDsp, KaldiFbankMatchesTheReference) {
    // Our NumPy reference is torchaudio's Kaldi filter bank under Kaldi's own first-sample
    // pre-emphasis and mel-linear triangles (the script measures it against torchaudio).
    auto check = golden("fbank_torchaudio_diff").to_vector<float>();
    ASSERT_EQ(check.size(), 2u);
    if (check[0] >= 0) {
        EXPECT_LT(check[0], 2e-4) << "the reference drifted from torchaudio";
    }
    Tensor speech = test_signal_f32(16000, 2, 0.8);
    struct Case {
        int64_t samples, frames;
    };
    for (Case c : {Case{16000, 98}, Case{1000, 4}, Case{400, 1}, Case{300, 1}}) {
        Tensor ours = kaldiFbank(tn::slice(speech, 0, 0, c.samples), 16000, 80, 25.0f, 10.0f);
        Tensor ref = golden(fmt::format("fbank_{}", c.samples));
        ASSERT_EQ(ours.shape(), (tn::Shape{c.frames, 80})) << c.samples;
        EXPECT_LE(relative_energy_error(ours, ref), 1e-5) << c.samples;
    }
}

}  // namespace
}  // namespace tarnik::chatterbox

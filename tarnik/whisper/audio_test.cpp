#include "tarnik/whisper/audio.h"

#include <cmath>
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/fs/temp_dir.h"
#include "platform/tensor/safetensors.h"
#include "tarnik/whisper/testing/tiny_models.h"

namespace tarnik::whisper {
namespace {

namespace stdfs = std::filesystem;

TEST(WhisperAudio, ErrorTexts) {
    EXPECT_EQ(audio_errors::invalid_mel_filter_shape(201, {80, 200}),
              "Mel filter shape mismatch. Expected freq bins 201, got shape [80, 200].");
}

TEST(WhisperAudio, MelFilterLookup) {
    auto temp = platform::fs::TempDir::create("whisper-mel");
    ASSERT_TRUE(temp) << temp.error();
    stdfs::path empty = temp->path() / "empty";
    stdfs::create_directories(empty);
    auto missing = mel_filters(80, empty);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "mel_filters.safetensors resource not found in bundle.");

    stdfs::path own = temp->path() / "own";
    stdfs::create_directories(own);
    ASSERT_TRUE(pt::write_safetensors(own / "mel_filters.safetensors",
                                      {{"mel_80", pt::zeros({80, 200})}, {"mel_128", pt::zeros({128, 201})}}));
    auto key = mel_filters(100, own);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), "Mel filters safetensors is missing expected key 'mel_100'.");
    auto narrow = mel_filters(80, own);
    ASSERT_TRUE(narrow) << narrow.error();
    auto shape = log_mel_spectrogram(pt::zeros({16000}), *narrow, 0);
    ASSERT_FALSE(shape);
    EXPECT_EQ(shape.error(), "Mel filter shape mismatch. Expected freq bins 201, got shape [80, 200].");

    for (int64_t bands : {80, 128}) {
        auto bundled = mel_filters(bands, testing::assets_dir());
        ASSERT_TRUE(bundled) << bundled.error();
        EXPECT_EQ(bundled->shape(), (pt::Shape{bands, 201}));
    }
}

struct FrameCase {
    char const* name;
    int64_t samples;
    int64_t padding;
    int64_t frames;  // -1: too short
};
class WhisperLogMelFrames : public ::testing::TestWithParam<FrameCase> {};
TEST_P(WhisperLogMelFrames, Count) {
    auto const& c = GetParam();
    auto filters = mel_filters(80, testing::assets_dir());
    ASSERT_TRUE(filters) << filters.error();
    auto mel = log_mel_spectrogram(pt::zeros({c.samples}), *filters, c.padding);
    if (c.frames < 0) {
        ASSERT_FALSE(mel);
        EXPECT_EQ(mel.error(), "Audio input is too short for STFT with the configured window and hop length.");
        return;
    }
    ASSERT_TRUE(mel) << mel.error();
    EXPECT_EQ(mel->shape(), (pt::Shape{c.frames, 80}));
    // All-zero input sits on the floor everywhere: (log10(1e-10) + 4) / 4.
    EXPECT_NEAR(pt::max(*mel).item<float>(), -1.5f, 1e-6);
    EXPECT_NEAR(pt::min(*mel).item<float>(), -1.5f, 1e-6);
}
INSTANTIATE_TEST_SUITE_P(All, WhisperLogMelFrames,
                         ::testing::Values(FrameCase{"one_second_padded", 16000, 480000, 3100},
                                           FrameCase{"thirty_seconds_padded", 480000, 480000, 6000},
                                           FrameCase{"s201", 201, 0, -1}, FrameCase{"s202", 202, 0, 1},
                                           FrameCase{"s400", 400, 0, 2}, FrameCase{"s100", 100, 0, -1},
                                           FrameCase{"s401_unreflected", 401, 0, 2}),
                         [](auto const& i) { return std::string(i.param.name); });

TEST(WhisperAudio, LogMelMatchesFloat64Reference) {
    auto dir = testing::tiny_models_dir();
    ASSERT_FALSE(dir.empty());
    auto ref = pt::read_safetensors(dir / "en_reference.safetensors");
    ASSERT_TRUE(ref) << ref.error();
    auto filters = mel_filters(80, testing::assets_dir());
    ASSERT_TRUE(filters) << filters.error();
    auto mel = log_mel_spectrogram(ref->tensors.at("audio"), *filters, kNSamples);
    ASSERT_TRUE(mel) << mel.error();
    ASSERT_EQ(mel->shape(), ref->tensors.at("mel").shape());
    EXPECT_LT(pt::max_abs_diff(*mel, ref->tensors.at("mel")), 1e-4);
}

TEST(WhisperAudio, PadOrTrimAndPositions) {
    pt::Tensor x = pt::ones({3500, 80});
    EXPECT_EQ(pad_or_trim(x, 3000, 0).shape(), (pt::Shape{3000, 80}));
    pt::Tensor shorter = pad_or_trim(pt::ones({2500, 80}), 3000, 0);
    EXPECT_EQ(shorter.shape(), (pt::Shape{3000, 80}));
    EXPECT_EQ(pt::sum(pt::slice(shorter, 0, 2500, 3000)).item<float>(), 0.0f);
    EXPECT_EQ(pt::sum(pt::slice(shorter, 0, 0, 2500)).item<float>(), 2500.0f * 80.0f);
    pt::Tensor same = pad_or_trim(pt::ones({3000, 80}), 3000, 0);
    EXPECT_EQ(same.shape(), (pt::Shape{3000, 80}));
    EXPECT_EQ(pad_or_trim(pt::ones({2, 5}), 3, -1).shape(), (pt::Shape{2, 3}));

    auto pos = sinusoids(3, 4, 10000.0f).to_vector<float>();
    EXPECT_EQ(std::vector<float>(pos.begin(), pos.begin() + 4), (std::vector<float>{0, 0, 1, 1}));
    EXPECT_FLOAT_EQ(pos[4], std::sin(1.0f));
    EXPECT_FLOAT_EQ(pos[5], std::sin(1.0f / 10000.0f));
}

TEST(WhisperAudio, AssetsDirectory) {
    EXPECT_FALSE(assets_directory(std::nullopt));
    EXPECT_FALSE(assets_directory(std::string()));
    char const* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    EXPECT_EQ(assets_directory(std::string("~/assets")), stdfs::path(std::string(home) + "/assets"));
    EXPECT_EQ(assets_directory(std::string("/opt/a")), stdfs::path("/opt/a"));
}

}  // namespace
}  // namespace tarnik::whisper

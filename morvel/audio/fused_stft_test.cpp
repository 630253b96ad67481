#include "morvel/audio/fused_stft.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "morvel/audio/fftw_reference_test_util.h"
#include "morvel/audio/log.h"
#include "morvel/audio/stft.h"
#include "morvel/audio/tensor_fft.h"

namespace morvel::tensor_audio {
namespace {

namespace pt = platform::tensor;

// Sets an environment variable for the length of a test and restores it afterwards.
class ScopedEnv {
public:
    ScopedEnv(char const* name, char const* value) : m_name(name) {
        if (char const* old = std::getenv(name)) m_old = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }

private:
    char const* m_name;
    std::optional<std::string> m_old;
};

// Collects the fused STFT's log lines.
class LogLines {
public:
    LogLines() {
        set_log_observer(
            [this](platform::shell::LogLevel, std::string_view target, std::string_view message) {
                if (target == "morvel::tensor_audio::fused_stft") lines.emplace_back(message);
            });
    }
    ~LogLines() { set_log_observer({}); }
    std::vector<std::string> lines;
};

Device const kWgpu{Backend::wgpu};

StftArgs hann_args(size_t n, size_t hop, Device device) {
    return StftArgs{
        .n_fft = n, .hop_length = hop, .window = create_hanning_window(n, device), .device = device};
}

Tensor tensor_path(Tensor const& x, StftArgs args) {
    ScopedEnv off("MORVEL_FUSED", nullptr);
    return *stft(x, args).spectrum;
}

struct KernelCase {
    char const* name;
    size_t n;
    size_t length;
    char const* line;
};

class FusedStftEqualsTensorPath : public testing::TestWithParam<KernelCase> {};

TEST_P(FusedStftEqualsTensorPath, Table) {
    auto const& c = GetParam();
    ScopedEnv force("MORVEL_FORCE_TENSOR_RFFT", nullptr);
    Tensor const x = pt::from_vector<float>(test::random_floats(c.length, unsigned(c.n)));
    size_t const hop = std::max<size_t>(1, c.n / 4);
    Tensor const expected = tensor_path(x, hann_args(c.n, hop, kWgpu));
    ScopedEnv on("MORVEL_FUSED", "1");
    LogLines log;
    auto r = stft(x, hann_args(c.n, hop, kWgpu));
    ASSERT_TRUE(r.spectrum);
    ASSERT_EQ(r.spectrum->shape(), expected.shape());
    double const scale = pt::max(pt::abs(expected)).item<double>();
    EXPECT_LE(pt::max_abs_diff(*r.spectrum, expected), 1e-4 * scale);
    EXPECT_EQ(log.lines, std::vector<std::string>{c.line});
}

INSTANTIATE_TEST_SUITE_P(
    All, FusedStftEqualsTensorPath,
    testing::Values(
        KernelCase{"direct_400", 400, 16000, "Using direct instream RFFT kernel"},
        KernelCase{"stockham_512", 512, 16000, "Using Stockham instream RFFT kernel"},
        KernelCase{"stockham_2", 2, 300, "Using Stockham instream RFFT kernel"},
        KernelCase{"stockham_2048", 2048, 40000, "Using Stockham instream RFFT kernel"},
        KernelCase{"too_long_4096", 4096, 20000,
                   "Stockham instream kernel unavailable, falling back to tensor RFFT"},
        KernelCase{"odd_401", 401, 8000, "No instream kernel available, using tensor RFFT fallback"},
        KernelCase{"odd_frame_count_7", 7, 1000, "No instream kernel available, using tensor RFFT fallback"}),
    [](auto const& i) { return std::string(i.param.name); });

TEST(FusedStft, SwitchValues) {
    Tensor const x = pt::from_vector<float>(test::random_floats(4000, 2));
    for (char const* v : {(char const*)nullptr, "0", "true", "1 "}) {
        ScopedEnv env("MORVEL_FUSED", v);
        LogLines log;
        ASSERT_TRUE(stft(x, hann_args(400, 160, kWgpu)).spectrum);
        EXPECT_TRUE(log.lines.empty()) << (v ? v : "(unset)");
    }
    ScopedEnv on("MORVEL_FUSED", "1");
    {
        LogLines log;
        StftArgs args = hann_args(400, 160, kWgpu);
        args.onesided = false;
        ASSERT_TRUE(stft(x, args).spectrum);
        EXPECT_TRUE(log.lines.empty());
    }
    {
        // Not the WebGPU backend: declined.
        LogLines log;
        ASSERT_TRUE(stft(x, hann_args(400, 160, Device{})).spectrum);
        EXPECT_TRUE(log.lines.empty());
    }
    for (char const* v : {"1", "true", "TRUE", "True"}) {
        ScopedEnv force("MORVEL_FORCE_TENSOR_RFFT", v);
        LogLines log;
        ASSERT_TRUE(stft(x, hann_args(400, 160, kWgpu)).spectrum);
        EXPECT_EQ(log.lines, std::vector<std::string>{"Forcing tensor RFFT path"}) << v;
    }
    for (char const* v : {"yes", "0", ""}) {
        ScopedEnv force("MORVEL_FORCE_TENSOR_RFFT", v);
        LogLines log;
        ASSERT_TRUE(stft(x, hann_args(400, 160, kWgpu)).spectrum);
        EXPECT_EQ(log.lines, std::vector<std::string>{"Using direct instream RFFT kernel"}) << v;
    }
}

TEST(FusedStft, FrameKernelByPadMode) {
    Tensor const x = pt::from_vector<float>({1, 2, 3, 4, 5});
    Tensor const ones4 = pt::ones({4});
    struct Row {
        char const* mode;
        std::vector<float> first;
    };
    for (auto const& row : {Row{"reflect", {3, 2, 1, 2}}, Row{"circular", {4, 5, 1, 2}},
                            Row{"replicate", {1, 1, 1, 2}}, Row{"symmetric", {0, 0, 1, 2}}}) {
        auto frames = fused_ops::launch_stft_frame_window_instream(
            x, ones4, 4, 1, fused_ops::pad_mode_code(row.mode), true, kWgpu);
        ASSERT_TRUE(frames) << row.mode;
        EXPECT_EQ(frames->shape(), (pt::Shape{6, 4}));
        EXPECT_EQ(pt::slice(*frames, 0, 0, 1).to_vector<float>(), row.first) << row.mode;
    }
    // Uncentred: ⌊(1000 - 400) / 160⌋ + 1 frames.
    auto uncentred = fused_ops::launch_stft_frame_window_instream(pt::ones({1000}), pt::ones({400}), 400, 160,
                                                                  0, false, kWgpu);
    ASSERT_TRUE(uncentred);
    EXPECT_EQ(uncentred->shape(), (pt::Shape{4, 400}));
}

TEST(FusedStft, FrameKernelDeclinesWhatItCannotDo) {
    // One sample (the reflection would never end), a hop of 0, a window that is not n samples.
    EXPECT_FALSE(
        fused_ops::launch_stft_frame_window_instream(pt::ones({1}), pt::ones({4}), 4, 1, 0, true, kWgpu));
    EXPECT_FALSE(
        fused_ops::launch_stft_frame_window_instream(pt::ones({100}), pt::ones({4}), 4, 0, 0, true, kWgpu));
    EXPECT_FALSE(
        fused_ops::launch_stft_frame_window_instream(pt::ones({100}), pt::ones({3}), 4, 1, 0, true, kWgpu));
    EXPECT_FALSE(fused_ops::launch_stft_frame_window_instream(pt::ones({100}), pt::ones({4}), 4, 1, 0, true,
                                                              Device{}));
    EXPECT_FALSE(fused_ops::launch_rfft_direct_even_instream(pt::ones({2, 401}), 401, kWgpu));
    EXPECT_FALSE(fused_ops::launch_rfft_stockham_even_instream(pt::ones({2, 4096}), 4096, kWgpu));
    EXPECT_FALSE(fused_ops::launch_rfft_direct_even_instream(pt::ones({2, 400}, pt::Dtype::f16), 400, kWgpu));
    // Through stft these calls still give the tensor path's answer.
    ScopedEnv on("MORVEL_FUSED", "1");
    for (auto [length, hop] : {std::pair<int64_t, size_t>{1, 1}, {3, 1}}) {
        Tensor const x = pt::from_vector<float>(test::random_floats(size_t(length), 4));
        StftArgs const args = hann_args(8, hop, kWgpu);
        auto fused = stft(x, args);
        ASSERT_TRUE(fused.spectrum);
        Tensor const expected = tensor_path(x, args);
        ASSERT_EQ(fused.spectrum->shape(), expected.shape());
        EXPECT_LE(pt::max_abs_diff(*fused.spectrum, expected), 1e-5) << length;
    }
    // A short window is the tensor path's mismatch error, not a read past the window.
    auto r = stft(pt::ones({1000}), StftArgs{.n_fft = 400, .window = pt::ones({300}), .device = kWgpu});
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->to_string(), "WindowLengthMismatch { expected: 400, actual: 300 }");
}

TEST(FusedStft, KernelsByHand) {
    Tensor const frames = pt::from_vector<float>({3, 1, 1, 1, 1, 1}, {3, 2});
    auto s = fused_ops::launch_rfft_stockham_even_instream(frames, 2, kWgpu);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->to_vector<float>(), (std::vector<float>{4, 0, 2, 0, 2, 0, 0, 0, 2, 0, 0, 0}));
    auto d = fused_ops::launch_rfft_direct_even_instream(pt::ones({1, 8}), 8, kWgpu);
    ASSERT_TRUE(d);
    auto const v = d->to_vector<float>();
    EXPECT_EQ(v[0], 8.0f);
    EXPECT_EQ(v[1], 0.0f);
    for (size_t i = 2; i < v.size(); ++i) EXPECT_NEAR(v[i], 0.0f, 1e-5) << i;
    // More frames than workgroups: every frame is transformed once.
    auto const values = test::random_floats(200 * 16, 8);
    Tensor const many = pt::from_vector<float>(values, {200, 16});
    auto st = fused_ops::launch_rfft_stockham_even_instream(many, 16, kWgpu);
    ASSERT_TRUE(st);
    EXPECT_LE(pt::max_abs_diff(*st, tensor_fft::rfft_batched(many)), 1e-5);
}

}  // namespace
}  // namespace morvel::tensor_audio

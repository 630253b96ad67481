// Log-mel of one 30 s window (480,000 samples, n_fft 400, hop 160, 80 mels) through the tensor
// front end, against an FFTW pipeline in the same run: plan once, r2c of every frame, |X|², the
// mel GEMM, log10 and the clamps. Also times the stages of the tensor path and the fused path.
//   build/bench/morvel_audio/bench_morvel_audio [google benchmark flags]
// Set FENDRA_BENCH_THREADS to fix the row pool's size (default: every hardware thread).

#include <benchmark/benchmark.h>
#include <cblas.h>
#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

#include "morvel/audio/mel_stuff.h"
#include "morvel/audio/stft.h"
#include "morvel/audio/tensor_fft.h"
#include "platform/runtime/row_pool.h"
#include "platform/tensor/tensor.h"

namespace {

namespace pt = platform::tensor;
using morvel::Backend;
using morvel::Device;

constexpr size_t kSamples = 480000, kNfft = 400, kHop = 160, kMels = 80, kBins = kNfft / 2 + 1;

std::vector<float> const& signal() {
    static std::vector<float> const x = [] {
        std::mt19937 rng(1);
        std::normal_distribution<float> d(0.0f, 0.1f);
        std::vector<float> v(kSamples);
        for (size_t i = 0; i < v.size(); ++i) v[i] = d(rng) + 0.3f * std::sin(float(i) * 0.05f);
        return v;
    }();
    return x;
}

std::vector<float> const& mel() {
    static std::vector<float> const m = [] {
        std::ifstream in(std::string(FENDRA_SOURCE_DIR) + "/testdata/morvel_audio/mel_filters_80x201.f32",
                         std::ios::binary);
        std::vector<float> v(kMels * kBins);
        if (!in.read(reinterpret_cast<char*>(v.data()), std::streamsize(v.size() * sizeof(float)))) {
            std::fprintf(stderr, "mel filter table missing\n");
            std::exit(1);
        }
        return v;
    }();
    return m;
}

// The FFTW pipeline: buffers and the plan made once, as a native front end would.
class FftwLogMel {
public:
    FftwLogMel() {
        m_frames = kSamples / kHop;  // the frame count that survives dropping the last one
        m_in = fftwf_alloc_real(m_frames * kNfft);
        m_out = fftwf_alloc_complex(m_frames * kBins);
        int n = int(kNfft);
        m_plan = fftwf_plan_many_dft_r2c(1, &n, int(m_frames), m_in, nullptr, 1, int(kNfft), m_out, nullptr,
                                         1, int(kBins), FFTW_MEASURE);
        m_window.resize(kNfft);
        for (size_t i = 0; i < kNfft; ++i)
            m_window[i] = 0.5f - 0.5f * std::cos(6.2831855f * float(i) / float(kNfft));
        m_power.resize(m_frames * kBins);
        m_melspec.resize(kMels * m_frames);
        m_padded.resize(kSamples + kNfft);
    }
    ~FftwLogMel() {
        fftwf_destroy_plan(m_plan);
        fftwf_free(m_in);
        fftwf_free(m_out);
    }

    std::vector<float> const& run(std::vector<float> const& x) {
        size_t const p = kNfft / 2, L = x.size();
        for (size_t k = 0; k < p; ++k) m_padded[k] = x[p - k];
        std::copy(x.begin(), x.end(), m_padded.begin() + long(p));
        for (size_t k = 0; k < p; ++k) m_padded[p + L + k] = x[L - 2 - k];
        for (size_t f = 0; f < m_frames; ++f)
            for (size_t j = 0; j < kNfft; ++j) m_in[f * kNfft + j] = m_padded[f * kHop + j] * m_window[j];
        fftwf_execute(m_plan);
        for (size_t i = 0; i < m_frames * kBins; ++i)
            m_power[i] = m_out[i][0] * m_out[i][0] + m_out[i][1] * m_out[i][1];
        // melspec [mels, frames] = mel [mels, bins] × power^T.
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(kMels), int(m_frames), int(kBins), 1.0f,
                    mel().data(), int(kBins), m_power.data(), int(kBins), 0.0f, m_melspec.data(),
                    int(m_frames));
        float peak = -INFINITY;
        for (float& v : m_melspec) {
            v = std::log10(std::max(v, 1e-10f));
            peak = std::max(peak, v);
        }
        for (float& v : m_melspec) v = (std::max(v, peak - 8.0f) + 4.0f) / 4.0f;
        return m_melspec;
    }

private:
    size_t m_frames;
    float* m_in;
    fftwf_complex* m_out;
    fftwf_plan m_plan;
    std::vector<float> m_window, m_power, m_melspec, m_padded;
};

FftwLogMel& fftw_pipeline() {
    static FftwLogMel p;
    return p;
}

pt::Tensor tensor_log_mel(Device device) {
    return morvel::audio::mel_stuff::log_mel_spectrogram_t(pt::from_vector<float>(signal()),
                                                           {kNfft, kHop, kMels}, mel(), device);
}

void BM_LogMelFftwReference(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(fftw_pipeline().run(signal()).data());
}
void BM_LogMelTensor(benchmark::State& state) {
    ::unsetenv("MORVEL_FUSED");
    for (auto _ : state) benchmark::DoNotOptimize(tensor_log_mel(Device{}));
}
void BM_LogMelFusedEmulated(benchmark::State& state) {
    ::setenv("MORVEL_FUSED", "1", 1);
    for (auto _ : state) benchmark::DoNotOptimize(tensor_log_mel(Device{Backend::wgpu}));
    ::unsetenv("MORVEL_FUSED");
}
BENCHMARK(BM_LogMelFftwReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogMelTensor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogMelFusedEmulated)->Unit(benchmark::kMillisecond)->Iterations(3);

// Median wall time of `runs` calls, in ms.
template <class Fn>
double median_ms(int runs, Fn&& fn) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        auto const a = std::chrono::steady_clock::now();
        fn();
        t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

void print_summary() {
    ::unsetenv("MORVEL_FUSED");
    int const runs = 15;
    double const ref = median_ms(runs, [] { fftw_pipeline().run(signal()); });
    double const ours = median_ms(runs, [] { tensor_log_mel(Device{}); });
    // Where the tensor path's time goes.
    pt::Tensor const x = pt::from_vector<float>(signal());
    pt::Tensor const window = morvel::tensor_audio::create_hanning_window(kNfft, Device{});
    morvel::tensor_audio::StftArgs args{.n_fft = kNfft, .hop_length = kHop, .window = window};
    double const t_stft = median_ms(runs, [&] { morvel::tensor_audio::stft(x, args); });
    pt::Tensor const centred = morvel::tensor_audio::center_signal_tensor(x, kNfft, "reflect", Device{});
    double const t_frames = median_ms(runs, [&] {
        morvel::tensor_audio::apply_window_tensor(
            morvel::tensor_audio::extract_frames_tensor(centred, kNfft, kHop), window, kNfft);
    });
    pt::Tensor const frames = morvel::tensor_audio::apply_window_tensor(
        morvel::tensor_audio::extract_frames_tensor(centred, kNfft, kHop), window, kNfft);
    double const t_rfft = median_ms(runs, [&] { morvel::tensor_fft::rfft_batched(frames); });
    pt::Tensor const packed = pt::reshape(frames, {frames.shape(0), 200, 2});
    double const t_c2c =
        median_ms(runs, [&] { morvel::tensor_fft::fft_c2c_1d(packed, std::nullopt, -2, false); });
    pt::Tensor const power = pt::ones({3000, 201});
    pt::Tensor const m = pt::from_vector<float>(mel(), {80, 201});
    double const t_gemm = median_ms(runs, [&] { pt::matmul(m, pt::transpose(power)); });
    std::printf("\nlog-mel of a 30 s window (row pool: %d threads; FFTW and sgemm single-threaded)\n",
                platform::runtime::row_pool().thread_count());
    std::printf("  FFTW reference pipeline     %8.2f ms\n", ref);
    std::printf("  tensor front end            %8.2f ms   ratio %.2fx\n", ours, ours / ref);
    std::printf("    stft (tensor path)        %8.2f ms\n", t_stft);
    std::printf("      framing and window      %8.2f ms\n", t_frames);
    std::printf("      rfft_batched [3001,400] %8.2f ms\n", t_rfft);
    std::printf("        of it c2c [3001,200]  %8.2f ms\n", t_c2c);
    std::printf("    mel GEMM [80,201]x[201,3000] %5.2f ms\n", t_gemm);
    std::printf("    power, log, clamps, fit   %8.2f ms (the rest)\n", ours - t_stft - t_gemm);
    ::setenv("MORVEL_FUSED", "1", 1);
    double const fused = median_ms(3, [] { tensor_log_mel(Device{Backend::wgpu}); });
    ::unsetenv("MORVEL_FUSED");
    std::printf("  fused path (emulated kernels) %6.2f ms   ratio %.2fx\n", fused, fused / ref);
}

}  // namespace

int main(int argc, char** argv) {
    if (char const* t = std::getenv("FENDRA_BENCH_THREADS"))
        platform::runtime::set_row_pool_threads(std::max(1, std::atoi(t)));
    openblas_set_num_threads(1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_summary();
    return 0;
}

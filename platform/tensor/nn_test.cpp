// Optimised layer kernels against their scalar reference twins over odd, strided and broadcast
// layouts.
#include <gtest/gtest.h>

#include "platform/runtime/row_pool.h"
#include "platform/tensor/attention_window.h"
#include "platform/tensor/nn.h"
#include "platform/tensor/quantized.h"
#include "platform/tensor/random.h"
#include "platform/tensor/tensor.h"

namespace platform::tensor {
namespace {

Tensor rnd(Shape const& shape, uint64_t seed) {
    random::seed(seed);
    return random::uniform(shape, -1.5, 1.5);
}

void expect_nn_close(Tensor const& got, Tensor const& want, std::string const& what, double tol = 2e-5) {
    ASSERT_EQ(got.shape(), want.shape()) << what;
    EXPECT_TRUE(allclose(got, want, tol, tol, true)) << what << ": max diff " << max_abs_diff(got, want);
}

TEST(TensorKernels, AttentionMatchesReference) {
    struct Case {
        char const* name;
        Tensor q, k, v;
        AttentionMask mask;
    };
    // [B, L, H, D] laid out as a model's projections are, viewed as [B, H, L, D].
    Tensor qt = transpose(rnd({2, 37, 6, 16}, 1), {0, 2, 1, 3});
    Tensor kt = transpose(rnd({2, 41, 3, 16}, 2), {0, 2, 1, 3});
    Tensor vt = transpose(rnd({2, 41, 3, 12}, 3), {0, 2, 1, 3});
    Tensor bmask = greater(rnd({37, 41}, 4), scalar(-1.0));
    std::vector<Case> cases = {
        {"strided_views_gqa", qt, kt, vt, {}},
        {"causal_more_keys", qt, kt, vt, AttentionMask::causal()},
        {"bool_mask_broadcast", qt, kt, vt, AttentionMask::from(bmask)},
        {"additive_mask_per_head", qt, kt, vt, AttentionMask::from(rnd({1, 6, 37, 41}, 5))},
        {"decode_step", rnd({1, 4, 1, 8}, 6), rnd({1, 4, 100, 8}, 7), rnd({1, 4, 100, 8}, 8), {}},
        // Small enough to run on the caller: heads split from a [B, S, H, D] cache.
        {"decode_step_cache_view", transpose(rnd({1, 1, 8, 64}, 18), {0, 2, 1, 3}),
         transpose(rnd({1, 101, 8, 64}, 19), {0, 2, 1, 3}), transpose(rnd({1, 101, 8, 64}, 20), {0, 2, 1, 3}), {}},
        {"long_self_attention", rnd({1, 2, 700, 8}, 9), rnd({1, 2, 700, 8}, 10), rnd({1, 2, 700, 8}, 11),
         AttentionMask::causal()},
        {"half_inputs", astype(rnd({1, 2, 9, 8}, 12), Dtype::f16), astype(rnd({1, 2, 9, 8}, 13), Dtype::f16),
         astype(rnd({1, 2, 9, 8}, 14), Dtype::f16), {}},
    };
    for (auto const& c : cases) {
        Tensor fast = scaled_dot_product_attention(c.q, c.k, c.v, 0.25, c.mask);
        Tensor ref = scaled_dot_product_attention_reference(c.q, c.k, c.v, 0.25, c.mask);
        EXPECT_EQ(fast.dtype(), c.q.dtype()) << c.name;
        expect_nn_close(fast, ref, c.name, c.q.dtype() == Dtype::f16 ? 2e-3 : 2e-5);
    }
    // A query with every key masked gives NaN, as the reference does.
    Tensor none = zeros({1, 1, 2, 3}, Dtype::boolean);
    Tensor out = scaled_dot_product_attention(rnd({1, 1, 2, 4}, 15), rnd({1, 1, 3, 4}, 16), rnd({1, 1, 3, 4}, 17), 1.0,
                                              AttentionMask::from(none));
    EXPECT_TRUE(all(isnan(out)).item<bool>());
}

// Key sequences long enough to be taken in chunks with a running softmax: odd lengths that end
// inside a chunk, strided head-split views, grouped heads, masks, a window, half keys and values,
// and rows that see no key at all.
TEST(TensorKernels, AttentionOverLongKeysMatchesReference) {
    struct Case {
        char const* name;
        Tensor q, k, v;
        AttentionMask mask;
    };
    int64_t const S = 5000 + 37;  // past the chunking length, ending inside a chunk
    Tensor qt = transpose(rnd({1, 19, 4, 8}, 21), {0, 2, 1, 3});
    Tensor kt = transpose(rnd({1, S, 2, 8}, 22), {0, 2, 1, 3});
    Tensor vt = transpose(rnd({1, S, 2, 6}, 23), {0, 2, 1, 3});
    // Keys attended in bands, so each row sees a few separate runs; row 3 sees nothing.
    Tensor bands = less(remainder(arange(0, double(S), 1, Dtype::i32), scalar(1500, Dtype::i32)), scalar(700, Dtype::i32));
    Tensor bmask = logical_and(broadcast_to(reshape(bands, {1, S}), {19, S}),
                               reshape(not_equal(arange(0, 19, 1, Dtype::i32), scalar(3, Dtype::i32)), {19, 1}));
    // Scores growing along the keys, so the running maximum moves in every chunk.
    Tensor ramp = reshape(arange(0, double(S), 1, Dtype::f32), {1, 1, 1, S}) * scalar(0.004);
    std::vector<Case> cases = {
        {"strided_views_gqa", qt, kt, vt, {}},
        {"causal", qt, kt, vt, AttentionMask::causal()},
        {"causal_window", qt, kt, vt, causal_window_mask(1200)},
        {"bool_mask_broadcast_empty_row", qt, kt, vt, AttentionMask::from(bmask)},
        {"additive_ramp", qt, kt, vt, AttentionMask::from(ramp)},
        {"one_query_row", rnd({1, 2, 1, 8}, 24), rnd({1, 2, S, 8}, 25), rnd({1, 2, S, 8}, 26), {}},
        {"half_kv", rnd({1, 2, 70, 8}, 27), astype(rnd({1, 2, S, 8}, 28), Dtype::f16),
         astype(rnd({1, 2, S, 8}, 29), Dtype::bf16), AttentionMask::causal()},
    };
    for (auto const& c : cases) {
        Tensor fast = scaled_dot_product_attention(c.q, c.k, c.v, 0.5, c.mask);
        Tensor ref = scaled_dot_product_attention_reference(c.q, astype(c.k, Dtype::f32), astype(c.v, Dtype::f32), 0.5,
                                                            c.mask);
        expect_nn_close(fast, ref, c.name);
    }
}

// A few query rows over enough keys that the pool takes each head's keys in pieces: uneven pieces,
// pieces a causal row or a window never reaches, a row masked in every piece, grouped heads,
// strided views and half keys and values.
TEST(TensorKernels, AttentionWithKeysInPiecesMatchesReference) {
    struct Case {
        char const* name;
        Tensor q, k, v;
        AttentionMask mask;
    };
    int64_t const S = 1500 + 7;
    Tensor kt = transpose(rnd({1, S, 2, 16}, 31), {0, 2, 1, 3});
    Tensor vt = transpose(rnd({1, S, 2, 12}, 32), {0, 2, 1, 3});
    Tensor q1 = transpose(rnd({1, 1, 8, 16}, 33), {0, 2, 1, 3});
    Tensor q3 = transpose(rnd({1, 3, 4, 16}, 34), {0, 2, 1, 3});
    // Row 1 sees nothing; the others see keys in a few bands only.
    Tensor bands = less(remainder(arange(0, double(S), 1, Dtype::i32), scalar(600, Dtype::i32)), scalar(90, Dtype::i32));
    Tensor bmask = logical_and(broadcast_to(reshape(bands, {1, S}), {3, S}),
                               reshape(not_equal(arange(0, 3, 1, Dtype::i32), scalar(1, Dtype::i32)), {3, 1}));
    Tensor ramp = reshape(arange(0, double(S), 1, Dtype::f32), {1, 1, 1, S}) * scalar(0.01);
    std::vector<Case> cases = {
        {"decode_one_row_gqa", q1, kt, vt, {}},
        {"decode_causal", q1, kt, vt, AttentionMask::causal()},
        {"rows_causal", q3, kt, vt, AttentionMask::causal()},
        {"rows_causal_window", q3, kt, vt, causal_window_mask(300)},
        {"rows_bool_mask_empty_row", q3, kt, vt, AttentionMask::from(bmask)},
        {"additive_ramp", q1, kt, vt, AttentionMask::from(ramp)},
        {"half_kv", q1, astype(kt, Dtype::f16), astype(vt, Dtype::bf16), {}},
        {"batch_two", rnd({2, 2, 1, 8}, 35), rnd({2, 2, 700, 8}, 36), rnd({2, 2, 700, 8}, 37), {}},
    };
    for (int threads : {8, 3}) {
        runtime::set_row_pool_threads(threads);
        for (auto const& c : cases) {
            Tensor fast = scaled_dot_product_attention(c.q, c.k, c.v, 0.3, c.mask);
            Tensor ref = scaled_dot_product_attention_reference(c.q, astype(c.k, Dtype::f32), astype(c.v, Dtype::f32),
                                                                0.3, c.mask);
            expect_nn_close(fast, ref, std::string(c.name) + " threads " + std::to_string(threads));
            EXPECT_EQ(all(isnan(fast)).item<bool>(), all(isnan(ref)).item<bool>()) << c.name;
        }
    }
    // The masked row is NaN and the others are not.
    Tensor out = scaled_dot_product_attention(q3, kt, vt, 0.3, AttentionMask::from(bmask));
    EXPECT_TRUE(all(isnan(slice(out, 2, 1, 2))).item<bool>());
    EXPECT_FALSE(any(isnan(slice(out, 2, 0, 1))).item<bool>());
    runtime::set_row_pool_threads(runtime::default_row_pool_threads());
}

TEST(TensorKernels, ConvolutionsMatchReference) {
    struct Case {
        char const* name;
        Tensor x, w;
        int stride, padding, dilation, groups;
    };
    std::vector<Case> cases = {
        {"whisper_conv1", rnd({1, 97, 8}, 1), rnd({12, 3, 8}, 2), 1, 1, 1, 1},
        {"whisper_conv2", rnd({2, 97, 12}, 3), rnd({12, 3, 12}, 4), 2, 1, 1, 1},
        {"pointwise", rnd({2, 13, 5}, 5), rnd({7, 1, 5}, 6), 1, 0, 1, 1},
        {"grouped_pos_conv", rnd({1, 50, 16}, 7), rnd({16, 9, 4}, 8), 1, 4, 1, 4},
        {"depthwise_k31", rnd({2, 40, 6}, 9), rnd({6, 31, 1}, 10), 1, 15, 1, 6},
        {"dilated", rnd({1, 33, 4}, 11), rnd({5, 3, 4}, 12), 1, 5, 5, 1},
        {"stride15", rnd({1, 121, 3}, 13), rnd({4, 30, 3}, 14), 15, 0, 1, 1},
        {"transposed_input", transpose(rnd({1, 8, 29}, 15), {0, 2, 1}), rnd({6, 3, 8}, 16), 1, 1, 1, 1},
    };
    for (auto const& c : cases)
        expect_nn_close(conv1d(c.x, c.w, c.stride, c.padding, c.dilation, c.groups),
                     conv1d_reference(c.x, c.w, c.stride, c.padding, c.dilation, c.groups), c.name, 1e-4);
    struct TCase {
        char const* name;
        int stride, kernel, padding, output_padding;
    };
    for (auto const& c : std::vector<TCase>{{"hift_8_16_4", 8, 16, 4, 0}, {"hift_5_11_3", 5, 11, 3, 0},
                                            {"hift_3_7_2", 3, 7, 2, 0}, {"output_padding", 2, 3, 1, 1}}) {
        Tensor x = rnd({2, 9, 6}, 20), w = rnd({5, c.kernel, 6}, 21);
        expect_nn_close(conv_transpose1d(x, w, c.stride, c.padding, 1, c.output_padding),
                     conv_transpose1d_reference(x, w, c.stride, c.padding, 1, c.output_padding), c.name, 1e-4);
    }
    Tensor x2 = rnd({2, 11, 9, 5}, 30), w2 = rnd({6, 3, 3, 5}, 31);
    expect_nn_close(conv2d(x2, w2, {2, 1}, {1, 1}), conv2d_reference(x2, w2, {2, 1}, {1, 1}), "conv2d_s21", 1e-4);
    expect_nn_close(conv2d(x2, w2, {1, 1}, {1, 1}), conv2d_reference(x2, w2, {1, 1}, {1, 1}), "conv2d_s11", 1e-4);
    Tensor w2g = rnd({6, 2, 3, 1}, 32);
    expect_nn_close(conv2d(x2, slice(w2g, 0, 0, 5), {1, 1}, {0, 1}, {1, 1}, 5),
                 conv2d_reference(x2, slice(w2g, 0, 0, 5), {1, 1}, {0, 1}, {1, 1}, 5), "conv2d_groups", 1e-4);
}

// Each convolution form (packed window tiles, depthwise loops) over views it reads without a copy,
// views it must copy, windows past both ends, few-row products, several tiles of several groups and
// batch items on the pool, and channel counts that end inside a register block.
TEST(TensorKernels, ConvolutionFormsMatchReference) {
    struct Case {
        char const* name;
        Tensor x, w;
        int stride, padding, dilation, groups;
    };
    Tensor wide = rnd({2, 30, 160}, 40);
    std::vector<Case> cases = {
        {"windows_stride2_odd", rnd({2, 37, 67}, 41), rnd({9, 3, 67}, 42), 2, 1, 1, 1},
        {"windows_dilated_stride3", rnd({1, 41, 64}, 43), rnd({5, 4, 64}, 44), 3, 5, 2, 1},
        {"windows_channel_slice_in_place", slice(wide, 2, 5, 75), rnd({6, 3, 70}, 45), 2, 1, 1, 1},
        {"windows_strided_channels", slice(wide, 2, 1, 160, 2), rnd({6, 3, 80}, 46), 1, 1, 1, 1},
        {"windows_broadcast_batch", broadcast_to(rnd({1, 25, 64}, 47), {3, 25, 64}), rnd({7, 5, 64}, 48), 1, 2, 1, 1},
        {"windows_broadcast_time", broadcast_to(rnd({2, 1, 64}, 49), {2, 9, 64}), rnd({4, 3, 64}, 50), 1, 1, 1, 1},
        {"windows_padding_past_input", rnd({1, 4, 64}, 51), rnd({3, 3, 64}, 52), 1, 5, 1, 1},
        {"windows_single_frame", rnd({2, 1, 64}, 73), rnd({5, 3, 64}, 74), 1, 1, 1, 1},
        {"windows_few_rows", rnd({1, 7, 96}, 53), rnd({10, 3, 96}, 54), 2, 1, 1, 1},
        {"windows_channels_first_view", transpose(rnd({2, 72, 31}, 55), {0, 2, 1}), rnd({8, 3, 72}, 56), 2, 1, 1, 1},
        {"empty_kernel", rnd({1, 5, 4}, 77), zeros({3, 0, 4}), 1, 1, 1, 1},
        {"windows_grouped_batched_tiles", rnd({2, 300, 48}, 75), rnd({24, 5, 16}, 76), 1, 2, 1, 3},
        {"windows_grouped_dilated", rnd({2, 53, 24}, 57), rnd({12, 5, 8}, 58), 2, 4, 2, 3},
        {"windows_small_cin_stride5", rnd({1, 203, 1}, 59), rnd({16, 10, 1}, 60), 5, 0, 1, 1},
        {"windows_grouped_channels_first", transpose(rnd({1, 32, 45}, 61), {0, 2, 1}), rnd({16, 7, 8}, 62), 1, 3, 1, 4},
        {"depthwise_block_tail", rnd({2, 23, 70}, 63), rnd({70, 9, 1}, 64), 1, 4, 1, 70},
        {"depthwise_stride2_dilated", rnd({1, 40, 130}, 65), rnd({130, 5, 1}, 66), 2, 3, 2, 130},
        {"depthwise_strided_view", slice(rnd({1, 60, 20}, 67), 1, 1, 60, 3), rnd({20, 7, 1}, 68), 1, 3, 1, 20},
        {"depthwise_f16", astype(rnd({1, 19, 66}, 69), Dtype::f16), astype(rnd({66, 3, 1}, 70), Dtype::f16), 1, 1, 1, 66},
        {"windows_f16_weight", rnd({1, 19, 66}, 71), astype(rnd({5, 3, 66}, 72), Dtype::f16), 1, 1, 1, 1},
    };
    for (auto const& c : cases) {
        Tensor got = conv1d(c.x, c.w, c.stride, c.padding, c.dilation, c.groups);
        Tensor want = conv1d_reference(c.x, c.w, c.stride, c.padding, c.dilation, c.groups);
        EXPECT_EQ(got.dtype(), want.dtype()) << c.name;
        expect_nn_close(astype(got, Dtype::f32), astype(want, Dtype::f32), c.name, got.dtype() == Dtype::f16 ? 1e-2 : 1e-4);
    }
    // Depthwise 2-D (the subsampling stack's), channels past one register block, on strided views.
    struct Case2 {
        char const* name;
        Tensor x;
        int64_t channels;
        std::pair<int, int> stride, padding, dilation;
    };
    for (auto const& c : std::vector<Case2>{
             {"dw2d_stride2", rnd({1, 13, 9, 70}, 80), 70, {2, 2}, {1, 1}, {1, 1}},
             {"dw2d_uneven", rnd({2, 8, 11, 5}, 81), 5, {1, 2}, {0, 2}, {2, 1}},
             {"dw2d_strided_view", slice(rnd({1, 10, 10, 140}, 82), 3, 0, 140, 2), 70, {2, 2}, {1, 1}, {1, 1}},
         }) {
        Tensor w = rnd({c.channels, 3, 3, 1}, 83);
        expect_nn_close(conv2d(c.x, w, c.stride, c.padding, c.dilation, int(c.channels)),
                     conv2d_reference(c.x, w, c.stride, c.padding, c.dilation, int(c.channels)), c.name, 1e-4);
    }
}

TEST(TensorKernels, NormsAndRopeMatchReference) {
    Tensor x = slice(rnd({3, 7, 70}, 1), 2, 1, 70, 2);  // strided rows of 35
    Tensor w = rnd({35}, 2), b = rnd({35}, 3);
    expect_nn_close(layer_norm(x, w, b, 1e-5), layer_norm_reference(x, w, b, 1e-5), "layer_norm");
    expect_nn_close(layer_norm(x, {}, {}, 1e-12), layer_norm_reference(x, {}, {}, 1e-12), "layer_norm_plain");
    expect_nn_close(rms_norm(x, w, 1e-6), rms_norm_reference(x, w, 1e-6), "rms_norm");
    expect_nn_close(rms_norm(astype(x, Dtype::bf16), w, 1e-6), rms_norm_reference(astype(x, Dtype::bf16), w, 1e-6),
                 "rms_norm_bf16", 1e-2);
    Tensor r = transpose(rnd({2, 11, 4, 20}, 4), {0, 2, 1, 3});
    for (bool traditional : {false, true})
        for (int dims : {20, 12}) {
            expect_nn_close(rope(r, dims, traditional, 10000.0, 1.0, 7), rope_reference(r, dims, traditional, 10000.0, 1.0, 7),
                         traditional ? "rope_traditional" : "rope");
        }
    Tensor freqs = add(arange(1, 7, 1, Dtype::f32), scalar(0.5));
    expect_nn_close(rope(r, 12, false, {}, 2.0, 3, freqs), rope_reference(r, 12, false, {}, 2.0, 3, freqs), "rope_freqs");
}

TEST(TensorKernels, QuantiseRoundTripAndLayouts) {
    Tensor w = rnd({48, 256}, 1);
    for (int bits : {2, 4, 8}) {
        QuantizedWeight q = quantize(w, 64, bits);
        ASSERT_TRUE(validate_quantized(q, "w"));
        EXPECT_EQ(q.weight.shape(), (Shape{48, 256 * bits / 32}));
        double step = 3.0 / ((1 << bits) - 1);
        EXPECT_LE(max_abs_diff(dequantize(q), w), step * 0.51 + 1e-6) << bits;
        Tensor x = rnd({5, 256}, 2);
        expect_nn_close(quantized_matmul(x, q), matmul(x, transpose(dequantize(q))), "qmm", 1e-4);
        expect_nn_close(quantized_matmul(transpose(rnd({256, 1}, 3)), q), matmul(transpose(rnd({256, 1}, 3)), transpose(dequantize(q))),
                     "qmv", 1e-4);
    }
    QuantizedWeight mx = quantize(w, 32, 4, QuantMode::mxfp4);
    ASSERT_TRUE(validate_quantized(mx, "mx"));
    EXPECT_LE(max_abs_diff(dequantize(mx), w), 0.26);
    QuantizedWeight bad = quantize(w, 64, 4);
    bad.scales = slice(bad.scales, 1, 0, 3);
    auto r = validate_quantized(bad, "layers.0.q_proj");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Quantized weight \"layers.0.q_proj\": scales have shape [48, 3], expected [48, 4]");
    EXPECT_FALSE(parse_quant_mode("nf4"));
}

TEST(TensorKernels, LstmAndActivationsAgreeWithComposedOps) {
    Tensor x = rnd({2, 6, 3}, 1), wx = rnd({16, 3}, 2), wh = rnd({16, 4}, 3), b = rnd({16}, 4);
    auto [hs, cs] = lstm(x, wx, wh, b);
    // One step by hand from zero state.
    Tensor g = add(matmul(slice(x, 1, 0, 1), transpose(wx)), b);
    auto parts = split(g, 4, -1);
    Tensor c1 = multiply(sigmoid(parts[0]), tanh(parts[2]));
    Tensor h1 = multiply(sigmoid(parts[3]), tanh(c1));
    expect_nn_close(slice(hs, 1, 0, 1), h1, "lstm_first_step");
    expect_nn_close(slice(cs, 1, 0, 1), c1, "lstm_first_cell");
    Tensor y = rnd({4, 10}, 5);
    expect_nn_close(glu(y), multiply(slice(y, 1, 0, 5), sigmoid(slice(y, 1, 5, 10))), "glu");
    Tensor alpha = add(abs(rnd({10}, 6)), scalar(0.1));
    expect_nn_close(snake(y, alpha), add(y, divide(square(sin(multiply(y, alpha))), add(alpha, scalar(1e-9)))), "snake");
}

}  // namespace
}  // namespace platform::tensor

#include "morvel/whisper/tensor_variant.h"

#include <fmt/format.h>

#include "morvel/whisper/tensor_loaders.h"
#include "platform/tensor/ops.h"

namespace morvel::whisper {

namespace pt = platform::tensor;
using namespace tensor_loaders;

namespace {

// Bounds that keep a hostile configuration from asking for tables the machine cannot hold
// before a single weight is read; real Whisper models sit far inside them.
constexpr uint64_t kMaxWidth = 16384;
constexpr uint64_t kMaxTextContext = 4096;  // the causal mask is [Ct, Ct]
constexpr uint64_t kMaxVocabulary = uint64_t(1) << 22;
constexpr uint64_t kMaxLayers = 1024;
constexpr uint64_t kMaxMelBins = 1024;
constexpr uint64_t kAudioPositions = 1500;  // 3000 log-mel frames halved by the second convolution

MorvelResult<void> check_sizes(model_data::ModelData const& data) {
    auto const& c = data.model_config;
    auto bad = [](std::string m) { return std::unexpected(MorvelError::configuration(std::move(m))); };
    if (c.d_model < 1 || c.d_model > kMaxWidth) return bad(fmt::format("d_model must be 1 to {}, got {}", kMaxWidth, c.d_model));
    for (auto [name, heads] : {std::pair{"encoder_attention_heads", c.encoder_attention_heads},
                               std::pair{"decoder_attention_heads", c.decoder_attention_heads}}) {
        if (heads == 0 || c.d_model % heads != 0)
            return bad(fmt::format("{} ({}) must be at least 1 and divide d_model ({})", name, heads, c.d_model));
    }
    if (c.max_source_positions != kAudioPositions)
        return bad(fmt::format("max_source_positions must be {}, got {}", kAudioPositions, c.max_source_positions));
    if (c.num_mel_bins < 1 || c.num_mel_bins > kMaxMelBins)
        return bad(fmt::format("num_mel_bins must be 1 to {}, got {}", kMaxMelBins, c.num_mel_bins));
    if (c.vocab_size < 1 || c.vocab_size > kMaxVocabulary)
        return bad(fmt::format("vocab_size must be 1 to {}, got {}", kMaxVocabulary, c.vocab_size));
    if (c.max_target_positions < 1 || c.max_target_positions > kMaxTextContext)
        return bad(fmt::format("max_target_positions must be 1 to {}, got {}", kMaxTextContext, c.max_target_positions));
    if (c.encoder_layers > kMaxLayers || c.decoder_layers > kMaxLayers)
        return bad(fmt::format("encoder_layers ({}) and decoder_layers ({}) must be at most {}", c.encoder_layers,
                               c.decoder_layers, kMaxLayers));
    uint64_t const max_length = data.generation_config.max_length;
    if (max_length > c.max_target_positions)
        return bad(fmt::format("max_length ({}) exceeds max_target_positions ({})", max_length, c.max_target_positions));

    // The log-mel front end makes one row per filter; the encoder's first convolution takes exactly
    // num_mel_bins of them, and a table of another size would only fail inside the convolution.
    auto const& p = data.preprocessor_config;
    if (p.n_fft == 0 || p.hop_length == 0)
        return bad(fmt::format("n_fft ({}) and hop_length ({}) must be at least 1", p.n_fft, p.hop_length));
    if (p.mel_filters.size() != c.num_mel_bins)
        return bad(fmt::format("mel_filters has {} rows, expected num_mel_bins ({})", p.mel_filters.size(),
                               c.num_mel_bins));
    for (auto const& row : p.mel_filters)
        if (row.size() != p.n_fft / 2 + 1)
            return bad(fmt::format("mel_filters rows must hold n_fft / 2 + 1 ({}) values, found {}", p.n_fft / 2 + 1,
                                   row.size()));

    auto const& t = data.tokenizer;
    if (t.inner.vocab_size() > c.vocab_size)
        return bad(fmt::format("tokenizer.json has {} tokens, more than vocab_size ({})", t.inner.vocab_size(),
                               c.vocab_size));
    if (t.max_added_id >= c.vocab_size)
        return bad(fmt::format("tokenizer.json token id {} is not below vocab_size ({})", t.max_added_id, c.vocab_size));
    if (data.generation_config.is_multilingual && t.language_tokens.empty())
        return bad("is_multilingual is set but tokenizer.json has no language tokens");
    return {};
}

}  // namespace

MorvelResult<TensorVariant> TensorVariant::from_model_data(model_data::ModelData data, Dtype dtype) {
    if (dtype != Dtype::f32 && dtype != Dtype::f16)
        return std::unexpected(MorvelError::variant("the engine runs in f32 or f16 only"));
    if (auto ok = check_sizes(data); !ok) return std::unexpected(ok.error());
    auto const& c = data.model_config;
    AudioEncoder encoder = AudioEncoder::new_(c.num_mel_bins, c.max_source_positions, c.d_model,
                                              c.encoder_attention_heads, c.encoder_layers, dtype);
    TextDecoder decoder = TextDecoder::new_(c.vocab_size, c.max_target_positions, c.d_model,
                                            c.decoder_attention_heads, c.decoder_layers, dtype);
    return TensorVariant{std::move(encoder), std::move(decoder), std::move(data), std::nullopt, std::nullopt,
                         std::nullopt, dtype};
}

namespace {

struct Loader {
    pt::SafetensorsContents const& file;
    Dtype dtype;
    int64_t d;

    platform::Result<void> linear(nn_ext::Linear& layer, std::string const& prefix, int64_t in, int64_t out,
                                  bool bias) {
        Tensor const w = TRY(load_tensor_2d(file, prefix + ".weight", dtype, {out, in}));
        std::optional<Tensor> b;
        if (bias) b = TRY(load_tensor_1d(file, prefix + ".bias", dtype, {out}));
        // The stored [out, in] matrix stays as it is; the layer holds its transposed view.
        layer.weight = pt::swapaxes(w, 0, 1);
        layer.bias = b;
        return {};
    }

    platform::Result<void> norm(nn_ext::LayerNorm& layer, std::string const& prefix) {
        Tensor const w = TRY(load_tensor_1d(file, prefix + ".weight", dtype, {d}));
        Tensor const b = TRY(load_tensor_1d(file, prefix + ".bias", dtype, {d}));
        layer.weight = w;
        layer.bias = b;
        return {};
    }

    platform::Result<void> attention(MultiHeadAttention& attn, std::string const& prefix) {
        TRY_VOID(linear(attn.query, prefix + "q_proj", d, d, true));
        TRY_VOID(linear(attn.key, prefix + "k_proj", d, d, false));
        TRY_VOID(linear(attn.value, prefix + "v_proj", d, d, true));
        TRY_VOID(linear(attn.out, prefix + "out_proj", d, d, true));
        return {};
    }
};

// Fills one block group by group: each group is read whole, then installed.
platform::Result<void> load_residual_block_weights(ResidualAttentionBlock& block, Loader& l, std::string const& p) {
    TRY_VOID(l.attention(block.attn, p + "self_attn."));
    TRY_VOID(l.norm(block.attn_ln, p + "self_attn_layer_norm"));
    TRY_VOID(l.linear(block.mlp.fc1, p + "fc1", l.d, 4 * l.d, true));
    TRY_VOID(l.linear(block.mlp.fc2, p + "fc2", 4 * l.d, l.d, true));
    TRY_VOID(l.norm(block.mlp_ln, p + "final_layer_norm"));
    if (block.cross_attn) TRY_VOID(l.attention(*block.cross_attn, p + "encoder_attn."));
    if (block.cross_attn_ln) TRY_VOID(l.norm(*block.cross_attn_ln, p + "encoder_attn_layer_norm"));
    return {};
}

}  // namespace

platform::Result<void> TensorVariant::load_weights(std::string const& dir) {
    auto const file = TRY(pt::read_safetensors(dir + "/model.safetensors"));
    auto const& c = model_data.model_config;
    int64_t const d = int64_t(c.d_model), m = int64_t(c.num_mel_bins), ca = int64_t(c.max_source_positions);
    int64_t const ct = int64_t(c.max_target_positions), v = int64_t(c.vocab_size);
    Loader l{file, dtype, d};

    // The encoder's top-level tensors are installed together or not at all.
    Tensor const conv1_w = TRY(load_tensor_3d(file, "model.encoder.conv1.weight", dtype, {d, m, 3}));
    Tensor const conv1_b = TRY(load_tensor_1d(file, "model.encoder.conv1.bias", dtype, {d}));
    Tensor const conv2_w = TRY(load_tensor_3d(file, "model.encoder.conv2.weight", dtype, {d, d, 3}));
    Tensor const conv2_b = TRY(load_tensor_1d(file, "model.encoder.conv2.bias", dtype, {d}));
    Tensor const enc_pos = TRY(load_tensor_2d(file, "model.encoder.embed_positions.weight", dtype, {ca, d}));
    Tensor const enc_ln_w = TRY(load_tensor_1d(file, "model.encoder.layer_norm.weight", dtype, {d}));
    Tensor const enc_ln_b = TRY(load_tensor_1d(file, "model.encoder.layer_norm.bias", dtype, {d}));
    // conv1d is channels-last: [out, in, K] is laid out once as [out, K, in].
    encoder.conv1_weight = pt::contiguous(pt::transpose(conv1_w, {0, 2, 1}));
    encoder.conv1_bias = conv1_b;
    encoder.conv2_weight = pt::contiguous(pt::transpose(conv2_w, {0, 2, 1}));
    encoder.conv2_bias = conv2_b;
    encoder.positional_embedding = enc_pos;
    encoder.ln_post = nn_ext::LayerNorm{enc_ln_w, enc_ln_b};
    for (size_t i = 0; i < encoder.blocks.size(); ++i)
        TRY_VOID(load_residual_block_weights(encoder.blocks[i], l, fmt::format("model.encoder.layers.{}.", i)));

    Tensor const tokens = TRY(load_tensor_2d(file, "model.decoder.embed_tokens.weight", dtype, {v, d}));
    Tensor const dec_pos = TRY(load_tensor_2d(file, "model.decoder.embed_positions.weight", dtype, {ct, d}));
    Tensor const dec_ln_w = TRY(load_tensor_1d(file, "model.decoder.layer_norm.weight", dtype, {d}));
    Tensor const dec_ln_b = TRY(load_tensor_1d(file, "model.decoder.layer_norm.bias", dtype, {d}));
    decoder.token_embedding = tokens;
    decoder.positional_embedding = dec_pos;
    decoder.ln = nn_ext::LayerNorm{dec_ln_w, dec_ln_b};
    for (size_t i = 0; i < decoder.blocks.size(); ++i)
        TRY_VOID(load_residual_block_weights(decoder.blocks[i], l, fmt::format("model.decoder.layers.{}.", i)));
    return {};
}

}  // namespace morvel::whisper

#include "tarnik/parakeet/model.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/base/text.h"
#include "platform/tensor/fft.h"
#include "platform/tensor/nn.h"
#include "platform/tensor/ops.h"
#include "platform/tensor/safetensors.h"
#include "tarnik/parakeet/rel_attention.h"

namespace tarnik::parakeet {

namespace {

using pt::Tensor;

std::string layer(int64_t i) { return fmt::format("encoder.layers.{}.", i); }

void add(std::vector<TensorSpec>& out, std::string name, pt::Shape shape) {
    out.push_back({std::move(name), std::move(shape)});
}

// SentencePiece marks a word start with U+2581; the token's text has a space there.
std::string piece_text(std::string piece) {
    static std::string const marker = "\xE2\x96\x81";
    for (size_t at = piece.find(marker); at != std::string::npos; at = piece.find(marker, at + 1))
        piece.replace(at, marker.size(), " ");
    return piece;
}

bool ends_sentence(std::string_view text) {
    text = platform::trim(text);
    for (std::string_view end : {".", "!", "?", "\xE3\x80\x82", "\xEF\xBC\x81", "\xEF\xBC\x9F", "\xE2\x80\xA6"})
        if (text.ends_with(end)) return true;
    return false;
}

// The vocabulary as a tokenizer of platform/tokenizers: tokenizer.json beside the config when the
// folder has one, else the pieces of the joint section.
Result<platform::tokenizers::Tokenizer> vocabulary_tokenizer(ParakeetConfig const& config,
                                                             std::filesystem::path const& dir) {
    namespace tk = platform::tokenizers;
    std::error_code ec;
    if (config.transducer.vocabulary.empty()) {
        if (!std::filesystem::exists(dir / "tokenizer.json", ec))
            return std::unexpected(
                fmt::format("Parakeet model in {} has no vocabulary (config.json joint.vocabulary or tokenizer.json)",
                            dir.string()));
        return tk::Tokenizer::from_file(dir / "tokenizer.json");
    }
    nlohmann::json vocab = nlohmann::json::object();
    for (size_t i = 0; i < config.transducer.vocabulary.size(); ++i) {
        auto const& piece = config.transducer.vocabulary[i];
        if (vocab.contains(piece))
            return std::unexpected(fmt::format("Parakeet config.json in {}: joint.vocabulary repeats the piece \"{}\"",
                                               dir.string(), piece));
        vocab[piece] = i;
    }
    nlohmann::json json = {{"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", nlohmann::json::array()}}}};
    auto tokenizer = tk::Tokenizer::from_json(json, {}, false);
    if (!tokenizer)
        return std::unexpected(
            fmt::format("Parakeet config.json in {}: joint.vocabulary: {}", dir.string(), tokenizer.error()));
    return tokenizer;
}

double hz_to_mel(double hz) {
    constexpr double f_sp = 200.0 / 3.0, min_log_hz = 1000.0, min_log_mel = min_log_hz / f_sp;
    double const logstep = std::log(6.4) / 27.0;
    return hz >= min_log_hz ? min_log_mel + std::log(hz / min_log_hz) / logstep : hz / f_sp;
}
double mel_to_hz(double mel) {
    constexpr double f_sp = 200.0 / 3.0, min_log_hz = 1000.0, min_log_mel = min_log_hz / f_sp;
    double const logstep = std::log(6.4) / 27.0;
    return mel >= min_log_mel ? min_log_hz * std::exp(logstep * (mel - min_log_mel)) : f_sp * mel;
}

}  // namespace

pt::Tensor slaneyMelFilters(uint32_t sampleRate, int64_t nFft, int64_t nMels) {
    int64_t const bins = nFft / 2 + 1;
    std::vector<double> fft_freqs(static_cast<size_t>(bins)), mel_f(static_cast<size_t>(nMels + 2));
    for (int64_t k = 0; k < bins; ++k) fft_freqs[size_t(k)] = double(k) * sampleRate / double(nFft);
    double const top = hz_to_mel(sampleRate / 2.0);
    for (int64_t i = 0; i < nMels + 2; ++i) mel_f[size_t(i)] = mel_to_hz(top * double(i) / double(nMels + 1));
    std::vector<float> w(size_t(nMels * bins), 0.0f);
    for (int64_t m = 0; m < nMels; ++m) {
        double const lo = mel_f[size_t(m)], mid = mel_f[size_t(m + 1)], hi = mel_f[size_t(m + 2)];
        double const enorm = 2.0 / (hi - lo);
        for (int64_t k = 0; k < bins; ++k) {
            double const f = fft_freqs[size_t(k)];
            double const lower = (f - lo) / (mid - lo), upper = (hi - f) / (hi - mid);
            w[size_t(m * bins + k)] = float(std::max(0.0, std::min(lower, upper)) * enorm);
        }
    }
    return pt::from_vector(w, {nMels, bins});
}

std::vector<TensorSpec> tensorLayout(ParakeetConfig const& c) {
    auto const& e = c.encoder;
    auto const& t = c.transducer;
    int64_t const d = e.dModel, ch = e.subsamplingConvChannels;
    std::vector<TensorSpec> out;
    add(out, "encoder.pre_encode.conv.0.weight", {ch, 3, 3, 1});
    add(out, "encoder.pre_encode.conv.0.bias", {ch});
    for (int s = 1; s < e.subsamplingStages(); ++s) {
        int const dw = 3 * s - 1, pw = 3 * s;
        add(out, fmt::format("encoder.pre_encode.conv.{}.weight", dw), {ch, 3, 3, 1});
        add(out, fmt::format("encoder.pre_encode.conv.{}.bias", dw), {ch});
        add(out, fmt::format("encoder.pre_encode.conv.{}.weight", pw), {ch, 1, 1, ch});
        add(out, fmt::format("encoder.pre_encode.conv.{}.bias", pw), {ch});
    }
    add(out, "encoder.pre_encode.out.weight", {d, ch * e.subsampledFeatures()});
    add(out, "encoder.pre_encode.out.bias", {d});
    auto linear = [&](std::string const& name, int64_t o, int64_t i, bool bias) {
        add(out, name + ".weight", {o, i});
        if (bias) add(out, name + ".bias", {o});
    };
    auto norm = [&](std::string const& name) {
        add(out, name + ".weight", {d});
        add(out, name + ".bias", {d});
    };
    for (int64_t i = 0; i < e.nLayers; ++i) {
        std::string const p = layer(i);
        for (char const* ff : {"feed_forward1", "feed_forward2"}) {
            norm(p + "norm_" + ff);
            linear(p + ff + ".linear1", e.ffHidden(), d, e.useBias);
            linear(p + ff + ".linear2", d, e.ffHidden(), e.useBias);
        }
        norm(p + "norm_self_att");
        for (char const* proj : {"linear_q", "linear_k", "linear_v", "linear_out"})
            linear(p + "self_attn." + proj, d, d, e.useBias);
        linear(p + "self_attn.linear_pos", d, d, false);
        add(out, p + "self_attn.pos_bias_u", {e.nHeads, e.headDim()});
        add(out, p + "self_attn.pos_bias_v", {e.nHeads, e.headDim()});
        norm(p + "norm_conv");
        add(out, p + "conv.pointwise_conv1.weight", {2 * d, 1, d});
        if (e.useBias) add(out, p + "conv.pointwise_conv1.bias", {2 * d});
        add(out, p + "conv.depthwise_conv.weight", {d, e.convKernelSize, 1});
        if (e.useBias) add(out, p + "conv.depthwise_conv.bias", {d});
        for (char const* bn : {"weight", "bias", "running_mean", "running_var"})
            add(out, p + "conv.batch_norm." + bn, {d});
        add(out, p + "conv.pointwise_conv2.weight", {d, 1, d});
        if (e.useBias) add(out, p + "conv.pointwise_conv2.bias", {d});
        norm(p + "norm_out");
    }
    int64_t const ph = t.predHidden;
    add(out, "decoder.prediction.embed.weight", {t.vocabSize + 1, ph});
    for (int64_t l = 0; l < t.predRnnLayers; ++l) {
        std::string const p = fmt::format("decoder.prediction.dec_rnn.lstm.{}.", l);
        add(out, p + "Wx", {4 * ph, ph});
        add(out, p + "Wh", {4 * ph, ph});
        add(out, p + "bias", {4 * ph});
    }
    linear("joint.enc", t.jointHidden, d, true);
    linear("joint.pred", t.jointHidden, ph, true);
    linear("joint.joint_net.2", t.jointOutputs(), t.jointHidden, true);
    return out;
}

Result<std::shared_ptr<ParakeetNetwork const>> ParakeetNetwork::load(std::filesystem::path const& dir) {
    ParakeetConfig config = TRY(loadConfig(dir));
    std::filesystem::path const file = dir / "model.safetensors";
    std::error_code ec;
    if (!std::filesystem::exists(file, ec))
        return std::unexpected(fmt::format("Parakeet model weights not found: {}", file.string()));
    auto contents = TRY(pt::read_safetensors(file));
    std::map<std::string, Tensor> tensors;
    for (auto const& spec : tensorLayout(config)) {
        auto it = contents.entries.find(spec.name);
        if (it == contents.entries.end())
            return std::unexpected(fmt::format("Parakeet model in {} lacks the tensor {}", dir.string(), spec.name));
        auto const& dtype = it->second.dtype;
        if (dtype != "F32" && dtype != "F16" && dtype != "BF16")
            return std::unexpected(fmt::format("Parakeet model in {}: tensor {} has dtype {}, not F32, F16 or BF16",
                                               dir.string(), spec.name, dtype));
        tensors[spec.name] = TRY(contents.tensor(spec.name));
    }
    return fromTensors(std::move(config), std::move(tensors), dir);
}

Result<std::shared_ptr<ParakeetNetwork const>> ParakeetNetwork::fromTensors(ParakeetConfig config,
                                                                            std::map<std::string, Tensor> tensors,
                                                                            std::filesystem::path const& dir) {
    std::shared_ptr<ParakeetNetwork> net(new ParakeetNetwork());
    for (auto const& spec : tensorLayout(config)) {
        auto it = tensors.find(spec.name);
        if (it == tensors.end())
            return std::unexpected(fmt::format("Parakeet model in {} lacks the tensor {}", dir.string(), spec.name));
        if (it->second.shape() != spec.shape)
            return std::unexpected(fmt::format("Parakeet model in {}: tensor {} has shape {}, expected {}",
                                               dir.string(), spec.name, pt::shape_string(it->second.shape()),
                                               pt::shape_string(spec.shape)));
        net->m_tensors[spec.name] = pt::contiguous(pt::astype(it->second, pt::Dtype::f32));
    }
    net->m_tokenizer.emplace(TRY(vocabulary_tokenizer(config, dir)));
    for (int64_t id = 0; id < config.transducer.vocabSize; ++id)
        if (!net->m_tokenizer->id_to_token(uint32_t(id)))
            return std::unexpected(
                fmt::format("Parakeet model in {}: the vocabulary has no piece for id {}", dir.string(), id));
    auto const& p = config.preprocessor;
    net->m_melFilters = slaneyMelFilters(p.sampleRate, p.nFft, p.features);
    std::vector<float> window(size_t(p.nFft), 0.0f);
    int64_t const left = (p.nFft - p.winLength) / 2;
    for (int64_t n = 0; n < p.winLength; ++n)
        window[size_t(left + n)] =
            p.winLength == 1 ? 1.0f
                             : float(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(n) / double(p.winLength - 1)));
    net->m_window = pt::from_vector(window, {p.nFft});
    net->m_config = std::move(config);
    return std::shared_ptr<ParakeetNetwork const>(std::move(net));
}

Tensor const& ParakeetNetwork::w(std::string const& name) const { return m_tensors.at(name); }

std::optional<Tensor> ParakeetNetwork::bias(std::string const& name) const {
    auto it = m_tensors.find(name);
    if (it == m_tensors.end()) return std::nullopt;
    return it->second;
}

std::string ParakeetNetwork::tokenText(int64_t id) const {
    auto piece = m_tokenizer->id_to_token(uint32_t(id));
    return piece ? piece_text(*piece) : std::string();
}

Tensor ParakeetNetwork::features(std::span<float const> samples) const {
    auto const& p = m_config.preprocessor;
    int64_t const n = int64_t(samples.size());
    if (n == 0) return pt::zeros({0, p.features});
    std::vector<float> x(samples.begin(), samples.end());
    if (p.preemph > 0)
        for (int64_t t = n - 1; t > 0; --t) x[size_t(t)] -= float(p.preemph) * samples[size_t(t - 1)];
    int64_t const pad = p.nFft / 2;
    Tensor padded = pt::pad_axis(pt::from_vector(x, {n}), 0, pad, pad);
    int64_t const frames = (n + 2 * pad - p.nFft) / p.hopLength + 1;
    Tensor framed = pt::as_strided(padded, {frames, p.nFft}, {p.hopLength, 1});
    Tensor spectrum = pt::rfft(framed * m_window, p.nFft, -1);
    Tensor power = pt::abs_squared(spectrum);
    Tensor mel = pt::matmul(power, pt::transpose(m_melFilters));
    Tensor logmel = pt::log(mel + std::ldexp(1.0, -24));
    if (!p.normalizePerFeature) return pt::contiguous(logmel);
    Tensor mean = pt::mean(logmel, 0, true);
    Tensor centred = logmel - mean;
    double const denom = frames > 1 ? double(frames - 1) : 1.0;
    Tensor stddev = pt::sqrt(pt::sum(pt::square(centred), 0, true) / denom);
    return pt::contiguous(centred / (stddev + 1e-5));
}

Tensor ParakeetNetwork::feedForward(Tensor const& x, std::string const& p) const {
    Tensor h = pt::silu(pt::linear(x, w(p + ".linear1.weight"), bias(p + ".linear1.bias")));
    return pt::linear(h, w(p + ".linear2.weight"), bias(p + ".linear2.bias"));
}

Tensor ParakeetNetwork::selfAttention(Tensor const& x, Tensor const& pos, std::string const& p) const {
    auto const& e = m_config.encoder;
    Tensor q = pt::linear(x, w(p + "linear_q.weight"), bias(p + "linear_q.bias"));
    Tensor k = pt::linear(x, w(p + "linear_k.weight"), bias(p + "linear_k.bias"));
    Tensor v = pt::linear(x, w(p + "linear_v.weight"), bias(p + "linear_v.bias"));
    Tensor posProj = pt::linear(pos, w(p + "linear_pos.weight"));
    Tensor out = relPositionAttention(q, k, v, posProj, w(p + "pos_bias_u"), w(p + "pos_bias_v"), e.nHeads);
    return pt::linear(out, w(p + "linear_out.weight"), bias(p + "linear_out.bias"));
}

Tensor ParakeetNetwork::convModule(Tensor const& x, std::string const& p) const {
    auto const& e = m_config.encoder;
    Tensor h = pt::conv1d(x, w(p + "pointwise_conv1.weight"));
    if (auto b = bias(p + "pointwise_conv1.bias")) h = h + *b;
    h = pt::glu(h, -1);
    h = pt::conv1d(h, w(p + "depthwise_conv.weight"), 1, int(e.convKernelSize / 2), 1, int(e.dModel));
    if (auto b = bias(p + "depthwise_conv.bias")) h = h + *b;
    h = pt::batch_norm(h, w(p + "batch_norm.running_mean"), w(p + "batch_norm.running_var"),
                       w(p + "batch_norm.weight"), w(p + "batch_norm.bias"), 1e-5);
    h = pt::silu(h);
    h = pt::conv1d(h, w(p + "pointwise_conv2.weight"));
    if (auto b = bias(p + "pointwise_conv2.bias")) h = h + *b;
    return h;
}

Tensor ParakeetNetwork::subsample(Tensor const& features) const {
    auto const& e = m_config.encoder;
    int64_t const frames = features.shape(0);
    Tensor x = pt::reshape(features, {1, frames, features.shape(1), 1});
    x = pt::relu(pt::conv2d(x, w("encoder.pre_encode.conv.0.weight"), {2, 2}, {1, 1}) +
                 w("encoder.pre_encode.conv.0.bias"));
    for (int s = 1; s < e.subsamplingStages(); ++s) {
        std::string const dw = fmt::format("encoder.pre_encode.conv.{}.", 3 * s - 1);
        std::string const pw = fmt::format("encoder.pre_encode.conv.{}.", 3 * s);
        x = pt::conv2d(x, w(dw + "weight"), {2, 2}, {1, 1}, {1, 1}, int(e.subsamplingConvChannels)) + w(dw + "bias");
        x = pt::relu(pt::conv2d(x, w(pw + "weight")) + w(pw + "bias"));
    }
    int64_t const steps = x.shape(1);
    // [1, T', F', C] to the channel-major rows the output projection was trained on.
    x = pt::reshape(pt::contiguous(pt::transpose(x, {0, 1, 3, 2})), {steps, x.shape(3) * x.shape(2)});
    return pt::linear(x, w("encoder.pre_encode.out.weight"), w("encoder.pre_encode.out.bias"));
}

Tensor ParakeetNetwork::encode(Tensor const& features, int64_t subsamplingBlock) const {
    auto const& e = m_config.encoder;
    int64_t const frames = features.shape(0), factor = e.subsamplingFactor;
    int64_t steps = frames;
    for (int s = 0; s < e.subsamplingStages(); ++s) steps = steps > 0 ? (steps - 1) / 2 + 1 : 0;
    // The first convolutions hold [frames / 2, features / 2, channels] values: a 20-minute chunk
    // would need gigabytes at once, so long inputs go through in blocks of output steps. Each
    // block's input starts on a multiple of the factor and carries a margin of steps either side,
    // so that the zero padding at its cut edges only reaches outputs that are dropped.
    Tensor x;
    if (steps <= subsamplingBlock || subsamplingBlock < 1) {
        x = subsample(features);
    } else {
        constexpr int64_t margin = 2;
        std::vector<Tensor> parts;
        for (int64_t j0 = 0; j0 < steps; j0 += subsamplingBlock) {
            int64_t const j1 = std::min(steps, j0 + subsamplingBlock);
            int64_t const a = std::max<int64_t>(0, j0 - margin), b = std::min(steps, j1 + margin);
            Tensor block = subsample(pt::slice(features, 0, a * factor, std::min(frames, b * factor)));
            parts.push_back(pt::slice(block, 0, j0 - a, j1 - a));
        }
        x = pt::concatenate(parts, 0);
    }
    if (e.xscaling) x = x * std::sqrt(double(e.dModel));
    Tensor pos = relativePositions(steps, e.dModel);
    for (int64_t i = 0; i < e.nLayers; ++i) {
        std::string const p = layer(i);
        auto norm = [&](Tensor const& in, std::string const& name) {
            return pt::layer_norm(in, w(p + name + ".weight"), w(p + name + ".bias"), 1e-5);
        };
        Tensor residual = x;
        residual = residual + 0.5 * feedForward(norm(residual, "norm_feed_forward1"), p + "feed_forward1");
        residual = residual + selfAttention(norm(residual, "norm_self_att"), pos, p + "self_attn.");
        Tensor conv_in = pt::reshape(norm(residual, "norm_conv"), {1, steps, e.dModel});
        residual = residual + pt::reshape(convModule(conv_in, p + "conv."), {steps, e.dModel});
        residual = residual + 0.5 * feedForward(norm(residual, "norm_feed_forward2"), p + "feed_forward2");
        x = norm(residual, "norm_out");
    }
    return pt::contiguous(x);
}

namespace {

// W x + b for one vector, as a column product so that the row pool splits W's rows (a step of
// the transducer reads every weight of the joint's output layer once).
std::vector<float> matvec(Tensor const& weight, std::vector<float> const& x, Tensor const& bias) {
    Tensor y = pt::matmul(weight, pt::from_vector(x, {int64_t(x.size()), 1}));
    std::vector<float> out = pt::contiguous(y).to_vector<float>();
    float const* b = bias.data<float>();
    for (size_t i = 0; i < out.size(); ++i) out[i] += b[i];
    return out;
}

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

}  // namespace

std::vector<DecodedToken> ParakeetNetwork::decode(Tensor const& encoded, int64_t maxTokens) const {
    auto const& t = m_config.transducer;
    int64_t const steps = encoded.shape(0), layers = t.predRnnLayers, ph = t.predHidden, jh = t.jointHidden;
    int64_t const blank = t.blank(), classes = t.vocabSize + 1;
    Tensor encProj = pt::contiguous(pt::linear(encoded, w("joint.enc.weight"), w("joint.enc.bias")));
    float const* enc = encProj.data<float>();
    std::vector<std::vector<float>> h(size_t(layers), std::vector<float>(size_t(ph), 0.0f)), c = h;
    struct Lstm {
        Tensor wx, wh, bias;
    };
    std::vector<Lstm> lstm;
    for (int64_t l = 0; l < layers; ++l) {
        std::string const p = fmt::format("decoder.prediction.dec_rnn.lstm.{}.", l);
        lstm.push_back({w(p + "Wx"), w(p + "Wh"), w(p + "bias")});
    }
    Tensor const& embed = w("decoder.prediction.embed.weight");
    Tensor const zeroBias = pt::zeros({4 * ph});

    // The prediction network's projected output after `token` (none: the start, a zero input).
    auto predict = [&](std::optional<int64_t> token) {
        std::vector<float> x(size_t(ph), 0.0f);
        if (token) std::copy_n(embed.data<float>() + *token * ph, ph, x.begin());
        for (int64_t l = 0; l < layers; ++l) {
            auto const& cell = lstm[size_t(l)];
            std::vector<float> gates = matvec(cell.wx, x, cell.bias);
            std::vector<float> recurrent = matvec(cell.wh, h[size_t(l)], zeroBias);
            auto& hl = h[size_t(l)];
            auto& cl = c[size_t(l)];
            for (int64_t k = 0; k < ph; ++k) {
                float const i = sigmoid(gates[size_t(k)] + recurrent[size_t(k)]);
                float const f = sigmoid(gates[size_t(ph + k)] + recurrent[size_t(ph + k)]);
                float const g = std::tanh(gates[size_t(2 * ph + k)] + recurrent[size_t(2 * ph + k)]);
                float const o = sigmoid(gates[size_t(3 * ph + k)] + recurrent[size_t(3 * ph + k)]);
                cl[size_t(k)] = f * cl[size_t(k)] + i * g;
                hl[size_t(k)] = o * std::tanh(cl[size_t(k)]);
            }
            x = hl;
        }
        return matvec(w("joint.pred.weight"), x, w("joint.pred.bias"));
    };

    Tensor const& outWeight = w("joint.joint_net.2.weight");
    Tensor const& outBias = w("joint.joint_net.2.bias");
    std::vector<DecodedToken> out;
    std::vector<float> pred = predict(std::nullopt);
    std::vector<float> z(static_cast<size_t>(jh));
    int64_t frame = 0;
    while (frame < steps && int64_t(out.size()) < maxTokens) {
        int64_t symbols = 0;
        int64_t skip = 0;
        do {
            for (int64_t k = 0; k < jh; ++k) z[size_t(k)] = std::max(0.0f, enc[frame * jh + k] + pred[size_t(k)]);
            std::vector<float> const logits = matvec(outWeight, z, outBias);
            float const* l = logits.data();
            int64_t const token = int64_t(std::max_element(l, l + classes) - l);
            int64_t const which = int64_t(std::max_element(l + classes, l + t.jointOutputs()) - (l + classes));
            skip = t.durations[size_t(which)];
            if (token != blank) {
                out.push_back({token, frame, skip});
                pred = predict(token);
            } else if (skip == 0) {
                skip = 1;  // a blank always moves on, or the frame would be read again unchanged
            }
            ++symbols;
            frame += skip;
        } while (skip == 0 && symbols < t.maxSymbolsPerStep && frame < steps && int64_t(out.size()) < maxTokens);
        if (skip == 0) ++frame;  // the frame's symbol limit was reached
    }
    return out;
}

std::vector<std::pair<size_t, size_t>> chunkBounds(size_t count, size_t chunk, size_t minChunk) {
    std::vector<std::pair<size_t, size_t>> out;
    if (count == 0) return out;
    if (chunk == 0 || count <= chunk) return {{0, count}};
    for (size_t at = 0; at < count; at += chunk) out.push_back({at, std::min(count, at + chunk)});
    if (out.size() > 1 && out.back().second - out.back().first < minChunk) {
        out[out.size() - 2].second = out.back().second;
        out.pop_back();
    }
    return out;
}

AlignedResult alignedResult(std::vector<AlignedToken> tokens) {
    AlignedResult result;
    std::string all;
    AlignedSentence current;
    auto close = [&] {
        if (current.tokens.empty()) return;
        std::string text;
        for (auto const& tk : current.tokens) text += tk.text;
        current.text = std::string(platform::trim(text));
        current.start = current.tokens.front().start;
        current.end = current.tokens.back().start + current.tokens.back().duration;
        result.sentences.push_back(std::move(current));
        current = {};
    };
    for (auto& token : tokens) {
        all += token.text;
        bool const last = ends_sentence(token.text);
        current.tokens.push_back(std::move(token));
        if (last) close();
    }
    close();
    result.text = std::string(platform::trim(all));
    return result;
}

Result<AlignedResult> ParakeetEngineModel::generate(std::span<float const> samples, DecodingParameters const& params) {
    auto const& config = m_network->config();
    double const rate = double(config.preprocessor.sampleRate);
    if (!(params.chunkDurationSeconds > 0) || !std::isfinite(params.chunkDurationSeconds) ||
        !(params.minChunkDurationSeconds >= 0) || !std::isfinite(params.minChunkDurationSeconds))
        return std::unexpected(std::string("Parakeet chunk durations must be finite, the chunk above 0"));
    auto const chunk = size_t(std::min(params.chunkDurationSeconds * rate, 1e15));
    auto const minChunk = size_t(std::min(params.minChunkDurationSeconds * rate, 1e15));
    double const framesToSeconds = config.secondsPerFrame();
    std::vector<AlignedToken> tokens;
    for (auto [first, last] : chunkBounds(samples.size(), chunk, minChunk)) {
        double const offset = double(first) / rate;
        Tensor encoded = m_network->encode(m_network->features(samples.subspan(first, last - first)));
        for (auto const& t : m_network->decode(encoded, std::max<int64_t>(params.maxTokens, 0)))
            tokens.push_back({t.id, m_network->tokenText(t.id), offset + double(t.frame) * framesToSeconds,
                              double(t.frames) * framesToSeconds});
    }
    AlignedResult result = alignedResult(std::move(tokens));
    result.language = params.language;
    return result;
}

Result<std::unique_ptr<ParakeetModel>> loadModel(std::filesystem::path const& dir) {
    auto network = TRY(ParakeetNetwork::load(dir));
    return std::unique_ptr<ParakeetModel>(std::make_unique<ParakeetEngineModel>(std::move(network)));
}

}  // namespace tarnik::parakeet

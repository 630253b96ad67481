#include "tarnik/s3gen/token2wav.h"

#include <cmath>
#include <map>
#include <regex>
#include <vector>

#include "platform/tensor/ops.h"

namespace tarnik::s3gen {

pt::Tensor s3gen_trim_fade() {
    std::vector<float> fade(960, 0.0f);
    pt::Tensor v = pt::linspace(3.1415925, 0.0, 480);
    std::vector<float> vs = v.to_vector<float>();
    for (size_t i = 0; i < 480; ++i) fade[480 + i] = (std::cos(vs[i]) + 1.0f) / 2.0f;
    return pt::from_vector(fade);
}

pt::Tensor s3gen_apply_trim_fade(pt::Tensor const& wave, pt::Tensor const& trim_fade) {
    int64_t n = trim_fade.shape(0);
    if (wave.shape(1) < n) return wave;
    pt::Tensor head = pt::slice(wave, 1, 0, n) * pt::reshape(pt::astype(trim_fade, wave.dtype()), {1, n});
    return pt::concatenate({head, pt::slice(wave, 1, n, wave.shape(1))}, 1);
}

S3GenS3Token2Wav::S3GenS3Token2Wav(S3GenSizes const& s) : S3GenS3Token2Mel(s) {
    add_child("f0_predictor", std::make_shared<S3GenConvRNNF0Predictor>(s.flow.mel_bins, s.hift.f0_channels));
    auto& hift = add_child("mel2wav", std::make_shared<S3GenHiFTGenerator>(s.hift, s.flow.mel_bins));
    add_parameter("trim_fade", s3gen_trim_fade());
    // The vocoder borrows the predictor: the model owns both, so the function refers to it without
    // owning it.
    S3GenConvRNNF0Predictor const* predictor = &f0_predictor();
    hift.f0_predictor = [predictor](pt::Tensor const& mel) { return predictor->forward(mel); };
}

S3GenHiFTGenerator const& S3GenS3Token2Wav::mel2wav() const {
    return static_cast<S3GenHiFTGenerator const&>(*child("mel2wav"));
}
S3GenConvRNNF0Predictor const& S3GenS3Token2Wav::f0_predictor() const {
    return static_cast<S3GenConvRNNF0Predictor const&>(*child("f0_predictor"));
}

Result<std::pair<pt::Tensor, pt::Tensor>> S3GenS3Token2Wav::hift_inference(pt::Tensor const& mel,
                                                                           pt::Tensor const& cache_source,
                                                                           pt::random::Generator& gen) const {
    return mel2wav().run(mel, cache_source, gen);
}

Result<pt::Tensor> S3GenS3Token2Wav::synthesize(pt::Tensor const& speech_tokens, S3GenRefDict const& ref_dict,
                                                bool finalize, pt::random::Generator& gen) const {
    pt::Tensor mel = TRY(flow_inference(speech_tokens, ref_dict, finalize));
    auto [wave, source] = TRY(hift_inference(mel, {}, gen));
    return s3gen_apply_trim_fade(wave, param("trim_fade"));
}

namespace {

struct Rule {
    std::regex pattern;
    std::string replacement;  // "$1" style groups
};

std::vector<Rule> const& rename_rules() {
    static std::vector<Rule> const rules = [] {
        std::vector<std::pair<char const*, char const*>> table{
            {R"(down_blocks\.(\d+)\.0\.)", "down_blocks_$1.resnet."},
            {R"(down_blocks\.(\d+)\.1\.(\d+)\.)", "down_blocks_$1.transformer_$2."},
            {R"(down_blocks\.(\d+)\.2\.)", "down_blocks_$1.downsample."},
            {R"(mid_blocks\.(\d+)\.0\.)", "mid_blocks_$1.resnet."},
            {R"(mid_blocks\.(\d+)\.1\.(\d+)\.)", "mid_blocks_$1.transformer_$2."},
            {R"(up_blocks\.(\d+)\.0\.)", "up_blocks_$1.resnet."},
            {R"(up_blocks\.(\d+)\.1\.(\d+)\.)", "up_blocks_$1.transformer_$2."},
            {R"(up_blocks\.(\d+)\.2\.)", "up_blocks_$1.upsample."},
            {R"((\.block[12])\.block\.0\.)", "$1.conv.conv."},
            {R"((\.block[12])\.block\.2\.)", "$1.norm."},
            {R"(\.mlp\.1\.)", ".mlp_linear."},
            {R"(\.attn1\.to_q\.)", ".attn.query_proj."},
            {R"(\.attn1\.to_k\.)", ".attn.key_proj."},
            {R"(\.attn1\.to_v\.)", ".attn.value_proj."},
            {R"(\.attn1\.to_out\.0\.)", ".attn.out_proj."},
            {R"(\.ff\.net\.0\.proj\.)", ".ff.layers.0."},
            {R"(\.ff\.net\.2\.)", ".ff.layers.1."},
            {R"(\.downsample\.(weight|bias)$)", ".downsample.conv.$1"},
            {R"(\.upsample\.(weight|bias)$)", ".upsample.conv.$1"},
            {R"(\.final_block\.block\.0\.)", ".final_block.conv.conv."},
            {R"(\.final_block\.block\.2\.)", ".final_block.norm."},
            {R"(\.embed\.out\.0\.)", ".embed.linear."},
            {R"(\.embed\.out\.1\.)", ".embed.norm."},
            {R"(\.up_embed\.out\.0\.)", ".up_embed.linear."},
            {R"(\.up_embed\.out\.1\.)", ".up_embed.norm."},
        };
        std::vector<Rule> out;
        for (auto const& [p, r] : table) out.push_back({std::regex(p), r});
        return out;
    }();
    return rules;
}

std::string renumber_condnet(std::string const& key) {
    static std::regex const pattern(R"(\.condnet\.([02468])\.)");
    std::string out;
    auto begin = std::sregex_iterator(key.begin(), key.end(), pattern);
    size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        out += key.substr(last, size_t(it->position()) - last);
        out += ".condnet." + std::to_string((it->str(1)[0] - '0') / 2) + ".";
        last = size_t(it->position() + it->length());
    }
    return out + key.substr(last);
}

// g · v / (‖v‖ + 1e-12), the norm over every axis but the first.
pt::Tensor weight_norm(pt::Tensor const& g, pt::Tensor const& v) {
    std::vector<int> axes;
    for (int a = 1; a < v.ndim(); ++a) axes.push_back(a);
    pt::Tensor norm = pt::sqrt(pt::sum(pt::square(v), axes, true)) + 1e-12;
    return pt::reshape(g,
                       [&] {
                           pt::Shape s(size_t(v.ndim()), 1);
                           s[0] = v.shape(0);
                           return s;
                       }()) *
           v / norm;
}

}  // namespace

std::string s3gen_sanitize_key(std::string const& key, bool sequential_condnet) {
    std::string k = key;
    for (auto const& rule : rename_rules()) k = std::regex_replace(k, rule.pattern, rule.replacement);
    if (sequential_condnet) k = renumber_condnet(k);
    return k;
}

pt::ParameterMap S3GenS3Token2Wav::sanitize(pt::ParameterMap const& weights) const {
    std::map<std::string, pt::Shape> own;
    for (auto const& [k, v] : parameters()) own[k] = v.shape();
    pt::ParameterMap out;
    pt::ParameterMap rest, speaker;
    std::string const spk = "speaker_encoder.";
    for (auto const& [k, v] : weights) {
        if (k.starts_with(spk))
            speaker[k.substr(spk.size())] = v;
        else
            rest[k] = v;
    }
    // The speaker encoder's tensors go through its own conversion, then straight to the final filter.
    if (!speaker.empty())
        for (auto const& [k, v] : speaker_encoder().sanitize(speaker))
            if (own.contains(spk + k) || k.ends_with(".scales") || k.ends_with(".biases")) out[spk + k] = v;
    // Weight normalisation: magnitude g and direction v filed under one ".weight" key.
    std::string const g_part = ".parametrizations.weight.original0",
                      v_part = ".parametrizations.weight.original1";
    std::map<std::string, std::pair<pt::Tensor, pt::Tensor>> wn;
    pt::ParameterMap plain;
    for (auto const& [k, v] : rest) {
        if (auto p = k.find("parametrizations.weight.original0"); p != std::string::npos) {
            wn[k.substr(0, p - 1) + ".weight" + k.substr(p + g_part.size() - 1)].first = v;
        } else if (auto q = k.find("parametrizations.weight.original1"); q != std::string::npos) {
            wn[k.substr(0, q - 1) + ".weight" + k.substr(q + v_part.size() - 1)].second = v;
        } else {
            plain[k] = v;
        }
    }
    for (auto const& [k, gv] : wn) {
        auto const& [g, v] = gv;
        if (v.valid()) plain[k] = g.valid() ? weight_norm(g, v) : v;
    }
    bool sequential = false;
    for (auto const& [k, v] : plain)
        if (k.find(".condnet.6.") != std::string::npos || k.find(".condnet.8.") != std::string::npos)
            sequential = true;
    for (auto const& [k, v] : plain) {
        if (k.find("num_batches_tracked") != std::string::npos) continue;
        std::string key = s3gen_sanitize_key(k, sequential);
        pt::Tensor value = v;
        auto it = own.find(key);
        if (key.find("weight") != std::string::npos && it != own.end() && it->second != v.shape()) {
            if (v.ndim() == 3)
                value = key.find(".ups.") != std::string::npos ? pt::transpose(v, {1, 2, 0})
                                                               : pt::swapaxes(v, 1, 2);
            else if (v.ndim() == 4)
                value = pt::transpose(v, {0, 2, 3, 1});
            value = pt::contiguous(value);
        }
        if (own.contains(key) || key.ends_with(".scales") || key.ends_with(".biases")) out[key] = value;
    }
    return out;
}

}  // namespace tarnik::s3gen

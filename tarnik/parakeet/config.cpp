#include "tarnik/parakeet/config.h"

#include <cmath>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tarnik::parakeet {

namespace {

using nlohmann::json;

// Sizes every op can take without overflow; the published model is far inside them.
constexpr int64_t kMaxWidth = 1 << 16;
constexpr int64_t kMaxLayers = 256;
constexpr int64_t kMaxVocabulary = 1 << 20;

class Reader {
public:
    Reader(json const& root, std::filesystem::path const& dir) : m_root(root), m_dir(dir.string()) {}

    std::unexpected<std::string> bad(std::string const& member, std::string const& why) const {
        return std::unexpected(fmt::format("Parakeet config.json in {}: {} {}", m_dir, member, why));
    }
    json const* find(std::string const& section, std::string const& key) const {
        json const* node = &m_root;
        for (auto const& part : {section, key}) {
            if (part.empty()) continue;
            if (!node->is_object() || !node->contains(part) || (*node)[part].is_null()) return nullptr;
            node = &(*node)[part];
        }
        return node;
    }
    Result<int64_t> integer(std::string const& section, std::string const& key, int64_t fallback, int64_t lo,
                            int64_t hi) const {
        std::string const name = section.empty() ? key : section + "." + key;
        json const* v = find(section, key);
        if (!v) return fallback;
        if (!v->is_number_integer() && !v->is_number_unsigned()) return bad(name, "must be an integer");
        if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(hi))
            return bad(name, fmt::format("must be between {} and {}", lo, hi));
        int64_t x = v->get<int64_t>();
        if (x < lo || x > hi) return bad(name, fmt::format("must be between {} and {}", lo, hi));
        return x;
    }
    Result<double> number(std::string const& section, std::string const& key, double fallback, double lo,
                          double hi) const {
        std::string const name = section + "." + key;
        json const* v = find(section, key);
        if (!v) return fallback;
        if (!v->is_number()) return bad(name, "must be a number");
        double x = v->get<double>();
        if (!std::isfinite(x) || x < lo || x > hi) return bad(name, fmt::format("must be between {} and {}", lo, hi));
        return x;
    }
    Result<bool> boolean(std::string const& section, std::string const& key, bool fallback) const {
        json const* v = find(section, key);
        if (!v) return fallback;
        if (!v->is_boolean()) return bad(section + "." + key, "must be true or false");
        return v->get<bool>();
    }
    Result<std::string> text(std::string const& section, std::string const& key, std::string fallback) const {
        json const* v = find(section, key);
        if (!v) return fallback;
        if (!v->is_string()) return bad(section + "." + key, "must be a string");
        return v->get<std::string>();
    }

private:
    json const& m_root;
    std::string m_dir;
};

}  // namespace

int EncoderConfig::subsamplingStages() const {
    int stages = 0;
    for (int64_t f = subsamplingFactor; f > 1; f /= 2) ++stages;
    return stages;
}

int64_t EncoderConfig::subsampledFeatures() const {
    int64_t f = featIn;
    for (int i = 0; i < subsamplingStages(); ++i) f = (f - 1) / 2 + 1;  // kernel 3, stride 2, padding 1
    return f;
}

double ParakeetConfig::secondsPerFrame() const {
    return double(encoder.subsamplingFactor) * double(preprocessor.hopLength) / double(preprocessor.sampleRate);
}

Result<ParakeetConfig> parseConfig(json const& root, std::filesystem::path const& dir) {
    Reader r(root, dir);
    if (!root.is_object()) return r.bad("the file", "must hold an object");
    ParakeetConfig c;
    auto& p = c.preprocessor;
    p.sampleRate = uint32_t(TRY(r.integer("preprocessor", "sample_rate", 16000, 1000, 192000)));
    double const window = TRY(r.number("preprocessor", "window_size", 0.025, 1e-4, 1.0));
    double const stride = TRY(r.number("preprocessor", "window_stride", 0.01, 1e-4, 1.0));
    p.winLength = int64_t(std::llround(window * p.sampleRate));
    p.hopLength = int64_t(std::llround(stride * p.sampleRate));
    p.nFft = TRY(r.integer("preprocessor", "n_fft", 512, 2, 1 << 15));
    p.features = TRY(r.integer("preprocessor", "features", 128, 1, 1024));
    p.preemph = TRY(r.number("preprocessor", "preemph", 0.97, 0.0, 1.0));
    if (p.winLength < 1 || p.hopLength < 1) return r.bad("preprocessor.window_size", "gives an empty window");
    if (p.winLength > p.nFft) return r.bad("preprocessor.window_size", "is longer than n_fft");
    std::string const normalize = TRY(r.text("preprocessor", "normalize", "per_feature"));
    if (normalize != "per_feature" && normalize != "NA" && !normalize.empty())
        return r.bad("preprocessor.normalize", "must be \"per_feature\" or \"NA\"");
    p.normalizePerFeature = normalize == "per_feature";
    std::string const windowName = TRY(r.text("preprocessor", "window", "hann"));
    if (windowName != "hann") return r.bad("preprocessor.window", "must be \"hann\"");
    if (TRY(r.integer("preprocessor", "frame_splicing", 1, 1, 1)) != 1)
        return r.bad("preprocessor.frame_splicing", "must be 1");

    auto& e = c.encoder;
    e.featIn = TRY(r.integer("encoder", "feat_in", p.features, 1, 1024));
    e.nLayers = TRY(r.integer("encoder", "n_layers", 24, 1, kMaxLayers));
    e.dModel = TRY(r.integer("encoder", "d_model", 1024, 1, kMaxWidth));
    e.nHeads = TRY(r.integer("encoder", "n_heads", 8, 1, 1024));
    e.ffExpansionFactor = TRY(r.integer("encoder", "ff_expansion_factor", 4, 1, 64));
    e.convKernelSize = TRY(r.integer("encoder", "conv_kernel_size", 9, 1, 1023));
    e.subsamplingFactor = TRY(r.integer("encoder", "subsampling_factor", 8, 2, 64));
    e.subsamplingConvChannels = TRY(r.integer("encoder", "subsampling_conv_channels", 256, 1, kMaxWidth));
    e.xscaling = TRY(r.boolean("encoder", "xscaling", true));
    e.useBias = TRY(r.boolean("encoder", "use_bias", true));
    if (e.featIn != p.features) return r.bad("encoder.feat_in", "must equal preprocessor.features");
    if (e.dModel % e.nHeads != 0) return r.bad("encoder.d_model", "must be divisible by encoder.n_heads");
    if (e.convKernelSize % 2 == 0) return r.bad("encoder.conv_kernel_size", "must be odd");
    if ((e.subsamplingFactor & (e.subsamplingFactor - 1)) != 0)
        return r.bad("encoder.subsampling_factor", "must be a power of two");
    if (e.ffHidden() > kMaxWidth * 8) return r.bad("encoder.ff_expansion_factor", "gives too wide a feed-forward");
    if (e.subsampledFeatures() * e.subsamplingConvChannels > kMaxWidth * 64)
        return r.bad("encoder.subsampling_conv_channels", "gives too wide a subsampling output");
    if (TRY(r.text("encoder", "subsampling", "dw_striding")) != "dw_striding")
        return r.bad("encoder.subsampling", "must be \"dw_striding\"");
    if (TRY(r.text("encoder", "self_attention_model", "rel_pos")) != "rel_pos")
        return r.bad("encoder.self_attention_model", "must be \"rel_pos\"");
    if (auto const* ctx = r.find("encoder", "att_context_size")) {
        if (!ctx->is_array() || ctx->size() != 2 || !(*ctx)[0].is_number_integer() ||
            !(*ctx)[1].is_number_integer() || (*ctx)[0].get<int64_t>() != -1 || (*ctx)[1].get<int64_t>() != -1)
            return r.bad("encoder.att_context_size", "must be [-1, -1] (full attention)");
    }

    auto& t = c.transducer;
    t.vocabSize = TRY(r.integer("decoder", "vocab_size", 8192, 1, kMaxVocabulary));
    if (auto const* net = r.find("decoder", "prednet"); net && net->is_object()) {
        Reader sub(*net, dir);
        t.predHidden = TRY(sub.integer("", "pred_hidden", 640, 1, kMaxWidth));
        t.predRnnLayers = TRY(sub.integer("", "pred_rnn_layers", 2, 1, 64));
    }
    if (auto const* net = r.find("joint", "jointnet"); net && net->is_object()) {
        Reader sub(*net, dir);
        t.jointHidden = TRY(sub.integer("", "joint_hidden", 640, 1, kMaxWidth));
    }
    json const* durations = r.find("decoding", "durations");
    if (!durations) durations = r.find("model_defaults", "tdt_durations");
    if (durations) {
        if (!durations->is_array() || durations->empty() || durations->size() > 64)
            return r.bad("decoding.durations", "must be a list of 1 to 64 frame counts");
        t.durations.clear();
        for (auto const& d : *durations) {
            if (!d.is_number_integer() || d.get<int64_t>() < 0 || d.get<int64_t>() > 1024)
                return r.bad("decoding.durations", "must hold frame counts from 0 to 1024");
            t.durations.push_back(d.get<int64_t>());
        }
    }
    if (auto const* greedy = r.find("decoding", "greedy"); greedy && greedy->is_object()) {
        Reader sub(*greedy, dir);
        t.maxSymbolsPerStep = TRY(sub.integer("", "max_symbols", 10, 1, 1000));
    }
    int64_t const extra = TRY(r.integer("joint", "num_extra_outputs", int64_t(t.durations.size()), 0, 64));
    if (extra != int64_t(t.durations.size()))
        return r.bad("joint.num_extra_outputs", "must equal the number of durations");
    if (int64_t classes = TRY(r.integer("joint", "num_classes", t.vocabSize, 1, kMaxVocabulary));
        classes != t.vocabSize)
        return r.bad("joint.num_classes", "must equal decoder.vocab_size");

    if (json const* vocabulary = r.find("joint", "vocabulary")) {
        if (!vocabulary->is_array()) return r.bad("joint.vocabulary", "must be a list of pieces");
        for (auto const& piece : *vocabulary) {
            if (!piece.is_string()) return r.bad("joint.vocabulary", "must hold only strings");
            t.vocabulary.push_back(piece.get<std::string>());
        }
        if (int64_t(t.vocabulary.size()) != t.vocabSize)
            return r.bad("joint.vocabulary", fmt::format("holds {} pieces, not decoder.vocab_size {}",
                                                         t.vocabulary.size(), t.vocabSize));
    }
    return c;
}

Result<ParakeetConfig> loadConfig(std::filesystem::path const& dir) {
    std::filesystem::path const file = dir / "config.json";
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::unexpected(fmt::format("Parakeet model config not found: {}", file.string()));
    std::stringstream text;
    text << in.rdbuf();
    json parsed = json::parse(text.str(), nullptr, false);
    if (parsed.is_discarded())
        return std::unexpected(fmt::format("Parakeet config.json in {} is not valid JSON", dir.string()));
    return parseConfig(parsed, dir);
}

}  // namespace tarnik::parakeet

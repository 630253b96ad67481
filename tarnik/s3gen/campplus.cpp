#include "tarnik/s3gen/campplus.h"

#include <map>
#include <regex>
#include <string>

#include "platform/tensor/nn.h"
#include "platform/tensor/ops.h"

namespace tarnik::s3gen {

namespace {

pt::Module const& sub(pt::Module const& m, std::string const& name) {
    pt::Module* c = m.child(name);
    TENSOR_CHECK(c != nullptr, "missing child module {}", name);
    return *c;
}

// "batchnorm-relu": BatchNorm at index 0, then ReLU.
pt::Tensor bn_relu(pt::Module const& m, std::string const& chain, pt::Tensor const& x) {
    return pt::relu(sub(m, chain + ".0")(x));
}

class S3GenXvectorBasicResBlock : public pt::Module {
public:
    S3GenXvectorBasicResBlock(int64_t in, int64_t out, int stride) {
        add_child("conv1", std::make_shared<pt::Conv2d>(in, out, std::pair{3, 3}, std::pair{stride, 1},
                                                        std::pair{1, 1}, false));
        add_child("bn1", std::make_shared<pt::BatchNorm>(out));
        add_child("conv2", std::make_shared<pt::Conv2d>(out, out, std::pair{3, 3}, std::pair{1, 1},
                                                        std::pair{1, 1}, false));
        add_child("bn2", std::make_shared<pt::BatchNorm>(out));
        m_shortcut = stride != 1 || in != out;
        if (m_shortcut) {
            add_child("shortcut.0",
                      std::make_shared<pt::Conv2d>(in, out, std::pair{1, 1}, std::pair{stride, 1},
                                                   std::pair{0, 0}, false));
            add_child("shortcut.1", std::make_shared<pt::BatchNorm>(out));
        }
    }
    pt::Tensor forward(pt::Tensor const& x) const override {
        pt::Tensor out = pt::relu(sub(*this, "bn1")(sub(*this, "conv1")(x)));
        out = sub(*this, "bn2")(sub(*this, "conv2")(out));
        pt::Tensor skip = m_shortcut ? sub(*this, "shortcut.1")(sub(*this, "shortcut.0")(x)) : x;
        return pt::relu(out + skip);
    }

private:
    bool m_shortcut = false;
};

class S3GenXvectorFCM : public pt::Module {
public:
    explicit S3GenXvectorFCM(int64_t m) {
        add_child("conv1", std::make_shared<pt::Conv2d>(1, m, std::pair{3, 3}, std::pair{1, 1},
                                                        std::pair{1, 1}, false));
        add_child("bn1", std::make_shared<pt::BatchNorm>(m));
        for (char const* layer : {"layer1", "layer2"}) {
            add_child(std::string(layer) + ".0", std::make_shared<S3GenXvectorBasicResBlock>(m, m, 2));
            add_child(std::string(layer) + ".1", std::make_shared<S3GenXvectorBasicResBlock>(m, m, 1));
        }
        add_child("conv2", std::make_shared<pt::Conv2d>(m, m, std::pair{3, 3}, std::pair{2, 1},
                                                        std::pair{1, 1}, false));
        add_child("bn2", std::make_shared<pt::BatchNorm>(m));
    }
    // [B, T, 80] -> [B, T, m · 10], channel index = conv channel · 10 + frequency row.
    pt::Tensor forward(pt::Tensor const& x) const override {
        pt::Tensor h =
            pt::expand_dims(pt::swapaxes(x, 1, 2), 3);  // [B, 80, T, 1]: height frequency, width time
        h = pt::relu(sub(*this, "bn1")(sub(*this, "conv1")(h)));
        for (char const* b : {"layer1.0", "layer1.1", "layer2.0", "layer2.1"}) h = sub(*this, b)(h);
        h = pt::relu(sub(*this, "bn2")(sub(*this, "conv2")(h)));  // [B, F, T, m]
        int64_t B = h.shape(0), Fq = h.shape(1), T = h.shape(2), C = h.shape(3);
        return pt::reshape(pt::contiguous(pt::transpose(h, {0, 2, 3, 1})), {B, T, C * Fq});
    }
};

class S3GenXvectorCAMLayer : public pt::Module {
public:
    S3GenXvectorCAMLayer(int64_t bottleneck, int64_t out, int dilation) {
        add_child("linear_local",
                  std::make_shared<pt::Conv1d>(bottleneck, out, 3, 1, dilation, dilation, 1, false));
        add_child("linear1", std::make_shared<pt::Conv1d>(bottleneck, bottleneck / 2, 1));
        add_child("linear2", std::make_shared<pt::Conv1d>(bottleneck / 2, out, 1));
    }
    pt::Tensor forward(pt::Tensor const& x) const override {  // [B, T, C]
        pt::Tensor y = sub(*this, "linear_local")(x);
        pt::Tensor context = pt::mean(x, 1, true) + seg_pooling(x, 100);
        context = pt::relu(sub(*this, "linear1")(context));
        return y * pt::sigmoid(sub(*this, "linear2")(context));
    }

private:
    // The average of each 100-frame segment (zero-padded, divided by 100 also for the last) on
    // every frame of the segment.
    static pt::Tensor seg_pooling(pt::Tensor const& x, int64_t seg_len) {
        int64_t B = x.shape(0), T = x.shape(1), C = x.shape(2);
        int64_t segments = (T + seg_len - 1) / seg_len;
        pt::Tensor padded = pt::pad_axis(x, 1, 0, segments * seg_len - T);
        pt::Tensor seg = pt::sum(pt::reshape(padded, {B, segments, seg_len, C}), 2, true) / double(seg_len);
        pt::Tensor spread =
            pt::reshape(pt::broadcast_to(seg, {B, segments, seg_len, C}), {B, segments * seg_len, C});
        return pt::slice(spread, 1, 0, T);
    }
};

class S3GenXvectorCAMDenseTDNNLayer : public pt::Module {
public:
    S3GenXvectorCAMDenseTDNNLayer(int64_t in, int64_t out, int64_t bottleneck, int dilation) {
        add_child("nonlinear1.0", std::make_shared<pt::BatchNorm>(in));
        add_child("linear1", std::make_shared<pt::Conv1d>(in, bottleneck, 1, 1, 0, 1, 1, false));
        add_child("nonlinear2.0", std::make_shared<pt::BatchNorm>(bottleneck));
        add_child("cam_layer", std::make_shared<S3GenXvectorCAMLayer>(bottleneck, out, dilation));
    }
    pt::Tensor forward(pt::Tensor const& x) const override {
        pt::Tensor y = sub(*this, "linear1")(bn_relu(*this, "nonlinear1", x));
        return sub(*this, "cam_layer")(bn_relu(*this, "nonlinear2", y));
    }
};

class S3GenXvectorTransitLayer : public pt::Module {
public:
    S3GenXvectorTransitLayer(int64_t in, int64_t out) {
        add_child("nonlinear.0", std::make_shared<pt::BatchNorm>(in));
        add_child("linear", std::make_shared<pt::Conv1d>(in, out, 1, 1, 0, 1, 1, false));
    }
    pt::Tensor forward(pt::Tensor const& x) const override {
        return sub(*this, "linear")(bn_relu(*this, "nonlinear", x));
    }
};

}  // namespace

pt::Tensor statisticsPooling(pt::Tensor const& x, int axis) {
    pt::Tensor mean = pt::mean(x, axis);
    pt::Tensor sd = pt::sqrt(pt::var(x, axis) + 1e-5);
    return pt::concatenate({mean, sd}, -1);
}

S3GenXvectorCAMPPlus::S3GenXvectorCAMPPlus(S3GenCAMPPlusSizes const& s) : m_sizes(s) {
    int64_t m = s.fcm_channels;
    add_child("head", std::make_shared<S3GenXvectorFCM>(m));
    int64_t channels = m * (s.feat_dim / 8);
    add_child("tdnn.linear", std::make_shared<pt::Conv1d>(channels, s.init_channels, 5, 2, 2, 1, 1, false));
    add_child("tdnn.nonlinear.0", std::make_shared<pt::BatchNorm>(s.init_channels));
    channels = s.init_channels;
    int64_t bottleneck = s.bn_size * s.growth_rate;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < s.block_layers[size_t(i)]; ++j)
            add_child(
                "blocks." + std::to_string(i) + ".layers." + std::to_string(j),
                std::make_shared<S3GenXvectorCAMDenseTDNNLayer>(channels + j * s.growth_rate, s.growth_rate,
                                                                bottleneck, s.block_dilations[size_t(i)]));
        channels += s.block_layers[size_t(i)] * s.growth_rate;
        add_child("transits." + std::to_string(i),
                  std::make_shared<S3GenXvectorTransitLayer>(channels, channels / 2));
        channels /= 2;
    }
    add_child("out_nonlinear.0", std::make_shared<pt::BatchNorm>(channels));
    add_child("dense.linear",
              std::make_shared<pt::Conv1d>(2 * channels, s.embedding_size, 1, 1, 0, 1, 1, false));
    add_child("dense.nonlinear.0", std::make_shared<pt::BatchNorm>(s.embedding_size, 1e-5, false));
}

pt::Tensor S3GenXvectorCAMPPlus::forward(pt::Tensor const& features) const {
    pt::Tensor x = sub(*this, "head")(features);
    x = pt::relu(sub(*this, "tdnn.nonlinear.0")(sub(*this, "tdnn.linear")(x)));
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < m_sizes.block_layers[size_t(i)]; ++j) {
            pt::Tensor y = sub(*this, "blocks." + std::to_string(i) + ".layers." + std::to_string(j))(x);
            x = pt::concatenate({x, y}, 2);
        }
        x = sub(*this, "transits." + std::to_string(i))(x);
    }
    x = pt::relu(sub(*this, "out_nonlinear.0")(x));
    pt::Tensor pooled = pt::expand_dims(statisticsPooling(x, 1), 1);  // [B, 1, 2C]: one frame
    pt::Tensor out = sub(*this, "dense.nonlinear.0")(sub(*this, "dense.linear")(pooled));
    return pt::squeeze(out, 1);
}

namespace {

// Every match of `pattern` replaced by `make(match)`.
template <class Fn>
std::string replace_matches(std::string const& key, std::regex const& pattern, Fn&& make) {
    std::string out;
    size_t last = 0;
    for (auto it = std::sregex_iterator(key.begin(), key.end(), pattern); it != std::sregex_iterator();
         ++it) {
        out += key.substr(last, size_t(it->position()) - last);
        out += make(*it);
        last = size_t(it->position() + it->length());
    }
    return out + key.substr(last);
}

// The captured decimal number minus one ("1" when it cannot be read).
std::string minus_one(std::string const& digits) {
    long n = 1;
    try {
        n = std::stol(digits);
    } catch (...) {
        n = 1;
    }
    return std::to_string(n - 1);
}

std::string replace_all(std::string s, std::string const& from, std::string const& to) {
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
        s.replace(p, from.size(), to);
    return s;
}

}  // namespace

pt::ParameterMap S3GenXvectorCAMPPlus::sanitize(pt::ParameterMap const& weights) const {
    static std::regex const block(R"(xvector\.block(\d+)\.)"), transit(R"(xvector\.transit(\d+)\.)"),
        tdnnd(R"(\.tdnnd(\d+)\.)"), nonlinear_n(R"(\.nonlinear(\d+)\.batchnorm\.)");
    std::map<std::string, pt::Shape> own;
    for (auto const& [k, v] : parameters()) own[k] = v.shape();
    pt::ParameterMap out;
    for (auto const& [key, value] : weights) {
        if (key.find("num_batches_tracked") != std::string::npos) continue;
        std::string k = replace_matches(
            key, block, [](std::smatch const& m) { return "blocks." + minus_one(m.str(1)) + "."; });
        k = replace_matches(k, transit,
                            [](std::smatch const& m) { return "transits." + minus_one(m.str(1)) + "."; });
        k = replace_all(k, "xvector.tdnn.", "tdnn.");
        k = replace_all(k, "xvector.dense.", "dense.");
        k = replace_all(k, "xvector.out_nonlinear.", "out_nonlinear.");
        k = replace_matches(k, tdnnd,
                            [](std::smatch const& m) { return ".layers." + minus_one(m.str(1)) + "."; });
        k = replace_matches(k, nonlinear_n,
                            [](std::smatch const& m) { return ".nonlinear" + m.str(1) + ".0."; });
        k = replace_all(k, ".nonlinear.batchnorm.", ".nonlinear.0.");
        k = replace_all(k, ".out_nonlinear.batchnorm.", ".out_nonlinear.0.");
        if (k.starts_with("out_nonlinear.batchnorm."))
            k = replace_all(k, "out_nonlinear.batchnorm.", "out_nonlinear.0.");
        pt::Tensor v = value;
        auto it = own.find(k);
        if (k.find("weight") != std::string::npos && it != own.end() && it->second != v.shape()) {
            if (v.ndim() == 4)
                v = pt::contiguous(pt::transpose(v, {0, 2, 3, 1}));
            else if (v.ndim() == 3)
                v = pt::contiguous(pt::swapaxes(v, 1, 2));
        }
        out[k] = v;
    }
    return out;
}

}  // namespace tarnik::s3gen

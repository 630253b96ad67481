#include "platform/tensor/module.h"

#include <cmath>

#include "platform/tensor/ops.h"
#include "platform/tensor/random.h"

namespace platform::tensor {

Tensor Module::forward(Tensor const&) const {
    TENSOR_CHECK(false, "this module has no single-input forward pass");
    return {};
}

void Module::add_parameter(std::string name, Tensor initial) {
    for (auto& [n, t] : m_params) TENSOR_CHECK(n != name, "parameter \"{}\" declared twice", name);
    m_params.emplace_back(std::move(name), std::move(initial));
}

Tensor const& Module::param(std::string const& name) const {
    for (auto const& [n, t] : m_params)
        if (n == name) return t;
    TENSOR_CHECK(false, "no parameter \"{}\"", name);
    __builtin_unreachable();
}

Tensor& Module::mutable_param(std::string const& name) { return const_cast<Tensor&>(param(name)); }

bool Module::has_param(std::string const& name) const {
    for (auto const& [n, t] : m_params)
        if (n == name) return true;
    return false;
}

Module* Module::child(std::string const& name) const {
    for (auto const& [n, c] : m_children)
        if (n == name) return c.get();
    return nullptr;
}

void Module::collect(std::string const& prefix, std::vector<std::pair<std::string, Tensor*>>& out) {
    for (auto& [n, t] : m_params) out.emplace_back(prefix + n, &t);
    for (auto& [n, c] : m_children) c->collect(prefix + n + ".", out);
}

std::vector<std::pair<std::string, Tensor>> Module::parameters() const {
    std::vector<std::pair<std::string, Tensor*>> ptrs;
    const_cast<Module*>(this)->collect("", ptrs);
    std::vector<std::pair<std::string, Tensor>> out;
    for (auto& [n, t] : ptrs) out.emplace_back(n, *t);
    return out;
}

Result<void> Module::update(ParameterMap const& params, UpdateOptions options) {
    std::vector<std::pair<std::string, Tensor*>> slots;
    collect("", slots);
    std::map<std::string, Tensor*> by_name;
    for (auto& [n, t] : slots) by_name[n] = t;
    UnknownKeys unknown = options.unknown_rule();
    MissingParameters missing = options.missing_rule();
    DtypeRule dtypes = options.dtype_rule();
    std::vector<std::pair<Tensor*, Tensor>> staged;
    for (auto const& [key, value] : params) {
        auto it = by_name.find(key);
        if (it == by_name.end()) {
            if (unknown == UnknownKeys::error) return fail("Unknown parameter \"{}\"", key);
            continue;
        }
        Tensor const& declared = *it->second;
        if (value.shape() != declared.shape())
            return fail("Parameter \"{}\" has shape {}, expected {}", key, shape_string(value.shape()),
                        shape_string(declared.shape()));
        Tensor v = value;
        if (value.dtype() != declared.dtype()) {
            bool floats = is_floating(value.dtype()) && is_floating(declared.dtype());
            if (floats && dtypes == DtypeRule::convert_floats)
                v = astype(value, declared.dtype());
            else if (!floats || dtypes == DtypeRule::exact)
                return fail("Parameter \"{}\" has dtype {}, expected {}", key, dtype_name(value.dtype()),
                            dtype_name(declared.dtype()));
        }
        staged.emplace_back(it->second, v);
    }
    if (missing == MissingParameters::error)
        for (auto const& [n, t] : slots)
            if (!params.contains(n)) return fail("Missing parameter \"{}\"", n);
    for (auto& [slot, v] : staged) *slot = v;
    return {};
}

Result<void> Module::replace_module(std::string const& path, std::shared_ptr<Module> module) {
    // Child names may themselves hold dots ("layers.0"), so match whole names against the path.
    for (auto& [n, c] : m_children) {
        if (path == n) {
            c = std::move(module);
            return {};
        }
        if (path.size() > n.size() && path.starts_with(n) && path[n.size()] == '.') {
            auto r = c->replace_module(path.substr(n.size() + 1), module);
            if (r) return r;
        }
    }
    return fail("No module \"{}\"", path);
}

void Module::train(bool on) {
    m_training = on;
    for (auto& [n, c] : m_children) c->train(on);
}

void Module::freeze() {
    m_frozen = true;
    for (auto& [n, c] : m_children) c->freeze();
}

void Module::set_dtype(Dtype dtype) {
    for (auto& [n, t] : m_params)
        if (is_floating(t.dtype())) t = astype(t, dtype);
    for (auto& [n, c] : m_children) c->set_dtype(dtype);
}

void Module::visit(std::function<void(std::string const&, Module&)> const& fn, std::string const& prefix) {
    fn(prefix, *this);
    for (auto& [n, c] : m_children) c->visit(fn, prefix.empty() ? n : prefix + "." + n);
}

ParameterMap filter_prefix(ParameterMap const& params, std::string const& prefix) {
    ParameterMap out;
    std::string p = prefix + ".";
    for (auto const& [k, v] : params)
        if (k.starts_with(p)) out[k.substr(p.size())] = v;
    return out;
}

// ---- layers ----------------------------------------------------------------------------------

Linear::Linear(int64_t in, int64_t out, bool bias) {
    add_parameter("weight", zeros({out, in}));
    if (bias) add_parameter("bias", zeros({out}));
}

Tensor Linear::forward(Tensor const& x) const {
    return linear(x, param("weight"), has_param("bias") ? std::optional<Tensor>(param("bias")) : std::nullopt);
}

QuantizedLinear::QuantizedLinear(int64_t in, int64_t out, bool bias, int group_size, int bits, QuantMode mode)
    : m_group_size(group_size), m_bits(bits), m_mode(mode) {
    add_parameter("weight", zeros({out, in * bits / 32}, Dtype::u32));
    add_parameter("scales", zeros({out, in / group_size}, mode == QuantMode::mxfp4 ? Dtype::u8 : Dtype::f32));
    if (mode == QuantMode::affine) add_parameter("biases", zeros({out, in / group_size}));
    if (bias) add_parameter("bias", zeros({out}));
}

std::shared_ptr<QuantizedLinear> QuantizedLinear::from_linear(Linear const& lin, int group_size, int bits, QuantMode mode) {
    Tensor w = lin.param("weight");
    bool bias = lin.has_param("bias");
    auto q = std::make_shared<QuantizedLinear>(w.shape(1), w.shape(0), bias, group_size, bits, mode);
    QuantizedWeight qw = quantize(w, group_size, bits, mode);
    ParameterMap p{{"weight", qw.weight}, {"scales", qw.scales}};
    if (mode == QuantMode::affine) p["biases"] = qw.biases;
    if (bias) p["bias"] = lin.param("bias");
    auto r = q->update(p);
    TENSOR_CHECK(r.has_value(), "from_linear: {}", r.error());
    return q;
}

QuantizedWeight QuantizedLinear::weight() const {
    QuantizedWeight q;
    q.weight = param("weight");
    q.scales = param("scales");
    if (m_mode == QuantMode::affine) q.biases = param("biases");
    q.group_size = m_group_size;
    q.bits = m_bits;
    q.mode = m_mode;
    return q;
}

Tensor QuantizedLinear::forward(Tensor const& x) const {
    Tensor y = quantized_matmul(x, weight(), true);
    if (has_param("bias")) y = add(y, param("bias"));
    return y;
}

Embedding::Embedding(int64_t count, int64_t dims) { add_parameter("weight", zeros({count, dims})); }
Tensor Embedding::forward(Tensor const& ids) const { return embedding(param("weight"), ids); }
Tensor Embedding::as_linear(Tensor const& h) const { return matmul(h, transpose(param("weight"))); }

QuantizedEmbedding::QuantizedEmbedding(int64_t count, int64_t dims, int group_size, int bits, QuantMode mode)
    : m_group_size(group_size), m_bits(bits), m_mode(mode) {
    add_parameter("weight", zeros({count, dims * bits / 32}, Dtype::u32));
    add_parameter("scales", zeros({count, dims / group_size}, mode == QuantMode::mxfp4 ? Dtype::u8 : Dtype::f32));
    if (mode == QuantMode::affine) add_parameter("biases", zeros({count, dims / group_size}));
}

QuantizedWeight QuantizedEmbedding::weight() const {
    QuantizedWeight q;
    q.weight = param("weight");
    q.scales = param("scales");
    if (m_mode == QuantMode::affine) q.biases = param("biases");
    q.group_size = m_group_size;
    q.bits = m_bits;
    q.mode = m_mode;
    return q;
}

Tensor QuantizedEmbedding::forward(Tensor const& ids) const {
    QuantizedWeight q = weight();
    QuantizedWeight rows = q;
    Tensor flat = reshape(ids, {-1});
    rows.weight = take(q.weight, flat, 0);
    rows.scales = take(q.scales, flat, 0);
    if (q.biases.valid()) rows.biases = take(q.biases, flat, 0);
    Tensor d = dequantize(rows);
    Shape shape = ids.shape();
    shape.push_back(d.shape(-1));
    return reshape(d, shape);
}

Tensor QuantizedEmbedding::as_linear(Tensor const& h) const { return quantized_matmul(h, weight(), true); }

namespace {
std::optional<Tensor> opt_param(Module const& m, char const* name) {
    return m.has_param(name) ? std::optional<Tensor>(m.param(name)) : std::nullopt;
}
}  // namespace

Conv1d::Conv1d(int64_t in, int64_t out, int kernel, int stride, int padding, int dilation, int groups, bool bias)
    : m_stride(stride), m_padding(padding), m_dilation(dilation), m_groups(groups) {
    add_parameter("weight", zeros({out, kernel, in / groups}));
    if (bias) add_parameter("bias", zeros({out}));
}

Tensor Conv1d::forward(Tensor const& x) const {
    Tensor y = conv1d(x, param("weight"), m_stride, m_padding, m_dilation, m_groups);
    if (has_param("bias")) y = add(y, param("bias"));
    return y;
}

Conv2d::Conv2d(int64_t in, int64_t out, std::pair<int, int> kernel, std::pair<int, int> stride,
               std::pair<int, int> padding, bool bias)
    : m_stride(stride), m_padding(padding) {
    add_parameter("weight", zeros({out, kernel.first, kernel.second, in}));
    if (bias) add_parameter("bias", zeros({out}));
}

Tensor Conv2d::forward(Tensor const& x) const {
    Tensor y = conv2d(x, param("weight"), m_stride, m_padding);
    if (has_param("bias")) y = add(y, param("bias"));
    return y;
}

ConvTranspose1d::ConvTranspose1d(int64_t in, int64_t out, int kernel, int stride, int padding, int dilation,
                                 int output_padding, bool bias)
    : m_stride(stride), m_padding(padding), m_dilation(dilation), m_output_padding(output_padding) {
    add_parameter("weight", zeros({out, kernel, in}));
    if (bias) add_parameter("bias", zeros({out}));
}

Tensor ConvTranspose1d::forward(Tensor const& x) const {
    Tensor y = conv_transpose1d(x, param("weight"), m_stride, m_padding, m_dilation, m_output_padding);
    if (has_param("bias")) y = add(y, param("bias"));
    return y;
}

LayerNorm::LayerNorm(int64_t dims, double eps, bool affine, bool bias) : m_eps(eps) {
    if (affine) {
        add_parameter("weight", ones({dims}));
        if (bias) add_parameter("bias", zeros({dims}));
    }
}

Tensor LayerNorm::forward(Tensor const& x) const {
    return layer_norm(x, opt_param(*this, "weight"), opt_param(*this, "bias"), m_eps);
}

RMSNorm::RMSNorm(int64_t dims, double eps, bool offset_one) : m_eps(eps), m_offset_one(offset_one) {
    add_parameter("weight", offset_one ? zeros({dims}) : ones({dims}));
}

Tensor RMSNorm::forward(Tensor const& x) const {
    Tensor w = param("weight");
    if (m_offset_one) w = add(astype(w, Dtype::f32), scalar(1.0));
    return rms_norm(x, w, m_eps);
}

GroupNorm::GroupNorm(int groups, int64_t dims, double eps, bool affine) : m_groups(groups), m_eps(eps) {
    if (affine) {
        add_parameter("weight", ones({dims}));
        add_parameter("bias", zeros({dims}));
    }
}

Tensor GroupNorm::forward(Tensor const& x) const {
    return group_norm(x, m_groups, opt_param(*this, "weight"), opt_param(*this, "bias"), m_eps);
}

BatchNorm::BatchNorm(int64_t dims, double eps, bool affine) : m_eps(eps) {
    if (affine) {
        add_parameter("weight", ones({dims}));
        add_parameter("bias", zeros({dims}));
    }
    add_parameter("running_mean", zeros({dims}));
    add_parameter("running_var", ones({dims}));
}

Tensor BatchNorm::forward(Tensor const& x) const {
    return batch_norm(x, param("running_mean"), param("running_var"), opt_param(*this, "weight"),
                      opt_param(*this, "bias"), m_eps);
}

Tensor Dropout::forward(Tensor const& x) const {
    if (!training() || m_p <= 0) return x;
    Tensor keep = random::bernoulli(1.0 - m_p, x.shape());
    return where(keep, multiply(x, scalar(1.0 / (1.0 - m_p), x.dtype())), scalar(0, x.dtype()));
}

Tensor RoPE::apply(Tensor const& x, int64_t offset) const {
    return rope(x, m_dims, m_traditional, m_base, m_scale, offset);
}

LSTM::LSTM(int64_t in, int64_t hidden, bool bias) {
    add_parameter("Wx", zeros({4 * hidden, in}));
    add_parameter("Wh", zeros({4 * hidden, hidden}));
    if (bias) add_parameter("bias", zeros({4 * hidden}));
}

std::pair<Tensor, Tensor> LSTM::run(Tensor const& x, std::optional<Tensor> const& h0,
                                    std::optional<Tensor> const& c0) const {
    return lstm(x, param("Wx"), param("Wh"), opt_param(*this, "bias"), h0, c0);
}

Tensor ActivationLayer::forward(Tensor const& x) const {
    switch (m_activation) {
    case Activation::identity: return x;
    case Activation::relu: return relu(x);
    case Activation::relu6: return relu6(x);
    case Activation::relu_squared: return relu_squared(x);
    case Activation::leaky_relu: return leaky_relu(x, 0.01);
    case Activation::gelu: return gelu(x);
    case Activation::gelu_approx: return gelu_approx(x);
    case Activation::silu: return silu(x);
    case Activation::mish: return mish(x);
    case Activation::tanh: return tanh(x);
    case Activation::sigmoid: return sigmoid(x);
    case Activation::elu: return elu(x);
    }
    return x;
}

Sequential::Sequential(std::vector<std::shared_ptr<Module>> layers) {
    m_layers = add_list("layers", std::move(layers));
}

Tensor Sequential::forward(Tensor const& x) const {
    Tensor h = x;
    for (auto* l : m_layers) h = l->forward(h);
    return h;
}

}  // namespace platform::tensor

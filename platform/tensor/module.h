#pragma once

// Modules: trees of named parameters with dotted paths ("encoder.layers.0.attn.q_proj.weight"),
// loaded from weight files through a verifying `update`. Layers below hold immutable weights;
// per-run state (caches) belongs to the caller.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/tensor/array.h"
#include "platform/tensor/nn.h"
#include "platform/tensor/quantized.h"

namespace platform::tensor {

using ParameterMap = std::map<std::string, Tensor>;

// What `update` does with a key no parameter has.
enum class UnknownKeys { error, ignore };
// What `update` does with a parameter the map does not supply.
enum class MissingParameters { error, keep };
// What `update` does with a value whose dtype differs from the parameter's.
enum class DtypeRule {
    exact,           // an error
    convert_floats,  // a floating value is converted to the declared floating dtype
    install_own,     // a floating value is installed in its own dtype (the declaration follows)
};

struct UpdateOptions {
    // Unknown keys and parameters the map does not supply are errors (MLX's verify "all").
    bool strict = true;
    // A floating weight of another floating dtype is converted instead of rejected.
    bool convert_floats = false;
    // The separate switches; each one set overrides what `strict` / `convert_floats` say.
    std::optional<UnknownKeys> unknown_keys;
    std::optional<MissingParameters> missing;
    std::optional<DtypeRule> dtypes;

    UnknownKeys unknown_rule() const { return unknown_keys.value_or(strict ? UnknownKeys::error : UnknownKeys::ignore); }
    MissingParameters missing_rule() const {
        return missing.value_or(strict ? MissingParameters::error : MissingParameters::keep);
    }
    DtypeRule dtype_rule() const { return dtypes.value_or(convert_floats ? DtypeRule::convert_floats : DtypeRule::exact); }
};

// Thread: build and update on one thread; a fully loaded module may be called from any thread
// (forward passes only read the parameters).
class Module {
public:
    virtual ~Module() = default;

    // Single-input forward pass; modules without one abort when called.
    virtual Tensor forward(Tensor const& x) const;
    Tensor operator()(Tensor const& x) const { return forward(x); }

    // Declares a parameter (its initial value fixes the expected shape and dtype).
    void add_parameter(std::string name, Tensor initial);
    // Declares a child module under `name` (list children use "name.0", "name.1", ...).
    template <class M>
    M& add_child(std::string name, std::shared_ptr<M> child) {
        M& ref = *child;
        m_children.emplace_back(std::move(name), std::move(child));
        return ref;
    }
    template <class M>
    std::vector<M*> add_list(std::string const& name, std::vector<std::shared_ptr<M>> children) {
        std::vector<M*> out;
        for (size_t i = 0; i < children.size(); ++i) out.push_back(&add_child(name + "." + std::to_string(i), children[i]));
        return out;
    }

    // The parameter under a local name; aborts when it was never declared (a bug).
    Tensor const& param(std::string const& name) const;
    bool has_param(std::string const& name) const;
    // Child by local name, or nullptr.
    Module* child(std::string const& name) const;

    // Every parameter with its dotted path, in declaration order.
    std::vector<std::pair<std::string, Tensor>> parameters() const;
    // Replaces parameters by dotted path with the checks of `options`: an unknown key, a missing
    // parameter, or a shape or dtype that differs from the declaration is an error naming the key.
    // Nothing is replaced unless every key passes.
    Result<void> update(ParameterMap const& params, UpdateOptions options = {});
    // Replaces the child module at a dotted path (installing quantised layers).
    Result<void> replace_module(std::string const& path, std::shared_ptr<Module> module);
    // Eval mode turns dropout into identity; propagated to children.
    void train(bool on);
    bool training() const { return m_training; }
    // Marks every parameter frozen (there is no autograd: a flag kept for callers that check it).
    void freeze();
    bool frozen() const { return m_frozen; }
    // Converts every floating parameter to dtype (declared dtypes follow).
    void set_dtype(Dtype dtype);
    // Visits every module of the tree with its dotted path ("" for this one).
    void visit(std::function<void(std::string const&, Module&)> const& fn, std::string const& prefix = "");

protected:
    // Subclasses with their own read-only view of parameters after load.
    Tensor& mutable_param(std::string const& name);

private:
    void collect(std::string const& prefix, std::vector<std::pair<std::string, Tensor*>>& out);
    std::vector<std::pair<std::string, Tensor>> m_params;
    std::vector<std::pair<std::string, std::shared_ptr<Module>>> m_children;
    bool m_training = false;
    bool m_frozen = false;
};

// The entries of params under `prefix.` with the prefix removed.
ParameterMap filter_prefix(ParameterMap const& params, std::string const& prefix);

// ---- layers ----------------------------------------------------------------------------------

class Linear : public Module {
public:
    Linear(int64_t in, int64_t out, bool bias = true);
    Tensor forward(Tensor const& x) const override;
};

// Built from quantised parts; forward is quantized_matmul (no bias term unless declared).
class QuantizedLinear : public Module {
public:
    QuantizedLinear(int64_t in, int64_t out, bool bias, int group_size, int bits, QuantMode mode = QuantMode::affine);
    // Quantises an f32 Linear (fixtures, tools).
    static std::shared_ptr<QuantizedLinear> from_linear(Linear const& linear, int group_size, int bits,
                                                        QuantMode mode = QuantMode::affine);
    Tensor forward(Tensor const& x) const override;
    QuantizedWeight weight() const;

private:
    int m_group_size, m_bits;
    QuantMode m_mode;
};

class Embedding : public Module {
public:
    Embedding(int64_t count, int64_t dims);
    Tensor forward(Tensor const& ids) const override;
    // h @ table^T (tied output projection).
    Tensor as_linear(Tensor const& h) const;
};

// Embedding over a quantised table: gathers packed rows, then dequantises them.
class QuantizedEmbedding : public Module {
public:
    QuantizedEmbedding(int64_t count, int64_t dims, int group_size, int bits, QuantMode mode = QuantMode::affine);
    Tensor forward(Tensor const& ids) const override;
    Tensor as_linear(Tensor const& h) const;
    QuantizedWeight weight() const;

private:
    int m_group_size, m_bits;
    QuantMode m_mode;
};

class Conv1d : public Module {
public:
    Conv1d(int64_t in, int64_t out, int kernel, int stride = 1, int padding = 0, int dilation = 1, int groups = 1,
           bool bias = true);
    Tensor forward(Tensor const& x) const override;  // [B, T, Cin] -> [B, T', Cout]

private:
    int m_stride, m_padding, m_dilation, m_groups;
};

class Conv2d : public Module {
public:
    Conv2d(int64_t in, int64_t out, std::pair<int, int> kernel, std::pair<int, int> stride = {1, 1},
           std::pair<int, int> padding = {0, 0}, bool bias = true);
    Tensor forward(Tensor const& x) const override;  // [B, H, W, Cin] -> [B, H', W', Cout]

private:
    std::pair<int, int> m_stride, m_padding;
};

class ConvTranspose1d : public Module {
public:
    ConvTranspose1d(int64_t in, int64_t out, int kernel, int stride = 1, int padding = 0, int dilation = 1,
                    int output_padding = 0, bool bias = true);
    Tensor forward(Tensor const& x) const override;

private:
    int m_stride, m_padding, m_dilation, m_output_padding;
};

class LayerNorm : public Module {
public:
    explicit LayerNorm(int64_t dims, double eps = 1e-5, bool affine = true, bool bias = true);
    Tensor forward(Tensor const& x) const override;

private:
    double m_eps;
};

// weight * normalised x; with `offset_one` the weight is applied as (1 + w) (the Gemma form).
class RMSNorm : public Module {
public:
    explicit RMSNorm(int64_t dims, double eps = 1e-5, bool offset_one = false);
    Tensor forward(Tensor const& x) const override;

private:
    double m_eps;
    bool m_offset_one;
};

class GroupNorm : public Module {
public:
    GroupNorm(int groups, int64_t dims, double eps = 1e-5, bool affine = true);
    Tensor forward(Tensor const& x) const override;

private:
    int m_groups;
    double m_eps;
};

// Eval-mode batch norm (running statistics), channels last.
class BatchNorm : public Module {
public:
    explicit BatchNorm(int64_t dims, double eps = 1e-5, bool affine = true);
    Tensor forward(Tensor const& x) const override;

private:
    double m_eps;
};

class Dropout : public Module {
public:
    explicit Dropout(double p = 0.5) : m_p(p) {}
    // Identity in eval mode (the only mode inference uses); in training mode it drops with p.
    Tensor forward(Tensor const& x) const override;

private:
    double m_p;
};

class RoPE : public Module {
public:
    RoPE(int dims, bool traditional = false, double base = 10000.0, double scale = 1.0)
        : m_dims(dims), m_traditional(traditional), m_base(base), m_scale(scale) {}
    Tensor forward(Tensor const& x) const override { return apply(x, 0); }
    Tensor apply(Tensor const& x, int64_t offset) const;

private:
    int m_dims;
    bool m_traditional;
    double m_base, m_scale;
};

class LSTM : public Module {
public:
    LSTM(int64_t in, int64_t hidden, bool bias = true);
    // All hidden states [B, T, H] (forward), or both sequences through run().
    Tensor forward(Tensor const& x) const override { return run(x).first; }
    std::pair<Tensor, Tensor> run(Tensor const& x, std::optional<Tensor> const& h0 = {},
                                  std::optional<Tensor> const& c0 = {}) const;
};

enum class Activation { identity, relu, relu6, relu_squared, leaky_relu, gelu, gelu_approx, silu, mish, tanh, sigmoid, elu };

class ActivationLayer : public Module {
public:
    explicit ActivationLayer(Activation a) : m_activation(a) {}
    Tensor forward(Tensor const& x) const override;

private:
    Activation m_activation;
};

class Sequential : public Module {
public:
    explicit Sequential(std::vector<std::shared_ptr<Module>> layers);
    Tensor forward(Tensor const& x) const override;

private:
    std::vector<Module*> m_layers;
};

// `compile` stands for a tracing compiler: here it returns the function itself.
template <class Fn>
Fn compile(Fn fn) {
    return fn;
}

}  // namespace platform::tensor

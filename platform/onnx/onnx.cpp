#include "platform/onnx/onnx.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

// onnx_pb.h sets up the export macro before it includes onnx/onnx-ml.pb.h.
#include <onnx/onnx_pb.h>

#include "platform/onnx/silero_kernels.h"
#include "platform/tensor/nn.h"
#include "platform/tensor/ops.h"

namespace platform::onnx {

namespace pt = platform::tensor;
using pt::Dtype;
using pt::Tensor;

namespace {

struct Scope;
struct Node;
using Kernel = Result<std::vector<Tensor>> (*)(Node const&, std::vector<Tensor> const&, Scope const&);

}  // namespace

// One attribute as the file states it; a tensor is decoded and a graph built at load.
struct Attribute {
    int64_t i = 0;
    float f = 0;
    std::string s;
    std::vector<int64_t> ints;
    std::vector<float> floats;
    Tensor t;
    std::shared_ptr<Graph const> g;
};

namespace {

// A kernel's weights rearranged for the tensor library, kept for as long as the node is given
// the same weight tensors (constants always are), so a run does not rearrange them again.
// Thread: any number of runs at once; the lock guards the entries.
struct PreparedWeights {
    std::mutex mutex;
    std::vector<Tensor> sources;   // the tensors they were made from (same storage, offset, shape)
    std::vector<Tensor> prepared;
};

struct Node {
    std::string op;
    std::string name;
    std::vector<std::string> inputs;  // "" for an omitted optional input
    std::vector<std::string> outputs;
    std::map<std::string, Attribute> attributes;
    Kernel kernel = nullptr;
    std::shared_ptr<PreparedWeights> weights = std::make_shared<PreparedWeights>();

    Attribute const* attribute(std::string const& key) const {
        auto it = attributes.find(key);
        return it == attributes.end() ? nullptr : &it->second;
    }
    int64_t int_attr(std::string const& key, int64_t fallback) const {
        auto const* a = attribute(key);
        return a ? a->i : fallback;
    }
    std::string string_attr(std::string const& key, std::string fallback) const {
        auto const* a = attribute(key);
        return a ? a->s : fallback;
    }
};

}  // namespace

struct Graph {
    std::vector<Node> nodes;
    // Initializers and the values of Constant nodes, decoded once.
    std::unordered_map<std::string, Tensor> constants;
    std::vector<std::string> input_names;
    std::vector<std::string> output_names;
};

namespace {

// The values a running graph can see: its own, its constants, then those of the graphs around it.
struct Scope {
    Graph const* graph = nullptr;
    Scope const* parent = nullptr;
    std::unordered_map<std::string, Tensor> values;

    Tensor const* find(std::string const& name) const {
        for (Scope const* s = this; s != nullptr; s = s->parent) {
            if (auto it = s->values.find(name); it != s->values.end()) return &it->second;
            if (auto it = s->graph->constants.find(name); it != s->graph->constants.end()) return &it->second;
        }
        return nullptr;
    }
};

Result<Dtype> dtype_from_onnx(int32_t type) {
    switch (type) {
    case ::onnx::TensorProto::FLOAT: return Dtype::f32;
    case ::onnx::TensorProto::FLOAT16: return Dtype::f16;
    case ::onnx::TensorProto::BFLOAT16: return Dtype::bf16;
    case ::onnx::TensorProto::INT32: return Dtype::i32;
    case ::onnx::TensorProto::INT64: return Dtype::i64;
    case ::onnx::TensorProto::UINT32: return Dtype::u32;
    case ::onnx::TensorProto::UINT8: return Dtype::u8;
    case ::onnx::TensorProto::BOOL: return Dtype::boolean;
    default: return fail("unsupported ONNX data type {}", type);
    }
}

constexpr int64_t kMaxElements = int64_t(1) << 31;

Result<Tensor> decode_tensor(::onnx::TensorProto const& t, std::string const& where) {
    if (t.data_location() == ::onnx::TensorProto::EXTERNAL || t.external_data_size() > 0)
        return fail("ONNX tensor {} at {} keeps its data in an external file, which is not supported", t.name(), where);
    Dtype dtype = TRY(dtype_from_onnx(t.data_type()));
    pt::Shape shape;
    int64_t count = 1;
    for (int64_t d : t.dims()) {
        if (d < 0 || (d > 0 && count > kMaxElements / d))
            return fail("ONNX tensor {} at {} has a bad shape", t.name(), where);
        shape.push_back(d);
        count *= d;
    }
    auto size_error = [&](size_t got) {
        return fail("ONNX tensor {} at {} holds {} values for shape {}", t.name(), where, got, pt::shape_string(shape));
    };
    if (t.has_raw_data()) {
        std::string const& raw = t.raw_data();
        if (raw.size() != size_t(count) * pt::dtype_size(dtype)) return size_error(raw.size() / pt::dtype_size(dtype));
        return pt::from_bytes(raw.data(), shape, dtype);
    }
    switch (dtype) {
    case Dtype::f32: {
        if (t.float_data_size() != count) return size_error(size_t(t.float_data_size()));
        std::vector<float> v(t.float_data().begin(), t.float_data().end());
        return pt::from_vector<float>(v, shape);
    }
    case Dtype::i64: {
        if (t.int64_data_size() != count) return size_error(size_t(t.int64_data_size()));
        std::vector<int64_t> v(t.int64_data().begin(), t.int64_data().end());
        return pt::from_vector<int64_t>(v, shape);
    }
    case Dtype::u32: {
        if (t.uint64_data_size() != count) return size_error(size_t(t.uint64_data_size()));
        std::vector<uint32_t> v(t.uint64_data().begin(), t.uint64_data().end());
        return pt::from_vector<uint32_t>(v, shape);
    }
    default: {
        // int32, uint8, bool and the half types (as their bit patterns) live in int32_data.
        if (t.int32_data_size() != count) return size_error(size_t(t.int32_data_size()));
        std::vector<int32_t> v(t.int32_data().begin(), t.int32_data().end());
        Tensor wide = pt::from_vector<int32_t>(v, shape);
        if (dtype == Dtype::f16 || dtype == Dtype::bf16) {
            std::vector<uint16_t> bits(v.begin(), v.end());
            return pt::from_bytes(bits.data(), shape, dtype);
        }
        return pt::astype(wide, dtype);
    }
    }
}

ValueInfo value_info(::onnx::ValueInfoProto const& v) {
    ValueInfo info;
    info.name = v.name();
    if (v.type().has_tensor_type()) {
        auto const& tt = v.type().tensor_type();
        if (auto d = dtype_from_onnx(tt.elem_type())) info.dtype = *d;
        if (tt.has_shape()) {
            info.has_shape = true;
            for (auto const& dim : tt.shape().dim()) info.shape.push_back(dim.has_dim_value() ? dim.dim_value() : -1);
        }
    }
    return info;
}

std::vector<int64_t> ints_of(Tensor const& t) { return t.to_vector<int64_t>(); }

std::vector<Tensor> one(Tensor t) { return {std::move(t)}; }

bool present(std::vector<Tensor> const& in, size_t i) { return i < in.size() && in[i].valid(); }

Result<int> axis_in(int64_t axis, int rank, Node const& node) {
    if (axis < -rank || axis >= rank) return fail("ONNX {} at node {}: axis {} outside rank {}", node.op, node.name, axis, rank);
    return int(axis < 0 ? axis + rank : axis);
}

Result<std::vector<Tensor>> run_graph(Graph const& graph, Scope const* parent, std::vector<Tensor> inputs);

// ---- kernels ---------------------------------------------------------------------------------

Result<std::vector<Tensor>> op_identity(Node const&, std::vector<Tensor> const& in, Scope const&) { return one(in[0]); }

Result<std::vector<Tensor>> op_constant_of_shape(Node const& node, std::vector<Tensor> const& in, Scope const&) {
    pt::Shape shape = ints_of(in[0]);
    for (int64_t d : shape)
        if (d < 0) return fail("ONNX ConstantOfShape at node {}: negative dimension", node.name);
    Attribute const* value = node.attribute("value");
    if (value == nullptr) return one(pt::zeros(shape));
    if (value->t.size() != 1) return fail("ONNX ConstantOfShape at node {}: value must hold one element", node.name);
    return one(pt::full(shape, value->t.item<double>(), value->t.dtype()));
}

Result<std::vector<Tensor>> op_if(Node const& node, std::vector<Tensor> const& in, Scope const& scope) {
    if (in[0].size() != 1) return fail("ONNX If at node {}: the condition must hold one element", node.name);
    bool cond = pt::astype(in[0], Dtype::f32).item<float>() != 0.0f;
    Attribute const* branch = node.attribute(cond ? "then_branch" : "else_branch");
    if (branch == nullptr || !branch->g) return fail("ONNX If at node {} has no {}", node.name, cond ? "then_branch" : "else_branch");
    auto out = TRY(run_graph(*branch->g, &scope, {}));
    if (out.size() != node.outputs.size())
        return fail("ONNX If at node {}: the branch gives {} outputs for {}", node.name, out.size(), node.outputs.size());
    return out;
}

Result<std::vector<Tensor>> op_equal(Node const&, std::vector<Tensor> const& in, Scope const&) { return one(pt::equal(in[0], in[1])); }
Result<std::vector<Tensor>> op_not(Node const&, std::vector<Tensor> const& in, Scope const&) { return one(pt::logical_not(in[0])); }
Result<std::vector<Tensor>> op_relu(Node const&, std::vector<Tensor> const& in, Scope const&) { return one(pt::relu(in[0])); }
Result<std::vector<Tensor>> op_sigmoid(Node const&, std::vector<Tensor> const& in, Scope const&) { return one(pt::sigmoid(in[0])); }
Result<std::vector<Tensor>> op_sqrt(Node const&, std::vector<Tensor> const& in, Scope const&) { return one(pt::sqrt(in[0])); }
Result<std::vector<Tensor>> op_add(Node const&, std::vector<Tensor> const& in, Scope const&) { return one(pt::add(in[0], in[1])); }
Result<std::vector<Tensor>> op_pow(Node const&, std::vector<Tensor> const& in, Scope const&) {
    // The result keeps the base's type.
    return one(pt::astype(pt::power(in[0], pt::astype(in[1], in[0].dtype())), in[0].dtype()));
}

Result<std::vector<Tensor>> op_cast(Node const& node, std::vector<Tensor> const& in, Scope const&) {
    Dtype to = TRY(dtype_from_onnx(int32_t(node.int_attr("to", 0))));
    return one(pt::astype(in[0], to));
}

Result<std::vector<Tensor>> op_shape(Node const& node, std::vector<Tensor> const& in, Scope const&) {
    int64_t rank = in[0].ndim();
    auto clampi = [&](int64_t v) { return std::clamp(v < 0 ? v + rank : v, int64_t(0), rank); };
    int64_t start = clampi(node.int_attr("start", 0)), end = clampi(node.int_attr("end", rank));
    std::vector<int64_t> dims;
    for (int64_t i = start; i < end; ++i) dims.push_back(in[0].shape(int(i)));
    return one(pt::from_vector<int64_t>(dims, pt::Shape{int64_t(dims.size())}));
}

Result<std::vector<Tensor>> op_size(Node const&, std::vector<Tensor> const& in, Scope const&) {
    return one(pt::from_vector<int64_t>(std::vector<int64_t>{in[0].size()}, pt::Shape{}));
}

Result<std::vector<Tensor>> op_gather(Node const& node, std::vector<Tensor> const& in, Scope const&) {
    int axis = TRY(axis_in(node.int_attr("axis", 0), in[0].ndim(), node));
    Tensor indices = pt::astype(in[1], Dtype::i64);
    auto taken = pt::try_take(in[0], indices, axis);
    if (!taken) return fail("ONNX Gather at node {}: {}", node.name, taken.error());
    return one(*taken);
}

Result<std::vector<Tensor>> op_slice(Node const& node, std::vector<Tensor> const& in, Scope const&) {
    Tensor x = in[0];
    std::vector<int64_t> starts = ints_of(in[1]), ends = ints_of(in[2]);
    std::vector<int64_t> axes, steps;
    if (present(in, 3)) axes = ints_of(in[3]);
    else for (size_t i = 0; i < starts.size(); ++i) axes.push_back(int64_t(i));
    if (present(in, 4)) steps = ints_of(in[4]);
    else steps.assign(starts.size(), 1);
    if (ends.size() != starts.size() || axes.size() != starts.size() || steps.size() != starts.size())
        return fail("ONNX Slice at node {}: starts, ends, axes and steps differ in length", node.name);
    for (size_t k = 0; k < starts.size(); ++k) {
        int axis = TRY(axis_in(axes[k], x.ndim(), node));
        int64_t dim = x.shape(axis), step = steps[k];
        if (step == 0) return fail("ONNX Slice at node {}: step 0", node.name);
        int64_t s = starts[k], e = ends[k];
        if (s < 0) s += dim;
        if (e < 0) e += dim;
        if (step > 0) {
            s = std::clamp(s, int64_t(0), dim);
            e = std::clamp(e, int64_t(0), dim);
            x = pt::slice(x, axis, s, std::max(s, e), step);
        } else {
            // Backwards: the same range read forwards over the reversed axis.
            s = std::clamp(s, int64_t(-1), dim - 1);
            e = std::clamp(e, int64_t(-1), dim - 1);
            int64_t fs = dim - 1 - s, fe = dim - 1 - e;
            x = pt::slice(pt::flip(x, axis), axis, fs, std::max(fs, fe), -step);
        }
    }
    return one(x);
}

Result<std::vector<Tensor>> op_squeeze(Node const& node, std::vector<Tensor> const& in, Scope const&) {
    Tensor x = in[0];
    std::vector<int64_t> given;
    if (present(in, 1)) given = ints_of(in[1]);
    else if (auto const* a = node.attribute("axes")) given = a->ints;
    else {
        for (int i = 0; i < x.ndim(); ++i)
            if (x.shape(i) == 1) given.push_back(i);
    }
    std::vector<int> axes;
    for (int64_t a : given) axes.push_back(TRY(axis_in(a, x.ndim(), node)));
    std::sort(axes.rbegin(), axes.rend());
    axes.erase(std::unique(axes.begin(), axes.end()), axes.end());
    for (int a : axes) {
        if (x.shape(a) != 1) return fail("ONNX Squeeze at node {}: axis {} has length {}", node.name, a, x.shape(a));
        x = pt::squeeze(x, a);
    }
    return one(x);
}

Result<std::vector<Tensor>> op_unsqueeze(Node const& node, std::vector<Tensor> const& in, Scope const&) {
    Tensor x = in[0];
    std::vector<int64_t> given;
    if (present(in, 1)) given = ints_of(in[1]);
    else if (auto const* a = node.attribute("axes")) given = a->ints;
    int rank = x.ndim() + int(given.size());
    std::vector<int> axes;
    for (int64_t a : given) axes.push_back(TRY(axis_in(a, rank, node)));
    std::sort(axes.begin(), axes.end());
    if (std::adjacent_find(axes.begin(), axes.end()) != axes.end())
        return fail("ONNX Unsqueeze at node {}: repeated axis", node.name);
    for (int a : axes) x = pt::expand_dims(x, a);
    return one(x);
}

Result<std::vector<Tensor>> op_concat(Node const& node, std::vector<Tensor> const& in, Scope const&) {
    std::vector<Tensor> parts;
    for (auto const& t : in)
        if (t.valid()) parts.push_back(t);
    if (parts.empty()) return fail("ONNX Concat at node {} has no inputs", node.name);
    int axis = TRY(axis_in(node.int_attr("axis", 0), parts[0].ndim(), node));
    for (auto const& p : parts) {
        if (p.ndim() != parts[0].ndim() || p.dtype() != parts[0].dtype())
            return fail("ONNX Concat at node {}: inputs differ in rank or type", node.name);
        for (int i = 0; i < p.ndim(); ++i)
            if (i != axis && p.shape(i) != parts[0].shape(i))
                return fail("ONNX Concat at node {}: shapes {} and {} differ off the axis", node.name,
                            pt::shape_string(parts[0].shape()), pt::shape_string(p.shape()));
    }
    return one(pt::concatenate(parts, axis));
}

Result<std::vector<Tensor>> op_reshape(Node const& node, std::vector<Tensor> const& in, Scope const&) {
    pt::Shape shape = ints_of(in[1]);
    bool allowzero = node.int_attr("allowzero", 0) != 0;
    int inferred = -1;
    int64_t known = 1;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 0 && !allowzero) {
            if (int(i) >= in[0].ndim()) return fail("ONNX Reshape at node {}: 0 past the input's rank", node.name);
            shape[i] = in[0].shape(int(i));
        }
        if (shape[i] == -1) {
            if (inferred >= 0) return fail("ONNX Reshape at node {}: two inferred dimensions", node.name);
            inferred = int(i);
        } else if (shape[i] < 0) {
            return fail("ONNX Reshape at node {}: bad dimension {}", node.name, shape[i]);
        } else {
            known *= shape[i];
        }
    }
    if (inferred >= 0) {
        if (known == 0 || in[0].size() % known != 0)
            return fail("ONNX Reshape at node {}: {} does not fit {}", node.name, pt::shape_string(in[0].shape()),
                        pt::shape_string(shape));
        shape[size_t(inferred)] = in[0].size() / known;
    } else if (known != in[0].size()) {
        return fail("ONNX Reshape at node {}: {} does not fit {}", node.name, pt::shape_string(in[0].shape()),
                    pt::shape_string(shape));
    }
    return one(pt::reshape(in[0], shape));
}

Result<std::vector<Tensor>> op_transpose(Node const& node, std::vector<Tensor> const& in, Scope const&) {
    std::vector<int> perm;
    if (auto const* a = node.attribute("perm")) {
        for (int64_t p : a->ints) perm.push_back(TRY(axis_in(p, in[0].ndim(), node)));
        std::vector<int> sorted = perm;
        std::sort(sorted.begin(), sorted.end());
        for (size_t i = 0; i < sorted.size(); ++i)
            if (sorted[i] != int(i) || int(sorted.size()) != in[0].ndim())
                return fail("ONNX Transpose at node {}: perm is not a permutation of the axes", node.name);
    } else {
        for (int i = in[0].ndim() - 1; i >= 0; --i) perm.push_back(i);
    }
    return one(pt::transpose(in[0], perm));
}

Result<std::vector<Tensor>> op_pad(Node const& node, std::vector<Tensor> const& in, Scope const&) {
    Tensor x = in[0];
    std::vector<int64_t> pads = ints_of(in[1]);
    int rank = x.ndim();
    if (int(pads.size()) != 2 * rank) return fail("ONNX Pad at node {}: {} pads for rank {}", node.name, pads.size(), rank);
    std::string mode = node.string_attr("mode", "constant");
    for (int64_t p : pads)
        if (p < 0) return fail("ONNX Pad at node {}: negative pads are not supported", node.name);
    if (mode == "reflect") {
        for (int a = 0; a < rank; ++a) {
            int64_t before = pads[size_t(a)], after = pads[size_t(a + rank)];
            if (before == 0 && after == 0) continue;
            if (before >= x.shape(a) || after >= x.shape(a))
                return fail("ONNX Pad at node {}: reflect padding {} wider than the axis of {}", node.name,
                            std::max(before, after), x.shape(a));
            x = pt::pad_reflect(x, a, before, after);
        }
        return one(x);
    }
    if (mode == "constant") {
        double value = present(in, 2) ? pt::astype(in[2], Dtype::f32).item<float>() : 0.0;
        std::vector<std::pair<int64_t, int64_t>> widths;
        for (int a = 0; a < rank; ++a) widths.emplace_back(pads[size_t(a)], pads[size_t(a + rank)]);
        return one(pt::pad(x, widths, value));
    }
    return fail("ONNX Pad at node {}: mode {} is not supported", node.name, mode);
}

bool same_tensor(Tensor const& a, Tensor const& b) {
    return a.valid() == b.valid() && a.storage() == b.storage() && a.offset() == b.offset() && a.shape() == b.shape() &&
           a.strides() == b.strides() && a.dtype() == b.dtype();
}

// The node's rearranged weights for `sources`, made by `make` on first use and whenever the
// sources change.
template <class Make>
std::vector<Tensor> prepared_weights(Node const& node, std::vector<Tensor> const& sources, Make const& make) {
    PreparedWeights& cache = *node.weights;
    {
        std::lock_guard lock(cache.mutex);
        if (cache.sources.size() == sources.size() &&
            std::equal(sources.begin(), sources.end(), cache.sources.begin(), same_tensor))
            return cache.prepared;
    }
    std::vector<Tensor> made = make();
    std::lock_guard lock(cache.mutex);
    cache.sources = sources;
    cache.prepared = made;
    return made;
}

std::vector<int64_t> ints_attr(Node const& node, std::string const& key, std::vector<int64_t> fallback) {
    auto const* a = node.attribute(key);
    return a ? a->ints : fallback;
}

Result<std::vector<Tensor>> op_conv(Node const& node, std::vector<Tensor> const& in, Scope const&) {
    Tensor const& x = in[0];
    Tensor const& w = in[1];
    if (x.ndim() != 3 || w.ndim() != 3)
        return fail("ONNX Conv at node {}: only 1-D convolutions are supported (input {}, weight {})", node.name,
                    pt::shape_string(x.shape()), pt::shape_string(w.shape()));
    std::string auto_pad = node.string_attr("auto_pad", "NOTSET");
    if (auto_pad != "NOTSET") return fail("ONNX Conv at node {}: auto_pad {} is not supported", node.name, auto_pad);
    int64_t group = node.int_attr("group", 1);
    auto strides = ints_attr(node, "strides", {1});
    auto dilations = ints_attr(node, "dilations", {1});
    auto pads = ints_attr(node, "pads", {0, 0});
    if (strides.size() != 1 || dilations.size() != 1 || pads.size() != 2 || group < 1 || strides[0] < 1 ||
        dilations[0] < 1 || pads[0] < 0 || pads[1] < 0)
        return fail("ONNX Conv at node {}: bad strides, dilations, pads or group", node.name);
    if (x.shape(1) != w.shape(1) * group || w.shape(0) % group != 0)
        return fail("ONNX Conv at node {}: input {} does not fit weight {} in {} groups", node.name,
                    pt::shape_string(x.shape()), pt::shape_string(w.shape()), group);
    // The tensor library convolves channels-last.
    Tensor xt = pt::contiguous(pt::transpose(x, {0, 2, 1}));
    int64_t padding = pads[0];
    if (pads[0] != pads[1]) {
        xt = pt::pad_axis(xt, 1, pads[0], pads[1]);
        padding = 0;
    }
    int64_t span = dilations[0] * (w.shape(2) - 1) + 1;
    if (xt.shape(1) + 2 * padding < span)
        return fail("ONNX Conv at node {}: input of length {} shorter than the kernel", node.name, x.shape(2));
    Tensor wt = prepared_weights(node, {w}, [&] { return std::vector<Tensor>{pt::contiguous(pt::transpose(w, {0, 2, 1}))}; })[0];
    Tensor y = pt::conv1d(xt, wt, int(strides[0]), int(padding), int(dilations[0]), int(group));
    if (present(in, 2)) y = pt::add(y, in[2]);
    return one(pt::transpose(y, {0, 2, 1}));
}

Result<std::vector<Tensor>> op_reduce_mean(Node const& node, std::vector<Tensor> const& in, Scope const&) {
    std::vector<int> axes;
    std::vector<int64_t> given = present(in, 1) ? ints_of(in[1]) : ints_attr(node, "axes", {});
    for (int64_t a : given) axes.push_back(TRY(axis_in(a, in[0].ndim(), node)));
    return one(pt::mean(in[0], axes, node.int_attr("keepdims", 1) != 0));
}

// ONNX orders the gate blocks i, o, f, c; the tensor library's LSTM takes i, f, c, o.
Tensor gates_ifco(Tensor const& iofc, int64_t hidden) {
    auto block = [&](int k) { return pt::slice(iofc, 0, k * hidden, (k + 1) * hidden); };
    return pt::concatenate({block(0), block(2), block(3), block(1)}, 0);
}

Result<std::vector<Tensor>> op_lstm(Node const& node, std::vector<Tensor> const& in, Scope const&) {
    if (node.string_attr("direction", "forward") != "forward")
        return fail("ONNX LSTM at node {}: only the forward direction is supported", node.name);
    if (node.attribute("clip") || node.int_attr("input_forget", 0) != 0 || node.int_attr("layout", 0) != 0 ||
        present(in, 7))
        return fail("ONNX LSTM at node {}: clip, input_forget, layout and peepholes are not supported", node.name);
    if (auto const* acts = node.attribute("activations")) {
        // Stored as strings in a repeated field; the defaults are the only ones we run.
        if (acts->s != "Sigmoid,Tanh,Tanh")
            return fail("ONNX LSTM at node {}: only the default activations are supported", node.name);
    }
    Tensor const& x = in[0];
    Tensor const& w = in[1];
    Tensor const& r = in[2];
    int64_t hidden = node.int_attr("hidden_size", r.ndim() == 3 ? r.shape(2) : 0);
    if (x.ndim() != 3 || w.ndim() != 3 || r.ndim() != 3 || w.shape(0) != 1 || r.shape(0) != 1 ||
        w.shape(1) != 4 * hidden || r.shape(1) != 4 * hidden || r.shape(2) != hidden || w.shape(2) != x.shape(2))
        return fail("ONNX LSTM at node {}: X {}, W {}, R {} do not fit hidden size {}", node.name,
                    pt::shape_string(x.shape()), pt::shape_string(w.shape()), pt::shape_string(r.shape()), hidden);
    int64_t steps = x.shape(0), batch = x.shape(1);
    if (steps == 0) return fail("ONNX LSTM at node {}: empty sequence", node.name);
    if (present(in, 4)) {
        for (int64_t len : ints_of(in[4]))
            if (len != steps) return fail("ONNX LSTM at node {}: sequence lengths other than the whole sequence", node.name);
    }
    if (present(in, 3)) {
        Tensor const& b = in[3];
        if (b.ndim() != 2 || b.shape(0) != 1 || b.shape(1) != 8 * hidden)
            return fail("ONNX LSTM at node {}: B {} for hidden size {}", node.name, pt::shape_string(b.shape()), hidden);
    }
    auto initial = [&](size_t i) -> Result<std::optional<Tensor>> {
        if (!present(in, i)) return std::optional<Tensor>{};
        Tensor const& t = in[i];
        if (t.ndim() != 3 || t.shape(0) != 1 || t.shape(1) != batch || t.shape(2) != hidden)
            return fail("ONNX LSTM at node {}: initial state {} for batch {} and hidden size {}", node.name,
                        pt::shape_string(t.shape()), batch, hidden);
        return std::optional<Tensor>(pt::squeeze(t, 0));
    };
    auto h0 = TRY(initial(5));
    auto c0 = TRY(initial(6));
    Tensor b = present(in, 3) ? in[3] : Tensor();
    auto gates = prepared_weights(node, {w, r, b}, [&] {
        std::vector<Tensor> out{pt::contiguous(gates_ifco(pt::squeeze(w, 0), hidden)),
                                pt::contiguous(gates_ifco(pt::squeeze(r, 0), hidden))};
        if (b.valid()) {
            Tensor flat = pt::squeeze(b, 0);
            out.push_back(pt::contiguous(
                gates_ifco(pt::add(pt::slice(flat, 0, 0, 4 * hidden), pt::slice(flat, 0, 4 * hidden, 8 * hidden)), hidden)));
        }
        return out;
    });
    Tensor const& wx = gates[0];
    Tensor const& wh = gates[1];
    std::optional<Tensor> bias;
    if (gates.size() > 2) bias = gates[2];
    auto [hs, cs] = pt::lstm(pt::contiguous(pt::transpose(x, {1, 0, 2})), wx, wh, bias, h0, c0);  // [B, T, H]
    Tensor y = pt::expand_dims(pt::transpose(hs, {1, 0, 2}), 1);                                 // [T, 1, B, H]
    Tensor yh = pt::expand_dims(pt::squeeze(pt::slice(hs, 1, steps - 1, steps), 1), 0);
    Tensor yc = pt::expand_dims(pt::squeeze(pt::slice(cs, 1, steps - 1, steps), 1), 0);
    return std::vector<Tensor>{y, yh, yc};
}

std::unordered_map<std::string, Kernel> const& kernels() {
    static std::unordered_map<std::string, Kernel> const table = {
        {"Identity", op_identity}, {"ConstantOfShape", op_constant_of_shape}, {"If", op_if},
        {"Equal", op_equal},       {"Not", op_not},                           {"Cast", op_cast},
        {"Shape", op_shape},       {"Size", op_size},                         {"Gather", op_gather},
        {"Slice", op_slice},       {"Squeeze", op_squeeze},                   {"Unsqueeze", op_unsqueeze},
        {"Concat", op_concat},     {"Reshape", op_reshape},                   {"Transpose", op_transpose},
        {"Pad", op_pad},           {"Conv", op_conv},                         {"Relu", op_relu},
        {"Sigmoid", op_sigmoid},   {"Sqrt", op_sqrt},                         {"Pow", op_pow},
        {"Add", op_add},           {"ReduceMean", op_reduce_mean},            {"LSTM", op_lstm},
    };
    return table;
}

// Inputs each operator needs before it can run (the rest are optional).
size_t required_inputs(std::string const& op) {
    if (op == "If" || op == "Identity" || op == "ConstantOfShape" || op == "Not" || op == "Cast" || op == "Shape" ||
        op == "Size" || op == "Squeeze" || op == "Relu" || op == "Sigmoid" || op == "Sqrt" || op == "ReduceMean" ||
        op == "Transpose" || op == "Concat")
        return 1;
    if (op == "Slice" || op == "LSTM") return 3;
    return 2;
}

// ---- loading ---------------------------------------------------------------------------------

struct Names {
    std::set<std::string> known;
    Names const* parent = nullptr;
    bool has(std::string const& name) const {
        for (Names const* n = this; n != nullptr; n = n->parent)
            if (n->known.contains(name)) return true;
        return false;
    }
};

Result<std::shared_ptr<Graph>> build_graph(::onnx::GraphProto const& proto, Names const* outer);

Result<Attribute> build_attribute(::onnx::AttributeProto const& a, std::string const& where, Names const* names) {
    Attribute out;
    out.i = a.i();
    out.f = a.f();
    out.s = a.s();
    out.ints.assign(a.ints().begin(), a.ints().end());
    out.floats.assign(a.floats().begin(), a.floats().end());
    if (a.strings_size() > 0) {
        for (int k = 0; k < a.strings_size(); ++k) out.s += (k ? "," : "") + a.strings(k);
    }
    if (a.has_t()) out.t = TRY(decode_tensor(a.t(), where));
    if (a.has_g()) out.g = TRY(build_graph(a.g(), names));
    if (a.graphs_size() > 0 || a.tensors_size() > 0 || a.has_sparse_tensor())
        return fail("ONNX attribute {} at {} holds lists of graphs or tensors, which are not supported", a.name(), where);
    return out;
}

Result<Tensor> constant_value(Node const& node) {
    if (auto const* a = node.attribute("value"); a && a->t.valid()) return a->t;
    if (auto const* a = node.attribute("value_float")) return pt::from_vector<float>(std::vector<float>{a->f}, pt::Shape{});
    if (auto const* a = node.attribute("value_floats"))
        return pt::from_vector<float>(a->floats, pt::Shape{int64_t(a->floats.size())});
    if (auto const* a = node.attribute("value_int")) return pt::from_vector<int64_t>(std::vector<int64_t>{a->i}, pt::Shape{});
    if (auto const* a = node.attribute("value_ints"))
        return pt::from_vector<int64_t>(a->ints, pt::Shape{int64_t(a->ints.size())});
    return fail("ONNX Constant at node {} has no value", node.name);
}

Result<std::shared_ptr<Graph>> build_graph(::onnx::GraphProto const& proto, Names const* outer) {
    auto graph = std::make_shared<Graph>();
    Names names{{}, outer};
    for (auto const& init : proto.initializer()) {
        graph->constants[init.name()] = TRY(decode_tensor(init, "initializer " + init.name()));
        names.known.insert(init.name());
    }
    if (proto.sparse_initializer_size() > 0) return fail("ONNX sparse initializers are not supported");
    for (auto const& in : proto.input()) {
        graph->input_names.push_back(in.name());
        names.known.insert(in.name());
    }
    for (int index = 0; index < proto.node_size(); ++index) {
        auto const& p = proto.node(index);
        Node node;
        node.op = p.op_type();
        node.name = p.name().empty() ? (p.output_size() > 0 ? p.output(0) : std::to_string(index)) : p.name();
        bool standard = p.domain().empty() || p.domain() == "ai.onnx";
        auto kernel = kernels().find(node.op);
        if (!standard || (node.op != "Constant" && kernel == kernels().end()))
            return fail("unsupported ONNX operator {} at node {}", standard ? node.op : p.domain() + "." + node.op,
                        node.name);
        if (kernel != kernels().end()) node.kernel = kernel->second;
        node.inputs.assign(p.input().begin(), p.input().end());
        node.outputs.assign(p.output().begin(), p.output().end());
        for (auto const& in : node.inputs)
            if (!in.empty() && !names.has(in))
                return fail("ONNX node {} reads {}, which nothing before it defines", node.name, in);
        if (node.inputs.size() < required_inputs(node.op) && node.op != "Constant")
            return fail("ONNX {} at node {} has {} inputs", node.op, node.name, node.inputs.size());
        for (size_t i = 0; i < required_inputs(node.op) && i < node.inputs.size() && node.op != "Constant"; ++i)
            if (node.inputs[i].empty()) return fail("ONNX {} at node {} lacks input {}", node.op, node.name, i);
        for (auto const& a : p.attribute())
            node.attributes[a.name()] = TRY(build_attribute(a, "node " + node.name, &names));
        for (auto const& out : node.outputs) names.known.insert(out);
        if (node.op == "Constant") {
            if (node.outputs.size() != 1) return fail("ONNX Constant at node {} must have one output", node.name);
            graph->constants[node.outputs[0]] = TRY(constant_value(node));
            continue;
        }
        graph->nodes.push_back(std::move(node));
    }
    for (auto const& out : proto.output()) {
        if (!names.has(out.name())) return fail("ONNX graph output {} is never defined", out.name());
        graph->output_names.push_back(out.name());
    }
    return graph;
}

// ---- running ---------------------------------------------------------------------------------

Result<std::vector<Tensor>> run_graph(Graph const& graph, Scope const* parent, std::vector<Tensor> inputs) {
    Scope scope{&graph, parent, {}};
    for (size_t i = 0; i < inputs.size() && i < graph.input_names.size(); ++i)
        scope.values[graph.input_names[i]] = std::move(inputs[i]);
    std::vector<Tensor> args;
    for (Node const& node : graph.nodes) {
        args.clear();
        for (auto const& name : node.inputs) {
            if (name.empty()) {
                args.emplace_back();
                continue;
            }
            Tensor const* t = scope.find(name);
            if (t == nullptr) return fail("ONNX node {} reads {}, which has no value", node.name, name);
            args.push_back(*t);
        }
        auto out = TRY(node.kernel(node, args, scope));
        if (out.size() < node.outputs.size())
            return fail("ONNX {} at node {} gives {} outputs for {}", node.op, node.name, out.size(), node.outputs.size());
        for (size_t i = 0; i < node.outputs.size(); ++i)
            if (!node.outputs[i].empty()) scope.values[node.outputs[i]] = std::move(out[i]);
    }
    std::vector<Tensor> outputs;
    for (auto const& name : graph.output_names) {
        Tensor const* t = scope.find(name);
        if (t == nullptr) return fail("ONNX graph output {} has no value", name);
        outputs.push_back(*t);
    }
    return outputs;
}

}  // namespace

// ---- Model and Session -------------------------------------------------------------------------

Model::Model(std::shared_ptr<Graph const> graph, std::vector<ValueInfo> inputs, std::vector<ValueInfo> outputs,
             int64_t opset)
    : m_graph(std::move(graph)), m_inputs(std::move(inputs)), m_outputs(std::move(outputs)), m_opset(opset) {}

bool Model::has_output(std::string_view name) const {
    return std::any_of(m_outputs.begin(), m_outputs.end(), [&](ValueInfo const& v) { return v.name == name; });
}

namespace {

Tensor const* find_constant(Graph const& graph, std::string_view name) {
    if (auto it = graph.constants.find(std::string(name)); it != graph.constants.end()) return &it->second;
    for (Node const& node : graph.nodes)
        for (auto const& [key, a] : node.attributes)
            if (a.g)
                if (Tensor const* t = find_constant(*a.g, name)) return t;
    return nullptr;
}

}  // namespace

Tensor const* Model::constant(std::string_view name) const { return find_constant(*m_graph, name); }

Result<std::shared_ptr<Model const>> Model::parse(std::string_view bytes, std::string const& origin) {
    ::onnx::ModelProto proto;
    if (bytes.size() > size_t(INT32_MAX) || !proto.ParseFromArray(bytes.data(), int(bytes.size())))
        return fail("{} is not an ONNX model file", origin);
    int64_t opset = 0;
    for (auto const& o : proto.opset_import())
        if (o.domain().empty() || o.domain() == "ai.onnx") opset = o.version();
    // Graph errors read the same whichever file they come from; callers add the path.
    auto built = TRY(build_graph(proto.graph(), nullptr));
    std::vector<ValueInfo> inputs, outputs;
    for (auto const& in : proto.graph().input()) {
        // Inputs that an initializer fills are optional overrides; callers need not give them.
        if (built->constants.contains(in.name())) continue;
        inputs.push_back(value_info(in));
    }
    for (auto const& out : proto.graph().output()) outputs.push_back(value_info(out));
    return std::make_shared<Model const>(std::move(built), std::move(inputs), std::move(outputs), opset);
}

Result<std::shared_ptr<Model const>> Model::load(std::filesystem::path const& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return fail("cannot open ONNX model {}", path.string());
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) return fail("cannot read ONNX model {}", path.string());
    return parse(bytes, path.string());
}

Session::Session(std::shared_ptr<Model const> model) : m_model(std::move(model)) {}

Result<NamedTensors> Session::run(NamedTensors const& given) {
    Graph const& graph = m_model->graph();
    for (auto const& [name, tensor] : given) {
        bool declared = std::any_of(m_model->inputs().begin(), m_model->inputs().end(),
                                    [&](ValueInfo const& v) { return v.name == name; });
        if (!declared) return fail("the ONNX model has no input named {}", name);
    }
    std::unordered_map<std::string, Tensor> checked;
    for (ValueInfo const& info : m_model->inputs()) {
        auto it = given.find(info.name);
        if (it == given.end() || !it->second.valid()) return fail("ONNX input {} is missing", info.name);
        Tensor t = it->second;
        if (t.dtype() != info.dtype)
            return fail("ONNX input {} is {}, expected {}", info.name, pt::dtype_name(t.dtype()), pt::dtype_name(info.dtype));
        if (info.has_shape) {
            if (info.shape.empty() && t.ndim() == 1 && t.shape(0) == 1) t = pt::reshape(t, {});
            if (t.ndim() != int(info.shape.size()))
                return fail("ONNX input {} has rank {}, expected {}", info.name, it->second.ndim(), info.shape.size());
            for (size_t d = 0; d < info.shape.size(); ++d)
                if (info.shape[d] >= 0 && t.shape(int(d)) != info.shape[d])
                    return fail("ONNX input {} has shape {}, expected {} in dimension {}", info.name,
                                pt::shape_string(t.shape()), info.shape[d], d);
        }
        checked[info.name] = t;
    }
    // Inputs not given here are initializer-backed; the graph's constants hold their values.
    Scope root{&graph, nullptr, {}};
    for (auto& [name, t] : checked) root.values[name] = std::move(t);
    auto outputs = TRY(run_graph(graph, &root, {}));
    NamedTensors named;
    for (size_t i = 0; i < outputs.size(); ++i) named[graph.output_names[i]] = outputs[i];
    return named;
}

// ---- Silero voice activity -----------------------------------------------------------------------

namespace {

// One window through the interpreter: the probability, and the state replaced by stateN.
Result<float> interpreted_window(Session& session, std::vector<float> const& window, Tensor& state, Tensor const& sr) {
    Tensor input = pt::from_vector<float>(window, pt::Shape{1, int64_t(window.size())});
    auto outputs = TRY(session.run({{"input", input}, {"state", state}, {"sr", sr}}));
    Tensor const& out = outputs["output"];
    if (out.ndim() != 2 || out.size() < 1)
        return fail("Silero VAD output has shape {}, expected [1, 1]", pt::shape_string(out.shape()));
    float p = pt::astype(pt::slice(pt::slice(out, 0, 0, 1), 1, 0, 1), Dtype::f32).item<float>();
    Tensor const& next = outputs["stateN"];
    if (next.size() != 256) return fail("Silero VAD stateN holds {} values, expected 256", next.size());
    state = pt::reshape(pt::contiguous(pt::astype(next, Dtype::f32)), {2, 1, 128});
    return p;
}

bool agrees(float a, float b) { return std::fabs(a - b) <= 1e-4f * std::max(1.0f, std::fabs(b)); }

// The direct kernels for this model, when it holds the weights they need and they give the
// interpreter's answers (probability and state) on three windows of a tone with noise, the later
// ones on the state the earlier left. Otherwise nullptr and the interpreter scores every window.
std::unique_ptr<SileroKernels> checked_kernels(Session& session, Tensor const& sr) {
    auto kernels = SileroKernels::from_model(session.model());
    if (!kernels) return nullptr;
    Tensor state = pt::zeros({2, 1, 128});
    std::vector<float> fast_state(256, 0.0f), window(576);
    uint32_t noise = 12345;
    for (int k = 0; k < 3; ++k) {
        for (size_t i = 0; i < window.size(); ++i) {
            noise = noise * 1664525u + 1013904223u;
            double t = double(k * 512 + int(i)) / 16000.0;
            window[i] = float(0.4 * std::sin(2 * M_PI * (180 + 900 * t) * t) + 0.05 * (double(noise >> 8) / 16777216.0 - 0.5));
        }
        auto slow = interpreted_window(session, window, state, sr);
        if (!slow) return nullptr;
        float fast = kernels->step(window.data(), fast_state.data());
        if (!agrees(fast, *slow)) return nullptr;
        auto expected = state.to_vector<float>();
        for (size_t i = 0; i < expected.size(); ++i)
            if (!agrees(fast_state[i], expected[i])) return nullptr;
    }
    return kernels;
}

}  // namespace

Result<std::vector<float>> silero_window_probabilities(Session& session, std::span<float const> samples,
                                                       std::vector<float>* final_state) {
    constexpr size_t kWindow = 512, kContext = 64;
    if (!session.model().has_output("stateN")) return fail("Silero VAD model has no stateN output");
    if (!session.model().has_output("output")) return fail("Silero VAD model has no output named output");
    Tensor state = pt::zeros({2, 1, 128});
    Tensor sr = pt::from_vector<int64_t>(std::vector<int64_t>{16000}, pt::Shape{1});
    std::vector<float> window(kContext + kWindow, 0.0f);
    std::vector<float> probabilities;
    size_t count = (samples.size() + kWindow - 1) / kWindow;
    probabilities.reserve(count);
    // Worth the check only when there is more than a window or two to score.
    std::unique_ptr<SileroKernels> kernels = count > 4 ? checked_kernels(session, sr) : nullptr;
    std::vector<float> fast_state(256, 0.0f);
    for (size_t k = 0; k < count; ++k) {
        size_t start = k * kWindow, take = std::min(kWindow, samples.size() - start);
        std::fill(window.begin() + kContext, window.end(), 0.0f);
        std::copy_n(samples.begin() + std::ptrdiff_t(start), take, window.begin() + kContext);
        if (kernels) probabilities.push_back(kernels->step(window.data(), fast_state.data()));
        else probabilities.push_back(TRY(interpreted_window(session, window, state, sr)));
        // The next window sees the end of this one, zero-filled part included.
        std::copy(window.end() - kContext, window.end(), window.begin());
    }
    if (final_state != nullptr) *final_state = kernels ? fast_state : state.to_vector<float>();
    return probabilities;
}

}  // namespace platform::onnx

#pragma once

// platform/onnx: a small interpreter for ONNX model files on platform/tensor. It runs the
// operators our voice-activity model uses (docs/onnx.md lists them with their limits) and refuses
// any other at load.
//
//   auto model = TRY(platform::onnx::Model::load(path));     // immutable, shared between sessions
//   platform::onnx::Session session(model);                  // one per caller
//   auto outputs = TRY(session.run({{"input", x}, {"state", s}, {"sr", sr}}));
//
// Thread: a Model may be shared by any number of threads; a Session belongs to one caller.

#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/tensor/tensor.h"

namespace platform::onnx {

using NamedTensors = std::map<std::string, platform::tensor::Tensor>;

// A graph input or output as the file declares it. A dimension of -1 is symbolic or unknown.
struct ValueInfo {
    std::string name;
    platform::tensor::Dtype dtype = platform::tensor::Dtype::f32;
    bool has_shape = false;
    std::vector<int64_t> shape;
};

struct Graph;

class Model {
public:
    // Reads and checks a model file: every operator known, every value defined before it is read
    // (nested graphs may read the values of the graphs around them), every Constant and
    // initializer decoded, no external data.
    static Result<std::shared_ptr<Model const>> load(std::filesystem::path const& path);
    // The same from the file's bytes; `origin` names the source in messages.
    static Result<std::shared_ptr<Model const>> parse(std::string_view bytes, std::string const& origin);

    std::vector<ValueInfo> const& inputs() const { return m_inputs; }
    std::vector<ValueInfo> const& outputs() const { return m_outputs; }
    bool has_output(std::string_view name) const;
    int64_t opset() const { return m_opset; }
    Graph const& graph() const { return *m_graph; }
    // The constant (initializer or Constant node) of that name in the main graph or any nested
    // graph; nullptr when there is none. For callers that run a model they know with their own
    // kernels.
    platform::tensor::Tensor const* constant(std::string_view name) const;

    Model(std::shared_ptr<Graph const> graph, std::vector<ValueInfo> inputs, std::vector<ValueInfo> outputs,
          int64_t opset);

private:
    std::shared_ptr<Graph const> m_graph;
    std::vector<ValueInfo> m_inputs;
    std::vector<ValueInfo> m_outputs;
    int64_t m_opset = 0;
};

class Session {
public:
    explicit Session(std::shared_ptr<Model const> model);

    // Runs the graph. Every declared input must be given with its dtype and rank (a [1] tensor is
    // accepted for a declared scalar) and its fixed dimensions; names the model does not declare
    // are refused. Returns every graph output by name.
    Result<NamedTensors> run(NamedTensors const& inputs);

    Model const& model() const { return *m_model; }

private:
    std::shared_ptr<Model const> m_model;
};

// The Silero voice-activity model's speech probability for every 512-sample window of 16 kHz
// mono samples (the last window zero-filled), each window seen after the previous window's last
// 64 samples and with the recurrent state the previous window returned. `final_state`, when given,
// receives the state after the last window (256 values; zeros for empty audio).
Result<std::vector<float>> silero_window_probabilities(Session& session, std::span<float const> samples,
                                                       std::vector<float>* final_state = nullptr);

}  // namespace platform::onnx

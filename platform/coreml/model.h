#pragma once

// platform/coreml: model packages in a folder format of our own (docs/coreml-packages.md), compiled
// once into a checked copy and run by our own runners on platform/tensor.
//
//   auto compiled = TRY(platform::coreml::compile_model(package, build_dir));   // fresh temporary
//   auto model = TRY(platform::coreml::Model::load(compiled, {}));
//   auto out = TRY(model->predict({{"input_ids", ids}, ...}));
//
// Thread: a loaded Model is immutable apart from its runner's scratch, which predict() guards; it
// may be shared by threads.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/tensor/array.h"

namespace platform::onnx {
class Model;
}

namespace platform::coreml {

using MultiArrays = std::map<std::string, platform::tensor::Tensor>;

inline constexpr char const* kPackageManifestName = "model.fen.json";
inline constexpr char const* kCompiledManifestName = "compiled.fen.json";

// One named multi-array feature: its element type ("float32", "float16", "int32", "int64") and
// shape, where -1 marks a dimension of any length.
struct FeatureDescription {
    std::string name;
    std::string dtype;
    std::vector<int64_t> shape;
};

// What a package declares: its runner kind ("onnx" or "bert-token-classifier"), its features and
// the payload files beside the manifest.
struct PackageManifest {
    std::string format;
    int64_t version = 0;
    std::string kind;
    std::vector<FeatureDescription> inputs;
    std::vector<FeatureDescription> outputs;
    std::vector<std::string> payload;
};

// The features of a loaded model.
struct ModelDescription {
    std::string kind;
    std::vector<FeatureDescription> inputs;
    std::vector<FeatureDescription> outputs;
    // The feature named `name`, or null.
    FeatureDescription const* input(std::string_view name) const;
    FeatureDescription const* output(std::string_view name) const;
};

// Which processors a model may use. Every model runs on the CPU here; the value is accepted and
// kept so callers can say what they would want.
enum class ComputeUnits { all, cpuOnly, cpuAndGPU, cpuAndNeuralEngine };

struct ModelConfiguration {
    ComputeUnits computeUnits = ComputeUnits::all;
};

// Checks a package completely (manifest, payload, every operator or weight against the
// description) and writes its compiled copy into a new folder "<stem>-XXXXXX.mlmodelc" under
// `temp_parent`, whose path is returned. On failure nothing is left behind.
Result<std::filesystem::path> compile_model(std::filesystem::path const& package,
                                            std::filesystem::path const& temp_parent);

// Reads `model.fen.json` of a package (no payload checks).
Result<PackageManifest> read_package_manifest(std::filesystem::path const& package);

// Runs one loaded model. Implemented per kind.
class Runner {
public:
    virtual ~Runner() = default;
    // Inputs already checked against the description; outputs by name.
    virtual Result<MultiArrays> predict(MultiArrays const& inputs) = 0;
    // The ONNX model behind an "onnx" runner, for callers that drive sessions themselves.
    virtual std::shared_ptr<platform::onnx::Model const> onnx_model() const { return nullptr; }
};

class Model {
public:
    // Loads a compiled copy: its manifest, each file against its recorded sha256, then the runner.
    // An empty, partial or altered copy fails naming the copy and what is wrong.
    static Result<std::shared_ptr<Model>> load(std::filesystem::path const& compiled,
                                               ModelConfiguration const& configuration);

    ModelDescription const& description() const { return m_description; }
    ModelConfiguration const& configuration() const { return m_configuration; }
    // The random id the compile wrote, which tells one compiled copy from another.
    std::string const& compiled_id() const { return m_compiled_id; }
    std::filesystem::path const& path() const { return m_path; }

    // Checks every input against the description (name, dtype, rank, fixed dimensions; a [1] is
    // accepted for a scalar) and runs the model.
    Result<MultiArrays> predict(MultiArrays const& inputs);

    // The ONNX model of an "onnx" package (null for other kinds).
    std::shared_ptr<platform::onnx::Model const> onnx_model() const { return m_runner->onnx_model(); }

    Model(std::filesystem::path path, ModelDescription description, ModelConfiguration configuration,
          std::string compiled_id, std::unique_ptr<Runner> runner);

private:
    std::filesystem::path m_path;
    ModelDescription m_description;
    ModelConfiguration m_configuration;
    std::string m_compiled_id;
    std::mutex m_predict_mutex;  // predict() callers; the runner's scratch is not shared
    std::unique_ptr<Runner> m_runner;
};

// The runner of a package kind, checked against the manifest; `where` names the package or copy.
Result<std::unique_ptr<Runner>> open_runner(std::filesystem::path const& dir,
                                            PackageManifest const& manifest);

// Element types of features.
Result<platform::tensor::Dtype> feature_dtype(std::string_view name);

}  // namespace platform::coreml

// The "onnx" kind: one ONNX file run by platform/onnx.

#include "platform/coreml/manifest_json.h"
#include "platform/coreml/model.h"
#include "platform/onnx/onnx.h"

namespace platform::coreml {

namespace stdfs = std::filesystem;
namespace pt = platform::tensor;

namespace {

constexpr char const* kOnnxPayload = "model.onnx";

class OnnxRunner final : public Runner {
public:
    explicit OnnxRunner(std::shared_ptr<platform::onnx::Model const> model)
        : m_model(std::move(model)), m_session(m_model) {}

    Result<MultiArrays> predict(MultiArrays const& inputs) override {
        auto out = TRY(m_session.run(platform::onnx::NamedTensors(inputs.begin(), inputs.end())));
        return MultiArrays(out.begin(), out.end());
    }
    std::shared_ptr<platform::onnx::Model const> onnx_model() const override { return m_model; }

private:
    std::shared_ptr<platform::onnx::Model const> m_model;
    platform::onnx::Session m_session;  // guarded by Model::predict's lock
};

// A described feature must be the graph's value of that name, with its element type and, where
// the graph declares a shape, its rank and fixed dimensions.
Result<void> match(FeatureDescription const& f, std::vector<platform::onnx::ValueInfo> const& values,
                   std::string const& where, char const* side) {
    for (auto const& v : values) {
        if (v.name != f.name) continue;
        pt::Dtype dtype = TRY(feature_dtype(f.dtype));
        if (dtype != v.dtype)
            return fail("{}: {} {} is described as {} but the ONNX graph has {}", where, side, f.name,
                        f.dtype, pt::dtype_name(v.dtype));
        if (!v.has_shape) return {};
        if (v.shape.size() != f.shape.size())
            return fail("{}: {} {} is described with rank {} but the ONNX graph has rank {}", where, side,
                        f.name, f.shape.size(), v.shape.size());
        for (size_t d = 0; d < f.shape.size(); ++d)
            if (v.shape[d] >= 0 && f.shape[d] != v.shape[d])
                return fail("{}: {} {} dimension {} is described as {} but the ONNX graph has {}", where,
                            side, f.name, d, f.shape[d], v.shape[d]);
        return {};
    }
    return fail("{}: the ONNX graph has no {} named {}", where, side, f.name);
}

}  // namespace

Result<std::unique_ptr<Runner>> open_onnx_runner(stdfs::path const& dir, PackageManifest const& manifest) {
    std::string where = dir.string();
    if (manifest.payload != std::vector<std::string>{kOnnxPayload})
        return fail("{}: an onnx package holds exactly one payload file, {}", where, kOnnxPayload);
    auto model =
        TRY(with_context(platform::onnx::Model::load(dir / kOnnxPayload), (dir / kOnnxPayload).string()));
    if (manifest.inputs.size() != model->inputs().size())
        return fail("{}: {} inputs are described but the ONNX graph has {}", where, manifest.inputs.size(),
                    model->inputs().size());
    if (manifest.outputs.size() != model->outputs().size())
        return fail("{}: {} outputs are described but the ONNX graph has {}", where, manifest.outputs.size(),
                    model->outputs().size());
    for (auto const& f : manifest.inputs) TRY_VOID(match(f, model->inputs(), where, "input"));
    for (auto const& f : manifest.outputs) TRY_VOID(match(f, model->outputs(), where, "output"));
    return std::make_unique<OnnxRunner>(std::move(model));
}

}  // namespace platform::coreml

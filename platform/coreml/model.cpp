#include "platform/coreml/model.h"

#include <stdlib.h>

#include <random>
#include <set>

#include "platform/coreml/manifest_json.h"
#include "platform/fs/fs.h"
#include "platform/hub/hash.h"

namespace platform::coreml {

namespace stdfs = std::filesystem;
namespace pt = platform::tensor;

namespace {

// Manifests are small; anything larger is not one of ours.
constexpr std::size_t kMaxManifestBytes = 1 << 20;

bool plain_file_name(std::string const& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos && name != kPackageManifestName &&
           name != kCompiledManifestName;
}

Result<void> check_features(std::vector<FeatureDescription> const& features, std::string const& where,
                            char const* side) {
    std::set<std::string> seen;
    for (auto const& f : features) {
        if (f.name.empty()) return fail("{}: an {} feature has no name", where, side);
        if (!seen.insert(f.name).second)
            return fail("{}: {} feature {} is declared twice", where, side, f.name);
        TRY(with_context(feature_dtype(f.dtype), fmt::format("{}: {} feature {}", where, side, f.name)));
        if (f.shape.size() > 8)
            return fail("{}: {} feature {} has rank {}", where, side, f.name, f.shape.size());
        for (int64_t d : f.shape)
            if (d < -1 || d == 0) return fail("{}: {} feature {} has dimension {}", where, side, f.name, d);
    }
    return {};
}

Result<void> check_manifest(PackageManifest const& m, std::string const& where) {
    if (m.format != kPackageFormat)
        return fail("{}: format is \"{}\", expected \"{}\"", where, m.format, kPackageFormat);
    if (m.version != kFormatVersion) return fail("{}: format version {} is not supported", where, m.version);
    if (m.kind != "onnx" && m.kind != "bert-token-classifier")
        return fail("{}: unknown model kind \"{}\"", where, m.kind);
    TRY_VOID(check_features(m.inputs, where, "input"));
    TRY_VOID(check_features(m.outputs, where, "output"));
    std::set<std::string> seen;
    for (auto const& name : m.payload) {
        if (!plain_file_name(name))
            return fail("{}: payload name \"{}\" is not a plain file name", where, name);
        if (!seen.insert(name).second) return fail("{}: payload {} is listed twice", where, name);
    }
    return {};
}

std::string random_id() {
    std::random_device device;
    std::string id;
    for (int i = 0; i < 4; ++i) id += fmt::format("{:08x}", device());
    return id;
}

// Removes the folder unless released; compile leaves nothing behind on failure.
struct RemoveOnFailure {
    stdfs::path path;
    ~RemoveOnFailure() {
        if (!path.empty()) (void)platform::fs::remove_recursive(path);
    }
};

}  // namespace

Result<pt::Dtype> feature_dtype(std::string_view name) {
    if (name == "float32") return pt::Dtype::f32;
    if (name == "float16") return pt::Dtype::f16;
    if (name == "int32") return pt::Dtype::i32;
    if (name == "int64") return pt::Dtype::i64;
    return fail("unsupported multi-array type \"{}\"", name);
}

FeatureDescription const* ModelDescription::input(std::string_view name) const {
    for (auto const& f : inputs)
        if (f.name == name) return &f;
    return nullptr;
}

FeatureDescription const* ModelDescription::output(std::string_view name) const {
    for (auto const& f : outputs)
        if (f.name == name) return &f;
    return nullptr;
}

Result<PackageManifest> read_package_manifest(stdfs::path const& package) {
    std::error_code ec;
    if (!stdfs::is_directory(package, ec))
        return fail("{} is not a model package directory", package.string());
    stdfs::path manifest = package / kPackageManifestName;
    if (!stdfs::exists(manifest, ec)) {
        // Packages built for macOS carry Apple's own manifest and data folder.
        if (stdfs::exists(package / "Manifest.json", ec) ||
            stdfs::exists(package / "Data" / "com.apple.CoreML", ec))
            return fail(
                "{} is a Core ML package for macOS, which this system cannot run; expected model.fen.json "
                "(docs/coreml-packages.md)",
                package.string());
        return fail("{} holds no model.fen.json, so it is not a model package (docs/coreml-packages.md)",
                    package.string());
    }
    auto text = TRY(platform::fs::read_file(manifest, {.max_bytes = kMaxManifestBytes}));
    auto parsed = TRY(with_context(platform::json::read_text<PackageManifest>(text),
                                   "Failed to read " + manifest.string()));
    TRY_VOID(check_manifest(parsed, manifest.string()));
    return parsed;
}

Result<stdfs::path> compile_model(stdfs::path const& package, stdfs::path const& temp_parent) {
    PackageManifest manifest = TRY(read_package_manifest(package));
    std::error_code ec;
    for (auto const& name : manifest.payload) {
        auto status = stdfs::symlink_status(package / name, ec);
        if (!stdfs::is_regular_file(status))
            return fail("{}: payload file {} is missing or not a regular file", package.string(), name);
    }
    // Everything a load would refuse is refused here, before anything is written.
    TRY(open_runner(package, manifest));

    std::string stem = package.stem().string();
    if (stem.empty()) stem = "model";
    std::string pattern = (temp_parent / (stem + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr)
        return fail("Failed to create a compile folder in '{}': {}", temp_parent.string(),
                    platform::fs::errno_text(errno));
    RemoveOnFailure scratch{stdfs::path(pattern)};
    stdfs::path compiled = pattern + ".mlmodelc";
    stdfs::rename(scratch.path, compiled, ec);
    if (ec) return fail("Failed to create '{}': {}", compiled.string(), ec.message());
    scratch.path = compiled;

    CompiledManifest out{.format = kCompiledFormat,
                         .version = kFormatVersion,
                         .compileId = random_id(),
                         .manifest = manifest,
                         .sha256 = {}};
    for (auto const& name : manifest.payload) {
        stdfs::copy_file(package / name, compiled / name, ec);
        if (ec) return fail("Failed to copy {} into '{}': {}", name, compiled.string(), ec.message());
        out.sha256[name] = TRY(platform::hub::sha256_file_hex((compiled / name).string()));
    }
    auto text = TRY(platform::json::write_text(out, platform::json::Style::Pretty));
    TRY_VOID(platform::fs::write_file_atomic(compiled / kCompiledManifestName, text));
    scratch.path.clear();
    return compiled;
}

Model::Model(stdfs::path path, ModelDescription description, ModelConfiguration configuration,
             std::string compiled_id, std::unique_ptr<Runner> runner)
    : m_path(std::move(path)),
      m_description(std::move(description)),
      m_configuration(configuration),
      m_compiled_id(std::move(compiled_id)),
      m_runner(std::move(runner)) {}

Result<std::shared_ptr<Model>> Model::load(stdfs::path const& compiled,
                                           ModelConfiguration const& configuration) {
    std::error_code ec;
    if (!stdfs::is_directory(compiled, ec))
        return fail("{} is not a compiled model directory", compiled.string());
    stdfs::path manifest_path = compiled / kCompiledManifestName;
    if (!stdfs::exists(manifest_path, ec))
        return fail("{} is not a compiled model: it holds no {}", compiled.string(), kCompiledManifestName);
    auto text = TRY(platform::fs::read_file(manifest_path, {.max_bytes = kMaxManifestBytes}));
    auto parsed = TRY(with_context(platform::json::read_text<CompiledManifest>(text),
                                   "Failed to read " + manifest_path.string()));
    if (parsed.format != kCompiledFormat || parsed.version != kFormatVersion)
        return fail("{}: not a compiled model of format {} version {}", manifest_path.string(),
                    kCompiledFormat, kFormatVersion);
    TRY_VOID(check_manifest(parsed.manifest, manifest_path.string()));
    for (auto const& name : parsed.manifest.payload) {
        auto it = parsed.sha256.find(name);
        if (it == parsed.sha256.end())
            return fail("{}: payload file {} has no recorded checksum", manifest_path.string(), name);
        stdfs::path file = compiled / name;
        if (!stdfs::is_regular_file(stdfs::symlink_status(file, ec)))
            return fail("{}: payload file {} is missing", compiled.string(), name);
        auto hash = TRY(platform::hub::sha256_file_hex(file.string()));
        if (hash != it->second)
            return fail("{}: payload file {} does not match its recorded checksum", compiled.string(), name);
    }
    auto runner = TRY(open_runner(compiled, parsed.manifest));
    ModelDescription description{parsed.manifest.kind, parsed.manifest.inputs, parsed.manifest.outputs};
    return std::make_shared<Model>(compiled, std::move(description), configuration, parsed.compileId,
                                   std::move(runner));
}

Result<MultiArrays> Model::predict(MultiArrays const& inputs) {
    for (auto const& [name, value] : inputs)
        if (m_description.input(name) == nullptr) return fail("Model has no input named {}", name);
    for (auto const& f : m_description.inputs) {
        auto it = inputs.find(f.name);
        if (it == inputs.end() || !it->second.valid()) return fail("Model input {} is missing", f.name);
        pt::Tensor const& t = it->second;
        pt::Dtype want = TRY(feature_dtype(f.dtype));
        if (t.dtype() != want)
            return fail("Model input {} is {}, expected {}", f.name, pt::dtype_name(t.dtype()), f.dtype);
        bool scalar_as_one = f.shape.empty() && t.ndim() == 1 && t.shape(0) == 1;
        if (scalar_as_one) continue;
        if (t.ndim() != int(f.shape.size()))
            return fail("Model input {} has shape {}, expected rank {}", f.name, pt::shape_string(t.shape()),
                        f.shape.size());
        for (size_t d = 0; d < f.shape.size(); ++d)
            if (f.shape[d] >= 0 && t.shape(int(d)) != f.shape[d])
                return fail("Model input {} has shape {}, expected {} in dimension {}", f.name,
                            pt::shape_string(t.shape()), f.shape[d], d);
    }
    std::lock_guard lock(m_predict_mutex);
    return m_runner->predict(inputs);
}

Result<std::unique_ptr<Runner>> open_onnx_runner(stdfs::path const& dir, PackageManifest const& manifest);
Result<std::unique_ptr<Runner>> open_bert_runner(stdfs::path const& dir, PackageManifest const& manifest);

Result<std::unique_ptr<Runner>> open_runner(stdfs::path const& dir, PackageManifest const& manifest) {
    if (manifest.kind == "onnx") return open_onnx_runner(dir, manifest);
    if (manifest.kind == "bert-token-classifier") return open_bert_runner(dir, manifest);
    return fail("{}: unknown model kind \"{}\"", dir.string(), manifest.kind);
}

}  // namespace platform::coreml

#pragma once

// JSON forms of the package and compiled-copy manifests (docs/coreml-packages.md).

#include "platform/coreml/model.h"
#include "platform/json/json.h"

namespace platform::coreml {

inline auto const& json_schema(FeatureDescription const*) {
    using platform::json::field;
    static auto const s =
        platform::json::record<FeatureDescription>(
            "FeatureDescription", field("name", &FeatureDescription::name),
            field("dtype", &FeatureDescription::dtype), field("shape", &FeatureDescription::shape))
            .without_array_form();
    return s;
}

inline auto const& json_schema(PackageManifest const*) {
    using platform::json::field;
    static auto const s =
        platform::json::record<PackageManifest>(
            "PackageManifest", field("format", &PackageManifest::format),
            field("version", &PackageManifest::version), field("kind", &PackageManifest::kind),
            field("inputs", &PackageManifest::inputs), field("outputs", &PackageManifest::outputs),
            field("payload", &PackageManifest::payload))
            .without_array_form();
    return s;
}

struct CompiledManifest {
    std::string format;
    int64_t version = 0;
    std::string compileId;
    PackageManifest manifest;
    std::map<std::string, std::string> sha256;  // payload file name -> lower-case hex
};

inline auto const& json_schema(CompiledManifest const*) {
    using platform::json::field;
    static auto const s =
        platform::json::record<CompiledManifest>(
            "CompiledManifest", field("format", &CompiledManifest::format),
            field("version", &CompiledManifest::version), field("compileId", &CompiledManifest::compileId),
            field("manifest", &CompiledManifest::manifest), field("sha256", &CompiledManifest::sha256))
            .without_array_form();
    return s;
}

// `r`, its error led by "{prefix}: ".
template <class T>
Result<T> with_context(Result<T> r, std::string_view prefix) {
    if (!r) return std::unexpected(fmt::format("{}: {}", prefix, r.error()));
    return r;
}

inline constexpr char const* kPackageFormat = "fendra-model-package";
inline constexpr char const* kCompiledFormat = "fendra-compiled-model";
inline constexpr int64_t kFormatVersion = 1;

}  // namespace platform::coreml

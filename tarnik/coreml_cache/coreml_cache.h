#pragma once

// The compiled-model cache of the runtime's packaged models: a package is compiled once per model
// revision into "<modelDirectory>/build/<base>-<revision>.mlmodelc" and that copy is loaded on
// every later run.
//
// Thread: every operation may run on any thread at once, and in several processes; one copy's
// check, compile and move are serialised by a lock file beside it (build/<copy>.lock).

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/coreml/model.h"

namespace tarnik::coreml_cache {

struct CoreMLCompiledModelCache {
    // Revision files, first found with text wins.
    static constexpr std::array<std::string_view, 2> revisionMarkerNames = {"revision.fen.txt",
                                                                            "version.txt"};

    // Loads the compiled copy of `package` for the current revision of `modelDirectory`, compiling
    // it first when there is none or the one there does not load. `baseName` is used unchanged.
    static platform::Result<std::shared_ptr<platform::coreml::Model>> loadCompiledModel(
        std::filesystem::path const& package, std::filesystem::path const& modelDirectory,
        std::string const& baseName, platform::coreml::ModelConfiguration const& configuration);

    // The trimmed text of the first revision file with any, or nothing.
    static std::optional<std::string> readModelRevision(std::filesystem::path const& directory);

    // A non-empty text safe inside a folder name: letters, numbers, "." and "-" kept, other
    // characters "-", runs of "-" collapsed, "-" and "." trimmed; "unknown" when nothing is left.
    static std::string sanitizedBuildVersion(std::optional<std::string_view> revision);

    // The path of the compiled copy for a model directory, base name and (unsanitised) revision.
    static std::filesystem::path compiledModelPath(std::filesystem::path const& modelDirectory,
                                                   std::string const& baseName,
                                                   std::optional<std::string_view> revision);
};

}  // namespace tarnik::coreml_cache

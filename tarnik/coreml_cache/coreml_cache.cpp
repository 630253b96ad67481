#include "tarnik/coreml_cache/coreml_cache.h"

#include "platform/base/text.h"
#include "platform/fs/file_lock.h"
#include "platform/fs/fs.h"
#include "platform/tokenizers/unicode.h"

namespace tarnik::coreml_cache {

namespace stdfs = std::filesystem;
namespace unicode = platform::tokenizers::unicode;
using platform::Result;

namespace {

// Revision files hold a line of text; a larger file is not one.
constexpr std::size_t kMaxRevisionBytes = 64 << 10;

bool keeps(std::string_view cluster) {
    size_t i = 0;
    char32_t first = unicode::next_code_point(cluster, i);
    return unicode::is_letter(first) || unicode::is_number(first);
}

}  // namespace

std::optional<std::string> CoreMLCompiledModelCache::readModelRevision(stdfs::path const& directory) {
    for (std::string_view name : revisionMarkerNames) {
        stdfs::path file = directory / name;
        std::error_code ec;
        if (!stdfs::exists(file, ec) || stdfs::is_directory(file, ec)) continue;
        auto text = platform::fs::read_regular_file(file, {.max_bytes = kMaxRevisionBytes});
        if (!text || !unicode::is_valid_utf8(*text)) continue;
        std::string_view trimmed = platform::trim(*text);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return std::nullopt;
}

std::string CoreMLCompiledModelCache::sanitizedBuildVersion(std::optional<std::string_view> revision) {
    if (!revision) return "unknown";
    std::string_view trimmed = platform::trim(*revision);
    std::string out;
    for (std::string_view cluster : unicode::grapheme_clusters(trimmed)) {
        if (cluster == "." || cluster == "-" || keeps(cluster)) {
            if (cluster == "-" && !out.empty() && out.back() == '-') continue;
            out += cluster;
        } else if (out.empty() || out.back() != '-') {
            out += '-';
        }
    }
    size_t begin = out.find_first_not_of("-.");
    if (begin == std::string::npos) return "unknown";
    size_t end = out.find_last_not_of("-.");
    return out.substr(begin, end - begin + 1);
}

stdfs::path CoreMLCompiledModelCache::compiledModelPath(stdfs::path const& modelDirectory,
                                                        std::string const& baseName,
                                                        std::optional<std::string_view> revision) {
    return modelDirectory / "build" / (baseName + "-" + sanitizedBuildVersion(revision) + ".mlmodelc");
}

Result<std::shared_ptr<platform::coreml::Model>> CoreMLCompiledModelCache::loadCompiledModel(
    stdfs::path const& package, stdfs::path const& modelDirectory, std::string const& baseName,
    platform::coreml::ModelConfiguration const& configuration) {
    auto revision = readModelRevision(modelDirectory);
    stdfs::path copy = compiledModelPath(modelDirectory, baseName, revision);
    stdfs::path build = copy.parent_path();
    // The lock file lives in build/, so build/ is made before the first look at the copy; a file
    // named "build" in the way still fails before anything is compiled.
    TRY_VOID(platform::fs::create_directories(build));
    // Two jobs on one revision would otherwise delete each other's fresh copy; the one that waited
    // finds the winner's copy and loads it.
    auto lock = TRY(platform::fs::FileLock::acquire(copy.string() + ".lock"));
    std::error_code ec;
    if (stdfs::exists(stdfs::symlink_status(copy, ec))) {
        auto loaded = platform::coreml::Model::load(copy, configuration);
        if (loaded) return loaded;
        (void)platform::fs::remove_recursive(copy);
    }
    stdfs::path compiled = TRY(platform::coreml::compile_model(package, build));
    if (stdfs::exists(stdfs::symlink_status(copy, ec))) {
        auto removed = platform::fs::remove_recursive(copy);
        if (!removed) {
            (void)platform::fs::remove_recursive(compiled);
            return std::unexpected(removed.error());
        }
    }
    stdfs::rename(compiled, copy, ec);
    if (ec) {
        (void)platform::fs::remove_recursive(compiled);
        return platform::fail("Failed to move '{}' to '{}': {}", compiled.string(), copy.string(),
                              ec.message());
    }
    return platform::coreml::Model::load(copy, configuration);
}

}  // namespace tarnik::coreml_cache

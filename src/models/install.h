#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/result.h"

// Putting fetched model files in place. Archives are unpacked with every entry checked: links,
// absolute names and names that climb out of the model folder are refused, so an archive can
// never write outside the folder it is unpacked into.
namespace fendra::models {

using platform::Result;

// Copies a hub snapshot folder (links followed) into a fresh model folder.
Result<void> materialize_snapshot(std::filesystem::path const& snapshot_dir,
                                  std::filesystem::path const& model_dir);

// Wraps the one downloaded ONNX file `source` (relative to `model_dir`) as the model package
// `package_name` inside `model_dir` and removes the file and the folders it leaves empty.
// Fails naming the file when it is not a model the ONNX runner can load.
Result<void> wrap_as_model_package(std::filesystem::path const& model_dir, std::string const& source,
                                   std::string const& package_name);

// Copies a folder tree, following links, so the destination holds plain files.
Result<void> copy_dir_recursive(std::filesystem::path const& from, std::filesystem::path const& to);

// Installs a folder of direct downloads into a fresh model folder: tar.gz/.tgz and .zip files
// are unpacked into the model folder itself, everything else copied to its relative path.
Result<void> materialize_direct_download(std::filesystem::path const& download_dir,
                                         std::filesystem::path const& model_dir);

// Appends the paths (relative to `root`) of every regular file below `dir`, depth first.
Result<void> collect_files_recursive(std::filesystem::path const& root, std::filesystem::path const& dir,
                                     std::vector<std::filesystem::path>& out);

Result<void> extract_zip_archive(std::filesystem::path const& archive,
                                 std::filesystem::path const& model_dir);
Result<void> extract_tar_gz_archive(std::filesystem::path const& archive,
                                    std::filesystem::path const& model_dir);

// Installs a model folder as one step: `fill` fills a staging folder beside `model_dir`, which
// then takes the place of `model_dir` (replace_folder). On any failure `model_dir` is left exactly
// as it was and the staging folder is removed, so a half-filled folder never becomes visible.
// Staging folders of `model_dir` left behind by a run that crashed are removed first.
Result<void> install_model_folder(
    std::filesystem::path const& model_dir,
    std::function<Result<void>(std::filesystem::path const& staging)> const& fill);

// Puts the folder `fresh` in the place of the existing folder `target`: in one step where the
// file system can exchange two names, else by moving `target` to `aside` and `fresh` into place,
// with `target` moved back when that fails. `exchange` answers 0 or an errno value.
int exchange_paths(std::filesystem::path const& a, std::filesystem::path const& b);
Result<void> replace_folder(
    std::filesystem::path const& fresh, std::filesystem::path const& target, std::filesystem::path const& aside,
    std::function<int(std::filesystem::path const&, std::filesystem::path const&)> const& exchange);

}  // namespace fendra::models

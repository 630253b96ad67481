#pragma once

// Test support: Whisper model folders of random weights written by
// scripts/golden/morvel_whisper_fixtures.py and the PyTorch reference outputs of
// scripts/golden/morvel_whisper_reference.py, generated once per build folder (the folder name
// carries a hash of both scripts, so an edited script makes new ones).

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "platform/base/result.h"
#include "platform/process/process.h"

namespace morvel::test {

inline std::filesystem::path testdata_cache() {
    if (char const* env = std::getenv("FENDRA_TESTDATA_CACHE"); env != nullptr && *env != '\0') return env;
    char const* home = std::getenv("HOME");
    return std::filesystem::path(home != nullptr ? home : "/") / ".cache" / "fendra-testdata";
}

inline std::filesystem::path gpt2_tokenizer() {
    return testdata_cache() / "tokenizers" / "gpt2" / "tokenizer.json";
}

inline std::string file_text(std::filesystem::path const& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::filesystem::path golden_script(char const* name) {
    return std::filesystem::path(FENDRA_SOURCE_DIR) / "scripts" / "golden" / name;
}

// Runs the python of Debian's packages (numpy, torch) on a script with arguments.
inline platform::Result<void> run_python(std::vector<std::string> args) {
    platform::process::Command c{"/usr/bin/python3", std::move(args)};
    auto out = TRY(platform::process::run(c));
    if (!out.success()) return platform::fail("python failed ({}): {}", out.status_text(), out.stderr_bytes);
    return {};
}

// A folder made once under the build folder by `make` (which writes into the folder it is given);
// concurrent test processes each build their own and the first rename wins.
inline platform::Result<std::filesystem::path> cached_folder(
    std::string const& name, std::function<platform::Result<void>(std::filesystem::path const&)> const& make) {
    size_t const hash = std::hash<std::string>{}(file_text(golden_script("morvel_whisper_fixtures.py")) +
                                                 file_text(golden_script("morvel_whisper_reference.py")));
    auto const root = std::filesystem::path(FENDRA_BUILD_DIR) / "testdata" / "morvel_whisper";
    auto const dir = root / fmt::format("{}-{:016x}", name, hash);
    if (std::filesystem::exists(dir)) return dir;
    std::filesystem::create_directories(root);
    auto const tmp = root / fmt::format(".{}-{}", name, getpid());
    std::filesystem::remove_all(tmp);
    std::filesystem::create_directories(tmp);
    if (auto ok = make(tmp); !ok) {
        std::filesystem::remove_all(tmp);
        return std::unexpected(ok.error());
    }
    std::error_code ec;
    std::filesystem::rename(tmp, dir, ec);
    if (ec) std::filesystem::remove_all(tmp);  // another process got there first
    // Folders made by earlier versions of the scripts are of no further use.
    for (auto const& entry : std::filesystem::directory_iterator(root, ec)) {
        std::string const file = entry.path().filename().string();
        if (file.starts_with(name + "-") && file.size() == name.size() + 17 && entry.path() != dir)
            std::filesystem::remove_all(entry.path(), ec);
    }
    return dir;
}

// A model folder: `args` are the fixture script's options after the folder.
inline platform::Result<std::filesystem::path> whisper_folder(std::string const& name,
                                                              std::vector<std::string> const& args) {
    return cached_folder(name, [&](std::filesystem::path const& dir) -> platform::Result<void> {
        std::vector<std::string> a{golden_script("morvel_whisper_fixtures.py").string(), dir.string(), "--gpt2",
                                   gpt2_tokenizer().string()};
        a.insert(a.end(), args.begin(), args.end());
        return run_python(a);
    });
}

// The reference outputs of a folder ("reference.safetensors" inside the returned folder).
inline platform::Result<std::filesystem::path> reference_outputs(std::string const& name,
                                                                 std::filesystem::path const& model) {
    return cached_folder(name, [&](std::filesystem::path const& dir) -> platform::Result<void> {
        return run_python({golden_script("morvel_whisper_reference.py").string(), model.string(),
                           (dir / "reference.safetensors").string()});
    });
}

}  // namespace morvel::test

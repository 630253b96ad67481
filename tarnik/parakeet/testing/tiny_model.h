#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "platform/fs/file_lock.h"

// The tiny random Parakeet folder, its 3 s espeak-ng clip and the PyTorch reference, written once
// per build folder by scripts/golden/parakeet_reference.py (rewritten when the script changes).
namespace tarnik::parakeet::testing {

// The folder holding model/, clip.wav and reference.safetensors; empty on failure.
inline std::filesystem::path tiny_model_dir() {
    namespace stdfs = std::filesystem;
    stdfs::path script = stdfs::path(FENDRA_SOURCE_DIR) / "scripts" / "golden" / "parakeet_reference.py";
    std::ifstream in(script);
    std::stringstream text;
    text << in.rdbuf();
    std::string stamp = std::to_string(std::hash<std::string>{}(text.str()));
    stdfs::path dir = stdfs::path(FENDRA_BUILD_DIR) / "testdata" / "parakeet_tiny";
    stdfs::create_directories(dir.parent_path());
    // ctest runs every case in its own process: one of them writes, the others wait.
    auto lock = platform::fs::FileLock::acquire(dir.parent_path() / "parakeet_tiny.lock");
    if (!lock) return {};
    std::ifstream old(dir / "stamp");
    std::string have;
    std::getline(old, have);
    if (have != stamp) {
        stdfs::remove_all(dir);
        std::string cmd = "/usr/bin/python3 '" + script.string() + "' '" + dir.string() + "' >/dev/null";
        if (std::system(cmd.c_str()) != 0) return {};
        std::ofstream(dir / "stamp") << stamp << "\n";
    }
    return dir;
}

}  // namespace tarnik::parakeet::testing

#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/fs/file_lock.h"

// Test fixtures of the recogniser: the tiny random model folders and their PyTorch references,
// written once per build folder by scripts/golden/whisper_tiny_models.py (rewritten when the
// script changes), and the asset folder the build makes beside the test binary.
namespace tarnik::whisper::testing {

inline std::filesystem::path assets_dir() {
    return std::filesystem::path(FENDRA_BUILD_DIR) / "tarnik_tarnik.bundle" / "Contents" / "Resources";
}

// The folder holding en/, multi/ and their *_reference.safetensors; empty on failure.
inline std::filesystem::path tiny_models_dir() {
    namespace stdfs = std::filesystem;
    stdfs::path script = stdfs::path(FENDRA_SOURCE_DIR) / "scripts" / "golden" / "whisper_tiny_models.py";
    std::ifstream in(script);
    std::stringstream text;
    text << in.rdbuf();
    std::string stamp = std::to_string(std::hash<std::string>{}(text.str()));
    stdfs::path dir = stdfs::path(FENDRA_BUILD_DIR) / "testdata" / "whisper_tiny";
    stdfs::create_directories(dir.parent_path());
    // ctest runs every case in its own process: one of them writes, the others wait.
    auto lock = platform::fs::FileLock::acquire(dir.parent_path() / "whisper_tiny.lock");
    if (!lock) return {};
    std::ifstream old(dir / "stamp");
    std::string have;
    std::getline(old, have);
    if (have != stamp) {
        stdfs::remove_all(dir);
        std::string cmd = "/usr/bin/python3 '" + script.string() + "' '" + dir.string() + "'";
        if (std::system(cmd.c_str()) != 0) return {};
        std::ofstream(dir / "stamp") << stamp << "\n";
    }
    return dir;
}

}  // namespace tarnik::whisper::testing

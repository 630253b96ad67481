#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "platform/fs/file_lock.h"

// Test fixtures of the Gemma 3 engine: the tiny seeded model folders and their PyTorch references,
// written once per build folder by scripts/golden/gemma3_fixtures.py (again when the script
// changes). `extra` adds arguments and names its own folder (the vocabulary-262144 model).
namespace tarnik::gemma3::testing {

inline std::filesystem::path script_path() {
    return std::filesystem::path(FENDRA_SOURCE_DIR) / "scripts" / "golden" / "gemma3_fixtures.py";
}

inline std::filesystem::path fixtures_dir(std::string const& name = "gemma3_tiny", std::string const& extra = "") {
    namespace stdfs = std::filesystem;
    std::ifstream in(script_path());
    std::stringstream text;
    text << in.rdbuf();
    std::string stamp = std::to_string(std::hash<std::string>{}(text.str() + extra));
    stdfs::path dir = stdfs::path(FENDRA_BUILD_DIR) / "testdata" / name;
    stdfs::create_directories(dir.parent_path());
    // ctest runs every case in its own process: one of them writes, the others wait.
    auto lock = platform::fs::FileLock::acquire(dir.parent_path() / (name + ".lock"));
    if (!lock) return {};
    std::ifstream old(dir / "stamp");
    std::string have;
    std::getline(old, have);
    if (have != stamp) {
        stdfs::remove_all(dir);
        std::string cmd = "/usr/bin/python3 '" + script_path().string() + "' '" + dir.string() + "' " + extra;
        if (std::system(cmd.c_str()) != 0) return {};
        std::ofstream(dir / "stamp") << stamp << "\n";
    }
    return dir;
}

}  // namespace tarnik::gemma3::testing

#pragma once

// Test fixtures written by the golden scripts (scripts/golden/*.py under Debian's python3 with numpy
// and torch): a folder made once per build folder and made again when a script or the arguments
// change. ctest runs every case in its own process, so one process writes while the others wait on
// a lock, and nobody pays for the scripts twice.

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fs/file_lock.h"
#include "platform/process/process.h"

namespace platform::fs::testing {

inline std::filesystem::path golden_script(std::string const& file) {
    return std::filesystem::path(FENDRA_SOURCE_DIR) / "scripts" / "golden" / file;
}

// FENDRA_BUILD_DIR/testdata/<name>, filled by `make` (given the folder, empty) unless its stamp
// (a hash of the scripts' text and `key`) is current. Empty on failure, with the reason in `why`
// when given.
inline std::filesystem::path stamped_fixture(std::string const& name, std::vector<std::string> const& scripts,
                                             std::string const& key,
                                             std::function<bool(std::filesystem::path const&)> const& make,
                                             std::string* why = nullptr) {
    namespace stdfs = std::filesystem;
    std::string text = key;
    for (auto const& s : scripts) {
        std::ifstream in(golden_script(s), std::ios::binary);
        std::stringstream body;
        body << in.rdbuf();
        text += "\n" + s + "\n" + body.str();
    }
    std::string const stamp = std::to_string(std::hash<std::string>{}(text));
    stdfs::path const dir = stdfs::path(FENDRA_BUILD_DIR) / "testdata" / name;
    stdfs::create_directories(dir.parent_path());
    auto lock = FileLock::acquire(dir.parent_path() / (name + ".lock"));
    if (!lock) {
        if (why) *why = lock.error();
        return {};
    }
    std::ifstream old(dir / "stamp");
    std::string have;
    std::getline(old, have);
    if (have == stamp) return dir;
    std::error_code ec;
    stdfs::remove_all(dir, ec);
    stdfs::create_directories(dir);
    if (!make(dir)) {
        stdfs::remove_all(dir, ec);
        if (why && why->empty()) *why = "the fixture scripts failed for " + name;
        return {};
    }
    std::ofstream(dir / "stamp") << stamp << "\n";
    return dir;
}

// The same, made by running each script in turn as `python3 script FOLDER args...`.
inline std::filesystem::path script_fixture(std::string const& name, std::vector<std::string> const& scripts,
                                            std::vector<std::string> const& args = {}, std::string* why = nullptr) {
    std::string key;
    for (auto const& a : args) key += a + "\n";
    return stamped_fixture(
        name, scripts, key,
        [&](std::filesystem::path const& dir) {
            for (auto const& s : scripts) {
                std::vector<std::string> argv{golden_script(s).string(), dir.string()};
                argv.insert(argv.end(), args.begin(), args.end());
                auto out = platform::process::run({.program = "/usr/bin/python3", .args = argv});
                if (!out || !out->success()) {
                    if (why) *why = s + ": " + (out ? out->stderr_bytes : out.error());
                    return false;
                }
            }
            return true;
        },
        why);
}

}  // namespace platform::fs::testing

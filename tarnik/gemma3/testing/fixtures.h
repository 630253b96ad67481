#pragma once

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fs/testing/script_fixture.h"

// Test fixtures of the Gemma 3 engine: the tiny seeded model folders and their PyTorch references,
// written once per build folder by scripts/golden/gemma3_fixtures.py (again when the script
// changes). `extra` adds arguments and names its own folder (the vocabulary-262144 model).
namespace tarnik::gemma3::testing {

inline std::filesystem::path script_path() {
    return std::filesystem::path(FENDRA_SOURCE_DIR) / "scripts" / "golden" / "gemma3_fixtures.py";
}

inline std::filesystem::path fixtures_dir(std::string const& name = "gemma3_tiny", std::string const& extra = "") {
    std::vector<std::string> args;
    std::istringstream words(extra);
    for (std::string w; words >> w;) args.push_back(w);
    return platform::fs::testing::script_fixture(name, {"gemma3_fixtures.py"}, args);
}

}  // namespace tarnik::gemma3::testing

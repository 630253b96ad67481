#pragma once

// The tiny F5-TTS and Vocos folders of scripts/golden/{f5tts,vocos}_fixtures.py with their
// reference outputs, written once per test process into a scratch folder removed at exit.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/fs/temp_dir.h"
#include "platform/process/process.h"

namespace tarnik::f5tts::testing {

inline std::filesystem::path const& speech_fixtures() {
    static std::unique_ptr<platform::fs::TempDir> const dir = [] {
        auto made = platform::fs::TempDir::create("f5tts-fixtures");
        EXPECT_TRUE(made) << made.error();
        auto owned = std::make_unique<platform::fs::TempDir>(std::move(*made));
        for (char const* script : {"vocos_fixtures.py", "f5tts_fixtures.py"}) {
            std::string const path = std::string(FENDRA_SOURCE_DIR) + "/scripts/golden/" + script;
            auto out = platform::process::run({.program = "/usr/bin/python3", .args = {path, owned->path().string()}});
            EXPECT_TRUE(out && out->exit_code == 0) << script << ": " << (out ? out->stderr_bytes : out.error());
        }
        return owned;
    }();
    return dir->path();
}

}  // namespace tarnik::f5tts::testing

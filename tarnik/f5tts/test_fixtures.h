#pragma once

// The tiny F5-TTS and Vocos folders of scripts/golden/{f5tts,vocos}_fixtures.py with their
// reference outputs, written once per build folder (again when a script changes).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/fs/testing/script_fixture.h"

namespace tarnik::f5tts::testing {

inline std::filesystem::path const& speech_fixtures() {
    static std::filesystem::path const dir = [] {
        std::string why;
        auto made = platform::fs::testing::script_fixture("f5tts_vocos", {"vocos_fixtures.py", "f5tts_fixtures.py"}, {},
                                                          &why);
        EXPECT_FALSE(made.empty()) << why;
        return made;
    }();
    return dir;
}

}  // namespace tarnik::f5tts::testing

#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/fs/testing/script_fixture.h"

// Test fixtures of the recogniser: the tiny random model folders and their PyTorch references,
// written once per build folder by scripts/golden/whisper_tiny_models.py (rewritten when the
// script changes), and the asset folder the build makes beside the test binary.
namespace tarnik::whisper::testing {

inline std::filesystem::path assets_dir() {
    return std::filesystem::path(FENDRA_BUILD_DIR) / "tarnik_tarnik.bundle" / "Contents" / "Resources";
}

// The folder holding en/, multi/ and their *_reference.safetensors; empty on failure.
inline std::filesystem::path tiny_models_dir() {
    return platform::fs::testing::script_fixture("whisper_tiny", {"whisper_tiny_models.py"});
}

}  // namespace tarnik::whisper::testing

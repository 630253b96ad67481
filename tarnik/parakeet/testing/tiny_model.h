#pragma once

#include <filesystem>

#include "platform/fs/testing/script_fixture.h"

// The tiny random Parakeet folder, its 3 s espeak-ng clip and the PyTorch reference, written once
// per build folder by scripts/golden/parakeet_reference.py (rewritten when the script changes).
namespace tarnik::parakeet::testing {

// The folder holding model/, clip.wav and reference.safetensors; empty on failure.
inline std::filesystem::path tiny_model_dir() {
    return platform::fs::testing::script_fixture("parakeet_tiny", {"parakeet_reference.py"});
}

}  // namespace tarnik::parakeet::testing

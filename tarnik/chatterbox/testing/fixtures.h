#pragma once

// Tiny Chatterbox model folders for tests: seeded random weights in the real key layouts, written
// with the project's safetensors writer, a hand-made BPE tokenizer.json and config.json. Used by
// this module's tests and by the tests of the synthesiser's other half and its job.

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/base/result.h"
#include "platform/tensor/module.h"

namespace tarnik::chatterbox::testing {

using platform::Result;
using platform::tensor::Module;
using platform::tensor::ParameterMap;

// Every parameter of `module` under `prefix`, filled from a generator seeded with `seed`: 1-D
// "weight" entries (norm scales) near 1, everything else normal with standard deviation `scale`.
ParameterMap random_parameters(Module const& module, std::string const& prefix, uint64_t seed, float scale = 0.1f);

// A small byte-free BPE tokenizer.json (Whitespace pre-tokenizer): "[STOP]" 0, "[UNK]" 1,
// "[SPACE]" 2, "[START]" 3, the ASCII letters, digits and common punctuation, and a few merges.
std::string fixture_tokenizer_json();

// Writes <dir>/model.safetensors (the given tensors plus seeded tiny voice-encoder "ve." keys),
// tokenizer.json and config.json ({} unless given), creating the folder.
Result<void> write_fixture_model_dir(std::filesystem::path const& dir, ParameterMap const& extra_tensors = {},
                                     std::string const& config_json = "{}", uint64_t seed = 34);
// Writes <dir>/model.safetensors with a tiny speech tokenizer's seeded weights (no prefix).
Result<void> write_fixture_speech_tokenizer_dir(std::filesystem::path const& dir, uint64_t seed = 35);

}  // namespace tarnik::chatterbox::testing

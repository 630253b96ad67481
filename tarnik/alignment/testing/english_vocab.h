#pragma once

#include <filesystem>
#include <string>

#include "platform/base/result.h"

// Test support shared by the aligner's, the job's and the benchmark's tests.
namespace tarnik::alignment::testing {

// The 32-class English character vocabulary of the public CTC checkpoints ("<pad>" 0, "<s>" 1,
// "</s>" 2, "<unk>" 3, "|" 4, capitals by frequency, apostrophe 27) as vocab.json text.
std::string english_ctc_vocab_json();
// Writes vocab.json into `dir` (the tokenizer's other files are optional).
platform::Result<void> write_english_ctc_vocab(std::filesystem::path const& dir);

}  // namespace tarnik::alignment::testing

#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "morvel/whisper/result.h"
#include "morvel/whisper/tokenizer.h"

// Text helpers of result building and the grouping of timed tokens into words.
namespace morvel::whisper::transcribe_utils {

// `text` without "<|d.d|>" timestamp texts, trimmed, white-space runs as one blank.
std::string clean_timestamp_tokens(std::string_view text);

// Whether a window's whole text stands for no speech (empty, a known placeholder word, a short
// text without letters or digits, or a bracketed lower-case note).
bool is_placeholder_text(std::string_view text);

// Text bytes over zlib (level 6) bytes; 0 for an empty text or a failed compression.
float compression_ratio(std::string_view text);

// Words of the decoded text ids with their start (the first token's time) and end (the next
// token's time, or `end`). `token_probs`, one per id of `ids` (or empty), give each word's
// confidence as the mean over its tokens; without them a word's confidence is 0.
std::vector<result::WordTimestamp> distribute_token_timestamps_to_words(std::vector<uint32_t> const& ids,
                                                                        tokenizer::Tokenizer const& tokenizer,
                                                                        std::vector<double> const& times, double end,
                                                                        std::vector<float> const& token_probs = {});

}  // namespace morvel::whisper::transcribe_utils

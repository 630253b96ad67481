#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

// The character vocabulary of a wav2vec2 CTC model (vocab.json, tokenizer_config.json and
// special_tokens_map.json of its directory): token ids for the aligner, and CTC greedy decoding
// (repeats grouped, blanks dropped) with character and word offsets in model frames.
namespace tarnik::wav2vec2 {

struct Wav2Vec2CTCCharOffset {
    std::string character;
    int64_t start_offset = 0;  // frames, inclusive
    int64_t end_offset = 0;    // frames, exclusive
    bool operator==(Wav2Vec2CTCCharOffset const&) const = default;
};

struct Wav2Vec2CTCWordOffset {
    std::string word;
    int64_t start_offset = 0;
    int64_t end_offset = 0;
    bool operator==(Wav2Vec2CTCWordOffset const&) const = default;
};

struct Wav2Vec2CTCDecodeResult {
    std::string text;
    std::vector<Wav2Vec2CTCCharOffset> char_offsets;  // empty unless asked for
    std::vector<Wav2Vec2CTCWordOffset> word_offsets;  // empty unless asked for
};

// Thread: an immutable value once loaded; decoding from any thread.
class Wav2Vec2CTCTokenizer {
public:
    // The most ids the dense id-to-token table covers; a vocabulary whose largest id lies beyond
    // it (a file with a huge id) keeps a sparse table instead of allocating up to that id.
    static constexpr int64_t kDenseDecoderLimit = int64_t{1} << 22;

    // Reads the three files of `dir` (the two optional ones only when present). `target_lang`
    // picks the inner map of a per-language vocab.json, else its "target_lang" setting does.
    static platform::Result<Wav2Vec2CTCTokenizer> load_from_directory(std::filesystem::path const& dir,
                                                                      std::optional<std::string> target_lang);

    // Token string to id, as read from vocab.json.
    std::map<std::string, int64_t> const& encoder() const { return m_encoder; }
    // The token of an id; empty when no token has it (negative, beyond the largest, or unused).
    std::string_view token_for_id(int64_t id) const;
    // One past the largest id (1 for an empty map): the length of the id-to-token table.
    int64_t decoder_size() const { return m_decoder_size; }

    std::string const& word_delimiter_token() const { return m_word_delimiter_token; }
    std::string const& replace_word_delimiter_char() const { return m_replace_word_delimiter_char; }
    bool do_lower_case() const { return m_do_lower_case; }
    std::string const& pad_token() const { return m_pad_token; }
    std::string const& unk_token() const { return m_unk_token; }
    std::string const& bos_token() const { return m_bos_token; }
    std::string const& eos_token() const { return m_eos_token; }
    // The CTC blank.
    int64_t pad_token_id() const { return m_pad_token_id; }
    std::optional<int64_t> word_delimiter_token_id() const { return m_word_delimiter_token_id; }

    std::string decode(std::vector<int64_t> const& ids, bool group_tokens, bool spaces_between_special_tokens) const;
    Wav2Vec2CTCDecodeResult decode_with_offsets(std::vector<int64_t> const& ids, bool group_tokens,
                                                bool spaces_between_special_tokens, bool output_char_offsets,
                                                bool output_word_offsets) const;
    std::vector<std::string> decode_batch(std::vector<std::vector<int64_t>> const& batch, bool group_tokens,
                                          bool spaces_between_special_tokens) const;
    std::vector<Wav2Vec2CTCDecodeResult> decode_batch_with_offsets(std::vector<std::vector<int64_t>> const& batch,
                                                                   bool group_tokens,
                                                                   bool spaces_between_special_tokens,
                                                                   bool output_char_offsets,
                                                                   bool output_word_offsets) const;

private:
    Wav2Vec2CTCDecodeResult decode_internal(std::vector<int64_t> const& ids, bool group_tokens,
                                            bool spaces_between_special_tokens, bool output_char_offsets,
                                            bool output_word_offsets) const;

    std::map<std::string, int64_t> m_encoder;
    std::vector<std::string> m_dense_decoder;        // when the largest id is below the limit
    std::map<int64_t, std::string> m_sparse_decoder;  // otherwise
    int64_t m_decoder_size = 1;
    std::string m_word_delimiter_token = "|";
    std::string m_replace_word_delimiter_char = " ";
    bool m_do_lower_case = false;
    std::string m_pad_token = "<pad>";
    std::string m_unk_token = "<unk>";
    std::string m_bos_token = "<s>";
    std::string m_eos_token = "</s>";
    int64_t m_pad_token_id = 0;
    std::optional<int64_t> m_word_delimiter_token_id;
};

}  // namespace tarnik::wav2vec2

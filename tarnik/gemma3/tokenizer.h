#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/base/result.h"

// The Gemma 3 tokenizer: its own BPE over tokenizer.json's vocabulary and merges (added tokens
// split out first, spaces as U+2581, no other normalisation), the special tokens and templates of
// the model folder, and the turn markup written by fixed code (a template's text is never run).
// Thread: fixed once built; encode and decode may run on any number of threads at once.
namespace tarnik::gemma3 {

using platform::Result;

struct Gemma3TokenizerMetadata {
    int64_t vocabSize = 0;
    std::optional<int64_t> bosTokenId;
    std::vector<int64_t> eosTokenIds;
    std::optional<int64_t> padTokenId;
    std::optional<int64_t> unkTokenId;
    std::optional<std::string> chatTemplate;
    std::optional<std::string> defaultChatTemplate;

    bool operator==(Gemma3TokenizerMetadata const&) const = default;

    static Result<Gemma3TokenizerMetadata> load(std::filesystem::path const& modelDirectory);
};

class Gemma3Tokenizer {
public:
    struct ChatMessage {
        std::string role;
        std::string content;
    };

    static Result<std::shared_ptr<Gemma3Tokenizer const>> load(std::filesystem::path const& modelDirectory);

    std::vector<int64_t> encode(std::string_view text, bool addSpecialTokens) const;
    std::string decode(std::vector<int64_t> const& ids) const;
    // The two flags exclude each other.
    std::string apply_chat_template(std::vector<ChatMessage> const& messages, bool addGenerationPrompt,
                                    bool continueFinalMessage) const;
    std::vector<int64_t> format_prompt_tokens(std::string const& prompt, std::optional<std::string> const& systemPrompt,
                                              std::optional<std::string> const& prefillResponse,
                                              bool ignoreChatTemplate, bool useDefaultChatTemplate = false) const;

    Gemma3TokenizerMetadata const& metadata() const { return m_metadata; }
    std::optional<int64_t> token_id(std::string const& token) const;
    size_t vocab_count() const { return m_vocab.size(); }

private:
    struct TrieNode {
        std::vector<std::pair<unsigned char, int32_t>> next;  // sorted by byte
        int64_t id = -1;
    };

    void encode_unit(std::string const& unit, std::vector<int64_t>& out) const;
    void emit_symbol(std::string_view symbol, std::vector<int64_t>& out) const;
    std::optional<int64_t> merge_rank(std::string_view left, std::string_view right) const;
    void add_special(std::string const& content, int64_t id);

    Gemma3TokenizerMetadata m_metadata;
    std::unordered_map<std::string, int64_t> m_vocab;
    std::unordered_map<int64_t, std::string> m_id_to_token;
    std::unordered_map<std::string, int64_t> m_special_tokens;
    std::unordered_map<std::string, int32_t> m_merges;  // left + '\xff' + right -> rank
    std::vector<TrieNode> m_trie;                       // the special tokens' contents
    int64_t m_byte_ids[256];                            // "<0xNN>" ids, -1 where absent
    bool m_all_bytes = false;
};

}  // namespace tarnik::gemma3

#include "tarnik/gemma3/tokenizer.h"

#include <algorithm>
#include <cmath>
#include <queue>

#include <fmt/format.h>

#include "platform/fs/fs.h"
#include "platform/json/document.h"
#include "platform/tokenizers/unicode.h"
#include "tarnik/gemma3/config.h"

namespace tarnik::gemma3 {

using platform::fail;
namespace uni = platform::tokenizers::unicode;

namespace {

constexpr std::string_view kSpaceMark = "\xE2\x96\x81";  // U+2581
constexpr size_t kMaxConfigBytes = 64 << 20;
constexpr size_t kMaxTokenizerBytes = size_t(512) << 20;

Result<Json> read_json(std::filesystem::path const& path, size_t limit) {
    std::string text = TRY(platform::fs::read_file(path, {.max_bytes = limit}));
    return platform::json::parse_value(text);
}

std::optional<std::string> string_value(Json const& o, char const* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<int64_t> decimal_key(std::string const& key) {
    if (key.empty() || key.size() > 18) return std::nullopt;
    int64_t v = 0;
    size_t i = 0;
    bool negative = key[0] == '-';
    if (negative || key[0] == '+') i = 1;
    if (i == key.size()) return std::nullopt;
    for (; i < key.size(); ++i) {
        if (key[i] < '0' || key[i] > '9') return std::nullopt;
        v = v * 10 + (key[i] - '0');
    }
    return negative ? -v : v;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
    std::string out;
    size_t i = 0;
    while (true) {
        size_t j = s.find(from, i);
        if (j == std::string_view::npos) break;
        out.append(s.substr(i, j - i));
        out.append(to);
        i = j + from.size();
    }
    out.append(s.substr(i));
    return out;
}

// An id as tensors hold it: ids outside [0, 2^31) cannot index a table.
std::optional<int64_t> token_id_value(Json const& v) {
    auto id = json_integer(v);
    if (!id || *id < 0 || *id > INT32_MAX) return std::nullopt;
    return id;
}

}  // namespace

Result<Gemma3TokenizerMetadata> Gemma3TokenizerMetadata::load(std::filesystem::path const& dir) {
    Json config = TRY(read_json(dir / "tokenizer_config.json", kMaxConfigBytes));
    if (!config.is_object()) return fail("tokenizer_config.json must be a JSON object");
    Gemma3TokenizerMetadata m;
    Json const* decoder = nullptr;
    if (auto it = config.find("added_tokens_decoder"); it != config.end() && it->is_object()) decoder = &*it;
    if (decoder) {
        std::optional<int64_t> largest;
        for (auto const& [key, value] : decoder->items())
            if (auto id = decimal_key(key)) largest = std::max(largest.value_or(*id), *id);
        m.vocabSize = largest ? *largest + 1 : 0;
    }
    auto id_for = [&](std::optional<std::string> const& text) -> std::optional<int64_t> {
        if (!text || !decoder) return std::nullopt;
        for (auto const& [key, value] : decoder->items()) {
            if (!value.is_object()) continue;
            auto content = value.find("content");
            if (content == value.end() || !content->is_string() || content->get<std::string>() != *text) continue;
            if (auto id = decimal_key(key)) return id;
        }
        return std::nullopt;
    };
    m.bosTokenId = id_for(string_value(config, "bos_token"));
    m.padTokenId = id_for(string_value(config, "pad_token"));
    m.unkTokenId = id_for(string_value(config, "unk_token"));
    auto add_eos = [&](std::optional<int64_t> id) {
        if (id && std::find(m.eosTokenIds.begin(), m.eosTokenIds.end(), *id) == m.eosTokenIds.end())
            m.eosTokenIds.push_back(*id);
    };
    add_eos(id_for(string_value(config, "eos_token")));
    add_eos(id_for(std::string("<end_of_turn>")));

    if (auto text = platform::fs::read_file(dir / "chat_template.jinja", {.max_bytes = kMaxConfigBytes})) m.chatTemplate = *text;
    // A template in tokenizer_config.json (the older layout) switches the markup on too.
    if (!m.chatTemplate) m.chatTemplate = string_value(config, "chat_template");
    std::error_code ec;
    if (std::filesystem::exists(dir / "generation_config.json", ec)) {
        auto gen = read_json(dir / "generation_config.json", kMaxConfigBytes);
        if (gen && gen->is_object()) {
            if (!m.chatTemplate) m.chatTemplate = string_value(*gen, "chat_template");
            m.defaultChatTemplate = string_value(*gen, "default_chat_template");
            // The model's own end ids: without them an "<eos>" it emits would be printed and
            // generation would run on.
            if (auto it = gen->find("eos_token_id"); it != gen->end()) {
                if (it->is_array())
                    for (auto const& v : *it) add_eos(token_id_value(v));
                else
                    add_eos(token_id_value(*it));
            }
        }
    }
    return m;
}

void Gemma3Tokenizer::add_special(std::string const& content, int64_t id) {
    if (m_trie.empty()) m_trie.emplace_back();
    int32_t node = 0;
    for (unsigned char c : content) {
        auto& next = m_trie[size_t(node)].next;
        auto it = std::lower_bound(next.begin(), next.end(), c, [](auto const& p, unsigned char b) { return p.first < b; });
        if (it != next.end() && it->first == c) {
            node = it->second;
        } else {
            int32_t fresh = int32_t(m_trie.size());
            next.insert(it, {c, fresh});
            m_trie.emplace_back();
            node = fresh;
        }
    }
    m_trie[size_t(node)].id = id;
}

Result<std::shared_ptr<Gemma3Tokenizer const>> Gemma3Tokenizer::load(std::filesystem::path const& dir) {
    auto t = std::make_shared<Gemma3Tokenizer>();
    t->m_metadata = TRY(Gemma3TokenizerMetadata::load(dir));
    Json json = TRY(read_json(dir / "tokenizer.json", kMaxTokenizerBytes));
    auto model_it = json.is_object() ? json.find("model") : json.end();
    if (!json.is_object() || model_it == json.end() || !model_it->is_object())
        return fail("tokenizer.json must contain a top-level 'model' object");
    Json const& model = *model_it;
    if (string_value(model, "type") != std::optional<std::string>("BPE"))
        return fail("Gemma3Tokenizer expects a BPE model in tokenizer.json");
    auto vocab_it = model.find("vocab");
    if (vocab_it == model.end() || !vocab_it->is_object())
        return fail("Gemma3Tokenizer requires model.vocab in tokenizer.json");
    t->m_vocab.reserve(vocab_it->size());
    for (auto const& [token, value] : vocab_it->items()) {
        auto id = token_id_value(value);
        if (!id) continue;
        t->m_vocab.emplace(token, *id);
        t->m_id_to_token.emplace(*id, token);  // the first token of an id stays
    }
    if (auto added = json.find("added_tokens"); added != json.end() && added->is_array()) {
        for (auto const& a : *added) {
            if (!a.is_object()) continue;
            auto id = a.find("id");
            auto content = a.find("content");
            if (id == a.end() || !id->is_number_integer() || content == a.end() || !content->is_string()) continue;
            auto value = token_id_value(*id);
            std::string text = content->get<std::string>();
            if (!value || text.empty()) continue;
            t->m_special_tokens[text] = *value;
            t->add_special(text, *value);
        }
    }
    auto merges_it = model.find("merges");
    bool arrays = merges_it != model.end() && merges_it->is_array();
    // The older form, one "left right" string per merge, cannot hold symbols with spaces: refused.
    if (arrays)
        for (auto const& m : *merges_it) arrays = arrays && !m.is_string();
    if (!arrays) return fail("Gemma3Tokenizer requires model.merges in tokenizer.json");
    t->m_merges.reserve(merges_it->size());
    int32_t rank = 0;
    for (auto const& m : *merges_it) {
        if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string())
            t->m_merges[m[0].get<std::string>() + '\xff' + m[1].get<std::string>()] = rank;
        ++rank;
    }
    t->m_all_bytes = true;
    for (int b = 0; b < 256; ++b) {
        auto it = t->m_vocab.find(fmt::format("<0x{:02X}>", b));
        t->m_byte_ids[b] = it == t->m_vocab.end() ? -1 : it->second;
        t->m_all_bytes = t->m_all_bytes && it != t->m_vocab.end();
    }
    return std::shared_ptr<Gemma3Tokenizer const>(std::move(t));
}

std::optional<int64_t> Gemma3Tokenizer::token_id(std::string const& token) const {
    auto it = m_vocab.find(token);
    if (it == m_vocab.end()) return std::nullopt;
    return it->second;
}

std::optional<int64_t> Gemma3Tokenizer::merge_rank(std::string_view left, std::string_view right) const {
    thread_local std::string key;
    key.assign(left);
    key += '\xff';
    key.append(right);
    auto it = m_merges.find(key);
    if (it == m_merges.end()) return std::nullopt;
    return it->second;
}

void Gemma3Tokenizer::emit_symbol(std::string_view symbol, std::vector<int64_t>& out) const {
    thread_local std::string key;
    key.assign(symbol);
    if (auto it = m_vocab.find(key); it != m_vocab.end()) {
        out.push_back(it->second);
        return;
    }
    // A symbol no vocabulary entry holds is spelled as its UTF-8 bytes when every byte token
    // exists, else it is the unknown id, else nothing.
    if (m_all_bytes) {
        for (unsigned char c : symbol) out.push_back(m_byte_ids[c]);
        return;
    }
    if (m_metadata.unkTokenId) out.push_back(*m_metadata.unkTokenId);
}

void Gemma3Tokenizer::encode_unit(std::string const& unit, std::vector<int64_t>& out) const {
    if (unit.empty()) return;
    // Symbols are code points, linked in order; merges come off a heap by (rank, position), which
    // is the leftmost lowest-ranked pair of each pass, in O(n log n).
    struct Symbol {
        size_t start, len;
        int32_t prev, next;
    };
    std::vector<Symbol> sym;
    for (size_t i = 0; i < unit.size();) {
        size_t start = i;
        uni::next_code_point(unit, i);
        int32_t n = int32_t(sym.size());
        sym.push_back({start, i - start, n - 1, n + 1});
    }
    sym.back().next = -1;
    struct Candidate {
        int32_t rank;
        size_t start;  // of the left symbol: positions only grow rightwards, so this orders ties
        int32_t left, right;
        size_t left_len, right_len;
        bool operator>(Candidate const& o) const { return rank != o.rank ? rank > o.rank : start > o.start; }
    };
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> heap;
    std::string_view text(unit);
    auto push = [&](int32_t l) {
        if (l < 0) return;
        int32_t r = sym[size_t(l)].next;
        if (r < 0) return;
        auto rank = merge_rank(text.substr(sym[size_t(l)].start, sym[size_t(l)].len),
                               text.substr(sym[size_t(r)].start, sym[size_t(r)].len));
        if (rank) heap.push({int32_t(*rank), sym[size_t(l)].start, l, r, sym[size_t(l)].len, sym[size_t(r)].len});
    };
    for (int32_t i = 0; i + 1 < int32_t(sym.size()); ++i) push(i);
    while (!heap.empty()) {
        Candidate c = heap.top();
        heap.pop();
        Symbol& l = sym[size_t(c.left)];
        // Stale: a side was merged away or grew since this pair was seen.
        if (l.len != c.left_len || l.next != c.right || sym[size_t(c.right)].len != c.right_len) continue;
        Symbol& r = sym[size_t(c.right)];
        l.len += r.len;
        l.next = r.next;
        if (r.next >= 0) sym[size_t(r.next)].prev = c.left;
        r.len = 0;  // dead
        r.next = -2;
        push(l.prev);
        push(c.left);
    }
    for (int32_t i = 0; i >= 0; i = sym[size_t(i)].next) emit_symbol(text.substr(sym[size_t(i)].start, sym[size_t(i)].len), out);
}

std::vector<int64_t> Gemma3Tokenizer::encode(std::string_view text, bool addSpecialTokens) const {
    std::vector<int64_t> ids;
    if (addSpecialTokens && m_metadata.bosTokenId) ids.push_back(*m_metadata.bosTokenId);
    std::string pending;
    auto flush = [&] {
        if (pending.empty()) return;
        encode_unit(replace_all(pending, " ", kSpaceMark), ids);
        pending.clear();
    };
    size_t i = 0;
    while (i < text.size()) {
        // The longest added token the text starts with here (whole code points, since contents are
        // UTF-8 and the walk moves by code points).
        int64_t match_id = -1;
        size_t match_len = 0;
        if (!m_trie.empty()) {
            int32_t node = 0;
            for (size_t j = i; j < text.size(); ++j) {
                auto const& next = m_trie[size_t(node)].next;
                unsigned char c = static_cast<unsigned char>(text[j]);
                auto it = std::lower_bound(next.begin(), next.end(), c,
                                           [](auto const& p, unsigned char b) { return p.first < b; });
                if (it == next.end() || it->first != c) break;
                node = it->second;
                if (m_trie[size_t(node)].id >= 0) {
                    match_id = m_trie[size_t(node)].id;
                    match_len = j + 1 - i;
                }
            }
        }
        if (match_id >= 0) {
            flush();
            ids.push_back(match_id);
            i += match_len;
            continue;
        }
        size_t start = i;
        uni::next_code_point(text, i);
        pending.append(text.substr(start, i - start));
    }
    flush();
    return ids;
}

std::string Gemma3Tokenizer::decode(std::vector<int64_t> const& ids) const {
    std::string out, bytes;
    auto flush_bytes = [&] {
        if (bytes.empty()) return;
        out += uni::decode_lossy(bytes);
        bytes.clear();
    };
    for (int64_t id : ids) {
        auto it = m_id_to_token.find(id);
        if (it == m_id_to_token.end()) continue;
        std::string const& token = it->second;
        // "<0xNN>" byte tokens: runs of them are UTF-8 text again.
        if (token.size() == 6 && token.starts_with("<0x") && token[5] == '>' && std::isxdigit(uint8_t(token[3])) &&
            std::isxdigit(uint8_t(token[4]))) {
            bytes.push_back(char(std::stoi(token.substr(3, 2), nullptr, 16)));
            continue;
        }
        flush_bytes();
        out += replace_all(token, kSpaceMark, " ");
    }
    flush_bytes();
    return out;
}

std::string Gemma3Tokenizer::apply_chat_template(std::vector<ChatMessage> const& messages, bool addGenerationPrompt,
                                                 bool continueFinalMessage) const {
    std::string text;
    if (m_metadata.bosTokenId)
        if (auto it = m_id_to_token.find(*m_metadata.bosTokenId); it != m_id_to_token.end()) text = it->second;
    if (messages.empty()) {
        if (addGenerationPrompt) text += "<start_of_turn>model\n";
        return text;
    }
    std::string system_prefix;
    size_t first = 0;
    if (messages[0].role == "system") {
        system_prefix = messages[0].content + "\n\n";
        first = 1;
    }
    for (size_t i = first; i < messages.size(); ++i) {
        ChatMessage const& m = messages[i];
        text += "<start_of_turn>";
        text += m.role == "assistant" ? "model" : m.role;
        text += "\n";
        if (i == first) text += system_prefix;
        text += uni::trim_whitespaces_and_newlines(m.content);
        text += "<end_of_turn>\n";
    }
    if (addGenerationPrompt) text += "<start_of_turn>model\n";
    if (continueFinalMessage) {
        std::string const& content = messages.back().content;
        std::string_view t = uni::trim_whitespaces_and_newlines(content);
        // L: the content without its leading blanks.
        std::string_view whole(content);
        std::string_view l = whole.substr(size_t(t.data() - whole.data()));
        if (t.empty()) return text;
        size_t at = text.rfind(t);
        if (at == std::string::npos) return text;
        size_t span = std::min(l.size(), text.size() - at);
        if (std::string_view(text).substr(at, span) == whole) return text.substr(0, at + span);
        return text.substr(0, at + std::min(t.size(), text.size() - at));
    }
    return text;
}

std::vector<int64_t> Gemma3Tokenizer::format_prompt_tokens(std::string const& prompt,
                                                           std::optional<std::string> const& systemPrompt,
                                                           std::optional<std::string> const& prefillResponse,
                                                           bool ignoreChatTemplate, bool) const {
    if ((!m_metadata.chatTemplate && !m_metadata.defaultChatTemplate) || ignoreChatTemplate) return encode(prompt, true);
    std::vector<ChatMessage> messages;
    if (systemPrompt) messages.push_back({"system", *systemPrompt});
    messages.push_back({"user", prompt});
    if (prefillResponse) messages.push_back({"assistant", *prefillResponse});
    return encode(apply_chat_template(messages, !prefillResponse, prefillResponse.has_value()), false);
}

}  // namespace tarnik::gemma3

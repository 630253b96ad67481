#include <queue>
#include <unordered_map>

#include "platform/base/guarded.h"
#include "platform/tokenizers/components.h"
#include "platform/tokenizers/unicode.h"

namespace platform::tokenizers::detail {

namespace {

struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Token text <-> id, shared by the models. Ids may have gaps; id_to_token answers none there.
struct Vocabulary {
    std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>> token_to_id;
    std::vector<std::string> id_to_token;
    std::vector<bool> present;

    std::optional<uint32_t> find(std::string_view token) const {
        auto it = token_to_id.find(token);
        if (it == token_to_id.end()) return std::nullopt;
        return it->second;
    }
    std::optional<std::string_view> text(uint32_t id) const {
        if (id >= present.size() || !present[id]) return std::nullopt;
        return std::string_view(id_to_token[id]);
    }
};

// The vocabulary of a model: an object from token text to id.
Result<Vocabulary> read_vocab(Json const& model) {
    Json const* vocab = TRY(member(model, "vocab", "model"));
    if (!vocab->is_object()) return fail("model.vocab: expected an object from token to id");
    Vocabulary out;
    out.token_to_id.reserve(vocab->size());
    uint32_t max_id = 0;
    for (auto it = vocab->begin(); it != vocab->end(); ++it) {
        uint32_t const id = TRY(u32_value(it.value(), fmt::format("model.vocab[\"{}\"]", it.key())));
        out.token_to_id.emplace(it.key(), id);
        max_id = std::max(max_id, id);
    }
    // Ids index a table; a stray huge id would make it enormous, so ids must stay near the count.
    if (!out.token_to_id.empty() && max_id >= out.token_to_id.size() + (1u << 20))
        return fail("model.vocab: id {} is far beyond the vocabulary size {}", max_id, out.token_to_id.size());
    size_t const size = out.token_to_id.empty() ? 0 : size_t{max_id} + 1;
    out.id_to_token.resize(size);
    out.present.resize(size, false);
    for (auto const& [token, id] : out.token_to_id) {
        out.id_to_token[id] = token;
        out.present[id] = true;
    }
    return out;
}

// Encodings of words already seen, so repeated words cost one lookup. Capped, then cleared.
// Thread: any encoding thread; the map is reached only through with_lock.
class WordCache {
public:
    static constexpr size_t kMaxWordBytes = 256;
    static constexpr size_t kCapacity = 20000;

    bool lookup(std::string_view word, std::vector<uint32_t>& out) const {
        if (word.size() >= kMaxWordBytes) return false;
        return m_map.with_lock([&](auto& map) {
            auto it = map.find(std::string(word));
            if (it == map.end()) return false;
            out.insert(out.end(), it->second.begin(), it->second.end());
            return true;
        });
    }
    void store(std::string_view word, std::vector<uint32_t> const& ids, size_t from) const {
        if (word.size() >= kMaxWordBytes) return;
        m_map.with_lock([&](auto& map) {
            if (map.size() >= kCapacity) map.clear();
            map.emplace(std::string(word), std::vector<uint32_t>(ids.begin() + static_cast<long>(from), ids.end()));
        });
    }

private:
    mutable Guarded<std::unordered_map<std::string, std::vector<uint32_t>>> m_map;
};

class BpeModel final : public Model {
public:
    Vocabulary vocab;
    struct Merge {
        uint32_t rank;
        uint32_t new_id;
    };
    std::unordered_map<uint64_t, Merge> merges;
    std::optional<uint32_t> unk_id;
    std::string continuing_subword_prefix;
    std::string end_of_word_suffix;
    bool fuse_unk = false;
    bool byte_fallback = false;
    bool ignore_merges = false;
    std::array<std::optional<uint32_t>, 256> byte_ids{};

    static uint64_t key(uint32_t a, uint32_t b) { return (uint64_t{a} << 32) | b; }

    void tokenize(std::string_view word, std::vector<uint32_t>& out) const override {
        if (word.empty()) return;
        if (ignore_merges) {
            if (auto id = vocab.find(word)) {
                out.push_back(*id);
                return;
            }
        }
        if (m_cache.lookup(word, out)) return;
        size_t const from = out.size();
        merge_word(word, out);
        m_cache.store(word, out, from);
    }

    std::optional<uint32_t> token_to_id(std::string_view token) const override { return vocab.find(token); }
    std::optional<std::string_view> id_to_token(uint32_t id) const override { return vocab.text(id); }
    size_t vocab_size() const override { return vocab.token_to_id.size(); }

private:
    struct Symbol {
        uint32_t id;
        int32_t prev;
        int32_t next;
        bool alive;
        bool unk;
    };
    struct Candidate {
        uint32_t rank;
        uint32_t pos;
        uint32_t new_id;
        bool operator>(Candidate const& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
    };

    void push_symbol(std::vector<Symbol>& symbols, uint32_t id, bool unk) const {
        if (unk && fuse_unk && !symbols.empty() && symbols.back().unk) return;
        auto const n = static_cast<int32_t>(symbols.size());
        symbols.push_back({id, n - 1, -1, true, unk});
        if (n > 0) symbols[static_cast<size_t>(n - 1)].next = n;
    }

    void merge_word(std::string_view word, std::vector<uint32_t>& out) const {
        thread_local std::vector<Symbol> symbols;
        symbols.clear();
        std::string piece;
        size_t i = 0;
        while (i < word.size()) {
            size_t const start = i;
            unicode::next_code_point(word, i);
            piece.clear();
            if (start > 0) piece += continuing_subword_prefix;
            piece.append(word.substr(start, i - start));
            if (i == word.size()) piece += end_of_word_suffix;
            if (auto id = vocab.find(piece)) {
                push_symbol(symbols, *id, false);
                continue;
            }
            if (byte_fallback) {
                bool all = true;
                for (size_t b = start; b < i; ++b) all = all && byte_ids[static_cast<uint8_t>(word[b])].has_value();
                if (all) {
                    for (size_t b = start; b < i; ++b) push_symbol(symbols, *byte_ids[static_cast<uint8_t>(word[b])], false);
                    continue;
                }
            }
            // Without an unknown token there is nothing to stand for the character: it is dropped.
            if (unk_id) push_symbol(symbols, *unk_id, true);
        }

        std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
        auto const consider = [&](int32_t pos) {
            if (pos < 0) return;
            int32_t const next = symbols[static_cast<size_t>(pos)].next;
            if (next < 0) return;
            auto it = merges.find(key(symbols[static_cast<size_t>(pos)].id, symbols[static_cast<size_t>(next)].id));
            if (it != merges.end()) queue.push({it->second.rank, static_cast<uint32_t>(pos), it->second.new_id});
        };
        for (size_t k = 0; k + 1 < symbols.size(); ++k) consider(static_cast<int32_t>(k));
        while (!queue.empty()) {
            Candidate const top = queue.top();
            queue.pop();
            Symbol& left = symbols[top.pos];
            if (!left.alive || left.next < 0) continue;
            Symbol& right = symbols[static_cast<size_t>(left.next)];
            // A stale candidate: the pair at this position has changed since it was queued.
            auto it = merges.find(key(left.id, right.id));
            if (it == merges.end() || it->second.rank != top.rank || it->second.new_id != top.new_id) continue;
            left.id = top.new_id;
            left.unk = false;
            right.alive = false;
            left.next = right.next;
            if (left.next >= 0) symbols[static_cast<size_t>(left.next)].prev = static_cast<int32_t>(top.pos);
            consider(left.prev);
            consider(static_cast<int32_t>(top.pos));
        }
        for (int32_t k = symbols.empty() ? -1 : 0; k >= 0; k = symbols[static_cast<size_t>(k)].next)
            out.push_back(symbols[static_cast<size_t>(k)].id);
    }

    WordCache m_cache;
};

Result<std::unique_ptr<Model>> make_bpe(Json const& config) {
    auto model = std::make_unique<BpeModel>();
    model->vocab = TRY(read_vocab(config));
    if (auto it = config.find("dropout"); it != config.end() && !it->is_null()) {
        if (!it->is_number()) return fail("model.dropout: expected a number or null");
        // Dropout only randomises training-time merges; a value of 0 or none is plain BPE.
        if (it->get<double>() != 0.0) return fail("model.dropout: BPE dropout ({}) is not supported", it->dump());
    }
    if (auto unk = TRY(optional_string(config, "unk_token", "model"))) {
        model->unk_id = model->vocab.find(*unk);
        if (!model->unk_id) return fail("model.unk_token: \"{}\" is not in the vocabulary", *unk);
    }
    model->continuing_subword_prefix = TRY(optional_string(config, "continuing_subword_prefix", "model")).value_or("");
    model->end_of_word_suffix = TRY(optional_string(config, "end_of_word_suffix", "model")).value_or("");
    model->fuse_unk = TRY(bool_member(config, "fuse_unk", false, "model"));
    model->byte_fallback = TRY(bool_member(config, "byte_fallback", false, "model"));
    model->ignore_merges = TRY(bool_member(config, "ignore_merges", false, "model"));
    for (int b = 0; b < 256; ++b) model->byte_ids[static_cast<size_t>(b)] = model->vocab.find(fmt::format("<0x{:02X}>", b));

    Json const* merges = TRY(member(config, "merges", "model"));
    if (!merges->is_array()) return fail("model.merges: expected an array");
    model->merges.reserve(merges->size());
    std::string joined;
    for (size_t rank = 0; rank < merges->size(); ++rank) {
        Json const& m = (*merges)[rank];
        std::string left, right;
        if (m.is_string()) {
            auto const& text = m.get_ref<std::string const&>();
            size_t const space = text.find(' ');
            if (space == std::string::npos || text.find(' ', space + 1) != std::string::npos)
                return fail("model.merges[{}]: expected two tokens separated by one space, found \"{}\"", rank, text);
            left = text.substr(0, space);
            right = text.substr(space + 1);
        } else if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string()) {
            left = m[0].get<std::string>();
            right = m[1].get<std::string>();
        } else {
            return fail("model.merges[{}]: expected \"a b\" or [\"a\", \"b\"], found {}", rank, m.dump());
        }
        auto left_id = model->vocab.find(left);
        auto right_id = model->vocab.find(right);
        if (!left_id || !right_id)
            return fail("model.merges[{}]: token \"{}\" is not in the vocabulary", rank, !left_id ? left : right);
        joined = left + right;
        auto new_id = model->vocab.find(joined);
        if (!new_id) return fail("model.merges[{}]: merged token \"{}\" is not in the vocabulary", rank, joined);
        // A pair listed twice keeps its later rank, as other readers of these files do.
        model->merges.insert_or_assign(BpeModel::key(*left_id, *right_id), BpeModel::Merge{static_cast<uint32_t>(rank), *new_id});
    }
    return std::unique_ptr<Model>(std::move(model));
}

// Byte trie over token texts, for longest-prefix lookups without building candidate strings.
class PrefixTrie {
public:
    void insert(std::string_view text, uint32_t id) {
        uint32_t node = 0;
        for (char c : text) {
            uint64_t const k = key(node, c);
            auto it = m_children.find(k);
            if (it == m_children.end()) {
                it = m_children.emplace(k, static_cast<uint32_t>(m_ids.size())).first;
                m_ids.push_back(kNone);
            }
            node = it->second;
        }
        m_ids[node] = id;
    }
    // The id and byte length of the longest token that is a prefix of text.
    std::optional<std::pair<uint32_t, size_t>> longest_prefix(std::string_view text) const {
        std::optional<std::pair<uint32_t, size_t>> best;
        uint32_t node = 0;
        for (size_t i = 0; i < text.size(); ++i) {
            auto it = m_children.find(key(node, text[i]));
            if (it == m_children.end()) break;
            node = it->second;
            if (m_ids[node] != kNone) best = std::pair{m_ids[node], i + 1};
        }
        return best;
    }

private:
    static constexpr uint32_t kNone = UINT32_MAX;
    static uint64_t key(uint32_t node, char c) { return (uint64_t{node} << 8) | static_cast<unsigned char>(c); }
    std::unordered_map<uint64_t, uint32_t> m_children;
    std::vector<uint32_t> m_ids{kNone};
};

class WordPieceModel final : public Model {
public:
    Vocabulary vocab;
    std::optional<uint32_t> unk_id;
    std::string prefix = "##";
    size_t max_input_chars_per_word = 100;
    PrefixTrie word_start;    // every token
    PrefixTrie continuation;  // tokens that begin with the prefix, without it

    void build_tries() {
        for (auto const& [token, id] : vocab.token_to_id) {
            word_start.insert(token, id);
            if (!prefix.empty() && token.starts_with(prefix) && token.size() > prefix.size())
                continuation.insert(std::string_view(token).substr(prefix.size()), id);
        }
    }

    void tokenize(std::string_view word, std::vector<uint32_t>& out) const override {
        if (word.empty()) return;
        if (unicode::code_point_count(word) > max_input_chars_per_word) {
            if (unk_id) out.push_back(*unk_id);
            return;
        }
        size_t const from = out.size();
        size_t start = 0;
        while (start < word.size()) {
            // Greedy longest match; tokens are whole characters, so the match ends on a boundary.
            auto const found = (start == 0 ? word_start : continuation).longest_prefix(word.substr(start));
            if (!found) {
                out.resize(from);
                if (unk_id) out.push_back(*unk_id);
                return;
            }
            out.push_back(found->first);
            start += found->second;
        }
    }

    std::optional<uint32_t> token_to_id(std::string_view token) const override { return vocab.find(token); }
    std::optional<std::string_view> id_to_token(uint32_t id) const override { return vocab.text(id); }
    size_t vocab_size() const override { return vocab.token_to_id.size(); }
};

Result<std::unique_ptr<Model>> make_wordpiece(Json const& config) {
    auto model = std::make_unique<WordPieceModel>();
    model->vocab = TRY(read_vocab(config));
    std::string const unk = TRY(optional_string(config, "unk_token", "model")).value_or("[UNK]");
    model->unk_id = model->vocab.find(unk);
    if (!model->unk_id) return fail("model.unk_token: \"{}\" is not in the vocabulary", unk);
    model->prefix = TRY(optional_string(config, "continuing_subword_prefix", "model")).value_or("##");
    if (auto max = TRY(optional_uint(config, "max_input_chars_per_word", "model"))) model->max_input_chars_per_word = *max;
    model->build_tries();
    return std::unique_ptr<Model>(std::move(model));
}

}  // namespace

Result<std::unique_ptr<Model>> make_model(Json const& config) {
    TRY_VOID(require_object(config, "model"));
    auto type = TRY(optional_string(config, "type", "model"));
    if (!type) {
        // Older files name no type; the members tell the model apart.
        if (config.contains("merges")) type = "BPE";
        else if (config.contains("vocab") && config["vocab"].is_object()) type = "WordPiece";
        else return fail("model: missing \"type\"");
    }
    if (*type == "BPE") return make_bpe(config);
    if (*type == "WordPiece") return make_wordpiece(config);
    return fail("model: unsupported model type \"{}\"", *type);
}

}  // namespace platform::tokenizers::detail

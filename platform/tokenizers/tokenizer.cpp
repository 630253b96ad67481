#include "platform/tokenizers/tokenizer.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "platform/tokenizers/components.h"
#include "platform/tokenizers/unicode.h"

namespace platform::tokenizers {

using detail::Json;

namespace {

struct AddedToken {
    uint32_t id = 0;
    std::string content;
    bool special = false;
    bool single_word = false;
    bool lstrip = false;
    bool rstrip = false;
    bool normalized = false;
};

// Leftmost-longest matching of added token texts over UTF-8 bytes.
class AddedTokenMatcher {
public:
    void add(std::string_view text, size_t token_index) {
        if (text.empty()) return;
        m_first_byte[static_cast<unsigned char>(text[0])] = true;
        int node = 0;
        for (char c : text) {
            auto const byte = static_cast<unsigned char>(c);
            int child = find_child(node, byte);
            if (child < 0) {
                child = static_cast<int>(m_nodes.size());
                m_nodes.push_back({});
                m_nodes[static_cast<size_t>(node)].children.emplace_back(byte, child);
            }
            node = child;
        }
        m_nodes[static_cast<size_t>(node)].token = static_cast<int>(token_index);
    }
    bool empty() const { return m_nodes.size() == 1; }

    // The longest token that starts at text[pos]: (token index, end), or none.
    std::optional<std::pair<size_t, size_t>> longest_at(std::string_view text, size_t pos) const {
        if (!m_first_byte[static_cast<unsigned char>(text[pos])]) return std::nullopt;
        std::optional<std::pair<size_t, size_t>> best;
        int node = 0;
        for (size_t i = pos; i < text.size(); ++i) {
            node = find_child(node, static_cast<unsigned char>(text[i]));
            if (node < 0) break;
            int const token = m_nodes[static_cast<size_t>(node)].token;
            if (token >= 0) best = std::pair{static_cast<size_t>(token), i + 1};
        }
        return best;
    }

private:
    struct Node {
        std::vector<std::pair<unsigned char, int>> children;
        int token = -1;
    };
    int find_child(int node, unsigned char byte) const {
        for (auto const& [b, child] : m_nodes[static_cast<size_t>(node)].children)
            if (b == byte) return child;
        return -1;
    }
    std::vector<Node> m_nodes{Node{}};
    std::array<bool, 256> m_first_byte{};
};

bool ends_with_word_char(std::string_view text) {
    if (text.empty()) return false;
    size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    return unicode::is_word_char(unicode::next_code_point(text, start));
}

bool starts_with_word_char(std::string_view text) {
    if (text.empty()) return false;
    size_t i = 0;
    return unicode::is_word_char(unicode::next_code_point(text, i));
}

// A stretch of the input: either an added token or text still to tokenize.
struct Segment {
    std::optional<uint32_t> added_id;
    std::string_view text;
};

std::vector<std::string> const& known_tokenizer_classes() {
    static std::vector<std::string> const names = [] {
        std::vector<std::string> out{"PreTrainedTokenizer", "PreTrainedTokenizerFast"};
        for (char const* base : {"Bert", "DistilBert", "Roberta", "GPT2", "Gemma", "Gemma2", "Gemma3", "Llama",
                                 "Whisper", "CodeGen", "Qwen2", "GPTNeoX", "MobileBert", "Electra", "Bart"}) {
            out.push_back(fmt::format("{}Tokenizer", base));
            out.push_back(fmt::format("{}TokenizerFast", base));
        }
        return out;
    }();
    return names;
}

Result<Json> parse_json_text(std::string_view text, std::string_view what) {
    try {
        return Json::parse(text.begin(), text.end());
    } catch (nlohmann::json::exception const& e) {
        return fail("{} is not valid JSON: {}", what, e.what());
    }
}

Result<std::string> read_file(std::filesystem::path const& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("cannot read {}: {}", path.string(), std::strerror(errno));
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return fail("cannot read {}: {}", path.string(), std::strerror(errno));
    return buffer.str();
}

}  // namespace

struct Tokenizer::Impl {
    TokenizerConfig config;
    std::unique_ptr<detail::Normalizer> normalizer;
    std::unique_ptr<detail::PreTokenizer> pre_tokenizer;
    std::unique_ptr<detail::Model> model;
    std::unique_ptr<detail::PostProcessor> post_processor;
    std::unique_ptr<detail::Decoder> decoder;

    std::vector<AddedToken> added;
    std::unordered_map<std::string, size_t> added_by_content;
    std::unordered_map<uint32_t, size_t> added_by_id;
    AddedTokenMatcher raw_matcher;         // tokens matched on the text as given
    AddedTokenMatcher normalized_matcher;  // tokens matched on the normalized text

    // Cuts the text at the added tokens the matcher knows.
    void split_added(std::string_view text, AddedTokenMatcher const& matcher, std::vector<Segment>& out) const {
        if (matcher.empty()) {
            if (!text.empty()) out.push_back({std::nullopt, text});
            return;
        }
        size_t start_offset = 0;
        size_t pos = 0;
        while (pos < text.size()) {
            auto hit = matcher.longest_at(text, pos);
            if (!hit) {
                ++pos;
                continue;
            }
            AddedToken const& token = added[hit->first];
            size_t start = pos, stop = hit->second;
            if (token.single_word && (ends_with_word_char(text.substr(0, start)) ||
                                      starts_with_word_char(text.substr(stop)))) {
                pos = stop;
                continue;
            }
            if (token.lstrip) {
                while (start > start_offset) {
                    size_t prev = start - 1;
                    while (prev > start_offset && (static_cast<unsigned char>(text[prev]) & 0xC0) == 0x80) --prev;
                    size_t probe = prev;
                    if (!unicode::is_whitespace(unicode::next_code_point(text, probe))) break;
                    start = prev;
                }
            }
            if (token.rstrip) {
                while (stop < text.size()) {
                    size_t next = stop;
                    if (!unicode::is_whitespace(unicode::next_code_point(text, next))) break;
                    stop = next;
                }
            }
            if (start > start_offset) out.push_back({std::nullopt, text.substr(start_offset, start - start_offset)});
            out.push_back({token.id, text.substr(start, stop - start)});
            start_offset = stop;
            pos = stop;
        }
        if (start_offset < text.size()) out.push_back({std::nullopt, text.substr(start_offset)});
    }

    void tokenize_text(std::string_view text, bool first_section, std::vector<uint32_t>& ids) const {
        std::vector<std::string> pieces{std::string(text)};
        if (pre_tokenizer) pre_tokenizer->pre_tokenize(pieces, {.first_section = first_section});
        for (auto const& piece : pieces) model->tokenize(piece, ids);
    }

    std::optional<uint32_t> lookup(std::string_view token) const {
        if (auto it = added_by_content.find(std::string(token)); it != added_by_content.end())
            return added[it->second].id;
        return model->token_to_id(token);
    }
};

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

Result<TokenizerConfig> TokenizerConfig::from_json(nlohmann::json const& object) {
    if (!object.is_object()) return fail("tokenizer_config.json: expected an object");
    TokenizerConfig config;
    config.tokenizer_class = TRY(detail::optional_string(object, "tokenizer_class", "tokenizer_config.json"));
    config.clean_up_tokenization_spaces =
        TRY(detail::bool_member(object, "clean_up_tokenization_spaces", false, "tokenizer_config.json"));
    return config;
}

Result<Tokenizer> Tokenizer::from_json(nlohmann::json const& root, TokenizerConfig const& config, bool strict) {
    if (!root.is_object()) return fail("tokenizer.json: expected an object at the top level");
    if (strict && config.tokenizer_class) {
        auto const& known = known_tokenizer_classes();
        if (std::find(known.begin(), known.end(), *config.tokenizer_class) == known.end())
            return fail("unsupported tokenizer class \"{}\"", *config.tokenizer_class);
    }
    auto impl = std::make_unique<Impl>();
    impl->config = config;

    Json const* model = TRY(detail::member(root, "model", "tokenizer.json"));
    impl->model = TRY(detail::make_model(*model));
    auto optional_stage = [&](char const* key) -> Json const* {
        auto it = root.find(key);
        return it == root.end() || it->is_null() ? nullptr : &*it;
    };
    if (Json const* n = optional_stage("normalizer")) impl->normalizer = TRY(detail::make_normalizer(*n, "normalizer"));
    if (Json const* p = optional_stage("pre_tokenizer"))
        impl->pre_tokenizer = TRY(detail::make_pre_tokenizer(*p, "pre_tokenizer"));
    if (Json const* d = optional_stage("decoder")) impl->decoder = TRY(detail::make_decoder(*d, "decoder"));

    if (Json const* list = optional_stage("added_tokens")) {
        if (!list->is_array()) return fail("added_tokens: expected an array");
        for (size_t i = 0; i < list->size(); ++i) {
            std::string const at = fmt::format("added_tokens[{}]", i);
            Json const& entry = (*list)[i];
            AddedToken token;
            Json const* id = TRY(detail::member(entry, "id", at));
            token.id = TRY(detail::u32_value(*id, at + ".id"));
            token.content = TRY(detail::string_member(entry, "content", at));
            if (token.content.empty()) return fail("{}.content: an added token cannot be empty", at);
            if (!unicode::is_valid_utf8(token.content)) return fail("{}.content: not valid UTF-8", at);
            token.special = TRY(detail::bool_member(entry, "special", false, at));
            token.single_word = TRY(detail::bool_member(entry, "single_word", false, at));
            token.lstrip = TRY(detail::bool_member(entry, "lstrip", false, at));
            token.rstrip = TRY(detail::bool_member(entry, "rstrip", false, at));
            token.normalized = TRY(detail::bool_member(entry, "normalized", !token.special, at));
            size_t const index = impl->added.size();
            impl->added_by_content[token.content] = index;
            impl->added_by_id[token.id] = index;
            impl->added.push_back(std::move(token));
        }
        for (size_t index = 0; index < impl->added.size(); ++index) {
            AddedToken const& token = impl->added[index];
            if (token.normalized && impl->normalizer)
                impl->normalized_matcher.add(impl->normalizer->normalize(token.content), index);
            else
                impl->raw_matcher.add(token.content, index);
        }
    }

    if (Json const* p = optional_stage("post_processor")) {
        Impl const& ref = *impl;
        impl->post_processor = TRY(detail::make_post_processor(
            *p, "post_processor", [&ref](std::string_view token) { return ref.lookup(token); }));
    }
    return Tokenizer(std::move(impl));
}

Result<Tokenizer> Tokenizer::from_json_text(std::string_view text, TokenizerConfig const& config, bool strict) {
    Json root = TRY(parse_json_text(text, "tokenizer.json"));
    return from_json(root, config, strict);
}

Result<Tokenizer> Tokenizer::from_file(std::filesystem::path const& path) {
    std::string const text = TRY(read_file(path));
    return from_json_text(text, {}, false);
}

Result<Tokenizer> Tokenizer::from_model_dir(std::filesystem::path const& dir, bool strict) {
    TokenizerConfig config;
    std::filesystem::path const config_path = dir / "tokenizer_config.json";
    std::error_code ec;
    if (std::filesystem::exists(config_path, ec)) {
        std::string const text = TRY(read_file(config_path));
        Json const object = TRY(parse_json_text(text, "tokenizer_config.json"));
        config = TRY(TokenizerConfig::from_json(object));
    }
    std::string const text = TRY(read_file(dir / "tokenizer.json"));
    return from_json_text(text, config, strict);
}

std::vector<uint32_t> Tokenizer::encode(std::string_view input, bool add_special_tokens) const {
    Impl const& impl = *m_impl;
    std::string sanitized;
    if (!unicode::is_valid_utf8(input)) {
        sanitized = unicode::decode_lossy(input);
        input = sanitized;
    }
    std::vector<uint32_t> ids;
    ids.reserve(input.size() / 3 + 4);
    std::vector<Segment> raw;
    impl.split_added(input, impl.raw_matcher, raw);
    std::vector<Segment> inner;
    for (auto const& segment : raw) {
        if (segment.added_id) {
            ids.push_back(*segment.added_id);
            continue;
        }
        bool const first_section = segment.text.data() == input.data();
        std::string const normalized =
            impl.normalizer ? impl.normalizer->normalize(std::string(segment.text)) : std::string(segment.text);
        if (normalized.empty()) continue;
        inner.clear();
        impl.split_added(normalized, impl.normalized_matcher, inner);
        for (auto const& part : inner) {
            if (part.added_id)
                ids.push_back(*part.added_id);
            else
                impl.tokenize_text(part.text, first_section && part.text.data() == normalized.data(), ids);
        }
    }
    if (add_special_tokens && impl.post_processor) impl.post_processor->process(ids);
    return ids;
}

std::string Tokenizer::decode(std::span<uint32_t const> ids, bool skip_special_tokens) const {
    Impl const& impl = *m_impl;
    std::vector<detail::DecodeToken> tokens;
    tokens.reserve(ids.size());
    for (uint32_t id : ids) {
        if (auto it = impl.added_by_id.find(id); it != impl.added_by_id.end()) {
            AddedToken const& token = impl.added[it->second];
            if (skip_special_tokens && token.special) continue;
            tokens.push_back({token.content, true});
            continue;
        }
        if (auto text = impl.model->id_to_token(id)) tokens.push_back({std::string(*text), false});
    }
    std::string out;
    if (impl.decoder) {
        impl.decoder->decode_chain(tokens);
        for (auto const& token : tokens) out += token.text;
    } else {
        for (size_t i = 0; i < tokens.size(); ++i) {
            if (i > 0) out.push_back(' ');
            out += tokens[i].text;
        }
    }
    if (impl.config.clean_up_tokenization_spaces) out = detail::clean_up_tokenization(std::move(out));
    return out;
}

std::optional<uint32_t> Tokenizer::token_to_id(std::string_view token) const {
    return m_impl->lookup(token);
}

std::optional<std::string> Tokenizer::id_to_token(uint32_t id) const {
    if (auto it = m_impl->added_by_id.find(id); it != m_impl->added_by_id.end())
        return m_impl->added[it->second].content;
    if (auto text = m_impl->model->id_to_token(id)) return std::string(*text);
    return std::nullopt;
}

bool Tokenizer::is_special(uint32_t id) const {
    auto it = m_impl->added_by_id.find(id);
    return it != m_impl->added_by_id.end() && m_impl->added[it->second].special;
}

size_t Tokenizer::vocab_size() const {
    return m_impl->model->vocab_size();
}

}  // namespace platform::tokenizers

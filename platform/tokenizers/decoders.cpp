#include "platform/tokenizers/components.h"
#include "platform/tokenizers/unicode.h"

namespace platform::tokenizers::detail {

namespace {

// Byte-level tokens stand for bytes; runs of them become text together, so a character split
// over several tokens comes back whole. Added tokens are text already and pass unchanged.
class ByteLevelDecoder final : public Decoder {
public:
    void decode_chain(std::vector<DecodeToken>& tokens) const override {
        std::vector<DecodeToken> out;
        std::string bytes;
        auto flush = [&] {
            if (bytes.empty()) return;
            out.push_back({unicode::decode_lossy(bytes), false});
            bytes.clear();
        };
        for (auto& token : tokens) {
            if (token.added) {
                flush();
                out.push_back(std::move(token));
                continue;
            }
            size_t const mark = bytes.size();
            size_t i = 0;
            bool mapped = true;
            while (i < token.text.size()) {
                auto byte = char_to_byte(unicode::next_code_point(token.text, i));
                if (!byte) {
                    mapped = false;
                    break;
                }
                bytes.push_back(static_cast<char>(*byte));
            }
            // A token with characters outside the byte alphabet stands for its own text.
            if (!mapped) {
                bytes.resize(mark);
                bytes += token.text;
            }
        }
        flush();
        tokens = std::move(out);
    }
};

class WordPieceDecoder final : public Decoder {
public:
    std::string prefix = "##";
    bool cleanup = true;
    void decode_chain(std::vector<DecodeToken>& tokens) const override {
        for (size_t i = 0; i < tokens.size(); ++i) {
            std::string& text = tokens[i].text;
            if (i != 0) {
                if (!prefix.empty() && text.starts_with(prefix))
                    text.erase(0, prefix.size());
                else
                    text.insert(text.begin(), ' ');
            }
            if (cleanup) text = clean_up_tokenization(std::move(text));
        }
    }
};

class MetaspaceDecoder final : public Decoder {
public:
    std::string replacement = "\xE2\x96\x81";
    bool strip_first_space = true;
    void decode_chain(std::vector<DecodeToken>& tokens) const override {
        for (size_t i = 0; i < tokens.size(); ++i) {
            std::string out;
            std::string_view text = tokens[i].text;
            size_t pos = 0;
            while (true) {
                size_t const hit = text.find(replacement, pos);
                out.append(text.substr(pos, hit == std::string_view::npos ? std::string_view::npos : hit - pos));
                if (hit == std::string_view::npos) break;
                out.push_back(' ');
                pos = hit + replacement.size();
            }
            if (i == 0 && strip_first_space && out.starts_with(' ')) out.erase(0, 1);
            tokens[i].text = std::move(out);
        }
    }
};

class ReplaceDecoder final : public Decoder {
public:
    std::shared_ptr<PatternMatcher const> pattern;
    std::string content;
    void decode_chain(std::vector<DecodeToken>& tokens) const override {
        for (auto& token : tokens) token.text = replace_all(*pattern, token.text, content);
    }
};

std::optional<uint8_t> byte_token_value(std::string_view text) {
    if (text.size() != 6 || !text.starts_with("<0x") || text[5] != '>') return std::nullopt;
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    int const hi = hex(text[3]), lo = hex(text[4]);
    if (hi < 0 || lo < 0) return std::nullopt;
    return static_cast<uint8_t>(hi * 16 + lo);
}

// Runs of "<0xNN>" tokens become the text their bytes spell; ill-formed UTF-8 becomes U+FFFD.
class ByteFallbackDecoder final : public Decoder {
public:
    void decode_chain(std::vector<DecodeToken>& tokens) const override {
        std::vector<DecodeToken> out;
        std::string bytes;
        auto flush = [&] {
            if (bytes.empty()) return;
            out.push_back({unicode::decode_lossy(bytes), false});
            bytes.clear();
        };
        for (auto& token : tokens) {
            if (auto byte = byte_token_value(token.text)) {
                bytes.push_back(static_cast<char>(*byte));
                continue;
            }
            flush();
            out.push_back(std::move(token));
        }
        flush();
        tokens = std::move(out);
    }
};

class FuseDecoder final : public Decoder {
public:
    void decode_chain(std::vector<DecodeToken>& tokens) const override {
        std::string joined;
        for (auto const& token : tokens) joined += token.text;
        tokens.clear();
        tokens.push_back({std::move(joined), false});
    }
};

class StripDecoder final : public Decoder {
public:
    std::string content;
    size_t start = 0;
    size_t stop = 0;
    void decode_chain(std::vector<DecodeToken>& tokens) const override {
        for (auto& token : tokens) {
            std::string_view text = token.text;
            for (size_t k = 0; k < start && !content.empty() && text.starts_with(content); ++k)
                text.remove_prefix(content.size());
            for (size_t k = 0; k < stop && !content.empty() && text.ends_with(content); ++k)
                text.remove_suffix(content.size());
            token.text = std::string(text);
        }
    }
};

class BpeSuffixDecoder final : public Decoder {
public:
    std::string suffix = "</w>";
    void decode_chain(std::vector<DecodeToken>& tokens) const override {
        for (size_t i = 0; i < tokens.size(); ++i) {
            std::string& text = tokens[i].text;
            std::string const with = i + 1 == tokens.size() ? "" : " ";
            size_t pos = 0;
            while (!suffix.empty() && (pos = text.find(suffix, pos)) != std::string::npos) {
                text.replace(pos, suffix.size(), with);
                pos += with.size();
            }
        }
    }
};

class SequenceDecoder final : public Decoder {
public:
    std::vector<std::unique_ptr<Decoder>> parts;
    void decode_chain(std::vector<DecodeToken>& tokens) const override {
        for (auto const& part : parts) part->decode_chain(tokens);
    }
};

}  // namespace

Result<std::unique_ptr<Decoder>> make_decoder(Json const& config, std::string const& where) {
    std::string const type = TRY(type_of(config, where));
    if (type == "ByteLevel") return std::unique_ptr<Decoder>(std::make_unique<ByteLevelDecoder>());
    if (type == "WordPiece") {
        auto d = std::make_unique<WordPieceDecoder>();
        d->prefix = TRY(optional_string(config, "prefix", where)).value_or("##");
        d->cleanup = TRY(bool_member(config, "cleanup", true, where));
        return std::unique_ptr<Decoder>(std::move(d));
    }
    if (type == "Metaspace") {
        auto d = std::make_unique<MetaspaceDecoder>();
        if (auto r = TRY(optional_string(config, "replacement", where))) d->replacement = *r;
        if (auto scheme = TRY(optional_string(config, "prepend_scheme", where)))
            d->strip_first_space = *scheme != "never";
        else
            d->strip_first_space = TRY(bool_member(config, "add_prefix_space", true, where));
        return std::unique_ptr<Decoder>(std::move(d));
    }
    if (type == "Replace") {
        auto d = std::make_unique<ReplaceDecoder>();
        d->pattern = TRY(make_pattern(config, where));
        d->content = TRY(string_member(config, "content", where));
        return std::unique_ptr<Decoder>(std::move(d));
    }
    if (type == "ByteFallback") return std::unique_ptr<Decoder>(std::make_unique<ByteFallbackDecoder>());
    if (type == "Fuse") return std::unique_ptr<Decoder>(std::make_unique<FuseDecoder>());
    if (type == "Strip") {
        auto d = std::make_unique<StripDecoder>();
        d->content = TRY(string_member(config, "content", where));
        d->start = TRY(optional_uint(config, "start", where)).value_or(0);
        d->stop = TRY(optional_uint(config, "stop", where)).value_or(0);
        return std::unique_ptr<Decoder>(std::move(d));
    }
    if (type == "BPEDecoder") {
        auto d = std::make_unique<BpeSuffixDecoder>();
        d->suffix = TRY(optional_string(config, "suffix", where)).value_or("</w>");
        return std::unique_ptr<Decoder>(std::move(d));
    }
    if (type == "Sequence") {
        Json const* list = TRY(member(config, "decoders", where));
        if (!list->is_array()) return fail("{}.decoders: expected an array", where);
        auto seq = std::make_unique<SequenceDecoder>();
        for (size_t i = 0; i < list->size(); ++i)
            seq->parts.push_back(TRY(make_decoder((*list)[i], fmt::format("{}.decoders[{}]", where, i))));
        return std::unique_ptr<Decoder>(std::move(seq));
    }
    return fail("{}: unsupported decoder type \"{}\"", where, type);
}

}  // namespace platform::tokenizers::detail

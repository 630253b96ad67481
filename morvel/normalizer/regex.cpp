#include "morvel/normalizer/regex.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <oniguruma.h>

#include "platform/tokenizers/onig_regex.h"
#include "platform/tokenizers/unicode.h"

namespace morvel::normalizer {

namespace {

namespace uc = platform::tokenizers::unicode;

constexpr std::string_view kSpaceRanges =
    "\\t-\\r\\x20\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";
constexpr std::string_view kWordClass = "[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\x{200C}\\x{200D}]";

void initialize_once() {
    // Oniguruma's global set-up belongs to the tokenizer library, which does it once.
    static std::once_flag once;
    std::call_once(once, [] { (void)platform::tokenizers::OnigRegex::compile("a"); });
}

}  // namespace

struct Regex::Handle {
    regex_t* regex = nullptr;
    ~Handle() {
        if (regex != nullptr) onig_free(regex);
    }
};

std::string Regex::translate(std::string_view p) {
    std::string out;
    bool in_class = false;
    for (size_t i = 0; i < p.size(); ++i) {
        char const c = p[i];
        if (c == '\\' && i + 1 < p.size()) {
            char const n = p[++i];
            if (n == 's') {
                out += in_class ? std::string(kSpaceRanges) : "[" + std::string(kSpaceRanges) + "]";
            } else if (n == 'd') {
                out += in_class ? "\\p{Nd}" : "[\\p{Nd}]";
            } else if (n == 'b' && !in_class) {
                out += "(?:(?<=" + std::string(kWordClass) + ")(?!" + std::string(kWordClass) + ")|(?<!" +
                       std::string(kWordClass) + ")(?=" + std::string(kWordClass) + "))";
            } else {
                out += c;
                out += n;
            }
            continue;
        }
        if (c == '[' && !in_class) in_class = true;
        else if (c == ']' && in_class) in_class = false;
        if (c == '$' && !in_class) {
            out += "\\z";
            continue;
        }
        out += c;
    }
    return out;
}

std::optional<Regex> Regex::try_compile(std::string_view pattern) {
    initialize_once();
    std::string const translated = translate(pattern);
    auto handle = std::make_shared<Handle>();
    OnigErrorInfo info{};
    auto const* begin = reinterpret_cast<OnigUChar const*>(translated.data());
    int const rc = onig_new(&handle->regex, begin, begin + translated.size(), ONIG_OPTION_CAPTURE_GROUP,
                            ONIG_ENCODING_UTF8, ONIG_SYNTAX_RUBY, &info);
    if (rc != ONIG_NORMAL) {
        handle->regex = nullptr;
        return std::nullopt;
    }
    Regex r;
    r.m_handle = std::move(handle);
    return r;
}

Regex Regex::compile(std::string_view pattern) {
    auto r = try_compile(pattern);
    if (!r) {
        std::fprintf(stderr, "normalizer: pattern does not compile: %.*s\n", int(pattern.size()), pattern.data());
        std::abort();
    }
    return std::move(*r);
}

std::string Regex::replace_all(std::string_view text_in, std::string_view replacement) const {
    // Matching needs well-formed UTF-8; anything else is read as U+FFFD first.
    std::string lossy;
    std::string_view text = text_in;
    if (!uc::is_valid_utf8(text)) {
        lossy = uc::decode_lossy(text);
        text = lossy;
    }
    std::unique_ptr<OnigRegion, void (*)(OnigRegion*)> region(onig_region_new(),
                                                               [](OnigRegion* r) { onig_region_free(r, 1); });
    auto const* str = reinterpret_cast<OnigUChar const*>(text.data());
    auto const* end = str + text.size();
    std::string out;
    size_t pos = 0, copied = 0;
    while (pos <= text.size()) {
        int const at = onig_search(m_handle->regex, str, end, str + pos, end, region.get(), ONIG_OPTION_NONE);
        if (at < 0) break;
        size_t const b = size_t(region->beg[0]), e = size_t(region->end[0]);
        out.append(text.substr(copied, b - copied));
        for (size_t i = 0; i < replacement.size(); ++i) {
            char const ch = replacement[i];
            if (ch == '$' && i + 1 < replacement.size() && (replacement[i + 1] == '1' || replacement[i + 1] == '2')) {
                int const g = replacement[i + 1] - '0';
                if (g < region->num_regs && region->beg[g] >= 0)
                    out.append(text.substr(size_t(region->beg[g]), size_t(region->end[g] - region->beg[g])));
                ++i;
            } else {
                out += ch;
            }
        }
        copied = e;
        if (e > b) {
            pos = e;
        } else {
            // An empty match: keep the next character and search on after it.
            if (b >= text.size()) break;
            size_t next = b;
            uc::next_code_point(text, next);
            out.append(text.substr(b, next - b));
            copied = next;
            pos = next;
        }
    }
    out.append(text.substr(std::min(copied, text.size())));
    return out;
}

}  // namespace morvel::normalizer

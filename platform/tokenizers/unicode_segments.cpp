#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "platform/tokenizers/unicode.h"

namespace platform::tokenizers::unicode {

namespace {

// s as UTF-16 for ICU, with the byte offset of every UTF-16 unit (and one past the end), so that
// boundaries come back as byte offsets into s. Ill-formed bytes become U+FFFD of their own length.
struct Utf16Text {
    icu::UnicodeString text;
    std::vector<size_t> byte_at;
};

Utf16Text to_utf16(std::string_view s) {
    Utf16Text out;
    out.byte_at.reserve(s.size() + 1);
    for (size_t i = 0; i < s.size();) {
        size_t at = i;
        char32_t cp = next_code_point(s, i);
        out.text.append(static_cast<UChar32>(cp));
        out.byte_at.push_back(at);
        if (cp > 0xFFFF) out.byte_at.push_back(at);
    }
    out.byte_at.push_back(s.size());
    return out;
}

// The boundaries an ICU iterator reports over the text, as byte offsets (always starting at 0
// and ending at s.size()).
std::vector<size_t> boundaries(Utf16Text const& u, icu::BreakIterator* it) {
    std::vector<size_t> out;
    it->setText(u.text);
    for (int32_t b = it->first(); b != icu::BreakIterator::DONE; b = it->next())
        out.push_back(u.byte_at[static_cast<size_t>(b)]);
    return out;
}

std::unique_ptr<icu::BreakIterator> make_sentence_iterator() {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createSentenceInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) it.reset();
    return it;
}

// Byte offsets of every cluster start plus s.size().
std::vector<size_t> cluster_boundaries(std::string_view s) {
    std::vector<size_t> out;
    for (std::string_view c : grapheme_clusters(s)) out.push_back(static_cast<size_t>(c.data() - s.data()));
    out.push_back(s.size());
    return out;
}

bool is_space_separator(char32_t cp) { return u_charType(static_cast<UChar32>(cp)) == U_SPACE_SEPARATOR; }

template <class In>
std::string_view trim_by(std::string_view s, In in_set) {
    size_t begin = 0;
    while (begin < s.size()) {
        size_t i = begin;
        if (!in_set(next_code_point(s, i))) break;
        begin = i;
    }
    size_t end = s.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        size_t i = start;
        char32_t cp = next_code_point(s, i);
        if (i != end || !in_set(cp)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

}  // namespace

bool is_in_whitespaces(char32_t cp) { return cp == U'\t' || is_space_separator(cp); }

bool is_in_whitespaces_and_newlines(char32_t cp) {
    return is_in_whitespaces(cp) || (cp >= 0x0A && cp <= 0x0D) || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}

std::string_view trim_whitespaces(std::string_view s) { return trim_by(s, is_in_whitespaces); }

std::string_view trim_whitespaces_and_newlines(std::string_view s) {
    return trim_by(s, is_in_whitespaces_and_newlines);
}

std::vector<SentenceRange> sentence_ranges(std::string_view s) {
    std::vector<SentenceRange> out;
    if (s.empty()) return out;
    Utf16Text u = to_utf16(s);
    std::vector<size_t> clusters = cluster_boundaries(s);
    auto cluster_index = [&](size_t byte) -> std::optional<size_t> {
        auto it = std::lower_bound(clusters.begin(), clusters.end(), byte);
        if (it == clusters.end() || *it != byte) return std::nullopt;
        return static_cast<size_t>(it - clusters.begin());
    };
    std::vector<size_t> b;
    if (auto it = make_sentence_iterator()) b = boundaries(u, it.get());
    else b = {0, s.size()};
    for (size_t k = 0; k + 1 < b.size(); ++k) {
        SentenceRange r{.begin_byte = b[k], .end_byte = b[k + 1]};
        r.first_cluster = cluster_index(r.begin_byte).value_or(0);
        r.end_cluster = cluster_index(r.end_byte).value_or(r.first_cluster);
        out.push_back(r);
    }
    return out;
}

}  // namespace platform::tokenizers::unicode

#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Unicode helpers for the tokenizer pipeline: UTF-8 stepping, lossy decoding, character classes
// and ICU-backed case mapping and normalisation forms. All text is UTF-8.
namespace platform::tokenizers::unicode {

// Decodes the code point at s[i] and advances i. Invalid or truncated sequences yield U+FFFD
// and advance by the length of their maximal valid prefix (at least one byte).
char32_t next_code_point(std::string_view s, size_t& i);

// Appends the UTF-8 form of cp.
void append_utf8(std::string& out, char32_t cp);

// Length in bytes of the UTF-8 form of cp.
size_t utf8_length(char32_t cp);

// The bytes as text, every ill-formed sequence replaced by one U+FFFD per maximal subpart
// (the WHATWG decoder rule, which is also the common "lossy" rule).
std::string decode_lossy(std::string_view bytes);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Number of code points.
size_t code_point_count(std::string_view s);

// White_Space property (what regex \s and the BERT rules mean by white space).
bool is_whitespace(char32_t cp);
// General category L*.
bool is_letter(char32_t cp);
// General category N*.
bool is_number(char32_t cp);
// Letters, numbers and the connector punctuation of \w.
bool is_word_char(char32_t cp);
// General category P*, or ASCII punctuation and symbols.
bool is_punctuation(char32_t cp);
// General category C* (control, format, private use, surrogate, unassigned).
bool is_other(char32_t cp);
// General category Mn.
bool is_nonspacing_mark(char32_t cp);
// General category M*.
bool is_mark(char32_t cp);
// The CJK ideograph blocks that BERT surrounds with spaces.
bool is_cjk_ideograph(char32_t cp);

// Full Unicode lower-casing, root locale (final sigma handled).
std::string to_lower(std::string_view s);

enum class NormalForm { nfc, nfd, nfkc, nfkd };
// Unicode normalisation of s.
std::string normalize(std::string_view s, NormalForm form);

// The extended grapheme clusters (user-perceived characters) of s, as views into s, by ICU's
// character break rules. Ill-formed UTF-8 is read as U+FFFD, each replacement its own cluster.
std::vector<std::string_view> grapheme_clusters(std::string_view s);

// Zs and tab: the "whitespaces" set of the CTC decoders' trimming.
bool is_in_whitespaces(char32_t cp);
// Zs, tab, U+000A to U+000D, U+0085, U+2028 and U+2029: "whitespaces and newlines".
bool is_in_whitespaces_and_newlines(char32_t cp);
// s without the code points of the set at either end (a view into s).
std::string_view trim_whitespaces(std::string_view s);
std::string_view trim_whitespaces_and_newlines(std::string_view s);

// One sentence of a text: its bytes [begin, end) and its grapheme-cluster offsets [first, last)
// (last exclusive, counted from the start of the text).
struct SentenceRange {
    size_t begin_byte = 0;
    size_t end_byte = 0;
    size_t first_cluster = 0;
    size_t end_cluster = 0;
};
// The sentences of s by ICU's root-locale sentence rules, covering the whole text in order (the
// white space after a sentence's final punctuation belongs to it). A range edge inside a cluster
// gives first_cluster 0 for a start and end_cluster = first_cluster for an end.
std::vector<SentenceRange> sentence_ranges(std::string_view s);

}  // namespace platform::tokenizers::unicode

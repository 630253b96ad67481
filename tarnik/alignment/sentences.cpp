#include <map>
#include <utility>

#include "platform/tokenizers/unicode.h"
#include "tarnik/alignment/ctc_alignment.h"
#include "tarnik/alignment/wav2vec2_alignment.h"

namespace tarnik::alignment {

namespace unicode = platform::tokenizers::unicode;

std::vector<Wav2Vec2AlignedSegment> split_into_sentence_subsegments(Wav2Vec2AlignedSegment const& base,
                                                                    std::span<Wav2Vec2AlignedChar const> chars,
                                                                    bool language_has_no_spaces) {
    if (base.text.empty() || chars.empty()) return {base};
    std::vector<unicode::SentenceRange> spans;
    for (auto const& r : unicode::sentence_ranges(base.text))
        if (r.first_cluster < r.end_cluster) spans.push_back(r);
    if (spans.empty()) return {base};
    size_t const n = chars.size();
    std::vector<std::optional<size_t>> sentence(n);
    for (size_t j = 0; j < spans.size(); ++j)
        for (size_t i = spans[j].first_cluster; i < std::min(n, spans[j].end_cluster); ++i) sentence[i] = j;

    std::vector<Wav2Vec2AlignedSegment> out;
    for (size_t j = 0; j < spans.size(); ++j) {
        std::vector<Wav2Vec2AlignedChar> members;
        for (size_t i = 0; i < n; ++i)
            if (sentence[i] == j) members.push_back(chars[i]);
        if (members.empty()) continue;
        Wav2Vec2AlignedSegment s{.text = base.text.substr(spans[j].begin_byte, spans[j].end_byte - spans[j].begin_byte)};
        std::optional<double> lo, hi;
        for (auto const& c : members) {
            if (c.start) lo = lo ? std::min(*lo, *c.start) : *c.start;
            if (c.end) hi = hi ? std::max(*hi, *c.end) : *c.end;
        }
        s.start = lo.value_or(base.start);
        s.end = hi.value_or(base.end);
        s.words = build_words(s.text, members, language_has_no_spaces);
        s.chars = std::move(members);
        out.push_back(std::move(s));
    }
    if (out.empty()) return {base};
    return out;
}

std::vector<Wav2Vec2AlignedSegment> merge_sentence_subsegments(std::vector<Wav2Vec2AlignedSegment> segments,
                                                               bool language_has_no_spaces) {
    // Keys compare as doubles, so -0 and +0 are one key; groups come out ordered by start, then end.
    std::map<std::pair<double, double>, std::vector<Wav2Vec2AlignedSegment>> groups;
    for (auto& s : segments) groups[{s.start, s.end}].push_back(std::move(s));
    std::vector<Wav2Vec2AlignedSegment> out;
    for (auto& [key, members] : groups) {
        if (members.size() == 1) {
            out.push_back(std::move(members.front()));
            continue;
        }
        Wav2Vec2AlignedSegment merged{.start = key.first, .end = key.second};
        for (size_t i = 0; i < members.size(); ++i) {
            if (i > 0 && !language_has_no_spaces) merged.text += " ";
            merged.text += members[i].text;
            merged.words.insert(merged.words.end(), members[i].words.begin(), members[i].words.end());
            if (members[i].chars) {
                if (!merged.chars) merged.chars.emplace();
                merged.chars->insert(merged.chars->end(), members[i].chars->begin(), members[i].chars->end());
            }
        }
        out.push_back(std::move(merged));
    }
    return out;
}

}  // namespace tarnik::alignment

#include "tarnik/silero/speech_segments.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace tarnik::silero {

namespace {

struct Span {
    double start = 0;
    double end = 0;
};

struct PossibleEnd {
    double at = 0;
    double duration = 0;
};

}  // namespace

std::vector<SpeechSegment> speech_segments(std::span<float const> probabilities, int64_t sample_count,
                                           SegmentationSettings const& s) {
    double const rate = double(kSileroSampleRate), window = double(kSileroWindowSamples);
    double const min_speech = rate * s.minSpeechDurationS;
    double const pad = rate * s.speechPadS;
    double const max_speech = rate * s.maxSpeechDurationS - window - 2 * pad;
    double const min_silence = rate * s.minSilenceDurationS;
    double const min_silence_at_max = rate * s.minSilenceAtMaxSpeechS;
    double const negative =
        s.negativeThreshold >= 0 ? s.negativeThreshold : std::max(s.threshold - 0.15, 0.01);
    double const length = double(sample_count);

    std::vector<Span> speeches;
    std::optional<Span> current;
    bool triggered = false;
    double temp_end = 0, prev_end = 0, next_start = 0;
    // Whether every probability since temp_end stayed below the split threshold; only such
    // silences are places to cut a span that reached the maximum duration.
    bool quiet_silence = true;
    std::vector<PossibleEnd> possible_ends;
    auto reset = [&] {
        prev_end = next_start = temp_end = 0;
        possible_ends.clear();
    };

    for (size_t i = 0; i < probabilities.size(); ++i) {
        double p = probabilities[i];
        double cur = window * double(i);

        if (p >= s.threshold && temp_end != 0) {
            double silence = cur - temp_end;
            if (silence > min_silence_at_max && quiet_silence) possible_ends.push_back({temp_end, silence});
            temp_end = 0;
            if (next_start < prev_end) next_start = cur;
        }
        if (p >= s.threshold && !triggered) {
            triggered = true;
            current = Span{cur, 0};
            continue;
        }
        if (triggered && current && cur - current->start > max_speech) {
            if (s.useMaxPossibleSilenceAtMaxSpeech && !possible_ends.empty()) {
                auto longest =
                    std::max_element(possible_ends.begin(), possible_ends.end(),
                                     [](auto const& a, auto const& b) { return a.duration < b.duration; });
                prev_end = longest->at;
                double duration = longest->duration;
                current->end = prev_end;
                speeches.push_back(*current);
                current.reset();
                next_start = prev_end + duration;
                if (next_start < prev_end + cur)
                    current = Span{next_start, 0};
                else
                    triggered = false;
                reset();
            } else if (prev_end != 0) {
                current->end = prev_end;
                speeches.push_back(*current);
                current.reset();
                if (next_start < prev_end)
                    triggered = false;
                else
                    current = Span{next_start, 0};
                reset();
            } else {
                current->end = cur;
                speeches.push_back(*current);
                current.reset();
                reset();
                triggered = false;
                continue;
            }
        }
        if (p < negative && triggered) {
            if (temp_end == 0) {
                temp_end = cur;
                quiet_silence = true;
            }
            if (p >= s.splitSilenceThreshold) quiet_silence = false;
            double silence_now = cur - temp_end;
            if (!s.useMaxPossibleSilenceAtMaxSpeech && silence_now > min_silence_at_max) prev_end = temp_end;
            if (silence_now < min_silence) continue;
            if (current) {
                current->end = temp_end;
                if (current->end - current->start > min_speech) speeches.push_back(*current);
            }
            current.reset();
            reset();
            triggered = false;
            continue;
        }
        if (temp_end != 0 && p >= s.splitSilenceThreshold) quiet_silence = false;
    }
    if (current && length - current->start > min_speech) {
        current->end = length;
        speeches.push_back(*current);
    }

    // Padding: the first span opens earlier, neighbours closer than two paddings share the gap.
    for (size_t i = 0; i < speeches.size(); ++i) {
        if (i == 0) speeches[i].start = std::trunc(std::max(0.0, speeches[i].start - pad));
        if (i + 1 < speeches.size()) {
            double gap = speeches[i + 1].start - speeches[i].end;
            if (gap < 2 * pad) {
                speeches[i].end += std::trunc(std::floor(gap / 2));
                speeches[i + 1].start =
                    std::trunc(std::max(0.0, speeches[i + 1].start - std::floor(gap / 2)));
            } else {
                speeches[i].end = std::trunc(std::min(length, speeches[i].end + pad));
                speeches[i + 1].start = std::trunc(std::max(0.0, speeches[i + 1].start - pad));
            }
        } else {
            speeches[i].end = std::trunc(std::min(length, speeches[i].end + pad));
        }
    }
    std::vector<SpeechSegment> out;
    out.reserve(speeches.size());
    for (auto const& sp : speeches) out.push_back({sp.start / rate, sp.end / rate});
    return out;
}

}  // namespace tarnik::silero

#pragma once

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tarnik/whisper/decoding.h"
#include "tarnik/whisper/tokenizer.h"

// Scripted decoders for the decoding task and the windowed loop: a small synthetic vocabulary
// (ranks 0 ... 99 spelling "w0" ... "w99", so eot 100 and timestamps from 207) and decoder steps
// whose logits a test function decides.
namespace tarnik::whisper::testing {

inline std::string b64(std::string_view bytes) {
    static char const* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t n = uint8_t(bytes[i]) << 16 | uint8_t(bytes[i + 1]) << 8 | uint8_t(bytes[i + 2]);
        for (int k = 3; k >= 0; --k) out.push_back(a[n >> (6 * k) & 63]);
    }
    if (bytes.size() - i == 1) {
        uint32_t n = uint8_t(bytes[i]) << 16;
        out += {a[n >> 18 & 63], a[n >> 12 & 63], '=', '='};
    } else if (bytes.size() - i == 2) {
        uint32_t n = uint8_t(bytes[i]) << 16 | uint8_t(bytes[i + 1]) << 8;
        out += {a[n >> 18 & 63], a[n >> 12 & 63], a[n >> 6 & 63], '='};
    }
    return out;
}

// Rank r spells " w<r>" (so texts have spaces between words); rank 99 is a lone byte 0xE4 (half a
// character), rank 98 a full stop.
inline WhisperTokenizer small_tokenizer(bool multilingual = true) {
    std::string text;
    for (int r = 0; r < 98; ++r) text += fmt::format("{} {}\n", b64(fmt::format(" w{}", r)), r);
    text += b64(".") + " 98\n" + b64("\xE4") + " 99\n";
    auto t = WhisperTokenizer::fromRankText(text, "small", multilingual, 99, multilingual ? std::optional<std::string>("en") : std::nullopt,
                                            std::nullopt);
    return std::move(t).value();
}
inline constexpr int64_t kSmallVocab = 100 + 8 + 99 + 1501;

// Steps whose last-position logits come from `script(step, row)` (a full row of kSmallVocab
// values); the start-of-transcript row from `sot_row` (zeros when empty).
class ScriptedSteps : public WhisperDecoderSteps {
public:
    using Script = std::function<std::vector<float>(int64_t step, int64_t row)>;
    ScriptedSteps(Script script, int64_t rows, std::vector<float> sot_row, std::vector<pt::Shape>* inputs)
        : m_script(std::move(script)), m_rows(rows), m_sot(std::move(sot_row)), m_inputs(inputs) {}
    Logits step(pt::Tensor const& input, std::optional<int64_t> sotPosition) override {
        if (m_inputs) m_inputs->push_back(input.shape());
        std::vector<float> all;
        for (int64_t r = 0; r < m_rows; ++r) {
            auto row = m_script(m_step, r);
            all.insert(all.end(), row.begin(), row.end());
        }
        ++m_step;
        Logits out;
        out.last = pt::from_vector(all, {m_rows, kSmallVocab});
        if (sotPosition) {
            std::vector<float> s;
            for (int64_t r = 0; r < m_rows; ++r) {
                if (m_sot.empty()) s.resize(s.size() + size_t(kSmallVocab), 0.0f);
                else s.insert(s.end(), m_sot.begin(), m_sot.end());
            }
            out.sot = pt::from_vector(s, {m_rows, kSmallVocab});
        }
        return out;
    }

private:
    Script m_script;
    int64_t m_rows;
    int64_t m_step = 0;
    std::vector<float> m_sot;
    std::vector<pt::Shape>* m_inputs;
};

// A row preferring `id` (logit 10, the rest 0).
inline std::vector<float> prefer(int64_t id, float value = 10.0f) {
    std::vector<float> row(size_t(kSmallVocab), 0.0f);
    row[size_t(id)] = value;
    return row;
}

}  // namespace tarnik::whisper::testing

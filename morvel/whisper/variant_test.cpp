// Result building (text, measures, rejection, word times from crafted cross-attention), the
// temperature loop on scripted attempts, the prompt and the mel filter checks.

#include "morvel/whisper/variant.h"

#include <gtest/gtest.h>

#include "morvel/dtw/dtw.h"
#include "morvel/whisper/transcribe_utils.h"
#include "morvel/whisper/whisper_fixture_test_util.h"
#include "platform/process/process.h"

namespace morvel::whisper::variant {
namespace {

using result::TranscriptionResult;

class WhisperResultBuilding : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto const folder = morvel::test::whisper_folder("tiny-F32", {"--dtype", "F32"});
        ASSERT_TRUE(folder) << folder.error();
        auto data = model_data::ModelData::from_path(folder->string());
        ASSERT_TRUE(data) << data.error().text();
        auto e = TensorVariant::from_model_data(std::move(*data), Dtype::f32);
        ASSERT_TRUE(e) << e.error().text();
        engine = new TensorVariant(std::move(*e));
    }
    static void TearDownTestSuite() {
        delete engine;
        engine = nullptr;
    }
    tokenizer::Tokenizer const& tok() const { return engine->model_data.tokenizer; }

    // An attempt that generated `text` after the three initial tokens.
    DecodingResult attempt_of(std::string const& text, float sum_logprob, float no_speech = 0.0f) const {
        DecodingResult d;
        d.tokens = {tok().sot, tok().language_tokens.at("en"), tok().transcribe};
        d.sample_begin = 3;
        for (uint32_t id : tok().encode(text)) d.tokens.push_back(id);
        d.tokens.push_back(tok().timestamp_begin + 10);
        d.seq_len = d.tokens.size();
        d.sum_logprob = sum_logprob;
        d.no_speech_prob = no_speech;
        return d;
    }
    DecodingOptions defaults() const {
        commands::TranscribeOptions o;
        return decoding_options(o, {});
    }

    static TensorVariant* engine;
};
TensorVariant* WhisperResultBuilding::engine = nullptr;

TEST_F(WhisperResultBuilding, TextMeasuresAndAcceptance) {
    auto options = defaults();
    options.include_tokens = true;
    options.language = "de";
    auto const d = attempt_of(" hello  <|1.00|> world", -1.0f);
    size_t const generated = d.seq_len - d.sample_begin;
    auto const r = build_result(*engine, options, d, 12.5);
    EXPECT_EQ(r.text, "Hello world");
    EXPECT_EQ(r.language, "de");
    ASSERT_EQ(r.segments.size(), 1u);
    auto const& s = r.segments[0];
    EXPECT_EQ(s.start, 0.0);
    EXPECT_EQ(s.end, 12.5);
    EXPECT_FALSE(s.words.has_value());
    EXPECT_FALSE(s.seek.has_value());
    EXPECT_EQ(s.tokens.size(), generated);  // special ids included
    EXPECT_FLOAT_EQ(s.avg_logprob, -1.0f / (float(generated) + 1.0f));
    ASSERT_TRUE(r.tokens.has_value());
    std::vector<uint32_t> text_ids;
    for (size_t k = d.sample_begin; k < d.seq_len; ++k)
        if (d.tokens[k] < tok().eot) text_ids.push_back(d.tokens[k]);
    EXPECT_EQ(*r.tokens, text_ids);  // timestamps are not text ids
    EXPECT_LT(text_ids.size(), generated - 1);
    EXPECT_GE(r.normalize_time, 0.0);

    options.include_tokens = false;
    EXPECT_TRUE(build_result(*engine, options, d, 12.5).segments[0].tokens.empty());
    auto none = d;
    none.seq_len = none.sample_begin;
    none.tokens.resize(none.sample_begin);
    EXPECT_EQ(build_result(*engine, options, none, 1.0).text, "");  // only specials: a placeholder
    EXPECT_EQ(build_result(*engine, options, none, 1.0).language, "de");
}

TEST_F(WhisperResultBuilding, RejectionRules) {
    // avg_logprob = sum / (n + 1): with n = 6 generated, -7 gives exactly -1.0, which passes.
    auto six = attempt_of(" one two three four five", -7.0f);
    ASSERT_EQ(six.seq_len - six.sample_begin, 6u);
    struct Row {
        char const* name;
        float sum;
        float no_speech;
        bool accepted;
    };
    for (auto const& row : std::vector<Row>{{"average_at_threshold", -7.0f, 0.0f, true},
                                            {"average_below_threshold", -7.01f, 0.0f, false},
                                            {"no_speech_alone_does_not_reject", -1.0f, 0.9f, true},
                                            {"no_speech_with_low_average", -8.0f, 0.9f, false}}) {
        auto d = six;
        d.sum_logprob = row.sum;
        d.no_speech_prob = row.no_speech;
        auto const r = build_result(*engine, defaults(), d, 5.0);
        EXPECT_EQ(!r.text.empty(), row.accepted) << row.name;
        EXPECT_EQ(r.segments.size(), row.accepted ? 1u : 0u) << row.name;
        EXPECT_EQ(r.tokens.has_value(), row.accepted) << row.name;
    }

    // A repeated phrase compresses well: rejected with a good log-probability. The ratio is
    // zlib's at level 6, as Python's zlib computes it.
    std::string phrase;
    for (int i = 0; i < 20; ++i) phrase += " Hello world.";
    auto const repeated = build_result(*engine, defaults(), attempt_of(phrase, -0.1f), 5.0);
    EXPECT_EQ(repeated.text, "");
    std::string const text = "Hello world. Hello world. Hello world. Hello world. Hello world. Hello world. "
                             "Hello world. Hello world. Hello world. Hello world. Hello world. Hello world. "
                             "Hello world. Hello world. Hello world. Hello world. Hello world. Hello world. "
                             "Hello world. Hello world.";
    auto py = platform::process::run(
        {"/usr/bin/python3", {"-c", "import sys,zlib; t=sys.argv[1].encode(); print(len(t)/len(zlib.compress(t,6)))",
                              text}});
    ASSERT_TRUE(py && py->success());
    EXPECT_NEAR(transcribe_utils::compression_ratio(text), std::stod(py->stdout_bytes), 1e-5);
    EXPECT_GT(transcribe_utils::compression_ratio(text), 2.4f);
    EXPECT_EQ(transcribe_utils::compression_ratio(""), 0.0f);

    // Placeholders.
    EXPECT_EQ(build_result(*engine, defaults(), attempt_of(" [Music]", -0.1f), 5.0).text, "");
}

TEST(WhisperPlaceholders, Table) {
    struct Row {
        char const* text;
        bool placeholder;
    };
    for (auto const& r : std::vector<Row>{{"", true},
                                         {" \t ", true},
                                         {"[Music]", true},
                                         {"[blank", true},
                                         {"(upbeat music)", true},
                                         {"...", true},
                                         {"From the camera", true},
                                         {"[BLANK_AUDIO]", false},
                                         {"[00:01]", false},
                                         {"Thanks.", false},
                                         {"?!", true},
                                         {"?!?!", false},
                                         {"é", false}})
        EXPECT_EQ(transcribe_utils::is_placeholder_text(r.text), r.placeholder) << "«" << r.text << "»";
    EXPECT_EQ(transcribe_utils::clean_timestamp_tokens("  <|0.00|> a \n\t b<|12.5|>  "), "a b");
}

TEST_F(WhisperResultBuilding, WordTimesFromTheAlignmentHeads) {
    // Five prompt text tokens, then sot, language, task, then seven generated text tokens.
    auto const& t = tok();
    DecodingResult d;
    std::vector<uint32_t> const prompt = t.encode(" one two three four five");
    std::vector<uint32_t> const generated = t.encode(" six seven eight nine ten eleven twelve");
    ASSERT_EQ(prompt.size(), 5u);
    ASSERT_EQ(generated.size(), 7u);
    d.tokens = {t.start_of_prev};
    d.tokens.insert(d.tokens.end(), prompt.begin(), prompt.end());
    d.tokens.insert(d.tokens.end(), {t.sot, t.language_tokens.at("en"), t.transcribe});
    d.sample_begin = d.tokens.size();
    d.tokens.insert(d.tokens.end(), generated.begin(), generated.end());
    d.seq_len = d.tokens.size();
    d.token_probs = {0.5f, 0.5f, 0.25f, 1.0f, 1.0f, 1.0f, 0.75f};
    size_t const T = d.tokens.size(), F = 100;

    // Layer 2 walks one token per 8 frames; layer 1 (named only by the malformed [1]) and layer 3
    // hold everything on frame 90, which would pull every token there if they counted.
    std::vector<std::vector<float>> layers(4, std::vector<float>(T * F, 0.0f));
    std::vector<std::vector<float>> layer2_rows;
    for (size_t p = 0; p < T; ++p) {
        layers[1][p * F + 90] = 50.0f;
        layers[3][p * F + 90] = 50.0f;
        layers[2][p * F + std::min<size_t>(F - 1, 8 * p + 2)] = 2.0f;
        if (d.tokens[p] < t.eot) {
            std::vector<float> row(layers[2].begin() + std::ptrdiff_t(p * F), layers[2].begin() + std::ptrdiff_t(p * F + F));
            for (float& x : row) x /= 2.0f;
            layer2_rows.push_back(row);
        }
    }
    d.cross_attention = layers;
    engine->model_data.generation_config.alignment_heads = {{2, 3}, {2, 5}, {99, 0}, {1}};

    auto const timing = token_timestamps_from_attention(*engine, d, 2.0);
    ASSERT_TRUE(timing.times.has_value());
    auto expected = dtw::alignment_path_to_timestamps(dtw::compute_dtw_alignment(layer2_rows, layer2_rows.size()),
                                                      200, 0.02);
    ASSERT_EQ(expected.size(), 12u);
    expected.erase(expected.begin(), expected.begin() + 5);
    EXPECT_EQ(*timing.times, expected);
    EXPECT_EQ(timing.end, std::min(expected.back(), 2.0));

    auto options = defaults();
    options.word_timestamps = true;
    d.sum_logprob = -0.1f;
    auto const r = build_result(*engine, options, d, 2.0);
    ASSERT_EQ(r.segments.size(), 1u) << r.text;
    auto const& words = *r.segments[0].words;
    ASSERT_EQ(words.size(), 7u);
    EXPECT_EQ(words[0].word, "six");
    EXPECT_EQ(words[0].start, expected[0]);
    EXPECT_EQ(words[0].end, expected[1]);
    EXPECT_EQ(words[6].end, timing.end);  // the last word ends at the end time
    EXPECT_FLOAT_EQ(words[0].confidence, 0.5f);  // the measured probability, not a constant
    EXPECT_FLOAT_EQ(words[2].confidence, 0.25f);
    EXPECT_EQ(r.segments[0].start, words[0].start);
    EXPECT_EQ(r.segments[0].end, words[6].end);

    // No usable head: no times, the window duration as end.
    engine->model_data.generation_config.alignment_heads = {{7, 0}};
    EXPECT_FALSE(token_timestamps_from_attention(*engine, d, 2.0).times.has_value());
    engine->model_data.generation_config.alignment_heads = {};
    auto const untimed = build_result(*engine, options, d, 2.0);
    EXPECT_FALSE(untimed.segments[0].words.has_value());
    EXPECT_EQ(untimed.segments[0].end, 2.0);
}

TEST(WhisperTemperatureFallback, ScriptedAttempts) {
    struct Script {
        float no_speech;
        std::string text;
    };
    auto run = [](std::vector<float> temps, float threshold, std::vector<Script> script, std::vector<float>& tried) {
        tried.clear();
        return run_temperature_fallback(temps, threshold, [&](float t) -> std::expected<Attempt, WhisperError> {
            Script const s = script[tried.size()];
            tried.push_back(t);
            Attempt a;
            a.decoding.no_speech_prob = s.no_speech;
            a.result.text = s.text;
            a.result.language = fmt::format("{}", tried.size());
            return a;
        });
    };
    std::vector<float> const all(std::begin(DEFAULT_TEMPERATURES), std::end(DEFAULT_TEMPERATURES));
    std::vector<float> tried;
    auto r = run(all, 0.6f, {{0.1f, ""}, {0.1f, ""}, {0.1f, "ok"}}, tried);
    EXPECT_EQ(tried, (std::vector<float>{0.0f, 0.2f, 0.4f}));
    EXPECT_EQ(r->text, "ok");
    r = run(all, 0.6f, {{0.1f, ""}, {0.7f, ""}}, tried);  // no speech ends the list, empty text and all
    EXPECT_EQ(tried.size(), 2u);
    EXPECT_EQ(r->language, "2");
    r = run(all, 0.6f, std::vector<Script>(6, {0.0f, ""}), tried);
    EXPECT_EQ(tried, all);
    EXPECT_EQ(r->language, "6");  // the last attempt's result
    r = run({0.4f}, 0.6f, {{0.0f, ""}}, tried);
    EXPECT_EQ(tried, (std::vector<float>{0.4f}));
    r = run(all, -1.0f, std::vector<Script>(6, {0.0f, ""}), tried);  // a negative threshold stops at once
    EXPECT_EQ(tried.size(), 1u);
    auto const failed = run_temperature_fallback(all, 0.6f, [](float) -> std::expected<Attempt, WhisperError> {
        return std::unexpected(WhisperError::morvel("x"));
    });
    EXPECT_FALSE(failed);
}

TEST_F(WhisperResultBuilding, PromptAndMelFilters) {
    commands::TranscribeOptions o;
    o.prompt_tokens = std::vector<int32_t>(500, 7);
    o.initial_prompt = "ignored";
    EXPECT_EQ(window_prompt(o, tok(), 448).size(), 223u);
    EXPECT_EQ(window_prompt(o, tok(), 3).size(), 500u);
    o.prompt_tokens.reset();
    EXPECT_EQ(window_prompt(o, tok(), 448), tok().encode(" ignored"));
    o.initial_prompt = "  \n ";
    EXPECT_TRUE(window_prompt(o, tok(), 448).empty());

    auto& data = engine->model_data;
    auto const kept = data.preprocessor_config;
    ASSERT_TRUE(mel_filter_array(data));
    struct Row {
        char const* name;
        std::function<void(model_data::ModelData&)> damage;
        char const* message;
    };
    for (auto const& row : std::vector<Row>{
             {"empty", [](auto& m) { m.preprocessor_config.mel_filters.clear(); }, "mel_filters is empty"},
             {"ragged", [](auto& m) { m.preprocessor_config.mel_filters[3].pop_back(); },
              "inconsistent row lengths in mel_filters"},
             {"rows", [](auto& m) { m.preprocessor_config.mel_filters.pop_back(); }, "mel_filters is 79 x 201, expected 80 x 201"},
             {"n_fft", [](auto& m) { m.preprocessor_config.n_fft = 1; },
              "n_fft 1 and hop_length 160 cannot frame audio (n_fft >= 2, hop_length >= 1)"},
             {"hop", [](auto& m) { m.preprocessor_config.hop_length = 0; },
              "n_fft 400 and hop_length 0 cannot frame audio (n_fft >= 2, hop_length >= 1)"}}) {
        row.damage(data);
        auto const r = mel_filter_array(data);
        data.preprocessor_config = kept;
        ASSERT_FALSE(r) << row.name;
        EXPECT_EQ(r.error().text(), std::string("Audio processing failed: Failed to get mel filters: ") + row.message)
            << row.name;
    }
}

}  // namespace
}  // namespace morvel::whisper::variant

// The command line's flags: one per option field, and the usage errors.

#include "morvel/commands/morvel_transcribe.h"

#include <gtest/gtest.h>

namespace morvel::commands {
namespace {

TEST(MorvelTranscribeArgs, EveryFlag) {
    auto const o = parse_transcribe_args(
        {"a.wav", "--model", "m", "--vad-model-dir", "v", "--output", "o.json", "--logfile", "l.json", "--language",
         "de", "--task", "translate", "--initial-prompt", "hello", "--prompt-tokens", "1,2,3", "--temperature=0.4",
         "--compression-ratio-threshold", "2.5", "--log-prob-threshold", "-2", "--no-speech-threshold", "0.5",
         "--word-timestamps", "--format", "srt", "--first-chunk-only", "--include-tokens", "--stream-json",
         "--carry-previous-tokens", "--fp32"});
    ASSERT_TRUE(o) << o.error();
    EXPECT_EQ(o->audio, "a.wav");
    EXPECT_EQ(o->model, "m");
    EXPECT_EQ(o->vad_model_dir, "v");
    EXPECT_EQ(o->output, "o.json");
    EXPECT_EQ(o->logfile, "l.json");
    EXPECT_EQ(o->language, "de");
    EXPECT_EQ(o->task, "translate");
    EXPECT_EQ(o->initial_prompt, "hello");
    EXPECT_EQ(o->prompt_tokens, (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(o->temperature, 0.4f);
    EXPECT_EQ(o->compression_ratio_threshold, 2.5f);
    EXPECT_EQ(o->log_prob_threshold, -2.0f);
    EXPECT_EQ(o->no_speech_threshold, 0.5f);
    EXPECT_TRUE(o->word_timestamps && o->first_chunk_only && o->include_tokens && o->stream_json &&
                o->carry_previous_tokens && o->fp32);
    EXPECT_EQ(o->format, OutputFormat::Srt);

    auto const plain = parse_transcribe_args({"--model", "m", "b.wav"});
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->fp32);
    EXPECT_FALSE(plain->output || plain->temperature || plain->prompt_tokens);
    EXPECT_EQ(plain->format, OutputFormat::Json);
}

TEST(MorvelTranscribeArgs, UsageErrors) {
    struct Row {
        std::vector<std::string> args;
        char const* error;
    };
    for (auto const& r : std::vector<Row>{
             {{"--model", "m"}, "the audio file is missing"},
             {{"a.wav"}, "--model is missing"},
             {{"a.wav", "--model"}, "--model needs a value"},
             {{"a.wav", "b.wav", "--model", "m"}, "one audio file only, got 'a.wav' and 'b.wav'"},
             {{"a.wav", "--model", "m", "--bogus"}, "unknown option --bogus"},
             {{"a.wav", "--model", "m", "--format", "txt"}, "--format takes json or srt, not 'txt'"},
             {{"a.wav", "--model", "m", "--task", "sing"}, "--task takes transcribe or translate, not 'sing'"},
             {{"a.wav", "--model", "m", "--temperature", "warm"}, "--temperature takes a number, not 'warm'"},
             {{"a.wav", "--model", "m", "--temperature", "nan"}, "--temperature takes a number, not 'nan'"},
             {{"a.wav", "--model", "m", "--prompt-tokens", "1,,2"},
              "--prompt-tokens takes token ids separated by commas, not '1,,2'"},
             {{"a.wav", "--model", "m", "--prompt-tokens", "-1"},
              "--prompt-tokens takes token ids separated by commas, not '-1'"},
             {{"a.wav", "--model", "m", "--fp32=yes"}, "--fp32 takes no value"}}) {
        auto const o = parse_transcribe_args(r.args);
        ASSERT_FALSE(o) << r.error;
        EXPECT_EQ(o.error(), r.error);
    }
}

}  // namespace
}  // namespace morvel::commands

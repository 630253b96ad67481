#include <cmath>
#include <set>

#include <gtest/gtest.h>

#include "platform/tensor/ops.h"
#include "tarnik/gemma3/generation.h"

namespace tarnik::gemma3 {
namespace {

std::set<int64_t> survivors(std::vector<float> logprobs, Gemma3GenerationConfig const& c) {
    pt::Tensor out = Gemma3Sampler::apply_filters(pt::from_vector(logprobs), c);
    std::set<int64_t> s;
    std::vector<float> v = out.to_vector<float>();
    for (size_t i = 0; i < v.size(); ++i)
        if (v[i] != -INFINITY) {
            EXPECT_EQ(v[i], logprobs[i]) << i;
            s.insert(int64_t(i));
        }
    return s;
}

std::vector<float> logs(std::vector<float> probs) {
    for (float& p : probs) p = std::log(p);
    return probs;
}

struct FilterCase {
    char const* name;
    std::vector<float> probs;
    Gemma3GenerationConfig config;
    std::set<int64_t> want;
};

class Gemma3Filters : public ::testing::TestWithParam<FilterCase> {};

TEST_P(Gemma3Filters, LeaveExactlyTheseTokens) {
    EXPECT_EQ(survivors(logs(GetParam().probs), GetParam().config), GetParam().want);
}

std::vector<float> const six{0.05f, 0.4f, 0.1f, 0.25f, 0.15f, 0.05f};
std::vector<float> const ten{0.02f, 0.3f, 0.05f, 0.2f, 0.01f, 0.12f, 0.08f, 0.07f, 0.1f, 0.05f};

INSTANTIATE_TEST_SUITE_P(
    Cases, Gemma3Filters,
    ::testing::Values(
        FilterCase{"NoFilter", six, {}, {0, 1, 2, 3, 4, 5}},
        // Top-p: the smallest set of the most probable tokens whose mass reaches p.
        FilterCase{"TopP05", six, {.topP = 0.5f}, {1, 3}},
        FilterCase{"TopP06", six, {.topP = 0.6f}, {1, 3}},
        FilterCase{"TopP07", six, {.topP = 0.7f}, {1, 3, 4}},
        FilterCase{"TopPOneIsOff", six, {.topP = 1.0f}, {0, 1, 2, 3, 4, 5}},
        // Min-p: below minP of the top probability goes, except the minTokensToKeep best.
        FilterCase{"MinP03", ten, {.minP = 0.3f}, {1, 3, 5, 8}},
        FilterCase{"MinPOneKeepsTheTop", ten, {.minP = 1.0f}, {1}},
        FilterCase{"MinPKeepsThree", ten, {.minP = 1.0f, .minTokensToKeep = 3}, {1, 3, 5}},
        FilterCase{"MinPKeepAllIsOff", ten, {.minP = 1.0f, .minTokensToKeep = 10}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        // Top-k.
        FilterCase{"TopK3", ten, {.topK = 3}, {1, 3, 5}},
        FilterCase{"TopKAtVocabularyIsOff", six, {.topK = 6}, {0, 1, 2, 3, 4, 5}},
        // In order: top-p 0.9 drops 4, 0 and 2 (the first of two equals), min-p 0.3 keeps 1, 3, 5, 8, top-k 2.
        FilterCase{"AllThreeInOrder", ten, {.topP = 0.9f, .minP = 0.3f, .topK = 2}, {1, 3}}),
    [](auto const& p) { return std::string(p.param.name); });

// A network that answers scripted logits: step n (counted over the generation) favours next[n].
class StubModel final : public Gemma3StepModel {
public:
    explicit StubModel(std::vector<int32_t> next) : m_next(std::move(next)) {}
    int64_t vocab_size() const override { return 8; }
    Gemma3Cache make_cache(std::optional<int64_t>) const override { return {}; }
    void prefill(std::vector<int32_t> const& ids, Gemma3Cache&) const override { prefills.push_back(ids); }
    Tensor step(int32_t id, Gemma3Cache&) const override {
        steps.push_back(id);
        std::vector<float> logits(8, 0.0f);
        size_t n = steps.size() - 1;
        logits[size_t(n < m_next.size() ? m_next[n] : 0)] = 5.0f;
        return pt::from_vector(logits);
    }
    mutable std::vector<std::vector<int32_t>> prefills;
    mutable std::vector<int32_t> steps;

private:
    std::vector<int32_t> m_next;
};

TEST(Gemma3Generation, RulesOfTheLoop) {
    std::set<int64_t> eos{7};
    {
        StubModel m({3, 4, 5, 6});
        auto out = Gemma3Generation::generate(m, {1, 2}, eos, {.maxTokens = 0});
        ASSERT_TRUE(out);
        EXPECT_EQ(*out, (std::vector<int32_t>{1, 2}));
        EXPECT_TRUE(m.steps.empty());
    }
    {
        // One prompt id: no prefill, the first step runs on it.
        StubModel m({3, 4, 5, 6});
        auto out = Gemma3Generation::generate(m, {1}, eos, {.maxTokens = 3});
        ASSERT_TRUE(out);
        EXPECT_EQ(*out, (std::vector<int32_t>{1, 3, 4, 5}));
        EXPECT_TRUE(m.prefills.empty());
        // The step after the last appended id is never run.
        EXPECT_EQ(m.steps, (std::vector<int32_t>{1, 3, 4}));
    }
    {
        StubModel m({7, 4});
        auto out = Gemma3Generation::generate(m, {1, 2, 3}, eos, {.maxTokens = 5});
        ASSERT_TRUE(out);
        EXPECT_EQ(*out, (std::vector<int32_t>{1, 2, 3}));
        EXPECT_EQ(m.prefills, (std::vector<std::vector<int32_t>>{{1, 2}}));
        EXPECT_EQ(m.steps, (std::vector<int32_t>{3}));
    }
    {
        StubModel m({3, 4, 7, 6});
        auto out = Gemma3Generation::generate(m, {1, 2}, eos, {.maxTokens = 9});
        ASSERT_TRUE(out);
        EXPECT_EQ(*out, (std::vector<int32_t>{1, 2, 3, 4}));
    }
    // Greedy takes the raw logits: the filters are not applied at temperature 0.
    StubModel greedy({3, 4, 5});
    auto g = Gemma3Generation::generate(greedy, {1}, eos, {.maxTokens = 3, .topP = 0.01f, .topK = 1});
    ASSERT_TRUE(g);
    EXPECT_EQ(*g, (std::vector<int32_t>{1, 3, 4, 5}));
}

TEST(Gemma3Generation, RefusesWhatItCannotRun) {
    StubModel m({3});
    struct Case {
        std::vector<int32_t> prompt;
        Gemma3GenerationConfig config;
        char const* message;
    } cases[] = {
        {{}, {}, "Gemma 3 generation needs at least one prompt token"},
        {{1}, {.maxTokens = -1}, "maxTokens must be >= 0"},
        {{1}, {.seed = -3}, "seed must be >= 0"},
    };
    for (auto const& c : cases) {
        auto out = Gemma3Generation::generate(m, c.prompt, {}, c.config);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), c.message);
    }
    class NanModel final : public Gemma3StepModel {
        int64_t vocab_size() const override { return 4; }
        Gemma3Cache make_cache(std::optional<int64_t>) const override { return {}; }
        void prefill(std::vector<int32_t> const&, Gemma3Cache&) const override {}
        Tensor step(int32_t, Gemma3Cache&) const override { return pt::from_vector(std::vector<float>{0, NAN, 1, 2}); }
    } nan_model;
    auto out = Gemma3Generation::generate(nan_model, {1}, {}, {.maxTokens = 2});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "Gemma 3 produced logits that are not finite numbers");
}

TEST(Gemma3Generation, ASeedGivesTheSameDrawsAndDrawsOnlyAllowedTokens) {
    // A flat network: every step has the same eight equal logits.
    class Flat final : public Gemma3StepModel {
        int64_t vocab_size() const override { return 8; }
        Gemma3Cache make_cache(std::optional<int64_t>) const override { return {}; }
        void prefill(std::vector<int32_t> const&, Gemma3Cache&) const override {}
        Tensor step(int32_t, Gemma3Cache&) const override {
            return pt::from_vector(std::vector<float>{0, 0.5f, 1, 1.5f, 2, 2.5f, 3, 3.5f});
        }
    } flat;
    Gemma3GenerationConfig c{.maxTokens = 40, .temperature = 1.0f, .topK = 3, .seed = 11};
    auto a = Gemma3Generation::generate(flat, {0}, {}, c);
    auto b = Gemma3Generation::generate(flat, {0}, {}, c);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    std::set<int32_t> drawn(a->begin() + 1, a->end());
    for (int32_t id : drawn) EXPECT_GE(id, 5);
    EXPECT_GT(drawn.size(), 1u);
    c.seed = 12;
    EXPECT_NE(*Gemma3Generation::generate(flat, {0}, {}, c), *a);
}

}  // namespace
}  // namespace tarnik::gemma3

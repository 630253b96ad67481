// The disfluency tagger on tiny random BERT folders written by scripts/golden/disfluency_tagger.py
// (with the real BERT tokenizer): logits against the same network in plain PyTorch, the
// normalisation, truncation and label rules, and the failures of opening and tagging.

#include "tarnik/disfluency/disfluency_bert.h"

#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/coreml/package_writer.h"
#include "platform/fs/fs.h"
#include "platform/fs/temp_dir.h"
#include "platform/process/process.h"
#include "platform/tensor/ops.h"
#include "platform/tokenizers/reference_cases.h"

namespace {

namespace stdfs = std::filesystem;
namespace pt = platform::tensor;
namespace DB = tarnik::disfluency::DisfluencyBert;
using tarnik::disfluency::DisfluencyBertPipeline;

void write(stdfs::path const& path, std::string const& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string read(stdfs::path const& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The tagger folders, written once for the whole suite (PyTorch takes seconds to start).
class DisfluencyTagger : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto dir = platform::fs::TempDir::create("disfluency");
        ASSERT_TRUE(dir);
        s_dir = new platform::fs::TempDir(std::move(*dir));
        auto out = platform::process::run(
            {"/usr/bin/python3",
             {(stdfs::path(FENDRA_SOURCE_DIR) / "scripts/golden/disfluency_tagger.py").string(), "--out",
              s_dir->path().string(), "--variants", "default,ties,label7,nan"}});
        ASSERT_TRUE(out) << out.error();
        ASSERT_TRUE(out->success()) << out->stderr_bytes;
    }
    static void TearDownTestSuite() {
        delete s_dir;
        s_dir = nullptr;
    }
    void SetUp() override { ASSERT_NE(s_dir, nullptr); }

    static stdfs::path folder(char const* variant) { return s_dir->path() / variant; }
    static DisfluencyBertPipeline open(char const* variant) {
        auto p = DisfluencyBertPipeline::open(folder(variant), std::nullopt);
        EXPECT_TRUE(p) << p.error();
        return std::move(*p);
    }
    // A copy of a variant's folder to damage.
    stdfs::path copy_of(char const* variant, char const* name) {
        stdfs::path to = s_dir->path() / name;
        stdfs::remove_all(to);
        stdfs::copy(folder(variant), to, stdfs::copy_options::recursive);
        stdfs::remove_all(to / "build");
        return to;
    }

    static inline platform::fs::TempDir* s_dir = nullptr;
};

TEST_F(DisfluencyTagger, LogitsMatchPyTorch) {
    for (char const* variant : {"default", "label7"}) {
        auto tagger = open(variant);
        auto reference = nlohmann::json::parse(read(folder(variant) / "reference.json"));
        auto& model = const_cast<platform::coreml::Model&>(tagger.model());
        double worst = 0;
        for (auto const& c : reference["cases"]) {
            auto ids = c["input_ids"].get<std::vector<int32_t>>();
            auto mask = c["attention_mask"].get<std::vector<int32_t>>();
            int64_t S = int64_t(ids.size());
            auto out = model.predict({{"input_ids", pt::from_vector<int32_t>(ids, {1, S})},
                                      {"attention_mask", pt::from_vector<int32_t>(mask, {1, S})},
                                      {"token_type_ids", pt::zeros({1, S}, pt::Dtype::i32)}});
            ASSERT_TRUE(out) << out.error();
            auto logits = out->at("logits").to_vector<float>();
            auto const& rows = c["logits"];
            size_t labels = rows[0].size();
            ASSERT_EQ(logits.size(), rows.size() * labels);
            for (size_t i = 0; i < rows.size(); ++i)
                for (size_t j = 0; j < labels; ++j)
                    worst =
                        std::max(worst, std::abs(double(logits[i * labels + j]) - rows[i][j].get<double>()));
        }
        EXPECT_LT(worst, 1e-4) << variant;
        RecordProperty(std::string("largest_difference_") + variant, std::to_string(worst));
    }
}

struct NormalizeCase {
    char const* name;
    std::string input;
    std::string normalized;
    size_t words;
};

class DisfluencyNormalize : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(DisfluencyNormalize, Table) {
    auto const& c = GetParam();
    EXPECT_EQ(DB::normalizeInput(c.input), c.normalized);
    EXPECT_EQ(DB::normalizedWords(c.input).size(), c.words);
}

INSTANTIATE_TEST_SUITE_P(
    All, DisfluencyNormalize,
    ::testing::Values(
        NormalizeCase{"quotes_dash_ellipsis",
                      "\xe2\x80\x9cWell,  I\xe2\x80\x94I don\xe2\x80\x99t know\xe2\x80\xa6\xe2\x80\x9d",
                      "Well I I don't know", 5},
        NormalizeCase{"decimal_point_stands_alone", "Is it 3.5? Yes.", "Is it 3 . 5 ? Yes .", 8},
        NormalizeCase{"punctuation_only", "!!!", "", 0},
        NormalizeCase{"case_kept", "Um UM um", "Um UM um", 3},
        NormalizeCase{"left_quote_straightened", "\xe2\x80\x98tis", "'tis", 1},
        NormalizeCase{"white_space_runs", "\tso\n\n  uh\xc2\xa0then ", "so uh then", 3},
        NormalizeCase{"hyphen_splits", "well-known", "well known", 2},
        NormalizeCase{"accented_letters_kept", "caf\xc3\xa9 na\xc3\xafve", "caf\xc3\xa9 na\xc3\xafve", 2}),
    [](auto const& row) { return std::string(row.param.name); });

TEST(DisfluencyBaseLabel, StripsOnlyBeginAndInsidePrefixes) {
    EXPECT_EQ(DB::baseLabel("B-FILLER"), "FILLER");
    EXPECT_EQ(DB::baseLabel("I-REPEAT"), "REPEAT");
    EXPECT_EQ(DB::baseLabel("O"), "O");
    EXPECT_EQ(DB::baseLabel("b-FILLER"), "b-FILLER");
    EXPECT_EQ(DB::baseLabel("E-X"), "E-X");
}

TEST_F(DisfluencyTagger, PredictionsFrameTruncateAndGroupTokens) {
    auto tagger = open("default");
    ASSERT_EQ(tagger.sequenceLength(), 16);

    auto punctuation = tagger.predict("!!!");
    ASSERT_TRUE(punctuation) << punctuation.error();
    EXPECT_EQ(punctuation->normalizedText, "");
    ASSERT_EQ(punctuation->tokens.size(), 2u);
    EXPECT_EQ(punctuation->tokens[0].token, "[CLS]");
    EXPECT_EQ(punctuation->tokens[1].token, "[SEP]");
    EXPECT_TRUE(punctuation->tokens[0].isSpecialToken && punctuation->tokens[1].isSpecialToken);
    EXPECT_TRUE(punctuation->words.empty());

    // Fourteen one-token words and the frame fill the sixteen positions exactly.
    std::string fits;
    for (int i = 0; i < 14; ++i) fits += "the ";
    auto exact = tagger.predict(fits);
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_FALSE(exact->truncated);
    EXPECT_EQ(exact->activeTokenCount, 16);
    EXPECT_EQ(exact->tokens.back().token, "[SEP]");
    EXPECT_EQ(exact->words.size(), 14u);

    // Thirteen words, then one of several tokens that the cut splits, then words that are lost.
    std::string long_text;
    for (int i = 0; i < 13; ++i) long_text += "the ";
    long_text += "unbelievably so very much";
    auto cut = tagger.predict(long_text);
    ASSERT_TRUE(cut) << cut.error();
    EXPECT_TRUE(cut->truncated);
    EXPECT_EQ(cut->activeTokenCount, 16);
    ASSERT_EQ(cut->tokens.size(), 16u);
    EXPECT_NE(cut->tokens.back().token, "[SEP]");
    ASSERT_EQ(cut->words.size(), 14u);
    EXPECT_EQ(cut->words.back().text, "unbelievably");
    EXPECT_EQ(cut->words.back().tokenStart, 14);
    EXPECT_EQ(cut->words.back().tokenEnd, 15);
    double mean = (cut->tokens[14].score + cut->tokens[15].score) / 2;
    EXPECT_DOUBLE_EQ(cut->words.back().score, mean);
    EXPECT_EQ(cut->words.back().label, cut->tokens[14].label);

    // A lone combining mark is a word of its own that yields no tokens: skipped, and the next word
    // takes its index and its start.
    auto skipped = tagger.predict("um \xcc\x81 so");
    ASSERT_TRUE(skipped) << skipped.error();
    EXPECT_EQ(skipped->normalizedText, "um \xcc\x81 so");
    ASSERT_EQ(skipped->words.size(), 2u);
    EXPECT_EQ(skipped->words[1].text, "so");
    EXPECT_EQ(skipped->words[1].index, 1);
    EXPECT_EQ(skipped->words[1].tokenStart, 2);
    EXPECT_EQ(skipped->originalText, "um \xcc\x81 so");
    for (auto const& t : skipped->tokens) {
        EXPECT_GE(t.score, 0.0);
        EXPECT_LE(t.score, 1.0);
    }
}

TEST_F(DisfluencyTagger, LabelRules) {
    struct Case {
        char const* variant;
        int64_t label_id;
        std::string label;
        std::optional<double> score;
    };
    for (Case const& c :
         {Case{"ties", 0, "O", 0.5}, Case{"label7", 7, "LABEL_7", std::nullopt}, Case{"nan", 0, "O", 0.0}}) {
        auto tagger = open(c.variant);
        auto p = tagger.predict("uh I mean yes");
        ASSERT_TRUE(p) << c.variant << ": " << p.error();
        for (auto const& t : p->tokens) {
            EXPECT_EQ(t.labelId, c.label_id) << c.variant << " token " << t.index;
            EXPECT_EQ(t.label, c.label) << c.variant;
            if (c.score) {
                EXPECT_NEAR(t.score, *c.score, 1e-9) << c.variant;
            }
        }
    }
    // Keys that are not numbers ("x", "") are passed over.
    EXPECT_EQ(open("label7").labels().size(), 7u);
}

// A model that answers `output` = input_ids as floats, [1, length, 1]; `ids_rank3` declares
// input_ids [1, 1, 16] instead.
std::string id_echo_model(std::string const& output, int64_t length, bool ids_rank3 = false) {
    ::onnx::ModelProto m;
    m.set_ir_version(8);
    m.add_opset_import()->set_version(16);
    auto* g = m.mutable_graph();
    auto declare = [](::onnx::ValueInfoProto* v, std::string const& name, int type,
                      std::vector<int64_t> dims) {
        v->set_name(name);
        auto* tt = v->mutable_type()->mutable_tensor_type();
        tt->set_elem_type(type);
        for (int64_t d : dims) tt->mutable_shape()->add_dim()->set_dim_value(d);
    };
    std::vector<int64_t> ids_shape = ids_rank3 ? std::vector<int64_t>{1, 1, 16} : std::vector<int64_t>{1, 16};
    declare(g->add_input(), "input_ids", ::onnx::TensorProto::INT32, ids_shape);
    declare(g->add_input(), "attention_mask", ::onnx::TensorProto::INT32, {1, 16});
    declare(g->add_input(), "token_type_ids", ::onnx::TensorProto::INT32, {1, 16});
    declare(g->add_output(), output, ::onnx::TensorProto::FLOAT, {1, length, 1});
    auto constant = [&](std::string const& name, std::vector<int64_t> values) {
        auto* t = g->add_initializer();
        t->set_name(name);
        t->set_data_type(::onnx::TensorProto::INT64);
        t->add_dims(int64_t(values.size()));
        for (int64_t v : values) t->add_int64_data(v);
    };
    constant("starts", {0});
    constant("ends", {length});
    constant("axes", {ids_rank3 ? 2 : 1});
    constant("unsqueeze_axes", {2});
    auto node = [&](std::string const& op, std::vector<std::string> in, std::string out) {
        auto* n = g->add_node();
        n->set_op_type(op);
        n->set_name(out);
        for (auto const& i : in) n->add_input(i);
        n->add_output(out);
        return n;
    };
    auto* cast = node("Cast", {"input_ids"}, "as_float");
    auto* to = cast->add_attribute();
    to->set_name("to");
    to->set_type(::onnx::AttributeProto::INT);
    to->set_i(::onnx::TensorProto::FLOAT);
    node("Slice", {"as_float", "starts", "ends", "axes"}, "cut");
    if (ids_rank3) node("Reshape", {"cut", "ends"}, "flat");
    node("Unsqueeze", {ids_rank3 ? "flat" : "cut", "unsqueeze_axes"}, "unsqueezed");
    node("Reshape", {"unsqueezed", "out_shape"}, output);
    constant("out_shape", {1, length, 1});
    return m.SerializeAsString();
}

TEST_F(DisfluencyTagger, OpeningAndTaggingFailures) {
    // Replaces the package with an ONNX one built from `onnx_bytes` (through the package writer).
    auto onnx_tagger = [&](char const* name, std::string const& onnx_bytes) {
        stdfs::path dir = copy_of("default", name);
        stdfs::remove_all(dir / "DisfluencyTagger.mlpackage");
        write(dir / "tagger.onnx", onnx_bytes);
        auto made =
            platform::coreml::make_onnx_package(dir / "tagger.onnx", dir / "DisfluencyTagger.mlpackage");
        EXPECT_TRUE(made) << made.error();
        return dir;
    };
    struct Case {
        char const* name;
        std::function<stdfs::path()> make;
        bool fails_to_open;
        std::string error;
    };
    std::vector<Case> cases = {
        {"ids_rank_3", [&] { return onnx_tagger("rank3", id_echo_model("logits", 16, true)); }, true,
         "Model input_ids must be a rank-2 MLMultiArray."},
        {"no_logits", [&] { return onnx_tagger("nologits", id_echo_model("scores", 16)); }, false,
         "Model output did not contain logits."},
        {"logits_too_small", [&] { return onnx_tagger("small", id_echo_model("logits", 2)); }, false,
         "Model output logits has shape [1, 2, 1], smaller than [1, 6, 1]"},
        {"no_cls_sep",
         [&] {
             stdfs::path dir = copy_of("default", "gpt2");
             auto gpt2 = platform::tokenizers::testing::testdata_cache() / "tokenizers" / "gpt2";
             stdfs::copy_file(gpt2 / "tokenizer.json", dir / "tokenizer.json",
                              stdfs::copy_options::overwrite_existing);
             stdfs::remove(dir / "tokenizer_config.json");
             return dir;
         },
         false, "Tokenizer is missing [CLS]/[SEP] ids."},
        {"duplicate_label_keys",
         [&] {
             stdfs::path dir = copy_of("default", "dupkeys");
             write(dir / "config.json", R"({"id2label": {"1": "A", "01": "B"}})");
             return dir;
         },
         true, "id2label keys \"01\" and \"1\" both name label id 1"},
        {"pad_beyond_int32",
         [&] {
             stdfs::path dir = copy_of("default", "bigpad");
             write(dir / "config.json", R"({"id2label": {"0": "O"}, "pad_token_id": 2147483648})");
             return dir;
         },
         true, "pad_token_id 2147483648 does not fit a 32-bit model input"},
        {"no_id2label",
         [&] {
             stdfs::path dir = copy_of("default", "nolabels");
             write(dir / "config.json", R"({"pad_token_id": 0})");
             return dir;
         },
         true, "missing field `id2label`"},
    };
    for (auto const& c : cases) {
        stdfs::path dir = c.make();
        auto tagger = DisfluencyBertPipeline::open(dir, std::nullopt);
        if (c.fails_to_open) {
            ASSERT_FALSE(tagger) << c.name;
            EXPECT_NE(tagger.error().find(c.error), std::string::npos) << c.name << ": " << tagger.error();
            continue;
        }
        ASSERT_TRUE(tagger) << c.name << ": " << tagger.error();
        auto p = tagger->predict("one two three four");
        ASSERT_FALSE(p) << c.name;
        EXPECT_EQ(p.error(), c.error) << c.name;
    }
}

}  // namespace

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/tensor/module.h"
#include "platform/tensor/npz.h"
#include "platform/tensor/random.h"
#include "platform/tensor/safetensors.h"
#include "platform/tensor/tensor.h"

namespace platform::tensor {
namespace {

std::string io_golden_path(char const* name) { return std::string(FENDRA_SOURCE_DIR) + "/testdata/tensor/" + name; }

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/tensor_test_XXXXXX";
        m_path = mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(m_path); }
    std::string file(char const* name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};

std::vector<uint8_t> with_header(std::string const& json, size_t data_bytes) {
    std::vector<uint8_t> b(8 + json.size() + data_bytes, 0);
    uint64_t n = json.size();
    std::memcpy(b.data(), &n, 8);
    std::memcpy(b.data() + 8, json.data(), json.size());
    return b;
}

TEST(TensorSafetensors, RoundTripEveryDtypeAndLayout) {
    TempDir dir;
    std::map<std::string, Tensor> in = {
        {"f32", transpose(reshape(arange(6, Dtype::f32), {2, 3}))},
        {"f16", astype(arange(5, Dtype::f32), Dtype::f16)},
        {"bf16", astype(arange(3, Dtype::f32), Dtype::bf16)},
        {"i32", arange(4)},
        {"i64", arange(4, Dtype::i64)},
        {"u32", astype(arange(4), Dtype::u32)},
        {"u8", astype(arange(7), Dtype::u8)},
        {"bool", from_vector<bool>({true, false, true}, {3})},
        {"empty", zeros({0, 4})},
        {"scalar", scalar(2.5)},
    };
    auto w = write_safetensors(dir.file("m.safetensors"), in, {{"format", "pt"}});
    ASSERT_TRUE(w) << w.error();
    auto r = read_safetensors(dir.file("m.safetensors"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->metadata.at("format"), "pt");
    ASSERT_EQ(r->tensors.size(), in.size());
    for (auto const& [name, t] : in) {
        Tensor got = r->tensors.at(name);
        EXPECT_EQ(got.dtype(), t.dtype()) << name;
        EXPECT_EQ(got.shape(), t.shape()) << name;
        EXPECT_TRUE(allclose(got, t)) << name;
    }
    // Writing into a loaded tensor never reaches the file (private mapping).
    Tensor loaded = r->tensors.at("i32");
    loaded.data<int32_t>()[0] = 99;
    auto again = read_safetensors(dir.file("m.safetensors"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->tensors.at("i32").to_vector<int32_t>()[0], 0);
    EXPECT_FALSE(std::filesystem::exists(dir.file("m.safetensors.tmp")));
}

TEST(TensorSafetensors, CommittedBadFilesGiveErrors) {
    auto good = read_safetensors(io_golden_path("tensor_good.safetensors"));
    ASSERT_TRUE(good) << good.error();
    EXPECT_EQ(good->tensors.at("w").shape(), (Shape{2, 3}));
    auto truncated = read_safetensors(io_golden_path("tensor_truncated.safetensors"));
    ASSERT_FALSE(truncated);
    EXPECT_NE(truncated.error().find("tensor \"w\" data [0, 24) lies outside the 19 data bytes"), std::string::npos)
        << truncated.error();
    auto lying = read_safetensors(io_golden_path("tensor_lying_header.safetensors"));
    ASSERT_FALSE(lying);
    EXPECT_NE(lying.error().find("tensor \"w\" of shape [3, 3] and dtype F32 needs 36 bytes, has 24"), std::string::npos)
        << lying.error();
    auto missing = read_safetensors("/nonexistent/x.safetensors");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("Failed to open /nonexistent/x.safetensors"), std::string::npos);
}

TEST(TensorSafetensors, MalformedHeadersTable) {
    struct Case {
        char const* name;
        std::vector<uint8_t> bytes;
        char const* error;
    };
    std::vector<uint8_t> huge_len(16, 0);
    huge_len[7] = 0x7f;
    std::vector<Case> cases = {
        {"empty", {}, "0 bytes is too short for a header"},
        {"short", {1, 2, 3}, "3 bytes is too short"},
        {"length_past_end", huge_len, "exceeds the file size"},
        {"not_json", with_header("{nope", 0), "the header is not a JSON object"},
        {"array_root", with_header("[1,2]", 0), "the header is not a JSON object"},
        {"missing_fields", with_header(R"({"a":{"dtype":"F32"}})", 0), "tensor \"a\" lacks dtype, shape or data_offsets"},
        {"negative_dim", with_header(R"({"a":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})", 4),
         "tensor \"a\" has a bad shape"},
        {"reversed_offsets", with_header(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[4,0]}})", 4),
         "tensor \"a\" data [4, 0) lies outside"},
        {"offset_past_end", with_header(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", 4),
         "lies outside the 4 data bytes"},
        {"shape_overflow",
         with_header(R"({"a":{"dtype":"F32","shape":[4294967296,4294967296,16],"data_offsets":[0,4]}})", 4),
         "needs too many bytes"},
        {"size_mismatch", with_header(R"({"a":{"dtype":"I64","shape":[1],"data_offsets":[0,4]}})", 4),
         "needs 8 bytes, has 4"},
        {"bad_metadata", with_header(R"({"__metadata__":{"k":1}})", 0), "metadata \"k\" is not a string"},
        {"offsets_not_numbers", with_header(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":["0","4"]}})", 4),
         "tensor \"a\" has bad data_offsets"},
    };
    for (auto const& c : cases) {
        auto r = parse_safetensors(c.bytes, "x");
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
    }
    auto f64 = with_header(R"({"d":{"dtype":"F64","shape":[2],"data_offsets":[0,16]}})", 16);
    double vals[2] = {1.5, -2.25};
    std::memcpy(f64.data() + f64.size() - 16, vals, 16);
    auto r = parse_safetensors(f64, "x");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->tensors.at("d").dtype(), Dtype::f32);
    EXPECT_EQ(r->tensors.at("d").to_vector<float>(), (std::vector<float>{1.5f, -2.25f}));

    // A dtype the library does not hold fails only when that tensor is asked for.
    auto unknown = parse_safetensors(with_header(R"({"a":{"dtype":"Q7","shape":[1],"data_offsets":[0,4]}})", 4), "x");
    ASSERT_TRUE(unknown) << unknown.error();
    auto a = unknown->tensor("a");
    ASSERT_FALSE(a);
    EXPECT_NE(a.error().find("tensor \"a\" has unsupported dtype \"Q7\""), std::string::npos) << a.error();
}

TEST(TensorSafetensors, RawEntriesAndUnsupportedDtypesLoadTheRest) {
    // One F64 tensor, one of a dtype the library does not hold (I16), one F16: the file loads,
    // the F64 one as f32, and every tensor keeps its stored dtype string and bytes.
    std::string header = R"({"d":{"dtype":"F64","shape":[2],"data_offsets":[0,16]},)"
                         R"("s":{"dtype":"I16","shape":[3],"data_offsets":[16,22]},)"
                         R"("h":{"dtype":"F16","shape":[1],"data_offsets":[22,24]}})";
    auto bytes = with_header(header, 24);
    uint8_t* data = bytes.data() + bytes.size() - 24;
    double d[2] = {0.5, 3.0};
    int16_t sv[3] = {-1, 2, 7};
    uint16_t h = float_to_f16(1.25f);
    std::memcpy(data, d, 16);
    std::memcpy(data + 16, sv, 6);
    std::memcpy(data + 22, &h, 2);
    TempDir dir;
    {
        std::ofstream out(dir.file("m.safetensors"), std::ios::binary);
        out.write(reinterpret_cast<char const*>(bytes.data()), std::streamsize(bytes.size()));
    }
    auto from_file = read_safetensors(dir.file("m.safetensors"));
    auto from_memory = parse_safetensors(bytes, "buffer");
    for (auto* r : {&from_file, &from_memory}) {
        ASSERT_TRUE(*r) << r->error();
        SafetensorsContents const& c = **r;
        EXPECT_EQ(c.tensors.size(), 2u);
        EXPECT_EQ(c.tensors.at("d").to_vector<float>(), (std::vector<float>{0.5f, 3.0f}));
        EXPECT_EQ(c.tensor("h")->to_vector<float>(), (std::vector<float>{1.25f}));
        ASSERT_EQ(c.entries.size(), 3u);
        EXPECT_EQ(c.entries.at("d").dtype, "F64");
        EXPECT_EQ(c.entries.at("d").bytes.size(), 16u);
        EXPECT_EQ(c.entries.at("s").dtype, "I16");
        EXPECT_EQ(c.entries.at("s").shape, (Shape{3}));
        ASSERT_EQ(c.entries.at("s").bytes.size(), 6u);
        EXPECT_EQ(std::memcmp(c.entries.at("s").bytes.data(), sv, 6), 0);
        EXPECT_EQ(c.entries.at("h").dtype, "F16");
        EXPECT_FALSE(c.tensor("s"));
        auto none = c.tensor("nope");
        ASSERT_FALSE(none);
        EXPECT_NE(none.error().find("No tensor \"nope\""), std::string::npos);
    }
    // The raw bytes outlive the file's other handles.
    SafetensorsEntry kept = from_file->entries.at("d");
    auto keep = from_file->keep_alive;
    from_file->entries.clear();
    from_file->tensors.clear();
    from_file->keep_alive.reset();
    double back[2];
    std::memcpy(back, kept.bytes.data(), 16);
    EXPECT_EQ(back[1], 3.0);
}

TEST(TensorNpz, MalformedArchivesGiveErrors) {
    TempDir dir;
    std::ifstream in(io_golden_path("tensor_arrays_compressed.npz"), std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), 100u);
    struct Case {
        char const* name;
        std::vector<char> data;
        char const* error;
    };
    std::vector<char> cut(bytes.begin(), bytes.begin() + bytes.size() / 2);
    std::vector<char> corrupt = bytes;
    std::fill(corrupt.begin() + 60, corrupt.begin() + 120, char(0x55));  // inside the first member's deflate stream
    std::vector<Case> cases = {
        {"truncated", cut, "no zip directory"},
        {"corrupt_stream", corrupt, "does not inflate"},
        {"tiny", std::vector<char>(5, 0), "too short for a zip archive"},
    };
    for (auto const& c : cases) {
        std::string p = dir.file(c.name);
        std::ofstream(p, std::ios::binary).write(c.data.data(), std::streamsize(c.data.size()));
        auto r = read_npz(p);
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
    }
    std::string npy("\x93NUMPY\x01\x00", 8);
    std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), }";
    npy.push_back(char(header.size()));
    npy.push_back(0);
    npy += header;
    npy += std::string(20, '\0');  // 24 needed
    auto bad = parse_npy(std::span<uint8_t const>(reinterpret_cast<uint8_t const*>(npy.data()), npy.size()), "m");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().find("needs 24 bytes, has 20"), std::string::npos) << bad.error();
}

struct Block : Module {
    Block() {
        add_child("attn", std::make_shared<Linear>(4, 4));
        add_child("norm", std::make_shared<LayerNorm>(4));
    }
};

struct Model : Module {
    Model() {
        add_child("embed", std::make_shared<Embedding>(10, 4));
        std::vector<std::shared_ptr<Block>> blocks = {std::make_shared<Block>(), std::make_shared<Block>()};
        layers = add_list("layers", blocks);
        add_parameter("pos_bias_u", zeros({2, 2}));
    }
    std::vector<Block*> layers;
};

TEST(TensorModule, UpdateSwitchesByTable) {
    auto with = [](std::optional<UnknownKeys> u, std::optional<MissingParameters> m, std::optional<DtypeRule> d) {
        UpdateOptions o;
        o.unknown_keys = u;
        o.missing = m;
        o.dtypes = d;
        return o;
    };
    using U = UnknownKeys;
    using M = MissingParameters;
    using D = DtypeRule;
    struct Case {
        char const* name;
        UpdateOptions options;
        std::function<void(ParameterMap&)> edit;
        char const* error;  // nullptr: the update succeeds
        Dtype pos_dtype;    // pos_bias_u's dtype afterwards
        float norm_bias;    // layers.1.norm.bias's first value afterwards (0: kept)
    };
    auto unknown = [](ParameterMap& p) { p["layers.9.attn.weight"] = ones({4, 4}); };
    auto drop = [](ParameterMap& p) { p.erase("layers.1.norm.bias"); };
    auto half = [](ParameterMap& p) { p["pos_bias_u"] = ones({2, 2}, Dtype::f16); };
    auto bf = [](ParameterMap& p) { p["pos_bias_u"] = ones({2, 2}, Dtype::bf16); };
    auto ints = [](ParameterMap& p) { p["pos_bias_u"] = ones({2, 2}, Dtype::i32); };
    std::vector<Case> cases = {
        {"unknown_ignored", with(U::ignore, M::error, {}), unknown, nullptr, Dtype::f32, 1},
        {"unknown_error", with(U::error, M::keep, {}), unknown, "Unknown parameter \"layers.9.attn.weight\"",
         Dtype::f32, 0},
        {"missing_kept", with(U::error, M::keep, {}), drop, nullptr, Dtype::f32, 0},
        {"missing_error", with(U::ignore, M::error, {}), drop, "Missing parameter \"layers.1.norm.bias\"",
         Dtype::f32, 0},
        {"both_loose", with(U::ignore, M::keep, {}),
         [&](ParameterMap& p) { unknown(p); drop(p); }, nullptr, Dtype::f32, 0},
        {"exact_rejects_half", with({}, {}, D::exact), half, "Parameter \"pos_bias_u\" has dtype float16, expected float32",
         Dtype::f32, 0},
        {"convert_half", with({}, {}, D::convert_floats), half, nullptr, Dtype::f32, 1},
        {"install_own_f16", with({}, {}, D::install_own), half, nullptr, Dtype::f16, 1},
        {"install_own_bf16", with({}, {}, D::install_own), bf, nullptr, Dtype::bf16, 1},
        {"install_own_int_rejected", with({}, {}, D::install_own), ints,
         "Parameter \"pos_bias_u\" has dtype int32, expected float32", Dtype::f32, 0},
        // The switches override the older flags, which still give the defaults.
        {"override_strict", [&] { UpdateOptions o = with(U::ignore, {}, {}); o.strict = true; return o; }(), unknown,
         nullptr, Dtype::f32, 1},
        {"strict_false_keeps", UpdateOptions{false, false}, drop, nullptr, Dtype::f32, 0},
    };
    for (auto const& c : cases) {
        Model m;
        ParameterMap p;
        for (auto const& [n, t] : m.parameters()) p[n] = ones(t.shape());
        c.edit(p);
        auto r = m.update(p, c.options);
        if (c.error) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
        } else {
            ASSERT_TRUE(r) << c.name << ": " << r.error();
        }
        EXPECT_EQ(m.param("pos_bias_u").dtype(), c.pos_dtype) << c.name;
        EXPECT_EQ(m.layers[1]->child("norm")->param("bias").to_vector<float>()[0], c.norm_bias) << c.name;
    }
}

TEST(TensorModule, DottedPathsAndVerifiedUpdate) {
    Model m;
    std::vector<std::string> names;
    for (auto const& [n, t] : m.parameters()) names.push_back(n);
    EXPECT_EQ(names, (std::vector<std::string>{"pos_bias_u", "embed.weight", "layers.0.attn.weight", "layers.0.attn.bias",
                                               "layers.0.norm.weight", "layers.0.norm.bias", "layers.1.attn.weight",
                                               "layers.1.attn.bias", "layers.1.norm.weight", "layers.1.norm.bias"}));
    ParameterMap full;
    for (auto const& [n, t] : m.parameters()) full[n] = ones(t.shape());

    struct Case {
        char const* name;
        std::function<void(ParameterMap&)> edit;
        UpdateOptions options;
        char const* error;
    };
    std::vector<Case> cases = {
        {"unknown_key", [](ParameterMap& p) { p["layers.2.attn.weight"] = ones({4, 4}); }, {},
         "Unknown parameter \"layers.2.attn.weight\""},
        {"missing_key", [](ParameterMap& p) { p.erase("layers.1.norm.bias"); }, {},
         "Missing parameter \"layers.1.norm.bias\""},
        {"shape_mismatch", [](ParameterMap& p) { p["embed.weight"] = ones({10, 5}); }, {},
         "Parameter \"embed.weight\" has shape [10, 5], expected [10, 4]"},
        {"dtype_mismatch", [](ParameterMap& p) { p["pos_bias_u"] = ones({2, 2}, Dtype::f16); }, {},
         "Parameter \"pos_bias_u\" has dtype float16, expected float32"},
        {"int_for_float", [](ParameterMap& p) { p["pos_bias_u"] = ones({2, 2}, Dtype::i32); }, {true, true},
         "Parameter \"pos_bias_u\" has dtype int32, expected float32"},
    };
    for (auto const& c : cases) {
        ParameterMap p = full;
        c.edit(p);
        auto r = m.update(p, c.options);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
        // A failed update changes nothing.
        EXPECT_EQ(sum(m.layers[0]->child("attn")->param("weight")).item<float>(), 0.0f) << c.name;
    }
    ParameterMap half = full;
    half["pos_bias_u"] = ones({2, 2}, Dtype::f16);
    ASSERT_TRUE(m.update(half, {true, true}));
    EXPECT_EQ(m.param("pos_bias_u").dtype(), Dtype::f32);
    ParameterMap partial = {{"layers.1.attn.bias", full["layers.1.attn.bias"]}};
    ASSERT_TRUE(m.update(partial, {false, false}));

    Tensor x = ones({3, 4});
    Tensor y = (*m.layers[1]->child("attn"))(x);
    EXPECT_EQ(y.to_vector<float>()[0], 5.0f);
    // Install a quantised layer in place of a linear one.
    auto& lin = static_cast<Linear&>(*m.layers[0]->child("attn"));
    ASSERT_TRUE(lin.update({{"weight", reshape(arange(0, 1.6, 0.1, Dtype::f32), {4, 4})}, {"bias", zeros({4})}}, {false}));
    auto q = QuantizedLinear::from_linear(lin, 4, 8);
    Tensor expect = lin(x);
    ASSERT_TRUE(m.replace_module("layers.0.attn", q));  // lin is gone from here on
    EXPECT_EQ(m.layers[0]->child("attn"), q.get());
    EXPECT_TRUE(allclose((*q)(x), expect, 1e-2, 1e-2));
    EXPECT_FALSE(m.replace_module("layers.7.attn", q));
    EXPECT_EQ(filter_prefix(full, "layers.1").size(), 4u);
}

TEST(TensorRandom, SeededDrawsRepeatAndConcurrentDrawsAreDisjoint) {
    random::seed(7);
    Tensor a = random::uniform({1000});
    Tensor n = random::normal({20000});
    random::seed(7);
    EXPECT_TRUE(allclose(random::uniform({1000}), a, 0, 0));
    EXPECT_NEAR(mean(n).item<float>(), 0.0f, 0.03f);
    EXPECT_NEAR(var(n).item<float>(), 1.0f, 0.05f);
    EXPECT_GE(min(a).item<float>(), 0.0f);
    EXPECT_LT(max(a).item<float>(), 1.0f);

    // Categorical follows softmax(logits); -inf is never drawn.
    Tensor logits = log(from_vector<float>({0.1f, 0.2f, 0.7f, 0.0f}, {1, 4}));
    Tensor draws = random::categorical(logits, -1, 20000);
    std::vector<int32_t> d = draws.to_vector<int32_t>();
    int counts[4] = {0, 0, 0, 0};
    for (int v : d) counts[v]++;
    EXPECT_NEAR(counts[2] / 20000.0, 0.7, 0.02);
    EXPECT_NEAR(counts[0] / 20000.0, 0.1, 0.015);
    EXPECT_EQ(counts[3], 0);

    // Concurrent callers: every draw of every thread is valid and no two threads get the same
    // stream (they reserve disjoint counters).
    std::vector<std::vector<float>> per_thread(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            for (int k = 0; k < 50; ++k) {
                Tensor c = random::categorical(logits);
                EXPECT_NE(c.item<int32_t>(), 3);
            }
            per_thread[i] = random::uniform({64}).to_vector<float>();
        });
    for (auto& t : threads) t.join();
    for (int i = 1; i < 4; ++i) EXPECT_NE(per_thread[0], per_thread[i]);
}

TEST(TensorRandom, AnOwnedGeneratorRepeatsWhateverElseDraws) {
    // A synthesis seeded with 3 gets the same noise however much other work draws meanwhile, and
    // draws from it leave the process-wide stream where it was.
    random::Generator take(3);
    Tensor first = take.normal({256});
    Tensor first_ids = take.categorical(zeros({4, 50}));

    random::seed(11);
    Tensor process_a = random::uniform({32});
    random::seed(11);
    random::Generator again(3);
    Tensor noise = random::normal({5000});  // other work on the process-wide generator
    EXPECT_TRUE(allclose(again.normal({256}), first, 0, 0));
    EXPECT_EQ(again.categorical(zeros({4, 50})).to_vector<int32_t>(), first_ids.to_vector<int32_t>());
    random::seed(11);
    EXPECT_TRUE(allclose(random::uniform({32}), process_a, 0, 0));

    // Reseeding restarts; a different seed gives a different stream; unseeded ones differ.
    again.seed(3);
    EXPECT_TRUE(allclose(again.normal({256}), first, 0, 0));
    random::Generator other(4);
    EXPECT_FALSE(allclose(other.normal({256}), first, 0, 0));
    random::Generator e1, e2;
    EXPECT_NE(e1.uniform({16}).to_vector<float>(), e2.uniform({16}).to_vector<float>());
    (void)noise;
}

// categorical answers exactly argmax(logits + gumbel) drawn from the same counters (its twin, the
// composed ops), over the axis in the middle or last, odd widths, logits spread widely or in near
// ties, -inf and huge finite suppressions, a row of only -inf, +inf and NaN entries; and it leaves
// the stream where the twin leaves it.
TEST(TensorRandom, CategoricalIsGumbelArgmaxOfTheSameDraws) {
    struct Case {
        char const* name;
        Tensor logits;
        int axis;
    };
    random::seed(5);
    Tensor wide = random::normal({3, 51864}, 0.0, 4.0);
    Tensor suppressed = where(less(random::uniform({3, 51864}), scalar(0.5)), wide, scalar(-INFINITY));
    Tensor huge = where(less(random::uniform({2, 5001}), scalar(0.9)), scalar(-1e10), random::normal({2, 5001}));
    Tensor special = random::normal({4, 37});
    std::vector<float> sv = special.to_vector<float>();
    for (int j = 0; j < 37; ++j) sv[size_t(j)] = -INFINITY;  // row 0: nothing drawable
    sv[37 + 5] = INFINITY;
    sv[37 + 30] = INFINITY;
    sv[2 * 37 + 9] = NAN;
    special = from_vector(sv, {4, 37});
    std::vector<Case> cases = {
        {"vocabulary rows", wide, -1},
        {"temperature 0.2", wide / 0.2, 1},
        {"near ties", random::normal({8, 1001}, 0.0, 1e-6), -1},
        {"half suppressed", suppressed, -1},
        {"huge suppressions", huge, -1},
        {"middle axis", random::normal({3, 333, 5}), 1},
        {"first axis", random::normal({7, 4}), 0},
        {"inf, nan, empty row", special, -1},
        {"one entry", zeros({5, 1}), -1},
    };
    for (auto const& c : cases) {
        for (uint64_t seed : {1u, 2u, 3u, 99u}) {
            random::Generator fused(seed), twin(seed);
            for (int draw = 0; draw < 3; ++draw) {
                Tensor want = argmax(add(c.logits, twin.gumbel(c.logits.shape())), c.axis);
                EXPECT_EQ(fused.categorical(c.logits, c.axis).to_vector<int32_t>(), want.to_vector<int32_t>())
                    << c.name << " seed " << seed << " draw " << draw;
            }
            EXPECT_EQ(fused.uniform({4}).to_vector<float>(), twin.uniform({4}).to_vector<float>()) << c.name;
        }
    }
    // A suppressed entry is never drawn.
    random::Generator g(8);
    Tensor one = where(equal(arange(0, 51864, 1, Dtype::i32), scalar(7, Dtype::i32)), scalar(0.0), scalar(-INFINITY));
    for (int i = 0; i < 50; ++i) EXPECT_EQ(g.categorical(reshape(one, {1, 51864})).item<int32_t>(), 7);
}

}  // namespace
}  // namespace platform::tensor

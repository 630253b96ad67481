// The model folder's records: strict reading of the three configuration files and the order and
// prefixes of ModelData::from_path's failures.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "morvel/whisper/model_data.h"
#include "morvel/whisper/whisper_fixture_test_util.h"

namespace morvel::whisper::model_data {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// A scratch copy of the tiny folder's text files with one file's text replaced.
class ModelFolder {
public:
    ModelFolder() {
        auto const src = morvel::test::whisper_folder("tiny-F32", {"--dtype", "F32"});
        EXPECT_TRUE(src) << src.error();
        m_dir = fs::temp_directory_path() / fmt::format("morvel-model-data-{}-{}", getpid(), s_count++);
        fs::create_directories(m_dir);
        for (char const* name : {"config.json", "generation_config.json", "preprocessor_config.json", "tokenizer.json"})
            fs::copy_file(*src / name, m_dir / name);
    }
    ~ModelFolder() { fs::remove_all(m_dir); }

    ordered_json json(char const* name) const { return ordered_json::parse(morvel::test::file_text(m_dir / name)); }
    void write(char const* name, std::string const& text) const { std::ofstream(m_dir / name) << text; }
    void write(char const* name, ordered_json const& value) const { write(name, value.dump()); }
    void remove(char const* name) const { fs::remove(m_dir / name); }
    std::string path() const { return m_dir.string(); }

private:
    static inline int s_count = 0;
    fs::path m_dir;
};

// A field's value moved to the front of the object's text, so positions stay easy to read.
std::string with_first(ordered_json object, std::string const& key, std::string const& value_text) {
    object.erase(key);
    std::string rest = object.dump();
    return "{\"" + key + "\":" + value_text + (object.empty() ? "" : "," + rest.substr(1)) + (object.empty() ? "}" : "");
}

struct Case {
    char const* name;
    std::function<void(ModelFolder const&)> edit;
    char const* error;  // empty: the folder loads
};

class ModelDataFromPath : public ::testing::TestWithParam<Case> {};

TEST_P(ModelDataFromPath, Table) {
    auto const& c = GetParam();
    ModelFolder folder;
    c.edit(folder);
    auto const data = ModelData::from_path(folder.path());
    if (std::string_view(c.error).empty()) {
        ASSERT_TRUE(data) << data.error().text();
    } else {
        ASSERT_FALSE(data);
        EXPECT_EQ(data.error().kind, MorvelError::Kind::Model);
        std::string expected = c.error;
        for (size_t at; (at = expected.find("DIR")) != std::string::npos;) expected.replace(at, 3, folder.path());
        EXPECT_EQ(data.error().text(), expected);
    }
}

void drop(ModelFolder const& f, char const* file, std::vector<char const*> keys) {
    auto j = f.json(file);
    for (auto k : keys) j.erase(k);
    f.write(file, j);
}

void set(ModelFolder const& f, char const* file, char const* key, std::string const& value_text) {
    f.write(file, with_first(f.json(file), key, value_text));
}

// The record as a JSON array of its values in field order, less `drop_last` values.
void as_array(ModelFolder const& f, char const* file, size_t drop_last) {
    auto const j = f.json(file);
    ordered_json a = ordered_json::array();
    for (auto const& [k, v] : j.items()) a.push_back(v);
    for (size_t i = 0; i < drop_last; ++i) a.erase(a.size() - 1);
    f.write(file, a);
}

INSTANTIATE_TEST_SUITE_P(
    All, ModelDataFromPath,
    ::testing::Values(
        Case{"complete_folder", [](auto const&) {}, ""},
        Case{"missing_use_cache", [](auto const& f) { drop(f, "config.json", {"use_cache"}); },
             "Model error: Failed to load model config: missing field `use_cache` at line 1 column 743"},
        Case{"missing_use_cache_and_d_model", [](auto const& f) { drop(f, "config.json", {"use_cache", "d_model"}); },
             "Model error: Failed to load model config: missing field `d_model` at line 1 column 730"},
        Case{"duplicate_equal_values", [](auto const& f) { set(f, "config.json", "d_model", "64,\"d_model\":64"); },
             "Model error: Failed to load model config: duplicate field `d_model` at line 1 column 23"},
        Case{"unknown_keys_skipped",
             [](auto const& f) { set(f, "config.json", "extra", "{\"a\":[1,{\"b\":null}],\"c\":\"x\"}"); }, ""},
        Case{"integer_key_with_fraction", [](auto const& f) { set(f, "config.json", "num_mel_bins", "80.0"); },
             "Model error: Failed to load model config: invalid type: floating point `80.0`, expected u64 at line 1 "
             "column 20"},
        Case{"float_key_with_integer", [](auto const& f) { set(f, "config.json", "dropout", "0"); }, ""},
        Case{"null_forced_ids_in_generation",
             [](auto const& f) { set(f, "generation_config.json", "forced_decoder_ids", "null"); },
             "Model error: Failed to load generation config: invalid type: null, expected a sequence at line 1 "
             "column 26"},
        Case{"null_forced_ids_in_config", [](auto const& f) { set(f, "config.json", "forced_decoder_ids", "null"); },
             "Model error: Failed to load model config: invalid type: null, expected a sequence at line 1 column 26"},
        Case{"null_pair_in_generation",
             [](auto const& f) { set(f, "generation_config.json", "forced_decoder_ids", "[[1,null],[2,7]]"); }, ""},
        Case{"null_pair_in_config",
             [](auto const& f) { set(f, "config.json", "forced_decoder_ids", "[[1,null],[2,7]]"); },
             "Model error: Failed to load model config: invalid type: null, expected u32 at line 1 column 30"},
        Case{"timestamp_index_minus_one",
             [](auto const& f) { set(f, "generation_config.json", "max_initial_timestamp_index", "-1"); }, ""},
        Case{"timestamp_index_two_to_the_31",
             [](auto const& f) { set(f, "generation_config.json", "max_initial_timestamp_index", "2147483648"); },
             "Model error: Failed to load generation config: invalid value: integer `2147483648`, expected i32 at "
             "line 1 column 41"},
        Case{"trailing_text", [](auto const& f) { f.write("config.json", f.json("config.json").dump() + " x"); },
             "Model error: Failed to load model config: trailing characters at line 1 column 762"},
        Case{"records_as_arrays",
             [](auto const& f) {
                 as_array(f, "config.json", 0);
                 as_array(f, "generation_config.json", 0);
                 as_array(f, "preprocessor_config.json", 0);
             },
             ""},
        Case{"model_config_array_one_short", [](auto const& f) { as_array(f, "config.json", 1); },
             "Model error: Failed to load model config: invalid length 32, expected struct ModelConfig with 33 "
             "elements at line 1 column 158"},
        Case{"generation_array_one_short", [](auto const& f) { as_array(f, "generation_config.json", 1); },
             "Model error: Failed to load generation config: invalid length 14, expected struct GenerationConfig "
             "with 15 elements at line 1 column 108"},
        Case{"preprocessor_array_one_short", [](auto const& f) { as_array(f, "preprocessor_config.json", 1); },
             "Model error: Failed to load preprocessor config: invalid length 11, expected struct "
             "PreprocessorConfig with 12 elements at line 1 column 71351"},
        Case{"model_config_not_an_object", [](auto const& f) { f.write("config.json", std::string("\"x\"")); },
             "Model error: Failed to load model config: invalid type: string \"x\", expected struct ModelConfig at "
             "line 1 column 3"},
        Case{"config_and_generation_missing",
             [](auto const& f) {
                 f.remove("config.json");
                 f.remove("generation_config.json");
             },
             "Model error: Failed to load model config: DIR/config.json: No such file or directory"},
        Case{"tokenizer_missing", [](auto const& f) { f.remove("tokenizer.json"); },
             "Model error: Failed to load tokenizer: Failed to load tokenizer from DIR/tokenizer.json: cannot read "
             "DIR/tokenizer.json: No such file or directory"}),
    [](auto const& i) { return std::string(i.param.name); });

TEST(ModelDataFields, GenerationValuesAndPathAsGiven) {
    ModelFolder folder;
    set(folder, "generation_config.json", "max_length", "300");
    set(folder, "config.json", "max_length", "20");
    auto const data = ModelData::from_path(folder.path() + "/");
    ASSERT_TRUE(data) << data.error().text();
    EXPECT_EQ(data->model_path, folder.path() + "/");
    EXPECT_EQ(data->generation_config.max_length, 300u);
    EXPECT_EQ(data->model_config.max_length, 20u);
    auto const& forced = data->generation_config.forced_decoder_ids;
    ASSERT_EQ(forced.size(), 2u);
    EXPECT_FALSE(forced[0][1].has_value());
    EXPECT_EQ(forced[1][1], 50258u);
    EXPECT_EQ(data->preprocessor_config.mel_filters.size(), 80u);
    EXPECT_EQ(data->preprocessor_config.mel_filters[0].size(), 201u);
}

}  // namespace
}  // namespace morvel::whisper::model_data

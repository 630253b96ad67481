#include "morvel/whisper/model_config.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/tokenizers/unicode.h"

namespace morvel::whisper::model_config {

platform::Result<std::string> read_text_file(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return platform::fail("{}: {}", path, std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return platform::fail("{}: {}", path, std::strerror(errno));
    std::string s = std::move(text).str();
    if (!platform::tokenizers::unicode::is_valid_utf8(s)) return platform::fail("{}: stream did not contain valid UTF-8", path);
    return s;
}

namespace {

template <class T>
platform::Result<T> read_record(std::string const& dir, char const* name) {
    // The path is joined as text: a folder given with a trailing slash gives two, which the
    // file system accepts.
    auto const text = TRY(read_text_file(dir + "/" + name));
    return platform::json::read_text<T>(text);
}

}  // namespace

platform::Result<ModelConfig> ModelConfig::from_model_dir(std::string const& dir) {
    return read_record<ModelConfig>(dir, "config.json");
}

platform::Result<GenerationConfig> GenerationConfig::from_model_dir(std::string const& dir) {
    return read_record<GenerationConfig>(dir, "generation_config.json");
}

platform::Result<PreprocessorConfig> PreprocessorConfig::from_model_dir(std::string const& dir) {
    return read_record<PreprocessorConfig>(dir, "preprocessor_config.json");
}

}  // namespace morvel::whisper::model_config

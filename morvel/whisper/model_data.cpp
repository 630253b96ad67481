#include "morvel/whisper/model_data.h"

namespace morvel::whisper::model_data {

MorvelResult<ModelData> ModelData::from_path(std::string const& dir) {
    auto model = model_config::ModelConfig::from_model_dir(dir);
    if (!model) return std::unexpected(MorvelError::model("Failed to load model config: " + model.error()));
    auto generation = model_config::GenerationConfig::from_model_dir(dir);
    if (!generation)
        return std::unexpected(MorvelError::model("Failed to load generation config: " + generation.error()));
    auto preprocessor = model_config::PreprocessorConfig::from_model_dir(dir);
    if (!preprocessor)
        return std::unexpected(MorvelError::model("Failed to load preprocessor config: " + preprocessor.error()));
    auto tok = tokenizer::Tokenizer::from_model_dir(dir);
    if (!tok) return std::unexpected(MorvelError::model("Failed to load tokenizer: " + tok.error()));
    return ModelData{std::move(*tok), std::move(*model), std::move(*generation), std::move(*preprocessor), dir};
}

}  // namespace morvel::whisper::model_data

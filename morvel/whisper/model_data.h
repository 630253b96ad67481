#pragma once

#include <string>

#include "morvel/error.h"
#include "morvel/whisper/model_config.h"
#include "morvel/whisper/tokenizer.h"

// A loaded Whisper model folder: its three configuration records and its tokenizer.
namespace morvel::whisper::model_data {

struct ModelData {
    tokenizer::Tokenizer tokenizer;
    model_config::ModelConfig model_config;
    model_config::GenerationConfig generation_config;
    model_config::PreprocessorConfig preprocessor_config;
    std::string model_path;

    // Reads the configuration files and the tokenizer of `dir` in that order; the first failure
    // is a MorvelError::Model naming the failing step.
    static MorvelResult<ModelData> from_path(std::string const& dir);
};

}  // namespace morvel::whisper::model_data

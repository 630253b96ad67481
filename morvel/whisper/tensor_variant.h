#pragma once

#include <optional>
#include <string>

#include "morvel/error.h"
#include "morvel/whisper/audio_encoder.h"
#include "morvel/whisper/model_data.h"
#include "morvel/whisper/text_decoder.h"

namespace morvel::whisper {

// The engine object of one transcription: both networks in one element type (f32 or f16), the
// model folder's records and tokenizer, and the decoding loop's three caches.
// Thread: built, loaded and used by the one transcription that made it.
struct TensorVariant {
    AudioEncoder encoder;
    TextDecoder decoder;
    model_data::ModelData model_data;
    std::optional<Tensor> first_step_mask;     // [V] float, filled by the decoding loop
    std::optional<Tensor> suppression_mask;    // [V] float
    std::optional<Tensor> token_index_range;   // [V] integer
    Dtype dtype = Dtype::f32;

    // Sizes both networks from the configuration after checking that they can run: head counts
    // that divide the width, 1500 audio positions, a generation length within the text context,
    // special ids inside the vocabulary (MorvelError::Configuration otherwise).
    static MorvelResult<TensorVariant> from_model_data(model_data::ModelData data, Dtype dtype);

    // Replaces every learned tensor with dir + "/model.safetensors"'s; checks each key's stored
    // type, rank and shape. A failure leaves the engine partly loaded (abandon it).
    platform::Result<void> load_weights(std::string const& dir);
};

}  // namespace morvel::whisper

#pragma once

#include <memory>
#include <string>
#include <string_view>

// Transcript text normalisers: a comparison form (basic, English), a display form (punctuation)
// and the pass-through one, chosen by a configuration record.
namespace morvel::normalizer {

struct NormalizerConfig {
    std::string language = "en";
    bool enabled = true;
    bool basic_only = false;
    bool remove_diacritics = true;
    bool reserved_a = true;  // travels with the record; read by no normaliser
    bool normalize_numbers = true;
    bool reserved_b = true;
    bool reserved_c = true;
};

// Thread: immutable after construction; one instance may serve several threads.
class TextNormalizer {
public:
    virtual ~TextNormalizer() = default;
    // A new text from `text` (UTF-8); never fails.
    virtual std::string normalize(std::string_view text) const = 0;
};

class PassThroughNormalizer final : public TextNormalizer {
public:
    std::string normalize(std::string_view text) const override { return std::string(text); }
};

// Pass-through when disabled, else basic when basic_only or the language is not exactly "en",
// else English.
std::unique_ptr<TextNormalizer> create_normalizer(NormalizerConfig config);

}  // namespace morvel::normalizer

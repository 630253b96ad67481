#pragma once

// platform::json: strict record reading and ordered writing over nlohmann::ordered_json (Json).
//
// Declare a record once, beside its struct (found by argument-dependent lookup):
//   struct AudioExtract { int32_t sample_rate; std::string file_path; };
//   inline auto const& json_schema(AudioExtract const*) {
//       using platform::json::field;
//       static auto const s = platform::json::record<AudioExtract>("AudioExtract",
//           field("sampleRate", &AudioExtract::sample_rate), field("filePath", &AudioExtract::file_path));
//       return s; }
// Field types: bool, int8_t..uint64_t (exact width and sign), float, double, std::string, Json,
// std::optional<T> (missing or null = absent; written as null unless .omit_when_absent()),
// std::vector<T>, std::map<std::string, T>, other records, enums with json_enum(E const*).
// Field options: .alias("old"), .or_default(v), .omit_when_absent(), .read_with(fn), .write_with(fn).
// Read:  read_text<T>(text) for files ("... at line L column C"), read_value<T>(json) for command
//        arguments, read<T>(node) inside custom readers. Unknown keys are ignored; the first
//        missing required field in declared order is "missing field `x`"; a known key twice in
//        text is "duplicate field `x`"; the array-of-fields form is accepted unless the schema says
//        .without_array_form(). Write: to_json(v), write_text(v, Style::Pretty | Style::Compact),
//        dump(json, style); keep_unknown_keys<T>(written, original) carries unmodelled keys over.

#include "platform/json/document.h"
#include "platform/json/record.h"

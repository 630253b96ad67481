#pragma once

#include <string>
#include <vector>

#include "morvel/commands/whisper_transcribe.h"
#include "platform/base/result.h"

// The engine's own command line: `morvel-transcribe AUDIO --model DIR [options]`, one flag per
// option field.
namespace morvel::commands {

// The options of the command line's arguments (without the program name); the error is a usage
// error's text.
platform::Result<TranscribeOptions> parse_transcribe_args(std::vector<std::string> const& args);

// The usage text.
std::string transcribe_usage();

// Runs the command: 0 after the entry's output, 1 with the error's display text on standard
// error, 2 for a usage error.
int run_morvel_transcribe(std::vector<std::string> const& args);

}  // namespace morvel::commands

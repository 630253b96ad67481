#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/shell/app_config.h"

namespace platform::shell {

// How deep a command payload may nest arrays and objects. The JSON library copies and writes
// values recursively, so a payload nested many thousands deep would overflow a thread's stack;
// no command takes anything near this depth.
inline constexpr std::size_t kMaxPayloadNesting = 128;

// The deepest nesting of arrays and objects in JSON text (0 for a scalar), found without parsing:
// brackets inside strings do not count. Text that is not JSON gets some number; the parser
// refuses it afterwards.
std::size_t text_nesting_depth(std::string_view text);

// The deepest nesting of a parsed value (0 for a scalar), walked without recursion.
std::size_t value_nesting_depth(Json const& value);

// "the payload of {command} nests deeper than {limit} levels"
std::string payload_too_deep_message(std::string_view command);

}  // namespace platform::shell

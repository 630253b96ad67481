#pragma once

#include <string_view>

#include "platform/base/text.h"

namespace fendra {

// `text` without leading and trailing white space.
inline std::string_view trim_blank(std::string_view text) { return platform::trim(text); }

}  // namespace fendra

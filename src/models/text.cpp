#include <cstdint>
#include <string>
#include <string_view>

#include "src/models/catalogue.h"
#include "platform/base/text.h"

namespace fendra::models {
std::string trim_unicode(std::string_view text) { return std::string(platform::trim(text)); }

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace fendra::models

#include "src/export/export_types.h"

#include <cmath>

namespace fendra::media_export {

platform::json::Json write_optional_finite(std::optional<double> const& value) {
    if (!value || !std::isfinite(*value)) return nullptr;
    return *value;
}

}  // namespace fendra::media_export

#include "morvel/audio/device.h"

#include <fmt/format.h>

#include "morvel/audio/log.h"

namespace morvel {

std::string backend_name(Device device) {
    return device.backend == Backend::wgpu ? fmt::format("fusion<{}>", kWgpuBackendId) : "fusion<cpu>";
}

std::string backend_type_name(platform::tensor::Dtype dtype) {
    return fmt::format("morvel::Backend<platform::tensor, {}>", platform::tensor::dtype_name(dtype));
}

namespace {
LogObserver& observer() {
    static LogObserver o;
    return o;
}
}  // namespace

void log_record(platform::shell::LogLevel level, std::string_view target, std::string_view message) {
    platform::shell::log(level, target, message);
    if (auto& o = observer()) o(level, target, message);
}

void set_log_observer(LogObserver o) { observer() = std::move(o); }

}  // namespace morvel

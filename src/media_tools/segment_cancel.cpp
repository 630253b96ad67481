#include "src/media_tools/segment_cancel.h"

#include <map>

#include "platform/base/guarded.h"

namespace fendra::segment_process {
namespace {

// Process-wide: job id to its shared flag. Any thread; with_lock() only.
platform::Guarded<std::map<std::string, CancelFlag>>& flags() {
    static platform::Guarded<std::map<std::string, CancelFlag>> map;
    return map;
}

}  // namespace

CancelFlag get_or_create_cancel_flag(std::string const& job_id) {
    return flags().with_lock([&](auto& map) {
        auto& slot = map[job_id];
        if (!slot) slot = std::make_shared<std::atomic<bool>>(false);
        return slot;
    });
}

bool is_cancel_requested(std::string const& job_id) {
    return flags().with_lock([&](auto& map) {
        auto it = map.find(job_id);
        return it != map.end() && it->second->load();
    });
}

void clear_cancel_flag(std::string const& job_id) {
    flags().with_lock([&](auto& map) { map.erase(job_id); });
}

}  // namespace fendra::segment_process

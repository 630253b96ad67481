#include "src/media_tools/segment_cancel.h"

namespace fendra {

CancelFlag CancelRegistry::get_or_create(std::string const& job_id) {
    return m_flags.with_lock([&](auto& map) {
        auto& slot = map[job_id];
        if (!slot) slot = std::make_shared<std::atomic<bool>>(false);
        return slot;
    });
}

bool CancelRegistry::is_requested(std::string const& job_id) const {
    return m_flags.with_lock([&](auto const& map) {
        auto it = map.find(job_id);
        return it != map.end() && it->second->load();
    });
}

void CancelRegistry::clear(std::string const& job_id) {
    m_flags.with_lock([&](auto& map) { map.erase(job_id); });
}

}  // namespace fendra

namespace fendra::segment_process {
namespace {
// Process-wide; see CancelRegistry for its thread rules.
CancelRegistry& flags() {
    static CancelRegistry registry;
    return registry;
}
}  // namespace

CancelFlag get_or_create_cancel_flag(std::string const& job_id) { return flags().get_or_create(job_id); }
bool is_cancel_requested(std::string const& job_id) { return flags().is_requested(job_id); }
void clear_cancel_flag(std::string const& job_id) { flags().clear(job_id); }

}  // namespace fendra::segment_process

namespace fendra::composition_preview {
namespace {
CancelRegistry& flags() {
    static CancelRegistry registry;
    return registry;
}
}  // namespace

CancelFlag get_or_create_cancel_flag(std::string const& job_id) { return flags().get_or_create(job_id); }
bool is_cancel_requested(std::string const& job_id) { return flags().is_requested(job_id); }
void clear_cancel_flag(std::string const& job_id) { flags().clear(job_id); }

}  // namespace fendra::composition_preview

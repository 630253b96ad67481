#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "platform/base/guarded.h"

namespace fendra {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Cancel flags keyed by job id. A cancel that arrives before its job finds the flag already set
// when the job registers.
//
// Thread: any thread. The map is guarded by one mutex, held only for the map operation; the flags
// themselves are atomics that their holders read and set without the lock.
class CancelRegistry {
public:
    CancelFlag get_or_create(std::string const& job_id);
    bool is_requested(std::string const& job_id) const;
    void clear(std::string const& job_id);

private:
    platform::Guarded<std::map<std::string, CancelFlag>> m_flags;
};

}  // namespace fendra

// The process-wide cancel flags of segment jobs (denoise previews and the other segment jobs).
namespace fendra::segment_process {

// The flag registered for `job_id`; a new unset one is created and registered when there is none.
// A cancel that arrives before its job therefore leaves a set flag waiting for the job.
CancelFlag get_or_create_cancel_flag(std::string const& job_id);

// True when a flag is registered for `job_id` and it is set. Registers nothing.
bool is_cancel_requested(std::string const& job_id);

// Removes the entry of `job_id` (nothing when there is none). Flags handed out stay valid.
void clear_cancel_flag(std::string const& job_id);

}  // namespace fendra::segment_process

// The process-wide cancel flags of composition-preview jobs, apart from the segment jobs' so that
// equal job ids of the two kinds never cancel each other.
namespace fendra::composition_preview {

CancelFlag get_or_create_cancel_flag(std::string const& job_id);
bool is_cancel_requested(std::string const& job_id);
void clear_cancel_flag(std::string const& job_id);

}  // namespace fendra::composition_preview

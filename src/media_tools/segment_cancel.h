#pragma once

#include <atomic>
#include <memory>
#include <string>

// The process-wide cancel flags of segment jobs (denoise previews and the other segment jobs),
// keyed by job id.
//
// Thread: any thread. The map is guarded by one mutex, held only for the map operation; the flags
// themselves are atomics that their holders read and set without the lock.
namespace fendra::segment_process {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The flag registered for `job_id`; a new unset one is created and registered when there is none.
// A cancel that arrives before its job therefore leaves a set flag waiting for the job.
CancelFlag get_or_create_cancel_flag(std::string const& job_id);

// True when a flag is registered for `job_id` and it is set. Registers nothing.
bool is_cancel_requested(std::string const& job_id);

// Removes the entry of `job_id` (nothing when there is none). Flags handed out stay valid.
void clear_cancel_flag(std::string const& job_id);

}  // namespace fendra::segment_process

#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

// The process-wide export cancel registry: job id -> cancel flag (shared with the running job and
// its workers) and an optional hook that stops a running export session at once. Separate from
// the media jobs' cancel maps.
//
// Thread: every function may be called from any thread. One mutex guards the map and is held for
// map operations only: hooks run outside it, so a hook may use the registry itself. The flag is
// read without the mutex.
namespace fendra::media_export {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
using CancelHook = std::shared_ptr<std::function<void()>>;

// The job's flag, creating the entry (flag false, no hook) when there is none.
CancelFlag get_or_create_cancel_flag(std::string const& job_id);
// Marks the job cancelled and calls its hook, if one is registered, outside the lock. An unknown
// id leaves an entry whose flag is already set, so a job that starts later with that id stops at
// its first check.
void request_cancel(std::string const& job_id);
// Stores (or with nullptr clears) the job's hook, creating the entry when needed; the replaced
// hook is released outside the lock.
void set_cancel_hook(std::string const& job_id, CancelHook hook);
// A running job's claim on its entry: the flag, with the entry counting one more user. Two jobs
// that share an id (a reused front-end id, two debug exports in one millisecond) then never
// remove each other's entry.
CancelFlag join_cancel_entry(std::string const& job_id);
// A job's end: drops one user of the entry and removes the entry (flag and hook) with its last
// user; an entry nobody joined (an early cancel) is removed at once.
void clear_cancel_flag(std::string const& job_id);
// Whether an entry exists for the id (for tests and diagnostics).
bool has_cancel_entry(std::string const& job_id);

}  // namespace fendra::media_export

#include "src/export/export_cancel.h"

#include <map>
#include <mutex>
#include <utility>

namespace fendra::media_export {

namespace {

struct ExportCancelState {
    CancelFlag flag = std::make_shared<std::atomic<bool>>(false);
    CancelHook hook;
    int users = 0;  // jobs that joined and have not ended
};

struct Registry {
    std::mutex mutex;
    std::map<std::string, ExportCancelState> entries;
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: jobs may end during process exit
    return *r;
}

}  // namespace

CancelFlag get_or_create_cancel_flag(std::string const& job_id) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.entries[job_id].flag;
}

void request_cancel(std::string const& job_id) {
    CancelHook hook;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        hook = r.entries[job_id].hook;
    }
    get_or_create_cancel_flag(job_id)->store(true);
    if (hook && *hook) (*hook)();
}

void set_cancel_hook(std::string const& job_id, CancelHook hook) {
    CancelHook replaced;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        replaced = std::exchange(r.entries[job_id].hook, std::move(hook));
    }
    // `replaced` goes here, outside the lock: releasing a hook may release a session.
}

CancelFlag join_cancel_entry(std::string const& job_id) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto& entry = r.entries[job_id];
    ++entry.users;
    return entry.flag;
}

void clear_cancel_flag(std::string const& job_id) {
    ExportCancelState removed;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        auto it = r.entries.find(job_id);
        if (it == r.entries.end()) return;
        if (it->second.users > 1) {
            --it->second.users;
            return;
        }
        removed = std::move(it->second);
        r.entries.erase(it);
    }
}

bool has_cancel_entry(std::string const& job_id) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.entries.contains(job_id);
}

}  // namespace fendra::media_export

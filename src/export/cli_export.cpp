#include "src/export/cli_export.h"

#include <csignal>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/runtime/runtime.h"
#include "src/export/cli_request.h"
#include "src/export/export_cancel.h"
#include "src/export/export_job.h"

namespace fendra::media_export {

namespace {

volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void on_interrupt(int) { g_interrupted = 1; }

// Turns SIGINT and SIGTERM into a cancel of one job while it runs. The handler only sets a flag
// (nothing else is safe in a handler); a watcher thread passes it to the cancel registry.
// Thread: created and destroyed on the thread that runs the job.
class InterruptCancels {
public:
    explicit InterruptCancels(std::string job_id) : m_job_id(std::move(job_id)) {
        g_interrupted = 0;
        struct sigaction action {};
        action.sa_handler = on_interrupt;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &m_old_int);
        sigaction(SIGTERM, &action, &m_old_term);
        m_watcher = std::thread([this] {
            while (!m_done.load()) {
                if (g_interrupted) {
                    request_cancel(m_job_id);
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ~InterruptCancels() {
        m_done.store(true);
        m_watcher.join();
        sigaction(SIGINT, &m_old_int, nullptr);
        sigaction(SIGTERM, &m_old_term, nullptr);
    }
    InterruptCancels(InterruptCancels const&) = delete;
    InterruptCancels& operator=(InterruptCancels const&) = delete;

private:
    std::string m_job_id;
    struct sigaction m_old_int {}, m_old_term {};
    std::atomic<bool> m_done{false};  // set by the owner, read by the watcher
    std::thread m_watcher;
};

}  // namespace

platform::Result<std::string> run_cli_export(platform::shell::App& app,
                                             std::shared_ptr<previewserve::PreviewServeState> state,
                                             std::string const& project_path, std::optional<std::string> const& output,
                                             std::optional<std::string> const& format) {
    auto request = TRY(build_previewserve_export_request(project_path, output, format));
    InterruptCancels interrupts(request.job_id);
    auto job = export_previewserve_media(app, std::move(state), std::nullopt, std::move(request), {});
    auto outcome = platform::runtime::block_on(std::move(job));
    if (!outcome) return std::unexpected(outcome.error());
    return outcome->output_path;
}

}  // namespace fendra::media_export

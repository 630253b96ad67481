#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/audio/audio_output.h"
#include "platform/fs/temp_dir.h"
#include "platform/shell/headless_driver.h"
#include "src/commands/dispatcher.h"
#include "src/previewserve/preview_server.h"

namespace fendra::previewserve::testing {

using platform::shell::EmittedEvent;
using Json = nlohmann::ordered_json;

// Polls `cond` (state read through atomics, where no event says it) for up to 10 s.
inline bool eventually(std::function<bool()> const& cond) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

// A headless application with the dispatcher and a preview server whose audio engine plays into
// the given output factory (a virtual device unless a test passes another), recording every
// event emitted.
class PreviewSurface {
public:
    explicit PreviewSurface(platform::audio::AudioOutputFactory factory, std::chrono::milliseconds clock_period)
        : m_dir(*platform::fs::TempDir::create("preview-test")) {
        platform::shell::Context context;
        context.config.product_name = "Fendra";
        context.config.version = "0.0.1";
        context.config.identifier = "dev.test.preview";
        context.config.windows = {{"main", "index.html", "Fendra", 800, 600, true}};
        context.args = {"fendra"};
        context.paths.app_data_dir = m_dir.path() / "data";
        context.paths.app_config_dir = m_dir.path() / "config";
        context.paths.app_log_dir = m_dir.path() / "logs";
        context.paths.applications_dir = m_dir.path() / "applications";
        state = std::make_shared<PreviewServeState>();
        state->audio_output_factory = std::move(factory);
        state->clock_period = clock_period;
        platform::shell::Builder builder;
        builder.invoke_handler(commands::dispatch);
        builder.setup([s = state](platform::shell::App& app) -> platform::Result<void> {
            app.manage(s);
            return {};
        });
        auto app = builder.build(std::move(context), platform::shell::make_headless_backend());
        VERIFY(app.has_value());
        m_app = std::move(*app);
        m_app->observe_events([this](EmittedEvent const& e) {
            {
                std::lock_guard lock(m_mutex);
                m_events.push_back(e);
            }
            m_cv.notify_all();
        });
        m_driver.emplace(*m_app);
        m_driver->start();
    }
    ~PreviewSurface() {
        // The engine and the clock emitter end once the state's engine handle is gone.
        state->inner.with_lock([](PreviewServeInner& inner) { inner.audio_engine.reset(); });
        eventually([&] { return state->running_clock_emitters->load() == 0; });
        m_driver->stop(0);
    }

    std::filesystem::path dir() const { return m_dir.path(); }
    platform::shell::App& app() { return *m_app; }

    // The command's answer: its value, or its error text as a string with ok false.
    // The wait only catches a hang (ctest's own time-out bounds the test): instrumented and on a
    // loaded machine an export answers many times slower than on a quiet one.
    platform::shell::Answer invoke(std::string const& name, Json args) {
        return m_driver->invoke(name, platform::shell::Payload::from_json(std::move(args)), "main",
                                std::chrono::minutes(5));
    }
    Json ok(std::string const& name, Json args) {
        auto a = invoke(name, std::move(args));
        EXPECT_TRUE(a.ok) << name << ": " << a.value.dump();
        return a.value;
    }

    // Index past which the next wait looks.
    std::size_t mark() {
        std::lock_guard lock(m_mutex);
        return m_events.size();
    }
    // The first event from index `from` on that matches; nothing after `timeout`.
    std::optional<std::pair<std::size_t, EmittedEvent>> wait_event(std::size_t from,
                                                                   std::function<bool(EmittedEvent const&)> match,
                                                                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(m_mutex);
        std::size_t seen = from;
        std::optional<std::pair<std::size_t, EmittedEvent>> found;
        m_cv.wait_for(lock, timeout, [&] {
            for (; seen < m_events.size(); ++seen)
                if (match(m_events[seen])) {
                    found = std::pair{seen, m_events[seen]};
                    return true;
                }
            return false;
        });
        return found;
    }
    std::vector<EmittedEvent> events_since(std::size_t from) {
        std::lock_guard lock(m_mutex);
        return {m_events.begin() + static_cast<long>(std::min(from, m_events.size())), m_events.end()};
    }

    std::shared_ptr<PreviewServeState> state;

private:
    platform::fs::TempDir m_dir;
    std::unique_ptr<platform::shell::App> m_app;
    std::optional<platform::shell::HeadlessDriver> m_driver;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<EmittedEvent> m_events;
};

}  // namespace fendra::previewserve::testing

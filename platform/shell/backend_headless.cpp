#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/shell/backend.h"

namespace platform::shell {

namespace {

// Thread: the loop state (queue, running, quit code) is guarded by m_mutex; windows and the menu
// are touched on the main thread only, except windows(), which copies under m_windows_mutex so
// tests can look from outside.
class HeadlessBackend final : public Backend {
public:
    int run(std::function<void()> on_start) override {
        {
            std::lock_guard lock(m_mutex);
            m_main_thread = std::this_thread::get_id();
            m_running = true;
            m_queue.push_front(std::move(on_start));
        }
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(m_mutex);
                m_cv.wait(lock, [&] { return m_quit || !m_queue.empty(); });
                if (m_quit) break;
                job = std::move(m_queue.front());
                m_queue.pop_front();
            }
            job();
        }
        std::deque<std::function<void()>> dropped;
        int code;
        {
            std::lock_guard lock(m_mutex);
            m_running = false;
            m_ended = true;
            dropped.swap(m_queue);
            code = m_code;
        }
        // Dropped jobs may own responders; destroying them outside the lock is enough.
        dropped.clear();
        return code;
    }

    bool post(std::function<void()> fn) override {
        {
            std::lock_guard lock(m_mutex);
            if (m_ended) return false;
            m_queue.push_back(std::move(fn));
        }
        m_cv.notify_one();
        return true;
    }

    void quit(int code) override {
        {
            std::lock_guard lock(m_mutex);
            if (m_quit) return;
            m_quit = true;
            m_code = code;
        }
        m_cv.notify_all();
    }

    bool is_main_thread() const override {
        std::lock_guard lock(m_mutex);
        return m_running && std::this_thread::get_id() == m_main_thread;
    }

    Result<void> create_window(WindowConfig const& config) override {
        std::lock_guard lock(m_windows_mutex);
        for (auto& w : m_windows)
            if (w.label == config.label) return fail("a window with label `{}` already exists", config.label);
        m_windows.push_back(WindowInfo{config.label, config.url, config.title, config.width, config.height,
                                       config.visible, false});
        return {};
    }

    std::vector<WindowInfo> windows() const override {
        std::lock_guard lock(m_windows_mutex);
        return m_windows;
    }

    Result<void> show_window(std::string const& label) override {
        return with_window(label, [](WindowInfo& w) { w.visible = true; });
    }
    Result<void> hide_window(std::string const& label) override {
        return with_window(label, [](WindowInfo& w) { w.visible = false; });
    }
    Result<void> focus_window(std::string const& label) override {
        std::lock_guard lock(m_windows_mutex);
        auto it = std::find_if(m_windows.begin(), m_windows.end(), [&](auto& w) { return w.label == label; });
        if (it == m_windows.end()) return fail("window not found: {}", label);
        for (auto& w : m_windows) w.focused = false;
        it->focused = true;
        return {};
    }
    Result<void> close_window(std::string const& label) override {
        std::lock_guard lock(m_windows_mutex);
        auto it = std::find_if(m_windows.begin(), m_windows.end(), [&](auto& w) { return w.label == label; });
        if (it == m_windows.end()) return fail("window not found: {}", label);
        m_windows.erase(it);
        return {};
    }
    Result<void> eval(std::string const& label, std::string const&) override {
        return with_window(label, [](WindowInfo&) {});
    }
    void emit_to_pages(std::optional<std::string> const&, std::string const&, Json const&) override {}
    Result<void> set_menu(Menu const& menu) override {
        m_menu = menu;
        return {};
    }

private:
    template <class Fn>
    Result<void> with_window(std::string const& label, Fn&& fn) {
        std::lock_guard lock(m_windows_mutex);
        for (auto& w : m_windows) {
            if (w.label == label) {
                fn(w);
                return {};
            }
        }
        return fail("window not found: {}", label);
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_queue;
    std::thread::id m_main_thread;
    bool m_running = false;
    bool m_ended = false;
    bool m_quit = false;
    int m_code = 0;

    mutable std::mutex m_windows_mutex;
    std::vector<WindowInfo> m_windows;
    Menu m_menu;  // main thread
};

}  // namespace

std::unique_ptr<Backend> make_headless_backend() { return std::make_unique<HeadlessBackend>(); }

}  // namespace platform::shell

#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/shell/app_config.h"

// Test support: what a test page reports through the bridge, by name, for the test thread to wait
// on. Header-only, so no library of the product carries it.
namespace platform::ui::testing {

class Reports {
public:
    void put(std::string const& name, shell::Json value) {
        {
            std::lock_guard lock(m_mutex);
            m_values[name].push_back(std::move(value));
        }
        m_cv.notify_all();
    }
    // Waits until `count` values of the name have come (or the timeout passes); returns them all.
    std::vector<shell::Json> wait(std::string const& name, std::size_t count,
                                  std::chrono::seconds timeout = std::chrono::seconds(30)) {
        std::unique_lock lock(m_mutex);
        m_cv.wait_for(lock, timeout, [&] { return m_values[name].size() >= count; });
        return m_values[name];
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::map<std::string, std::vector<shell::Json>> m_values;
};

}  // namespace platform::ui::testing

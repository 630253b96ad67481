#pragma once

#include <future>
#include <type_traits>

#include "platform/shell/app.h"

// Test support: runs fn on the application's main thread (where views and hosts live) and waits
// for its value. Header-only, so no library of the product carries it.
namespace platform::ui::testing {

template <class Fn>
auto on_main(shell::App& app, Fn fn) {
    using R = decltype(fn());
    std::promise<R> promise;
    auto future = promise.get_future();
    auto posted = app.run_on_main_thread([&] {
        if constexpr (std::is_void_v<R>) {
            fn();
            promise.set_value();
        } else {
            promise.set_value(fn());
        }
    });
    if (!posted) throw std::runtime_error(posted.error());
    return future.get();
}

}  // namespace platform::ui::testing

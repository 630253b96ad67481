#pragma once

#include <string>

namespace platform::shell {

// The script every page of a window gets before its own scripts run: window.__FENDRA__ with
// invoke(command, args) -> Promise, listen(event, handler) -> unlisten function,
// convertFileSrc(path) and windowLabel. The shell delivers events by calling its dispatch().
std::string bridge_script(std::string const& window_label);

// The script that hands one event to a page's listeners.
std::string event_script(std::string const& name, std::string const& payload_json);

// The script-message handler the bridge posts to.
inline constexpr char const* kBridgeHandlerName = "fendra";

}  // namespace platform::shell

#include "platform/shell/gtk/bridge_script.h"

#include <nlohmann/json.hpp>

namespace platform::shell {

namespace {

// Each message is one JSON text, {"cmd", "payload"} or {"cmd", "bytes": base64}; the answer is
// {"ok", "value"} and settles the promise: resolved with the value, or rejected with it (the
// system's errors are JSON strings).
constexpr char const* kBridge = R"JS((function () {
  if (window.__FENDRA__) return;
  const windowLabel = __LABEL__;
  const handler = window.webkit.messageHandlers.__HANDLER__;
  const listeners = new Map();
  let nextListener = 1;
  function toBase64(bytes) {
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000)
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
  }
  function invoke(cmd, args) {
    let message;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      const bytes = args instanceof ArrayBuffer ? new Uint8Array(args)
                                                : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      message = { cmd: String(cmd), bytes: toBase64(bytes) };
    } else {
      message = { cmd: String(cmd), payload: args === undefined ? {} : args };
    }
    return handler.postMessage(JSON.stringify(message)).then((text) => {
      const answer = JSON.parse(text);
      if (answer.ok) return answer.value;
      throw answer.value;
    });
  }
  function listen(event, callback) {
    const id = nextListener++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, callback);
    return () => { const set = listeners.get(event); if (set) set.delete(id); };
  }
  function dispatch(event, payload) {
    const set = listeners.get(event);
    if (!set) return;
    for (const callback of Array.from(set.values())) {
      try { callback({ event, windowLabel, payload }); } catch (e) { console.error(e); }
    }
  }
  function convertFileSrc(path) { return 'asset://localhost/' + encodeURIComponent(path); }
  Object.defineProperty(window, '__FENDRA__', {
    value: Object.freeze({ invoke, listen, dispatch, convertFileSrc, windowLabel }),
  });
})();)JS";

void replace_all(std::string& text, std::string const& from, std::string const& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

}  // namespace

std::string bridge_script(std::string const& window_label) {
    std::string script = kBridge;
    replace_all(script, "__LABEL__", nlohmann::json(window_label).dump());
    replace_all(script, "__HANDLER__", kBridgeHandlerName);
    return script;
}

std::string event_script(std::string const& name, std::string const& payload_json) {
    return "window.__FENDRA__ && window.__FENDRA__.dispatch(" + nlohmann::json(name).dump() + ", " + payload_json +
           ");";
}

}  // namespace platform::shell

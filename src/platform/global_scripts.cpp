// The page-API global scripts injected into the main view at document start:
// one global object over the framework's built-in commands, and its
// clipboard, dialog and shell add-ons. Every call goes through the same
// IPC channel (and so the same access check) as the page's own calls.
#include "src/platform/global_scripts.hpp"

#include "src/platform/ipc.hpp"

#include <fmt/format.h>

namespace mavo_agent_lib::platform {

namespace {

// The page-API object: core (invoke, file addresses), events (listen, once,
// emit), the app's name, version and identifier, logical and physical sizes,
// the current window, and separate windows.
constexpr const char* kCoreScript = R"JS(
(function () {
  if (window.__TARNEL__) return;
  const handler = () => window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ipc;
  const reply = (text) => {
    let r = text;
    if (typeof text === "string") {
      try { r = JSON.parse(text); } catch (e) { throw "invalid reply from native side"; }
    }
    if (!r || typeof r !== "object" || !("ok" in r)) throw "invalid reply from native side";
    if (r.ok) return r.value === undefined ? null : r.value;
    throw typeof r.error === "string" ? r.error : String(r.error);
  };
  async function invoke(cmd, args) {
    const h = handler();
    if (!h) throw "native bridge unavailable";
    let text;
    try { text = await h.postMessage({ cmd: String(cmd), args: args == null ? {} : args }); }
    catch (e) { throw e instanceof Error ? e.message : String(e); }
    return reply(text);
  }
  // Native events reach this object's listeners through its own entry,
  // window.__TARNEL_API_EVENT__, which nothing can replace; the page's sink,
  // window.__TARNEL_EVENT__, stays the page's own plain property (the native
  // side calls both, once each), so a page that wraps its sink wraps only
  // that.
  const listeners = new Map();
  let nextId = 1;
  const deliver = function (event, payload) {
    for (const l of [...(listeners.get(event) || [])]) {
      try { l.handler({ event, id: l.id, payload }); } catch (e) { console.error(e); }
    }
  };
  Object.defineProperty(window, "__TARNEL_API_EVENT__", { value: deliver, configurable: false, writable: false });
  const unlisten = (event, id) => {
    const list = (listeners.get(event) || []).filter((l) => l.id !== id);
    if (list.length) listeners.set(event, list); else listeners.delete(event);
  };
  const listen = async (event, handler) => {
    const id = nextId++;
    listeners.set(event, [...(listeners.get(event) || []), { id, handler }]);
    return () => unlisten(event, id);
  };
  const once = async (event, handler) => {
    const id = nextId++;
    listeners.set(event, [...(listeners.get(event) || []), { id, handler: (e) => { unlisten(event, id); handler(e); } }]);
    return () => unlisten(event, id);
  };
  const emit = (event, payload) => invoke("plugin:event|emit", { event: String(event), payload: payload === undefined ? null : payload });
  const windowOf = (label) => ({
    label,
    minimize: () => invoke("plugin:window|minimize", { label }),
    toggleMaximize: () => invoke("plugin:window|toggle_maximize", { label }),
    isMaximized: () => invoke("plugin:window|is_maximized", { label }),
    close: () => invoke("plugin:window|close", { label }),
    startDragging: () => invoke("plugin:window|start_dragging", { label }),
    scaleFactor: async () => window.devicePixelRatio || 1,
    innerSize: async () => {
      const s = window.devicePixelRatio || 1;
      return { width: Math.round(window.innerWidth * s), height: Math.round(window.innerHeight * s) };
    },
  });
  const api = {
    core: {
      invoke,
      convertFileSrc: (path, protocol) => (protocol || "tarnel-asset") + "://localhost/" + encodeURIComponent(path),
    },
    event: { listen, once, emit },
    app: {
      getName: async () => __APP_NAME__,
      getVersion: async () => __APP_VERSION__,
      getIdentifier: async () => __APP_IDENTIFIER__,
    },
    // Sizes and positions in logical (page) or physical (screen) pixels.
    dpi: (function () {
      class LogicalSize {
        constructor(width, height) { this.type = "Logical"; this.width = width; this.height = height; }
        toPhysical(scale) { return new PhysicalSize(this.width * scale, this.height * scale); }
      }
      class PhysicalSize {
        constructor(width, height) { this.type = "Physical"; this.width = width; this.height = height; }
        toLogical(scale) { return new LogicalSize(this.width / scale, this.height / scale); }
      }
      class LogicalPosition {
        constructor(x, y) { this.type = "Logical"; this.x = x; this.y = y; }
        toPhysical(scale) { return new PhysicalPosition(this.x * scale, this.y * scale); }
      }
      class PhysicalPosition {
        constructor(x, y) { this.type = "Physical"; this.x = x; this.y = y; }
        toLogical(scale) { return new LogicalPosition(this.x / scale, this.y / scale); }
      }
      return { LogicalSize, PhysicalSize, LogicalPosition, PhysicalPosition };
    })(),
    window: { getCurrentWindow: () => windowOf("main") },
    webviewWindow: {
      create: (label, options) => invoke("plugin:webview|create_webview_window", { options: Object.assign({ label }, options || {}) }),
    },
  };
  Object.defineProperty(window, "__TARNEL__", { value: api, configurable: false, writable: false });
})();
)JS";

constexpr const char* kClipboardScript = R"JS(
(function () {
  const api = window.__TARNEL__;
  if (!api) return;
  const invoke = api.core.invoke;
  // Only plain text is granted to the views; the other calls meet the
  // access check's refusal like any page call would.
  const command = (name) => "plugin:clipboard-manager|" + name;
  Object.defineProperty(api, "clipboardManager", { value: Object.freeze({
    readText: () => invoke(command("read_text"), {}),
    writeText: (text) => invoke(command("write_text"), { text: String(text) }),
    writeHtml: (html, altText) => invoke(command("write_html"), { html: String(html), altText: altText == null ? null : String(altText) }),
    readImage: () => invoke(command("read_image"), {}),
    writeImage: (image) => invoke(command("write_image"), { image }),
    clear: () => invoke(command("clear"), {}),
  }) });
})();
)JS";

constexpr const char* kDialogScript = R"JS(
(function () {
  const api = window.__TARNEL__;
  if (!api) return;
  const invoke = api.core.invoke;
  const message = (kind) => (text, options) => {
    const o = typeof options === "string" ? { title: options } : options || {};
    return invoke("plugin:dialog|" + kind, Object.assign({}, o, { message: String(text) }));
  };
  Object.defineProperty(api, "dialog", { value: Object.freeze({
    ask: message("ask"),
    confirm: message("confirm"),
    message: message("message"),
    open: (options) => invoke("plugin:dialog|open", { options: options || {} }),
    save: (options) => invoke("plugin:dialog|save", { options: options || {} }),
  }) });
})();
)JS";

constexpr const char* kShellScript = R"JS(
(function () {
  const api = window.__TARNEL__;
  if (!api) return;
  const invoke = api.core.invoke;
  const command = (name) => "plugin:shell|" + name;
  // A started program: its standard input and its end. (Running programs
  // is not granted to the views: these calls meet the access check's
  // refusal.)
  class Child {
    constructor(pid) { this.pid = pid; }
    write(data) { return invoke(command("stdin_write"), { pid: this.pid, buffer: typeof data === "string" ? data : Array.from(data) }); }
    kill() { return invoke(command("kill"), { pid: this.pid }); }
  }
  class Command {
    constructor(program, args, options) {
      this.program = String(program);
      this.args = args == null ? [] : (Array.isArray(args) ? args.map(String) : [String(args)]);
      this.options = options || {};
    }
    static create(program, args, options) { return new Command(program, args, options); }
    // Runs the program to its end: { code, signal, stdout, stderr }.
    execute() { return invoke(command("execute"), { program: this.program, args: this.args, options: this.options }); }
    async spawn() {
      const pid = await invoke(command("spawn"), { program: this.program, args: this.args, options: this.options });
      return new Child(pid);
    }
  }
  Object.defineProperty(api, "shell", { value: Object.freeze({
    // Opens an address or a path with the system's program for it (only
    // what the framework's opening rules allow).
    open: (path) => invoke(command("open"), { path: String(path) }),
    Command,
    Child,
  }) });
})();
)JS";

// A JavaScript string literal: the page's JSON form of the text.
std::string quoted(std::string_view text) {
    std::string out;
    append_page_json_string(out, text);
    return out;
}

std::string replace_all(std::string text, std::string_view what, const std::string& with) {
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

}  // namespace

std::vector<std::string> page_api_scripts(std::string_view product_name, std::string_view version,
                                          std::string_view identifier) {
    std::string core = replace_all(kCoreScript, "__APP_NAME__", quoted(product_name));
    core = replace_all(std::move(core), "__APP_VERSION__", quoted(version));
    core = replace_all(std::move(core), "__APP_IDENTIFIER__", quoted(identifier));
    return {std::move(core), kClipboardScript, kDialogScript, kShellScript};
}

}  // namespace mavo_agent_lib::platform

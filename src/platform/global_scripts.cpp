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
// images, menus, the test helpers (mocks), folders and path names, tray
// icons, web views, the current window, and separate windows.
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
  // The test helpers' replacements (mocks below): calls answered by the
  // page's own function, and the windows the page says exist.
  let ipcMock = null;
  let windowsMock = null;
  async function invoke(cmd, args) {
    if (ipcMock) return ipcMock(String(cmd), args == null ? {} : args);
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
  // What a menu item or tray icon does when chosen, by its id.
  const actions = new Map();
  const deliver = function (event, payload) {
    if ((event === "menu-event" || event === "tray-icon-event") && payload && actions.has(payload.id)) {
      try { actions.get(payload.id)(payload); } catch (e) { console.error(e); }
    }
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
  const emitTo = (target, event, payload) => invoke("plugin:event|emit_to", { target, event: String(event), payload: payload === undefined ? null : payload });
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
  const currentLabel = () => (windowsMock ? windowsMock[0] : "main");
  // Images, menus, items and tray icons live on the native side, held by
  // number until closed.
  class Resource {
    constructor(rid) { this.rid = rid; }
    close() { return invoke("plugin:resources|close", { rid: this.rid }); }
  }
  const ridOf = (x) => (x && typeof x === "object" && "rid" in x ? x.rid : x);
  const bytesOf = (b) => Array.from(b instanceof ArrayBuffer ? new Uint8Array(b) : b);
  const menu = (function () {
    const call = (name, args) => invoke("plugin:menu|" + name, args);
    const kinds = {};
    const make = (d) => new (kinds[d.kind] || MenuItem)(d.rid, d.id, d.kind);
    class MenuItemBase extends Resource {
      constructor(rid, id, kind) { super(rid); this.id = id; this.kind = kind; }
      static async _new(Kind, kind, options) {
        const o = Object.assign({}, options || {});
        if (o.items) o.items = o.items.map(ridOf);
        if (o.icon) o.icon = ridOf(o.icon);
        const action = o.action;
        delete o.action;
        const r = await call("new", { kind, options: o });
        if (typeof action === "function") actions.set(r.id, action);
        return new Kind(r.rid, r.id, kind);
      }
    }
    class MenuItem extends MenuItemBase {
      static new(options) { return MenuItemBase._new(MenuItem, "MenuItem", options); }
      text() { return call("text", { rid: this.rid }); }
      setText(text) { return call("set_text", { rid: this.rid, text: String(text) }); }
      isEnabled() { return call("is_enabled", { rid: this.rid }); }
      setEnabled(enabled) { return call("set_enabled", { rid: this.rid, enabled: !!enabled }); }
      setAccelerator(accelerator) { return call("set_accelerator", { rid: this.rid, accelerator }); }
    }
    class CheckMenuItem extends MenuItem {
      static new(options) { return MenuItemBase._new(CheckMenuItem, "Check", options); }
      isChecked() { return call("is_checked", { rid: this.rid }); }
      setChecked(checked) { return call("set_checked", { rid: this.rid, checked: !!checked }); }
    }
    class PredefinedMenuItem extends MenuItemBase {
      static new(options) { return MenuItemBase._new(PredefinedMenuItem, "Predefined", options); }
    }
    const holder = {
      append(items) { return call("append", { rid: this.rid, items: [].concat(items).map(ridOf) }); },
      prepend(items) { return call("prepend", { rid: this.rid, items: [].concat(items).map(ridOf) }); },
      insert(items, position) { return call("insert", { rid: this.rid, items: [].concat(items).map(ridOf), position }); },
      async remove(item) { const d = await call("remove", { rid: this.rid, item: ridOf(item) }); return d && make(d); },
      async removeAt(position) { const d = await call("remove_at", { rid: this.rid, position }); return d && make(d); },
      async items() { return (await call("items", { rid: this.rid })).map(make); },
      async get(id) { const d = await call("get", { rid: this.rid, id: String(id) }); return d && make(d); },
      // At a position in the window (logical pixels), or at the pointer.
      popup(at, window) {
        const p = at ? { x: at.x, y: at.y } : null;
        return call("popup", { rid: this.rid, at: p, window: window ? window.label || window : currentLabel() });
      },
      setAsAppMenu() { return call("set_as_app_menu", { rid: this.rid }); },
      setAsWindowMenu(window) { return call("set_as_window_menu", { rid: this.rid, window: window ? window.label || window : currentLabel() }); },
    };
    class Submenu extends MenuItem {
      static new(options) { return MenuItemBase._new(Submenu, "Submenu", options); }
    }
    Object.assign(Submenu.prototype, holder);
    class Menu extends MenuItemBase {
      static new(options) { return MenuItemBase._new(Menu, "Menu", options); }
    }
    Object.assign(Menu.prototype, holder);
    Object.assign(kinds, { Menu, Submenu, MenuItem, Check: CheckMenuItem, Predefined: PredefinedMenuItem });
    return { Menu, Submenu, MenuItem, CheckMenuItem, PredefinedMenuItem };
  })();
  const path = (function () {
    const call = (name, args) => invoke("plugin:path|" + name, args);
    const names = ["Audio", "Cache", "Config", "Data", "LocalData", "Document", "Download", "Picture", "Public",
                   "Video", "Resource", "Temp", "AppConfig", "AppData", "AppLocalData", "AppCache", "AppLog",
                   "Desktop", "Executable", "Home", "Runtime", "Template"];
    const BaseDirectory = Object.freeze(Object.fromEntries(names.map((n) => [n, n])));
    const dir = (directory) => () => call("resolve_directory", { directory });
    return {
      BaseDirectory,
      appDataDir: dir("AppData"), appLocalDataDir: dir("AppLocalData"), appConfigDir: dir("AppConfig"),
      appCacheDir: dir("AppCache"), appLogDir: dir("AppLog"), resourceDir: dir("Resource"), homeDir: dir("Home"),
      tempDir: dir("Temp"), dataDir: dir("Data"), localDataDir: dir("LocalData"), configDir: dir("Config"),
      cacheDir: dir("Cache"), runtimeDir: dir("Runtime"), executableDir: dir("Executable"),
      desktopDir: dir("Desktop"), documentDir: dir("Document"), downloadDir: dir("Download"),
      audioDir: dir("Audio"), pictureDir: dir("Picture"), publicDir: dir("Public"), templateDir: dir("Template"),
      videoDir: dir("Video"),
      resolveResource: (p) => call("resolve_directory", { directory: "Resource", path: String(p) }),
      join: (...paths) => call("join", { paths: paths.map(String) }),
      resolve: (...paths) => call("resolve", { paths: paths.map(String) }),
      normalize: (p) => call("normalize", { path: String(p) }),
      dirname: (p) => call("dirname", { path: String(p) }),
      basename: (p, ext) => call("basename", { path: String(p), ext: ext == null ? null : String(ext) }),
      extname: (p) => call("extname", { path: String(p) }),
      isAbsolute: (p) => call("is_absolute", { path: String(p) }),
      sep: () => "/",
      delimiter: () => ":",
    };
  })();
  const image = (function () {
    class Image extends Resource {
      static async new(rgba, width, height) { return new Image(await invoke("plugin:image|new", { rgba: bytesOf(rgba), width, height })); }
      static async fromBytes(bytes) { return new Image(await invoke("plugin:image|from_bytes", { bytes: bytesOf(bytes) })); }
      static async fromPath(p) { return new Image(await invoke("plugin:image|from_path", { path: String(p) })); }
      async rgba() { return new Uint8Array(await invoke("plugin:image|rgba", { rid: this.rid })); }
      size() { return invoke("plugin:image|size", { rid: this.rid }); }
    }
    return { Image };
  })();
  const tray = (function () {
    const call = (name, args) => invoke("plugin:tray|" + name, args);
    class TrayIcon extends Resource {
      constructor(rid, id) { super(rid); this.id = id; }
      // Refused with "not available on this desktop" where the desktop has no tray.
      static async new(options) {
        const o = Object.assign({}, options || {});
        if (o.menu) o.menu = ridOf(o.menu);
        if (o.icon) o.icon = ridOf(o.icon);
        const action = o.action;
        delete o.action;
        const r = await call("new", { options: o });
        if (typeof action === "function") actions.set(r.id, action);
        return new TrayIcon(r.rid, r.id);
      }
      static async getById(id) { const rid = await call("get_by_id", { id: String(id) }); return rid == null ? null : new TrayIcon(rid, String(id)); }
      static removeById(id) { return call("remove_by_id", { id: String(id) }); }
      setIcon(icon) { return call("set_icon", { rid: this.rid, icon: ridOf(icon) }); }
      setMenu(m) { return call("set_menu", { rid: this.rid, menu: m == null ? null : ridOf(m) }); }
      setTooltip(tooltip) { return call("set_tooltip", { rid: this.rid, tooltip: tooltip == null ? null : String(tooltip) }); }
      setTitle(title) { return call("set_title", { rid: this.rid, title: title == null ? null : String(title) }); }
      setVisible(visible) { return call("set_visible", { rid: this.rid, visible: !!visible }); }
      setTempDirPath(p) { return call("set_temp_dir_path", { rid: this.rid, path: p == null ? null : String(p) }); }
      setIconAsTemplate(asTemplate) { return call("set_icon_as_template", { rid: this.rid, asTemplate: !!asTemplate }); }
      setShowMenuOnLeftClick(onLeft) { return call("set_show_menu_on_left_click", { rid: this.rid, onLeft: !!onLeft }); }
    }
    return { TrayIcon };
  })();
  const webview = (function () {
    const call = (name, args) => invoke("plugin:webview|" + name, args);
    class Webview {
      constructor(label, windowLabel) { this.label = label; this.windowLabel = windowLabel || label; }
      position() { return call("webview_position", { label: this.label }); }
      size() { return call("webview_size", { label: this.label }); }
      // Granted or refused by the access table like any call.
      show() { return call("webview_show", { label: this.label }); }
      hide() { return call("webview_hide", { label: this.label }); }
      close() { return call("webview_close", { label: this.label }); }
      setPosition(position) { return call("set_webview_position", { label: this.label, value: position }); }
      setSize(size) { return call("set_webview_size", { label: this.label, value: size }); }
    }
    return {
      Webview,
      getCurrentWebview: () => new Webview(currentLabel(), currentLabel()),
      getAllWebviews: async () => {
        if (windowsMock) return windowsMock.map((l) => new Webview(l, l));
        return (await call("get_all_webviews", {})).map((w) => new Webview(w.label, w.windowLabel));
      },
    };
  })();
  // The test helpers: replace the calls and the windows inside this page.
  const mocks = {
    mockIPC: (cb) => { ipcMock = typeof cb === "function" ? cb : null; },
    mockWindows: (current, ...additional) => { windowsMock = [String(current), ...additional.map(String)]; },
    clearMocks: () => { ipcMock = null; windowsMock = null; },
  };
  const api = {
    core: {
      invoke,
      convertFileSrc: (path, protocol) => (protocol || "tarnel-asset") + "://localhost/" + encodeURIComponent(path),
    },
    event: { listen, once, emit, emitTo },
    image,
    menu,
    mocks,
    path,
    tray,
    webview,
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
    window: {
      getCurrentWindow: () => windowOf(currentLabel()),
      getAllWindows: async () => (windowsMock || ["main"]).map(windowOf),
    },
    webviewWindow: {
      create: (label, options) => invoke("plugin:webview|create_webview_window", { options: Object.assign({ label }, options || {}) }),
    },
  };
  Object.defineProperty(window, "__TARNEL__", { value: api, configurable: false, writable: false });
})();
)JS";

// Needs the core script to have run: without window.__TARNEL__ it returns and adds nothing. The
// API object is not frozen, which lets this script add a property, but the property is fixed once
// defined and its value is frozen. invoke is captured here, yet mockIPC still takes effect because
// invoke looks up the mock on each call. Text is converted first, so writeText(42) sends "42", and
// a left-out altText travels as null. The C++ raw string ends at the first )JS followed by a
// double quote, so the script must not contain that sequence.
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

// ask, confirm and message share one builder that differs only in the command name. A string in
// place of options is taken as the title: ask("Delete?", "Files") sends {title: "Files", message:
// "Delete?"}. The text is merged last and so wins over a message member in options, and merging
// into a new object leaves the caller's options unchanged. These three send their members at the
// top level, as message_options_from_page reads them, while open and save wrap theirs in an
// "options" member. Like the clipboard script, it depends on the core script's object.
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

// Creating a Command sends nothing; only execute and spawn call the native side. The constructor
// brings arguments to a list of strings: none gives [], "x" gives ["x"], and [1, "a"] gives ["1",
// "a"]. execute resolves to whatever the native side returns, while spawn wraps the returned pid
// in a Child, whose write and kill identify the program by that number alone. write passes a
// string as it is and turns other data into a plain array, so a Uint8Array of 104 and 105 travels
// as [104, 105].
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
    // The placeholders stand in the core script without quotes, as in getName: async () =>
    // __APP_NAME__, so the text put there has to bring its own. A product called Demo becomes
    // "Demo" with the quotes included, and the line then returns a string. Inserted without them,
    // the name would be read as a JavaScript identifier. Escaping matters for the same reason: a
    // bare quote or line break within the value would end the literal early and make the whole
    // core script fail to parse.
    append_page_json_string(out, text);
    return out;
}

// Works on its own copy of the text, so a caller that no longer needs the original can move it in.
// Text without a match comes back unchanged and no error is raised, which means a misspelt
// placeholder goes unnoticed here. The searched text must not be empty: an empty pattern matches
// at every position, and with a non-empty replacement the string would grow without end.
std::string replace_all(std::string text, std::string_view what, const std::string& with) {
    // The search goes on behind the inserted text, not at the match, so a replacement that
    // contains the pattern is not replaced again. Replacing X by XX in "a X b X": the first match
    // is at 2 and the search resumes at 4, the next match is at 7 and the search resumes at 9, the
    // end of "a XX b XX", where find reports npos and the loop stops. Resuming at the match itself
    // would find the new X each time and never finish.
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    // Returning a by-value parameter moves it, so the long script text is not copied on the way
    // out.
    return text;
}

}  // namespace

// Returns the scripts in the order in which they have to run. The core script comes first because
// it defines window.__TARNEL__, and the clipboard, dialog and shell scripts each look that object
// up and give up when it is missing. The core script itself returns early when the object already
// exists. The three arguments are plain text, not JSON: quoting happens here, so a caller that
// quotes them beforehand would make the page see the extra quotes. They become constants of the
// script, so later changes to them need newly built scripts.
std::vector<std::string> page_api_scripts(std::string_view product_name, std::string_view version,
                                          std::string_view identifier) {
    // Each placeholder must be spelt here exactly as in the core script. If one is renamed on one
    // side only, nothing is replaced, the script still loads, and the mismatch shows up only when
    // the page calls getName and its promise is rejected with a ReferenceError. The values are
    // fixed in the script so that these getters need no native call. They therefore answer the
    // same under mockIPC, which replaces only calls that go through invoke.
    std::string core = replace_all(kCoreScript, "__APP_NAME__", quoted(product_name));
    // Searches the result of the step before, with the product name already in place, so that name
    // must not itself contain the version or identifier placeholder: a quoted value put inside a
    // quoted value would break the literal. Moving the script in and assigning the result back
    // passes one long string along instead of copying it at each step.
    core = replace_all(std::move(core), "__APP_VERSION__", quoted(version));
    // Last of the three replacements; after it no placeholder is left in the core script. A
    // further constant would need its own placeholder in the script and one more step like this,
    // with the value passed through quoted.
    core = replace_all(std::move(core), "__APP_IDENTIFIER__", quoted(identifier));
    // Only the core script carries placeholders, so the other three go out exactly as written
    // above. Those three do not depend on one another and could change places, but none may come
    // before the core script: it would find no API object, return quietly, and leave the page
    // without its clipboardManager, dialog or shell member. A new add-on script belongs behind the
    // core script in this list, and it can take invoke from api.core as the others do.
    return {std::move(core), kClipboardScript, kDialogScript, kShellScript};
}

}  // namespace mavo_agent_lib::platform

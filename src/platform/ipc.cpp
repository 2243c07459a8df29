/*
 * Decides what a page may do and carries its calls to native code. The navigation functions sort
 * an address into stay, open elsewhere or refuse, with the main view's rules running first and
 * then falling through to the child window's. A call enters at deliver_message, which checks the
 * message's form, then access, then wraps the call in an Invocation for the handler. The answer
 * comes back through encode_ok or encode_error, both built on page_json, and one atomic flag per
 * call keeps it to a single reply.
 */
#include "src/platform/ipc.hpp"

#include "mavo_base/json/writer.hpp"
#include "mavo_base/text/utf8.hpp"

#include <atomic>
#include <cstdint>
#include <vector>

namespace mavo_agent_lib::platform {

bool is_app_origin(std::string_view uri) {
    // "tarnel://localhost" followed by the end, a path, a query or a fragment.
    if (!uri.starts_with(kAppOrigin)) return false;
    auto rest = uri.substr(kAppOrigin.size());
    // The character after the prefix must end the host name. With ":80" or ".example" left over,
    // the address names another port or host and fails, although it starts with the same text.
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool is_web_address(std::string_view uri) {
    return uri.starts_with("http://") || uri.starts_with("https://") || uri.starts_with("mailto:");
}

Navigation main_view_navigation(std::string_view uri, std::string_view current, bool new_window,
                                NavigationStart start) {
    // Comes before the own-origin test, so a form aimed at the app's own address is refused too.
    if (start == NavigationStart::form) return Navigation::refuse;
    bool own = is_app_origin(uri) || uri == "about:blank" || uri == "about:srcdoc" ||
               uri.starts_with("blob:tarnel://localhost/");
    if (own && start == NavigationStart::link) {
        // Cuts an address at its first '#'; with none, find gives npos and substr keeps the whole
        // text.
        auto document = [](std::string_view u) { return u.substr(0, u.find('#')); };
        // A link must carry a '#' and match the current address before it. From "/a#x", a link to
        // "/a#y" passes, while "/a" is refused because following it would reload the page, and
        // "/b#y" because it is another document.
        if (uri.find('#') == std::string_view::npos || document(uri) != document(current)) return Navigation::refuse;
    }
    // Forms have already been refused above, hence the fixed false.
    return child_window_navigation(uri, own, new_window, false);
}

Navigation child_window_navigation(std::string_view uri, bool own, bool new_window, bool form_submission) {
    if (form_submission) return Navigation::refuse;
    // Any new window, and outside addresses, never load in the view.
    if (own && !new_window) return Navigation::stay;
    // Reached by outside addresses and by any new window, even one for an own address. An
    // app-origin address in a new window is not a web address, so it ends as refuse.
    return is_web_address(uri) ? Navigation::open_elsewhere : Navigation::refuse;
}

namespace {

// The framework's own commands a view may send ("plugin:{facility}|{command}"):
// the default sets of the core facilities, the clipboard's plain text, the
// dialogs, the shell's opening, and the window's close, minimise, dragging
// and maximise toggle and the separate web-view window beyond them. Every
// other framework command (the window's setters, the clipboard's HTML and
// images, running programs through the shell, ...) is refused.
constexpr std::string_view kGrantedFrameworkCommands[] = {
    // app
    "plugin:app|bundle_type", "plugin:app|identifier", "plugin:app|name", "plugin:app|register_listener",
    "plugin:app|remove_listener", "plugin:app|framework_version", "plugin:app|version",
    // clipboard
    "plugin:clipboard-manager|read_text", "plugin:clipboard-manager|write_text",
    // dialog
    "plugin:dialog|ask", "plugin:dialog|confirm", "plugin:dialog|message", "plugin:dialog|open",
    "plugin:dialog|save",
    // event
    "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
    // image
    "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new", "plugin:image|rgba",
    "plugin:image|size",
    // menu
    "plugin:menu|new", "plugin:menu|append", "plugin:menu|prepend", "plugin:menu|insert", "plugin:menu|remove",
    "plugin:menu|remove_at", "plugin:menu|items", "plugin:menu|get", "plugin:menu|popup",
    "plugin:menu|create_default", "plugin:menu|set_as_app_menu", "plugin:menu|set_as_window_menu",
    "plugin:menu|text", "plugin:menu|set_text", "plugin:menu|is_enabled", "plugin:menu|set_enabled",
    "plugin:menu|set_accelerator", "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_as_help_menu_for_nsapp", "plugin:menu|is_checked", "plugin:menu|set_checked",
    "plugin:menu|set_icon",
    // path
    "plugin:path|resolve_directory", "plugin:path|resolve", "plugin:path|normalize", "plugin:path|join",
    "plugin:path|dirname", "plugin:path|extname", "plugin:path|basename", "plugin:path|is_absolute",
    // resources
    "plugin:resources|close",
    // shell
    "plugin:shell|open",
    // tray
    "plugin:tray|new", "plugin:tray|get_by_id", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
    "plugin:tray|set_menu", "plugin:tray|set_tooltip", "plugin:tray|set_title", "plugin:tray|set_visible",
    "plugin:tray|set_temp_dir_path", "plugin:tray|set_icon_as_template",
    "plugin:tray|set_show_menu_on_left_click",
    // web views
    "plugin:webview|create_webview_window", "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools", "plugin:webview|webview_position", "plugin:webview|webview_size",
    // window
    "plugin:window|get_all_windows", "plugin:window|scale_factor", "plugin:window|inner_position",
    "plugin:window|outer_position", "plugin:window|inner_size", "plugin:window|outer_size",
    "plugin:window|is_fullscreen", "plugin:window|is_minimized", "plugin:window|is_maximized",
    "plugin:window|is_focused", "plugin:window|is_decorated", "plugin:window|is_resizable",
    "plugin:window|is_maximizable", "plugin:window|is_minimizable", "plugin:window|is_closable",
    "plugin:window|is_visible", "plugin:window|is_enabled", "plugin:window|title", "plugin:window|current_monitor",
    "plugin:window|primary_monitor", "plugin:window|monitor_from_point", "plugin:window|available_monitors",
    "plugin:window|cursor_position", "plugin:window|theme", "plugin:window|is_always_on_top",
    "plugin:window|internal_toggle_maximize", "plugin:window|close", "plugin:window|minimize",
    "plugin:window|start_dragging", "plugin:window|toggle_maximize",
};

// Compares the whole name exactly, so a command that merely begins like a table entry is not
// granted.
bool is_granted_framework_command(std::string_view command) {
    for (auto granted : kGrantedFrameworkCommands)
        if (granted == command) return true;
    return false;
}

}  // namespace

// Starts from refusal, and a view with neither known label stays refused. In the main view a name
// without the framework prefix passes here whether or not such a command exists; the handler
// settles that later. The browser view is judged by the command alone, not by its address.
std::optional<std::string> check_access(std::string_view command, const CallerInfo& caller) {
    bool allowed = false;
    if (caller.view_label == kMainViewLabel)
        allowed = is_app_origin(caller.uri) &&
                  (!command.starts_with(kFrameworkCommandPrefix) || is_granted_framework_command(command));
    else if (caller.view_label == kBrowserViewLabel)
        allowed = command == kBrowserResultCommand;
    if (allowed) return std::nullopt;
    return "Command " + std::string(command) + " not allowed by ACL";
}

namespace {

// Marks a binary value as ready JSON text. raw_json sets it and is_raw looks for it, so both must
// use this same constant.
constexpr std::uint64_t kRawJsonSubtype = 0x4a;

bool is_raw(const Value& v) {
    return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kRawJsonSubtype;
}

// True when the value holds a raw result, or a string or key that is not
// well-formed UTF-8: the containers on the way to it are written here, the
// rest by the JSON layer's writer.
bool needs_care(const Value& v) {
    // Tested first, since a raw value is a binary and would otherwise reach the final false and go
    // to the ordinary writer.
    if (is_raw(v)) return true;
    if (v.is_string()) return !mavo_base::text::is_valid_utf8(v.get_ref<const std::string&>());
    if (v.is_array())
        for (const auto& e : v)
            if (needs_care(e)) return true;
    if (v.is_object())
        for (const auto& [key, e] : v.items())
            if (!mavo_base::text::is_valid_utf8(key) || needs_care(e)) return true;
    return false;
}

// Appends one value to `out`, calling itself for children. needs_care is asked again at each
// container, so only the branches leading to a raw result or ill-formed text are written by hand.
// For example, an array of 1 and the raw text {"x":1} becomes [1,{"x":1}], with the raw part
// unquoted.
void encode_into(std::string& out, const Value& v) {
    if (is_raw(v)) {
        const auto& bytes = v.get_binary();
        out.append(bytes.begin(), bytes.end());
    } else if (v.is_string()) {
        append_page_json_string(out, v.get_ref<const std::string&>());
    } else if (v.is_array() && needs_care(v)) {
        out += '[';
        bool first = true;
        for (const auto& e : v) {
            if (!first) out += ',';
            first = false;
            encode_into(out, e);
        }
        out += ']';
    } else if (v.is_object() && needs_care(v)) {
        out += '{';
        bool first = true;
        for (const auto& [key, e] : v.items()) {
            if (!first) out += ',';
            first = false;
            append_page_json_string(out, key);
            out += ':';
            encode_into(out, e);
        }
        out += '}';
    } else {
        // Takes numbers, booleans, null, binaries without the raw mark, and containers with
        // nothing special inside, empty ones included.
        out += mavo_base::json::write_compact(v);
    }
}

}  // namespace

std::string page_json(const Value& value) {
    std::string out;
    encode_into(out, value);
    return out;
}

void append_page_json_string(std::string& out, std::string_view text) {
    // Well-formed text is quoted directly; the repaired copy is made only when needed.
    if (mavo_base::text::is_valid_utf8(text)) mavo_base::json::append_quoted(out, text);
    else mavo_base::json::append_quoted(out, mavo_base::text::decode_utf8_lossy(text));
}

// Stores the bytes without parsing them. The caller must pass one complete JSON value: an empty or
// broken text would go into the reply unchanged and spoil the object around it.
Value raw_json(std::string text) {
    return Value::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kRawJsonSubtype);
}

std::string encode_ok(const Value& value) {
    std::string out = R"({"ok":true,"value":)";
    out += page_json(value);
    out += '}';
    return out;
}

// Goes through page_json because the error may hold text that is not valid UTF-8, such as a
// command name taken from the message.
std::string encode_error(std::string_view error) {
    Value v = Value::object();
    v["ok"] = false;
    v["error"] = std::string(error);
    return page_json(v);
}

namespace {

// The call's state and its reply function, shared by whoever holds the pointer. resolve, reject
// and the destructor all compete for answered_: exchange returns the old value, so just the first
// of them sees false and replies.
class ChannelInvocation final : public Invocation {
public:
    ChannelInvocation(std::string command, Value args, CallerInfo caller, AppHandle app,
                      std::function<void(std::string)> reply)
        : command_(std::move(command)), args_(std::move(args)), caller_(std::move(caller)), app_(std::move(app)),
          reply_(std::move(reply)) {}

    // Runs when the last shared pointer goes, on whichever thread released it. A handler that
    // returns true without keeping or answering the call therefore still produces an error reply.
    ~ChannelInvocation() override {
        // A call dropped unanswered must not leave the page waiting forever.
        if (!answered_.exchange(true)) reply_(encode_error("Command " + command_ + " was dropped"));
    }

    const std::string& command() const override { return command_; }
    const Value& args() const override { return args_; }
    const CallerInfo& caller() const override { return caller_; }
    const AppHandle& app() const override { return app_; }
    void resolve(Value value) override {
        if (!answered_.exchange(true)) reply_(encode_ok(value));
    }
    void reject(std::string error) override {
        if (!answered_.exchange(true)) reply_(encode_error(error));
    }

private:
    std::string command_;
    Value args_;
    CallerInfo caller_;
    AppHandle app_;
    std::function<void(std::string)> reply_;
    std::atomic<bool> answered_{false};
};

}  // namespace

void deliver_message(const Value& message, CallerInfo caller, AppHandle app, const CommandHandler& handler,
                     std::function<void(std::string)> reply) {
    // The order matters: indexing a const object with a missing key is undefined in the JSON
    // library, so contains must come before message["cmd"].
    if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
        reply(encode_error("invalid IPC message: expected {cmd, args}"));
        return;
    }
    std::string command = message["cmd"].get<std::string>();
    // Has to run before `caller` is moved into the invocation below. A refused command never
    // reaches the handler.
    if (auto refusal = check_access(command, caller)) {
        reply(encode_error(*refusal));
        return;
    }
    Value args = Value::object();
    // Missing or null args become an empty object. Other kinds, such as an array or a number, are
    // passed on as they came, so commands must check the shape themselves.
    if (auto it = message.find("args"); it != message.end() && !it->is_null()) args = *it;

    // `command` is copied rather than moved because the rejection text below still needs it.
    auto call = std::make_shared<ChannelInvocation>(command, std::move(args), std::move(caller), std::move(app),
                                                    reply);
    // An empty handler counts as not finding the command. If the handler answered and yet returned
    // false, this reject is ignored, as the flag is already set.
    if (!handler || !handler(call)) {
        call->reject("Command " + command + " not found");
    }
}

}  // namespace mavo_agent_lib::platform

#pragma once
// One page -> native call, and the channel's rules: message form, access
// check, reply form. Free of GTK so the rules can be tested on their own.

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mavo_agent_lib::platform {

using Value = nlohmann::json;

inline constexpr std::string_view kMainViewLabel = "main";
inline constexpr std::string_view kBrowserViewLabel = "browser";
inline constexpr std::string_view kAppOrigin = "tarnel://localhost";
// The one command the embedded browser's pages may send.
inline constexpr std::string_view kBrowserResultCommand = "browser_text_result";

// Which view sent a call, and what page that view showed at the time.
struct CallerInfo {
    std::string view_label;
    std::string uri;
};

// True when the address is on the app origin: scheme "tarnel", host
// "localhost", no user info or port.
bool is_app_origin(std::string_view uri);

// What a window of the program does with a navigation its page starts: show
// it in place, hand a web address to the system's programs, or refuse it.
enum class Navigation { stay, open_elsewhere, refuse };

// An address the system's programs may be asked to open (web and mail).
bool is_web_address(std::string_view uri);

// How a navigation started: by a followed link, a submitted form, or
// otherwise (the window's own loading and reloading).
enum class NavigationStart { other, link, form };

// The main view shows its own origin only; outside web addresses open
// elsewhere. The window's own code follows no link and submits no form, so
// those come from text shown in it (a page, a file, an answer): a submitted
// form is always refused, so what was typed into it goes nowhere, neither to
// the system's browser nor as an address that would reload the window; a link
// may move to a place inside the shown document (`current`), never reload it.
Navigation main_view_navigation(std::string_view uri, std::string_view current, bool new_window,
                                NavigationStart start);

// A separate window shows its own document (`own`: that address or a place
// inside it); the rest as the main view does.
Navigation child_window_navigation(std::string_view uri, bool own, bool new_window, bool form_submission);

// The framework's own commands are named "plugin:{facility}|{command}".
inline constexpr std::string_view kFrameworkCommandPrefix = "plugin:";

// Nothing when the caller may send the command, else the refusal text.
// Every command needs the main view on the app origin, and a framework
// command must also be one the access table grants; the browser view may
// only send its result channel.
std::optional<std::string> check_access(std::string_view command, const CallerInfo& caller);

// Options of the native file dialogs, as the page's dialog facility and the
// editor commands give them. Unset members leave the dialog's own default.
struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};

struct FileDialogOptions {
    std::optional<std::string> title;
    // A file name, or a path whose folder the dialog starts in.
    std::optional<std::string> default_path;
    std::vector<FileFilter> filters;
    bool directory = false;
    bool multiple = false;
};

enum class MessageKind { Info, Warning, Error };

class BrowserSurface;

struct MessageDialogOptions {
    std::string message;
    std::optional<std::string> title;
    MessageKind kind = MessageKind::Info;
    // Two buttons and a yes/no answer; a plain message has one button.
    bool confirm = false;
    std::optional<std::string> ok_label;
    std::optional<std::string> cancel_label;
};

// What the framework offers behind an application handle: events, the loop's
// end, dialogs and the clipboard. The window's runtime implements it; tests
// give their own. Every operation may be called from any thread; callbacks
// run once, on any thread, and must not block.
class AppHost {
public:
    virtual ~AppHost() = default;
    virtual void emit(const std::string& event, const Value& payload) = 0;
    virtual void exit(int code) = 0;
    // The chosen paths, or nothing when the user cancelled.
    virtual void pick_files(FileDialogOptions options,
                            std::function<void(std::optional<std::vector<std::string>>)> done) = 0;
    virtual void pick_save_path(FileDialogOptions options, std::function<void(std::optional<std::string>)> done) = 0;
    // True for OK/Yes.
    virtual void message_dialog(MessageDialogOptions options, std::function<void(bool)> done) = 0;
    // The embedded browser's place in the window; none without a window.
    virtual std::shared_ptr<BrowserSurface> browser_surface() { return nullptr; }
};

// Copyable; the way code outside a command reaches the page and the loop.
class AppHandle {
public:
    AppHandle() = default;
    explicit AppHandle(std::shared_ptr<AppHost> host) : host_(std::move(host)) {}

    // Sends a named event with a JSON payload to the main view, when it
    // shows the app's page. Any thread.
    void emit(const std::string& event, const Value& payload) const;
    // Ends the event loop; the run then returns `code`. Any thread.
    void exit(int code) const;
    // The host, or null for an empty handle.
    const std::shared_ptr<AppHost>& host() const { return host_; }

    explicit operator bool() const { return static_cast<bool>(host_); }

private:
    std::shared_ptr<AppHost> host_;
};

// One call in flight. Answered exactly once, from any thread; a second
// answer is ignored.
class Invocation {
public:
    virtual ~Invocation() = default;
    virtual const std::string& command() const = 0;
    virtual const Value& args() const = 0;
    virtual const CallerInfo& caller() const = 0;
    virtual const AppHandle& app() const = 0;
    virtual void resolve(Value value) = 0;
    virtual void reject(std::string error) = 0;
};

// Returns false when no command has the call's name; the channel then
// rejects it with "Command {name} not found".
using CommandHandler = std::function<bool(std::shared_ptr<Invocation>)>;

// A value as JSON text for the page: the JSON layer's compact form, with each
// maximal ill-formed UTF-8 part of a string or key replaced by U+FFFD (the
// page takes valid UTF-8 only) and a raw result (see raw_json) put in as it
// is.
std::string page_json(const Value& value);
void append_page_json_string(std::string& out, std::string_view text);

// The reply texts the page's invoke() reads.
std::string encode_ok(const Value& value);
// A command result that is already JSON text (a record written by its own
// writer, keys in field order); encode_ok puts the text in as it is.
Value raw_json(std::string text);
std::string encode_error(std::string_view error);

// Reads a raw message {cmd, args}, checks access, hands the call to the
// handler. `reply` receives the encoded answer text exactly once, maybe
// later and on another thread.
void deliver_message(const Value& message, CallerInfo caller, AppHandle app, const CommandHandler& handler,
                     std::function<void(std::string)> reply);

}  // namespace mavo_agent_lib::platform

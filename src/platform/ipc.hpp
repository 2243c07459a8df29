#pragma once
// One page -> native call, and the channel's rules: message form, access
// check, reply form. Free of GTK so the rules can be tested on their own.

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// Nothing when the caller may send the command, else the refusal text.
// Every command needs the main view on the app origin; the browser view may
// only send its result channel.
std::optional<std::string> check_access(std::string_view command, const CallerInfo& caller);

class Runtime;

// Copyable; the way code outside a command reaches the page and the loop.
class AppHandle {
public:
    AppHandle() = default;
    explicit AppHandle(std::shared_ptr<Runtime> rt) : rt_(std::move(rt)) {}

    // Sends a named event with a JSON payload to the main view, when it
    // shows the app's page. Any thread.
    void emit(const std::string& event, const Value& payload) const;
    // Ends the event loop; the run then returns `code`. Any thread.
    void exit(int code) const;

    explicit operator bool() const { return static_cast<bool>(rt_); }

private:
    std::shared_ptr<Runtime> rt_;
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

// The reply texts the page's invoke() reads.
std::string encode_ok(const Value& value);
std::string encode_error(std::string_view error);

// Reads a raw message {cmd, args}, checks access, hands the call to the
// handler. `reply` receives the encoded answer text exactly once, maybe
// later and on another thread.
void deliver_message(const Value& message, CallerInfo caller, AppHandle app, const CommandHandler& handler,
                     std::function<void(std::string)> reply);

}  // namespace mavo_agent_lib::platform

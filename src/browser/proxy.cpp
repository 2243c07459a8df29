/*
 * Changes, reports and tests the proxy of the embedded browser. A change closes the view, saves
 * the settings under their lock, edits the proxy entry in the profile's Preferences file and then
 * makes the view again, in that order, so the file is rewritten while no view is up. Failures are
 * gathered on the way and returned after the view has been remade. The page gets its form data
 * from the stored settings without the password. The test goes its own way: it sends one request
 * through the given proxy with a separate HTTP client and reports through the log alone.
 */
#include "src/browser/proxy.hpp"

#include "src/state/app_state.hpp"

#include "mavo_base/fs/folders.hpp"
#include "mavo_base/http/client.hpp"
#include "mavo_base/json/json.hpp"
#include "mavo_base/log/log.hpp"
#include "mavo_base/runtime/timer.hpp"

#include <fmt/format.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

namespace mavo_agent_lib::browser {

namespace {

using namespace std::chrono_literals;
constexpr const char* kBrowserProxyLog = "mavo_agent_lib::commands::browser";

// What the proxy test requests, and the CA file it hands to the HTTP client. set_proxy_probe may
// replace both while a test is starting, so url and ca_file are read and written with the mutex
// held.
struct Probe {
    std::mutex mutex;
    std::string url = "https://www.bing.com/";
    std::string ca_file;
};

// The one shared Probe, built on the first call; the language makes that first construction safe
// between threads. The function does not lock, so callers take the mutex before they touch the
// other fields.
Probe& probe() {
    static Probe p;
    return p;
}

// The closing step of both changing commands.
Task<void> close_view(const platform::AppHandle& app, std::string_view exists_text, std::string_view closing_text) {
    bool exists = is_initialized(app);
    // The wording comes in as a parameter, so fmt cannot check it at compile time. exists_text
    // needs a valid format with at most the one argument, a bool; a malformed one throws here.
    MAVO_LOG_INFO(kBrowserProxyLog, "{}", fmt::format(fmt::runtime(exists_text), exists));
    if (!exists) {
        MAVO_LOG_INFO(kBrowserProxyLog, "[PROXY] No browser webview to close");
        co_return;
    }
    // Passed as an argument and not as the format, so braces in closing_text would be printed as
    // they are.
    MAVO_LOG_INFO(kBrowserProxyLog, "{}", closing_text);
    (void)co_await close_webview(app);
    // close_webview's result is dropped, so the half second passes whatever it returned. The
    // caller edits the Preferences file and makes a new view right after this, and neither starts
    // before the pause is over.
    co_await mavo_base::runtime::sleep_for(500ms);
    MAVO_LOG_INFO(kBrowserProxyLog, "[PROXY] Browser webview closed");
}

// Reads the preferences file: an object (a missing file or text that is not
// JSON reads as an empty one), or the read error.
std::expected<std::pair<Value, bool>, std::string> read_preferences(const std::filesystem::path& path) {
    // With an error code the check does not throw. The bool in the returned pair says whether the
    // file was there; edit_preferences uses it to choose a log line, not to decide what to write.
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return std::pair{Value::object(), false};
    // Binary mode keeps the bytes as they are on disk, with no line-end translation on Windows.
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(fmt::format("Failed to read Preferences: {}", std::strerror(errno)));
    std::stringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::unexpected("Failed to read Preferences: read error");
    auto parsed = mavo_base::json::parse(text.str());
    // The pair says true although nothing of the text is kept. The clear form then finds no proxy
    // entry in the empty object and leaves the file alone, while the set form writes over it.
    if (!parsed) return std::pair{Value::object(), true};
    // Valid JSON of another kind, such as null or an array, passes through here, so callers check
    // is_object() before they look up a key.
    return std::pair{std::move(*parsed), true};
}

// Writes the whole value, not just the proxy entry. Callers hand in everything they read with
// their change applied; a key missing from v is missing from the file afterwards.
std::expected<void, std::string> write_preferences(const std::filesystem::path& path, const Value& v) {
    std::string text = mavo_base::json::write_compact(v);
    // The profile folder may not exist yet (the view never ran).
    (void)mavo_base::fs::create_private_dirs(path.parent_path());
    // The result of making the folder is dropped above, so the error a caller sees is the one from
    // this write.
    auto written = mavo_base::fs::write_file_atomic(path, text);
    if (!written) return std::unexpected("Failed to write Preferences: " + written.error().text());
    return {};
}

// The set form (with a group) or the clear form (without) of the edit.
std::expected<void, std::string> edit_preferences(const std::optional<ProxySettings>& set) {
    // Serves only as a check: without a local data folder the edit ends here, before a path is
    // built. The path itself comes from browser_data_dir().
    auto base = mavo_base::fs::local_data_dir();
    if (!base) return std::unexpected("Could not find local data directory");
    auto path = preferences_path(browser_data_dir());
    MAVO_LOG_INFO(kBrowserProxyLog, "[PROXY] Preferences path: {}", path.string());
    auto read = read_preferences(path);
    if (!read) return std::unexpected(read.error());
    // Moves the value out of read, which must not be used after this line.
    auto [prefs, existed] = std::move(*read);
    // A missing file is no error. The set form goes on from the empty object and creates the file;
    // the clear form finds no proxy entry below and returns without creating one.
    if (!existed)
        MAVO_LOG_INFO(kBrowserProxyLog, "{}", set ? "[PROXY] Preferences file does not exist, creating new one"
                                      : "[PROXY] Preferences file does not exist, nothing to clear");
    if (set) {
        // A file that holds just the JSON text null counts as empty. Other values that are not
        // objects, such as an array, are refused next and stay on disk as they were.
        if (prefs.is_null()) prefs = Value::object();
        if (!prefs.is_object())
            return std::unexpected("Failed to write Preferences: the file does not hold a JSON object");
        // Both conditions are needed for an entry: a proxy that is enabled but has an empty host
        // is treated like a disabled one, and an existing entry is removed.
        if (set->enabled && !set->host.empty()) {
            std::string server = proxy_address(set->proxy_type, set->host, set->port);
            prefs["proxy"] = Value{{"mode", "fixed_servers"}, {"server", server}};
            MAVO_LOG_INFO(kBrowserProxyLog, "[PROXY] Proxy configuration added to Preferences: {}", server);
        } else {
            // This branch goes on to the write even when there was no entry to remove, so saving a
            // disabled proxy over a missing file leaves a file with an empty object.
            prefs.erase("proxy");
            MAVO_LOG_INFO(kBrowserProxyLog, "[PROXY] Proxy configuration removed from Preferences");
        }
    } else {
        // The kind is tested before contains(), since the file may hold JSON that is not an
        // object. Returning here skips the write, so a file without a proxy entry is not touched.
        if (!prefs.is_object() || !prefs.contains("proxy")) {
            MAVO_LOG_INFO(kBrowserProxyLog, "[PROXY] No proxy configuration in Preferences to clear");
            return {};
        }
        prefs.erase("proxy");
        MAVO_LOG_INFO(kBrowserProxyLog, "[PROXY] Proxy configuration removed from Preferences");
    }
    // Both forms meet here with the other keys of prefs as they were read.
    auto written = write_preferences(path, prefs);
    if (!written) return written;
    MAVO_LOG_INFO(kBrowserProxyLog, "{}", set ? "[PROXY] Preferences file updated successfully"
                                  : "[PROXY] Preferences file updated successfully (proxy cleared)");
    return {};
}

// What the proxy form shows and edits: all but the password, which the
// page never gets.
bool same_form(const ProxySettings& a, const ProxySettings& b) {
    // A port of 8080 against 8081 is enough to make two forms differ, and so is an absent username
    // against an empty one. A password saved elsewhere with nothing else changed is not noticed.
    return a.enabled == b.enabled && a.proxy_type == b.proxy_type && a.host == b.host && a.port == b.port &&
           a.username == b.username;
}

}  // namespace

// change_proxy both logs this text and returns it as its error, so the two always read the same.
std::string proxy_changed_text() {
    return "The proxy was changed since this form was opened (by another window or another program); nothing was "
           "saved. Reload it and make the change again.";
}

// Without set the proxy is cleared; without expected the check for a change made elsewhere is
// skipped. The parameters are taken by value because the coroutine suspends several times and
// references to a caller's objects might not outlive that. A failed step does not end the function
// early: the later steps look at failure, and the view is remade in each case.
Task<R> change_proxy(platform::AppHandle app, std::optional<ProxySettings> set, std::optional<ProxySettings> expected) {
    const bool clearing = !set;
    // The view goes down before it is known whether the change will be accepted, so a refused
    // change restarts the browser as well.
    co_await close_view(app,
                        clearing ? "[PROXY] Browser webview exists before clearing: {}"
                                 : "[PROXY] Browser webview exists before closing: {}",
                        clearing ? "[PROXY] Closing browser webview before clearing proxy"
                                 : "[PROXY] Closing existing browser webview");
    // Holds the first error, which is the one returned. A later step does not write over it.
    std::optional<std::string> failure;
    {
        MAVO_LOG_INFO(kBrowserProxyLog, "{}", clearing ? "[PROXY] Saving cleared settings to file" : "[PROXY] Saving settings to file");
        // The lock lasts to the end of this block, over the comparison and the save together. It
        // is released before the Preferences edit and the new view, so other users of the settings
        // do not wait for those.
        auto settings = co_await app_state().settings->lock();
        // Settings that are not there give a warning and leave failure empty. The Preferences file
        // is then still edited, and expected is not compared with anything.
        if (!settings->has_value()) {
            MAVO_LOG_WARN(kBrowserProxyLog, "[PROXY] Settings not initialized!");
        } else {
            // Named first: g++ 12 mishandles such temporaries inside co_await.
            bool changed_since = false;
            // Captures set, expected and changed_since by reference. That holds because update()
            // is awaited below in this same frame, while they are all alive. The flag carries the
            // refusal out, as the callback returns nothing.
            mavo_ai_core::config::Settings::Change change = [&](mavo_ai_core::config::Settings& s) {
                // Made on what the file holds now: a form read before another
                // window saved its proxy would undo that save.
                changed_since = expected && !same_form(s.proxy, *expected);
                // Leaves s as it was found. update() can still report success after this, so
                // changed_since has to be looked at separately once it returns.
                if (changed_since) return;
                // Copies set rather than moving from it, since edit_preferences and the closing
                // log lines read it again. When clearing, next is a default ProxySettings.
                ProxySettings next = set.value_or(ProxySettings{});
                // The page never gets the password back, so a save without
                // one (or with the mask the settings show in its place) keeps
                // the stored one.
                if (set && (!next.password || next.password->empty() ||
                            *next.password == mavo_ai_core::config::kSecretMask))
                    next.password = s.proxy.password;
                // With a stored password of old, a form sent without one keeps old, and a form
                // sent with new stores new. An empty field therefore cannot remove the password.
                // The clear form skips that rule, so the stored password is replaced along with
                // the rest.
                s.proxy = std::move(next);
            };
            auto saved = co_await (**settings).update(std::move(change));
            // A failed save is looked at before the refusal flag, so its error is the one reported
            // if both hold.
            if (!saved) {
                MAVO_LOG_ERROR(kBrowserProxyLog, "[PROXY] Failed to save settings: {}", saved.error().to_string());
                failure = "Failed to save settings: " + saved.error().to_string();
            } else if (changed_since) {
                MAVO_LOG_WARN(kBrowserProxyLog, "[PROXY] {}", proxy_changed_text());
                failure = proxy_changed_text();
            } else {
                MAVO_LOG_INFO(kBrowserProxyLog, "{}", clearing ? "[PROXY] Settings saved successfully (proxy cleared)"
                                                   : "[PROXY] Settings saved successfully");
            }
        }
    }
    // After a failed or refused save the Preferences file is left alone, and the view made below
    // starts with the proxy entry the file already had.
    if (!failure) {
        MAVO_LOG_INFO(kBrowserProxyLog, "{}", clearing ? "[PROXY] Clearing proxy from WebView2 Preferences file"
                                           : "[PROXY] Updating WebView2 Preferences file");
        // Has to come before create_webview, so that the file is in its new form when the view
        // starts.
        auto edited = edit_preferences(set);
        if (!edited) failure = edited.error();
    }
    MAVO_LOG_INFO(kBrowserProxyLog, "{}", clearing ? "[PROXY] Re-initializing browser after clearing proxy"
                                       : "[PROXY] Re-initializing browser with new proxy settings");
    // Runs even when failure is set: close_view has already taken the view down, and stopping here
    // would leave the user without a browser. It also makes a view when none existed before the
    // change.
    auto made = co_await create_webview(app);
    if (!made) {
        MAVO_LOG_ERROR(kBrowserProxyLog, "[PROXY] Failed to re-initialize browser: {}", made.error());
        // With an earlier failure, the reason the view could not be made is found in the log only.
        if (!failure) failure = "Failed to re-initialize browser: " + made.error();
    } else {
        MAVO_LOG_INFO(kBrowserProxyLog, "[PROXY] Browser re-initialized successfully");
    }
    if (failure) co_return std::unexpected(*failure);
    // When clearing is false, set holds a value, so the branches after this one may read through
    // it.
    if (clearing)
        MAVO_LOG_INFO(kBrowserProxyLog, "[PROXY] ✓ Browser proxy cleared");
    else if (set->enabled && !set->host.empty())
        MAVO_LOG_INFO(kBrowserProxyLog, "[PROXY] ✓ Browser proxy configured: {}://{}:{}", set->proxy_type, set->host,
                      set->port);
    else
        MAVO_LOG_INFO(kBrowserProxyLog, "[PROXY] ✓ Browser proxy disabled");
    // Success carries no data; the caller gets a JSON null.
    co_return Value(nullptr);
}

std::string proxy_address(std::string_view type, std::string_view host, std::uint16_t port) {
    std::string_view scheme = type == "https" ? "https" : type == "socks5" ? "socks5" : "http";
    return fmt::format("{}://{}:{}", scheme, host, port);
}

// Turns the page's JSON into the stored form field by field, with type becoming proxy_type. An
// error means from_value did not accept the value; the host and port are not judged further here.
// A password that is missing or masked is passed on as it came, and it is change_proxy that puts
// the stored one in its place.
std::expected<ProxySettings, std::string> read_proxy_config(const Value& v) {
    auto read = mavo_base::json::from_value<ProxyConfig>(v);
    if (!read) return std::unexpected(read.error().message);
    ProxySettings p;
    p.enabled = read->enabled;
    p.proxy_type = std::move(read->type);
    p.host = std::move(read->host);
    p.port = read->port;
    p.username = std::move(read->username);
    p.password = std::move(read->password);
    return p;
}

// The fields are given by position, with an empty optional in the password's place, so this list
// has to follow the order in which ProxyConfig takes them.
std::string proxy_config_for_page(const ProxySettings& p) {
    // The password never leaves the native side.
    return mavo_base::json::to_text(ProxyConfig{p.enabled, p.proxy_type, p.host, p.port, p.username, std::nullopt});
}

// The writing and the reading side both take the path from here, so they cannot drift apart.
std::filesystem::path preferences_path(const std::filesystem::path& data_dir) { return data_dir / "Preferences"; }

std::optional<std::string> preferences_proxy_server(const std::filesystem::path& data_dir) {
    auto read = read_preferences(preferences_path(data_dir));
    // read_preferences lets valid JSON of other kinds through, so the kind is checked before
    // find().
    if (!read || !read->first.is_object()) return std::nullopt;
    auto it = read->first.find("proxy");
    if (it == read->first.end() || !it->is_object()) return std::nullopt;
    auto mode = it->find("mode");
    auto server = it->find("server");
    // The order matters: each iterator is compared with end() before it is dereferenced. An entry
    // with another mode counts as no server, even if it has a server key.
    if (mode == it->end() || *mode != "fixed_servers" || server == it->end() || !server->is_string())
        return std::nullopt;
    std::string text = server->get<std::string>();
    if (text.empty()) return std::nullopt;
    return text;
}

// Replaces both values under one lock, so a test cannot pick up the new address with the old CA
// file. A test that has already copied them goes on with what it copied.
void set_proxy_probe(std::string url, std::string ca_file) {
    std::lock_guard lock(probe().mutex);
    probe().url = std::move(url);
    probe().ca_file = std::move(ca_file);
}

// Returns nothing to the caller, as the outcome is a log line. The settings are used as passed in:
// a missing password is not filled in from the stored ones.
Task<void> run_proxy_test(ProxySettings proxy) {
    std::string address = proxy_address(proxy.proxy_type, proxy.host, proxy.port);
    MAVO_LOG_INFO(kBrowserProxyLog, "Testing proxy: {}", address);
    mavo_base::http::HttpClientOptions options;
    options.request_timeout = 10s;
    options.connect_timeout = 10s;
    options.proxy = address;
    // The credentials are set apart from the address, so the address logged above does not contain
    // them. A missing username or password is passed as an empty string.
    options.proxy_username = proxy.username.value_or("");
    options.proxy_password = proxy.password.value_or("");
    mavo_base::http::HttpRequest request;
    {
        // The block ends the lock before the co_await below. A std::mutex must be released by the
        // thread that took it, and a coroutine may resume on another one.
        std::lock_guard lock(probe().mutex);
        request.url = probe().url;
        options.ca_file = probe().ca_file;
    }
    // Built only now because the block above still fills in ca_file. In the check that follows, a
    // true result from validate() is an objection to the request, not an approval.
    mavo_base::http::HttpClient client(options);
    // An address the client does not take ends the test without a line.
    if (client.validate(request)) co_return;
    auto response = co_await client.send(request);
    // response is tested before its status is read. A 407 is the proxy asking for credentials;
    // other statuses, a 404 for example, are logged as success because an answer came back.
    if (response && response->status == 407)
        MAVO_LOG_ERROR(kBrowserProxyLog, "Proxy test failed: proxy authentication failed (407)");
    else if (response)
        MAVO_LOG_INFO(kBrowserProxyLog, "Proxy test successful: status {}", response->status);
    else
        MAVO_LOG_ERROR(kBrowserProxyLog, "Proxy test failed: {}", response.error().to_string());
}

// Gives the page what its proxy form shows, or a JSON null while the settings are not initialized,
// so the page has to be ready for both.
Task<R> proxy_for_page() {
    auto settings = co_await app_state().settings->lock();
    if (!settings->has_value()) co_return Value(nullptr);
    // The text is JSON already, so it goes out through raw_json instead of being wrapped as a
    // string value. The settings lock is still held while the text is built.
    co_return platform::raw_json(proxy_config_for_page((**settings).proxy));
}

}  // namespace mavo_agent_lib::browser

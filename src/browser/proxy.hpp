#pragma once
// The embedded browser's proxy: the settings' proxy group, the browser
// profile's "Preferences" file that the view takes its proxy from, the
// changes the page asks for, and the proxy test made when the view is created.

#include "src/browser/operations.hpp"

#include "mavo_ai_core/config/settings.hpp"

#include <filesystem>

namespace mavo_agent_lib::browser {

using mavo_ai_core::config::ProxySettings;

// "https://", "socks5://" or (any other type) "http://", then host:port.
std::string proxy_address(std::string_view type, std::string_view host, std::uint16_t port);
// A `ProxyConfig` record (object or six-element array).
std::expected<ProxySettings, std::string> read_proxy_config(const Value& v);
// The record for the page, keys in field order: the password never leaves
// the native side.
std::string proxy_config_for_page(const ProxySettings& p);

// The profile's preferences file inside the browser's data folder.
std::filesystem::path preferences_path(const std::filesystem::path& data_dir);
// The proxy server the view is to use: the file's "proxy" object when its
// mode is "fixed_servers" and it names a server.
std::optional<std::string> preferences_proxy_server(const std::filesystem::path& data_dir);

// The address the proxy test requests (a public HTTPS page; tests set a
// local one) and the CA file that verifies it (empty: the system's).
void set_proxy_probe(std::string url, std::string ca_file);
// One GET through the proxy of the group, logged; never fails the caller.
Task<void> run_proxy_test(ProxySettings proxy);

// The stored proxy group as the page reads it; null before the settings
// are loaded.
Task<R> proxy_for_page();
// The refusal of a save made on a form that was read before another window
// or program saved the proxy.
std::string proxy_changed_text();
// Sets (a group) or clears (none) the view's proxy: closes the view, saves
// the settings, edits the profile's preferences file and creates the view
// again, which happens whatever failed after the close (the browser never
// stays gone). Given `expected` (the proxy as the form that asks was read,
// its password aside), nothing is saved when the settings file holds another
// proxy by now (proxy_changed_text).
Task<R> change_proxy(platform::AppHandle app, std::optional<ProxySettings> set,
                     std::optional<ProxySettings> expected = std::nullopt);

}  // namespace mavo_agent_lib::browser

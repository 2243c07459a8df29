/*
 * Turns the answers of browser operations into the text the model reads. The coroutines take their
 * arguments by value, await one operation and hand a failure on unchanged; a success is either
 * passed through as it came or shaped into a JSON record, an element listing or a sentence. The
 * shaping functions are synchronous and touch nothing but their arguments. No state is kept here
 * between calls.
 */
#include "src/browser/actions.hpp"

#include "src/browser/scripts.hpp"

#include <fmt/format.h>

namespace mavo_agent_lib::browser {

namespace {

// Gives the value as JSON text, ready to be placed after a colon. A key that is absent reads the
// same as one that is null, so a record keeps its full set of keys whatever the page reported.
std::string json_field(const Value& v, const char* key) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return "null";
    if (it->is_string()) return json_quote(it->get<std::string>());
    return it->dump();
}

// Writes the object by hand so that the keys come out in the order of the list, not in the order
// the JSON value stores them. With keys ok and url and a value holding only ok as true, the text
// is {"ok":true,"url":null}.
std::string record_json(const Value& v, std::initializer_list<const char*> keys) {
    std::string out = "{";
    bool first = true;
    for (const char* key : keys) {
        if (!first) out += ',';
        first = false;
        out += json_quote(key);
        out += ':';
        out += json_field(v, key);
    }
    return out + "}";
}

// A value that is absent or not a string gives an empty text, which the snapshot takes as leave to
// omit the attribute. A number is therefore omitted too, not converted.
std::string text_of(const Value& e, const char* key) {
    auto it = e.find(key);
    return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string status_json(const Value& status) {
    return record_json(status, {"ok", "action", "message", "url", "title", "readyState"});
}

std::string navigation_json(const Value& result) {
    return record_json(result, {"ok", "message", "url", "previousUrl", "title", "readyState", "urlChanged"});
}

std::string snapshot_text(const Value& elements, std::optional<std::uint64_t> limit) {
    std::size_t count = elements.size();
    // The comparison is made in 64 bits, and the result never exceeds the count, so the index
    // below stays in range. With 5 elements and a limit of 2 the heading reads "Snapshot: 5
    // elements, showing 2"; a limit of 0 leaves the heading alone.
    std::size_t shown = limit ? std::min<std::uint64_t>(*limit, count) : count;
    std::string out = fmt::format("Snapshot: {} elements", count);
    if (shown < count) out += fmt::format(", showing {}", shown);
    out += '\n';
    for (std::size_t i = 0; i < shown; ++i) {
        const Value& e = elements[i];
        out += "@" + text_of(e, "ref") + " [" + text_of(e, "tag");
        if (auto v = text_of(e, "role"); !v.empty()) out += " role=" + v;
        if (auto v = text_of(e, "type"); !v.empty()) out += " type=" + v;
        // Only a true boolean counts; checking the type first keeps get<bool>() from throwing on a
        // value of another type.
        if (auto it = e.find("disabled"); it != e.end() && it->is_boolean() && it->get<bool>()) out += " disabled";
        out += "]";
        if (auto v = text_of(e, "name"); !v.empty()) out += " name=\"" + v + "\"";
        if (auto v = text_of(e, "value"); !v.empty()) out += " value=\"" + v + "\"";
        if (auto v = text_of(e, "text"); !v.empty()) out += " \"" + v + "\"";
        if (auto v = text_of(e, "url"); !v.empty()) out += " href=\"" + v + "\"";
        out += '\n';
    }
    return out;
}

Task<TextResult> tool_open(platform::AppHandle app, std::string url) {
    auto status = co_await open_address(std::move(app), std::move(url), true);
    if (!status) co_return std::unexpected(status.error());
    co_return status_json(*status);
}

Task<TextResult> tool_element_action(platform::AppHandle app, std::string action, std::string expression,
                                     bool remember) {
    auto status = co_await run_action(std::move(app), std::move(action), std::move(expression), remember);
    if (!status) co_return std::unexpected(status.error());
    co_return status_json(*status);
}

Task<TextResult> tool_get_text(platform::AppHandle app, std::string ref) {
    co_return co_await element_text(std::move(app), std::move(ref));
}

Task<TextResult> tool_eval(platform::AppHandle app, std::string expression) {
    co_return co_await eval_value(std::move(app), std::move(expression));
}

Task<TextResult> tool_get_url(platform::AppHandle app) { co_return co_await page_url(std::move(app)); }

Task<TextResult> tool_get_title(platform::AppHandle app) { co_return co_await page_title(std::move(app)); }

Task<TextResult> tool_snapshot(platform::AppHandle app, std::optional<std::uint64_t> limit,
                               std::optional<std::string> selector, std::optional<bool> include_urls,
                               std::optional<std::uint64_t> max_text_len, std::optional<bool> interactive_only) {
    // The limit goes into the script's options here and is applied again when the list is turned
    // into text, so the text keeps to it even if the list comes back longer. The count in the
    // heading is that of the returned list.
    std::string options = snapshot_options(limit, std::move(selector), include_urls, max_text_len, interactive_only);
    auto list = co_await snapshot_elements(std::move(app), std::move(options));
    if (!list) co_return std::unexpected(list.error());
    co_return snapshot_text(*list, limit);
}

Task<TextResult> tool_get_content(platform::AppHandle app, std::uint64_t max_chars) {
    auto cut = co_await page_content(std::move(app), static_cast<std::size_t>(max_chars));
    if (!cut) co_return std::unexpected(cut.error());
    // The heading tells the model how much it is missing: 100 characters kept of 250 gives
    // "Content chars: 100/250 truncated=true" when the operation marks the text as cut, then the
    // text from the next line on.
    co_return fmt::format("Content chars: {}/{} truncated={}\n", cut->kept, cut->total, cut->truncated) + cut->text;
}

Task<TextResult> tool_wait_for_element(platform::AppHandle app, std::string selector, std::uint32_t timeout_ms) {
    // The selector is not moved into the call, since the sentences below still need it after the
    // wait.
    auto found = co_await wait_for_element(std::move(app), selector, timeout_ms);
    if (!found) co_return std::unexpected(found.error());
    // Running out of time is an ordinary answer, not a failure: the model gets a sentence either
    // way, and the error path is kept for a wait that could not be carried out.
    if (found->get<bool>()) co_return fmt::format("Element '{}' found", selector);
    co_return fmt::format("Element '{}' not found within timeout", selector);
}

Task<TextResult> tool_wait_for_text(platform::AppHandle app, std::string text, std::uint32_t timeout_ms) {
    // As with the selector above, the text stays in this coroutine because both answers quote it.
    auto found = co_await wait_for_text(std::move(app), text, timeout_ms);
    if (!found) co_return std::unexpected(found.error());
    if (found->get<bool>()) co_return fmt::format("Text '{}' found on page", text);
    co_return fmt::format("Text '{}' not found within timeout", text);
}

Task<TextResult> tool_wait_for_navigation(platform::AppHandle app, std::optional<std::uint32_t> timeout_ms,
                                          std::optional<std::string> previous_url,
                                          std::optional<std::string> expected,
                                          std::optional<bool> require_change) {
    auto result = co_await wait_navigation(std::move(app), timeout_ms, std::move(previous_url), std::move(expected),
                                           require_change);
    if (!result) co_return std::unexpected(result.error());
    co_return navigation_json(*result);
}

}  // namespace mavo_agent_lib::browser

/*
 * Reads, writes and changes the settings file. The Record descriptions turn JSON into Settings,
 * and two sinks with the same methods, one for text and one for a Value, turn it back through
 * shared group writers. Saves and changes both end in write_settings, which reads the file again,
 * asks a callback for the new settings and merges in the members the record does not know. The
 * blocking functions do the work, and the coroutines hand them to a pool and wait for the result.
 */
#include "mavo_ai_core/config/settings.hpp"

#include <array>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>

#include "config/file_io.hpp"
#include "config/json_util.hpp"
#include "mavo_ai_core/config/paths.hpp"
#include "mavo_ai_core/config/unreadable.hpp"
#include "mavo_base/error/os_error.hpp"
#include "mavo_base/fs/folders.hpp"
#include "mavo_base/fs/user_file.hpp"
#include "mavo_base/json/merge.hpp"
#include "mavo_base/log/log.hpp"
#include "mavo_base/json/json.hpp"
#include "mavo_base/runtime/executor.hpp"

namespace mavo_ai_core::config {

namespace json = mavo_base::json;
namespace fs = std::filesystem;

// The enumerator's value is the index, so the names must stand in the order of the enumeration,
// and a value outside 0 to 4 must not reach this function. The array is static, which keeps the
// returned view valid after the call.
std::string_view to_string(ThinkingLevel v) {
    static constexpr std::array<std::string_view, 5> names = {"Minimal", "Low", "Medium", "High", "Xhigh"};
    return names[static_cast<std::size_t>(v)];
}
// A value other than AbortAndProcessQueue comes out as ImmediateStop, so a third enumerator would
// need its own case here and in json_enum.
std::string_view to_string(EscBehavior v) {
    return v == EscBehavior::AbortAndProcessQueue ? "AbortAndProcessQueue" : "ImmediateStop";
}
std::string_view to_string(SteeringMode v) { return v == SteeringMode::All ? "All" : "OneAtATime"; }
std::string_view to_string(FollowUpMode v) { return v == FollowUpMode::All ? "All" : "OneAtATime"; }

// How the enumerations and groups read from JSON (found by the JSON layer).
constexpr auto json_enum(ThinkingLevel) {
    // These texts must stay the same as those to_string gives: serialize writes through to_string
    // and deserialize reads through this list, so a text changed in one place only would make a
    // saved file fail to read back.
    return mavo_base::json::enum_texts("ThinkingLevel", "Minimal", "Low", "Medium", "High", "Xhigh");
}
constexpr auto json_enum(EscBehavior) {
    return mavo_base::json::enum_texts("EscBehavior", "AbortAndProcessQueue", "ImmediateStop");
}
constexpr auto json_enum(SteeringMode) {
    return mavo_base::json::enum_texts("SteeringMode", "OneAtATime", "All");
}
constexpr auto json_enum(FollowUpMode) {
    return mavo_base::json::enum_texts("FollowUpMode", "OneAtATime", "All");
}

}  // namespace mavo_ai_core::config

namespace mavo_base::json {

using mavo_ai_core::config::ChannelSettings;
using mavo_ai_core::config::CompactionSettings;
using mavo_ai_core::config::ImageSettings;
using mavo_ai_core::config::Keybindings;
using mavo_ai_core::config::ProxySettings;
using mavo_ai_core::config::RetrySettings;
using mavo_ai_core::config::Settings;
using mavo_ai_core::config::ThinkingLevel;

// The keys must match those in write_keybindings. A key spelled differently there would be written
// under one name and looked up under another, and the binding would be lost on the next load.
template <>
struct Record<Keybindings> {
    static constexpr std::string_view name = "Keybindings";
    static auto fields() {
        using T = Keybindings;
        return std::tuple{
            field("quit", &T::quit),
            field("submit", &T::submit),
            field("new_line", &T::new_line),
            field("history_prev", &T::history_prev),
            field("history_next", &T::history_next),
            field("autocomplete", &T::autocomplete),
            field("command_palette", &T::command_palette),
            field("tree_selector", &T::tree_selector),
            field("skill_selector", &T::skill_selector),
        };
    }
};

// These three keys are the ones write_compaction writes, with threshold going through the float
// path of the sinks and not the integer one.
template <>
struct Record<CompactionSettings> {
    static constexpr std::string_view name = "CompactionSettings";
    static auto fields() {
        using T = CompactionSettings;
        return std::tuple{
            field("enabled", &T::enabled, Read::Defaulted),
            field("threshold", &T::threshold, Read::Defaulted),
            field("keep_recent_tokens", &T::keep_recent_tokens, Read::Defaulted),
        };
    }
};

template <>
struct Record<RetrySettings> {
    static constexpr std::string_view name = "RetrySettings";
    static auto fields() {
        using T = RetrySettings;
        return std::tuple{
            field("enabled", &T::enabled, Read::Defaulted),
            field("max_retries", &T::max_retries, Read::Defaulted),
            field("base_delay_ms", &T::base_delay_ms, Read::Defaulted),
            field("max_delay_ms", &T::max_delay_ms, Read::Defaulted),
        };
    }
};

// The group has two different defaults for auto_resize. A file with "images": {} reads as true,
// while a file with no "images" key reads as false. A save writes the value out, so whichever one
// was read is fixed in the file from then on.
template <>
struct Record<ImageSettings> {
    static constexpr std::string_view name = "ImageSettings";
    static auto fields() {
        using T = ImageSettings;
        return std::tuple{
            // True inside a present group (the group's own default is false).
            field("auto_resize", &T::auto_resize).default_to([] { return true; }),
            field("max_width", &T::max_width),
            field("max_height", &T::max_height),
        };
    }
};

// The two fields without Read::Defaulted are the ones write_proxy passes to opt, which writes null
// when they are unset.
template <>
struct Record<ProxySettings> {
    static constexpr std::string_view name = "ProxySettings";
    static auto fields() {
        using T = ProxySettings;
        return std::tuple{
            field("enabled", &T::enabled, Read::Defaulted),
            field("proxy_type", &T::proxy_type, Read::Defaulted),
            field("host", &T::host, Read::Defaulted),
            field("port", &T::port, Read::Defaulted),
            field("username", &T::username),
            field("password", &T::password),
        };
    }
};

// The key "name" is also what channel_identity looks up in the raw JSON, so renaming it here means
// renaming it there and in write_channel.
template <>
struct Record<ChannelSettings> {
    static constexpr std::string_view name = "ChannelSettings";
    static auto fields() {
        using T = ChannelSettings;
        return std::tuple{
            field("name", &T::name, Read::Defaulted),
            field("enabled", &T::enabled, Read::Defaulted),
            field("connection_mode", &T::connection_mode, Read::Defaulted),
            field("app_id", &T::app_id),
            field("app_secret", &T::app_secret),
            field("encrypt_key", &T::encrypt_key),
            field("verification_token", &T::verification_token),
            field("webhook_path", &T::webhook_path),
            field("domain", &T::domain, Read::Defaulted),
            field("allowed_senders", &T::allowed_senders),
        };
    }
};

// The top-level keys are listed three times: here, in serialize_with and in Settings::to_value. A
// field added only here would be read but not written, and the merge in write_settings would take
// the old value in the file for an unknown member and keep it, so a change to it would not reach
// the disk.
template <>
struct Record<Settings> {
    static constexpr std::string_view name = "Settings";
    static auto fields() {
        using T = Settings;
        return std::tuple{
            field("active_provider", &T::active_provider),
            field("active_model", &T::active_model),
            field("active_api_type", &T::active_api_type),
            field("default_context_tokens", &T::default_context_tokens, Read::Defaulted),
            // A file without the key reads as Minimal; the built-in default is Medium.
            field("default_thinking_level", &T::default_thinking_level).default_to([] {
                // This applies only to a file that lacks the key. The file load_blocking creates
                // on a first run has the key written out, so it reads back as the level the
                // defaults hold.
                return ThinkingLevel::Minimal;
            }),
            field("keybindings", &T::keybindings, Read::Defaulted),
            field("compaction", &T::compaction, Read::Defaulted),
            field("retry", &T::retry, Read::Defaulted),
            // Without the key the group has auto_resize false.
            field("images", &T::images).default_to([] { return ImageSettings::group_default(); }),
            field("skills", &T::skills, Read::Defaulted),
            field("shell_command_prefix", &T::shell_command_prefix),
            field("steering_mode", &T::steering_mode, Read::Defaulted),
            field("follow_up_mode", &T::follow_up_mode, Read::Defaulted),
            field("extensions", &T::extensions, Read::Defaulted),
            field("enable_skill_commands", &T::enable_skill_commands, Read::Defaulted),
            field("block_images", &T::block_images, Read::Defaulted),
            field("esc_behavior", &T::esc_behavior, Read::Defaulted),
            field("proxy", &T::proxy, Read::Defaulted),
            field("channels", &T::channels, Read::Defaulted),
            field("language", &T::language, Read::Defaulted),
            field("theme", &T::theme, Read::Defaulted),
        };
    }
};

}  // namespace mavo_base::json

namespace mavo_ai_core::config {

namespace {

// A sink that writes either text (through json::Writer) or a Value.
// Both forms list the same keys with the same values.
struct TextSink {
    json::Writer& w;
    void begin() { w.begin_object(); }
    void end() { w.end_object(); }
    // An unset value is written as null and not left out. The merge in write_settings sees only
    // the new text and the old document, so a missing key would look like an unknown member and a
    // cleared setting could come back. A set but empty string is written as "" and stays distinct
    // from null.
    void opt(std::string_view k, const std::optional<std::string>& v) {
        w.key(k);
        if (v) w.string(*v);
        else w.null();
    }
    void str(std::string_view k, std::string_view v) { w.key(k); w.string(v); }
    void boolean(std::string_view k, bool v) { w.key(k); w.boolean(v); }
    void u64(std::string_view k, std::uint64_t v) { w.key(k); w.u64(v); }
    void opt_u64(std::string_view k, const std::optional<std::uint32_t>& v) {
        w.key(k);
        if (v) w.u64(*v);
        else w.null();
    }
    void f32(std::string_view k, float v) { w.key(k); w.f32(v); }
    // Null and an empty list are kept apart: no list gives null, a list with no items gives [].
    void opt_list(std::string_view k, const std::optional<std::vector<std::string>>& v) {
        w.key(k);
        if (!v) return w.null();
        w.begin_array();
        for (const auto& item : *v) {
            w.item();
            w.string(item);
        }
        w.end_array();
    }
    template <class F>
    void object(std::string_view k, F&& body) {
        // The inner sink shares the same writer, so the group's text goes straight into the output
        // after its key. The key has to be written before begin opens the object.
        w.key(k);
        TextSink inner{w};
        inner.begin();
        body(inner);
        inner.end();
    }
};

struct ValueSink {
    json::Value& v;
    // Replaces whatever the Value held with an empty object, so a group without members still
    // comes out as {} and not as null.
    void begin() { v = json::Value::object(); }
    // Nothing to close in a Value; the method is there to give both sinks the same shape.
    void end() {}
    void opt(std::string_view k, const std::optional<std::string>& s) {
        // Both arms have to be a json::Value for the conditional to have one type. The null is
        // stored under the key, as in the text form.
        v[std::string(k)] = s ? json::Value(*s) : json::Value(nullptr);
    }
    void str(std::string_view k, std::string_view s) { v[std::string(k)] = std::string(s); }
    void boolean(std::string_view k, bool b) { v[std::string(k)] = b; }
    void u64(std::string_view k, std::uint64_t n) { v[std::string(k)] = n; }
    void opt_u64(std::string_view k, const std::optional<std::uint32_t>& n) {
        v[std::string(k)] = n ? json::Value(static_cast<std::uint64_t>(*n)) : json::Value(nullptr);
    }
    // Assigning the float directly would widen it to a double, and 0.8f would then show as
    // 0.800000011920929, so the conversion is left to f32_as_value.
    void f32(std::string_view k, float f) { v[std::string(k)] = detail::f32_as_value(f); }
    void opt_list(std::string_view k, const std::optional<std::vector<std::string>>& l) {
        v[std::string(k)] = l ? json::Value(*l) : json::Value(nullptr);
    }
    template <class F>
    void object(std::string_view k, F&& body) {
        // The group is built in its own Value and moved in at the end, unlike TextSink, which
        // writes in place.
        json::Value inner;
        ValueSink s{inner};
        s.begin();
        body(s);
        v[std::string(k)] = std::move(inner);
    }
};

// The group writers are templates over the sink so that serialize and to_value share one list of
// keys for each group. They write members only; the caller opens and closes the object around
// them.
template <class Sink>
void write_keybindings(Sink& s, const Keybindings& k) {
    s.opt("quit", k.quit);
    s.opt("submit", k.submit);
    s.opt("new_line", k.new_line);
    s.opt("history_prev", k.history_prev);
    s.opt("history_next", k.history_next);
    s.opt("autocomplete", k.autocomplete);
    s.opt("command_palette", k.command_palette);
    s.opt("tree_selector", k.tree_selector);
    s.opt("skill_selector", k.skill_selector);
}

template <class Sink>
void write_compaction(Sink& s, const CompactionSettings& c) {
    s.boolean("enabled", c.enabled);
    s.f32("threshold", c.threshold);
    s.u64("keep_recent_tokens", c.keep_recent_tokens);
}

template <class Sink>
void write_retry(Sink& s, const RetrySettings& r) {
    s.boolean("enabled", r.enabled);
    s.u64("max_retries", r.max_retries);
    s.u64("base_delay_ms", r.base_delay_ms);
    s.u64("max_delay_ms", r.max_delay_ms);
}

// The sizes are optional and written as null when unset, while auto_resize is written as a plain
// boolean, so a saved group no longer depends on the default for a missing key.
template <class Sink>
void write_images(Sink& s, const ImageSettings& i) {
    s.boolean("auto_resize", i.auto_resize);
    s.opt_u64("max_width", i.max_width);
    s.opt_u64("max_height", i.max_height);
}

template <class Sink>
void write_proxy(Sink& s, const ProxySettings& p) {
    s.boolean("enabled", p.enabled);
    s.str("proxy_type", p.proxy_type);
    s.str("host", p.host);
    s.u64("port", p.port);
    s.opt("username", p.username);
    s.opt("password", p.password);
}

// Opens no object itself, because channels are array elements without a key: both callers begin
// the element first and then call this.
template <class Sink>
void write_channel(Sink& s, const ChannelSettings& c) {
    s.str("name", c.name);
    s.boolean("enabled", c.enabled);
    s.str("connection_mode", c.connection_mode);
    s.opt("app_id", c.app_id);
    s.opt("app_secret", c.app_secret);
    s.opt("encrypt_key", c.encrypt_key);
    s.opt("verification_token", c.verification_token);
    s.opt("webhook_path", c.webhook_path);
    s.str("domain", c.domain);
    s.opt_list("allowed_senders", c.allowed_senders);
}

// Writes the known members in the order of the calls below, which is the order they have in the
// file before the merge. Members the record does not know are not in this text; write_settings
// adds them afterwards.
std::string serialize_with(const Settings& st) {
    std::string out;
    json::Writer w(out, /*pretty=*/true);
    TextSink s{w};
    s.begin();
    s.opt("active_provider", st.active_provider);
    s.opt("active_model", st.active_model);
    s.opt("active_api_type", st.active_api_type);
    s.u64("default_context_tokens", st.default_context_tokens);
    s.str("default_thinking_level", to_string(st.default_thinking_level));
    s.object("keybindings", [&](auto& g) { write_keybindings(g, st.keybindings); });
    s.object("compaction", [&](auto& g) { write_compaction(g, st.compaction); });
    s.object("retry", [&](auto& g) { write_retry(g, st.retry); });
    s.object("images", [&](auto& g) { write_images(g, st.images); });
    // The sinks have no method for a plain list or a map of free values, so skills, extensions and
    // channels go directly to the writer. The sink holds a reference to the same writer, so both
    // kinds of call land in one text in order.
    w.key("skills");
    w.begin_array();
    for (const auto& skill : st.skills) {
        // Each array element is announced with item before its value, as a key is before a
        // member's value.
        w.item();
        w.string(skill);
    }
    w.end_array();
    s.opt("shell_command_prefix", st.shell_command_prefix);
    s.str("steering_mode", to_string(st.steering_mode));
    s.str("follow_up_mode", to_string(st.follow_up_mode));
    w.key("extensions");
    w.begin_object();
    for (const auto& [k, v] : st.extensions) {
        w.key(k);
        w.value(v);
    }
    w.end_object();
    s.boolean("enable_skill_commands", st.enable_skill_commands);
    s.boolean("block_images", st.block_images);
    s.str("esc_behavior", to_string(st.esc_behavior));
    s.object("proxy", [&](auto& g) { write_proxy(g, st.proxy); });
    w.key("channels");
    w.begin_array();
    for (const auto& c : st.channels) {
        w.item();
        // A second sink on the same writer opens the element's object, since TextSink::object
        // would write a key and an array element has none.
        TextSink item{w};
        item.begin();
        write_channel(item, c);
        item.end();
    }
    w.end_array();
    s.str("language", st.language);
    s.str("theme", st.theme);
    s.end();
    return out;
}

// A channel is told apart by its name when a save keeps what a newer
// version wrote into it.
std::optional<std::string> channel_identity(const json::Value& element) {
    // An element that is not an object, or whose name is missing or not a string, has no identity
    // and gives nullopt. With the name as identity, a channel that moves from place 0 to place 2
    // in the list can still be matched with its old entry.
    if (auto name = element.find("name"); name != element.end() && name->is_string()) return name->get<std::string>();
    return std::nullopt;
}

}  // namespace

// Fails with a JsonError and leaves the file alone. The callers differ in what they do then:
// load_blocking reports the error, while write_settings keeps the bad file aside and goes on.
std::expected<Settings, JsonError> Settings::deserialize(std::string_view text) {
    return json::from_text<Settings>(text);
}

std::string Settings::serialize() const { return serialize_with(*this); }

// Lists the same top-level keys as serialize_with, so a change to one belongs in the other. The
// returned nlohmann::json sorts its object keys, so the order of the calls here does not show in
// the result, unlike in the text.
nlohmann::json Settings::to_value() const {
    json::Value v;
    ValueSink s{v};
    s.begin();
    s.opt("active_provider", active_provider);
    s.opt("active_model", active_model);
    s.opt("active_api_type", active_api_type);
    s.u64("default_context_tokens", default_context_tokens);
    s.str("default_thinking_level", to_string(default_thinking_level));
    s.object("keybindings", [&](auto& g) { write_keybindings(g, keybindings); });
    s.object("compaction", [&](auto& g) { write_compaction(g, compaction); });
    s.object("retry", [&](auto& g) { write_retry(g, retry); });
    s.object("images", [&](auto& g) { write_images(g, images); });
    v["skills"] = skills;
    s.opt("shell_command_prefix", shell_command_prefix);
    s.str("steering_mode", to_string(steering_mode));
    s.str("follow_up_mode", to_string(follow_up_mode));
    // Set to an empty object first, so that settings without extensions give {} and not a missing
    // key; channels gets an empty array for the same reason.
    v["extensions"] = json::Value::object();
    for (const auto& [k, e] : extensions) v["extensions"][k] = e;
    s.boolean("enable_skill_commands", enable_skill_commands);
    s.boolean("block_images", block_images);
    s.str("esc_behavior", to_string(esc_behavior));
    s.object("proxy", [&](auto& g) { write_proxy(g, proxy); });
    v["channels"] = json::Value::array();
    for (const auto& c : channels) {
        json::Value item;
        ValueSink is{item};
        is.begin();
        write_channel(is, c);
        v["channels"].push_back(std::move(item));
    }
    s.str("language", language);
    s.str("theme", theme);
    return v;
}

// Creates the file with the defaults when nothing is there and otherwise reads it. A file that is
// there but cannot be read gives an error and is neither replaced nor moved, so a typing mistake
// made by hand can still be corrected.
CoreResult<Settings> Settings::load_blocking() {
    const fs::path file = paths::settings_file();
    if (!detail::anything_at(file)) {
        Settings defaults = Settings::defaults();
        // A failed first save fails the whole load, even though the defaults are at hand.
        if (auto r = defaults.save_blocking(); !r) return std::unexpected(r.error());
        return defaults;
    }
    // A byte-order mark, which some editors put first, is not the record's.
    auto read = mavo_base::fs::read_user_file(file);
    if (!read) return std::unexpected(CoreError(read.error().cause));
    // The check above found something at the path, but the file can go away before the read, so
    // its absence is reported here as ENOENT instead of being taken for empty settings.
    if (!read->exists) return std::unexpected(CoreError(IoError::from_errno(ENOENT)));
    if (!read->is_text) return std::unexpected(CoreError(IoError::invalid_utf8()));
    auto settings = Settings::deserialize(read->text());
    if (!settings) return std::unexpected(CoreError(settings.error()));
    return std::move(*settings);
}

namespace {

// Writes the settings `make` gives from what the file holds (nullptr when it
// is missing or does not read), through the one guarded read-change-write of
// user files: the folder's lock against another window from the reading to
// the rename, made again when an outside program saved the file meanwhile.
// Every member the record does not know ("current_identity", a newer
// version's fields at any depth) stays. A file that does not read is kept
// beside it before it is replaced.
CoreResult<Settings> write_settings(const std::function<Settings(const Settings*)>& make) {
    const fs::path file = paths::settings_file();
    // Carries the settings out of the callback, whose own result is only the text. When the change
    // is made again, the later run replaces the earlier value, so the caller gets what was finally
    // written.
    std::optional<Settings> written;
    auto change = [&](const mavo_base::fs::UserFileText& read) -> std::expected<std::optional<std::string>, std::string> {
        std::optional<Settings> on_disk;
        // Starts as an empty object, so a missing or unparsable file adds nothing in the merge.
        json::Value as_read = json::Value::object();
        if (read.exists) {
            if (read.is_text) {
                // The text is read twice for two purposes: as raw JSON for the merge and as a
                // record for make. A file can be a JSON object and still not read as Settings;
                // make then gets nullptr, but the unknown members are still carried over.
                if (auto doc = json::parse(read.text()); doc && doc->is_object()) as_read = std::move(*doc);
                if (auto record = Settings::deserialize(read.text())) on_disk = std::move(*record);
            }
            if (!on_disk) {
                // The file must be kept before the new text is returned, because the write then
                // replaces it. If keeping it fails, the change stops here and the old file stays.
                // On a repeated run with the same bytes no second copy is made, since
                // keep_unreadable_file remembers their digest.
                if (auto kept = keep_unreadable_file(file); !kept) return std::unexpected(kept.error().text());
            }
        }
        // The pointer is valid only during this call, so make has to copy what it needs. It can be
        // called more than once for one change, each time with what was just read.
        Settings next = make(on_disk ? &*on_disk : nullptr);
        std::string text = serialize_with(next);
        // If the merge gives no result, the record's own text is written as it is.
        if (auto merged = json::keep_unknown_members(text, as_read, channel_identity, /*pretty=*/true))
            text = std::move(*merged);
        // Moved only after the text was made from it.
        written = std::move(next);
        return text;
    };
    // The file may hold a proxy password and a Feishu secret: private.
    auto r = mavo_base::fs::update_user_file(file, change, {.hand_over_non_text = true});
    // Only the message is carried over, so callers see an IoError of the general kind whatever the
    // cause was, including a failure to keep the old file.
    if (!r) return std::unexpected(CoreError(IoError::other(r.error().message())));
    // Relies on update_user_file having run the callback to its end before it reports success.
    return std::move(*written);
}

}  // namespace

// Ignores the settings on disk and writes this whole object over them. A known field that another
// window changed since this object was loaded goes back to the value held here;
// change_file_blocking is the way to change one field and keep the rest.
CoreResult<void> Settings::save_blocking() const {
    auto r = write_settings([this](const Settings*) { return *this; });
    if (!r) return std::unexpected(r.error());
    return {};
}

// Applies the change to what the file holds now; start counts only when the file is missing or
// does not read. With theme "light" on disk, "dark" in start and a change that sets only language,
// the result keeps "light". The change can run again on a fresh copy, so it should depend on
// nothing but its argument.
CoreResult<Settings> Settings::change_file_blocking(const Change& change, const Settings& start) {
    return write_settings([&](const Settings* on_disk) {
        Settings next = on_disk ? *on_disk : start;
        change(next);
        return next;
    });
}

// Both parameters are taken by value and moved into the closure, so the pool thread works on its
// own copies and not on objects the caller may have changed or destroyed during the wait.
boost::asio::awaitable<CoreResult<Settings>> Settings::change_file(Change change, Settings start) {
    auto fn = [change = std::move(change), start = std::move(start)] { return change_file_blocking(change, start); };
    co_return co_await detail::on_blocking_pool(fn);
}

// On success this object takes over the written settings, including fields another window had
// changed in the file. On failure it stays as it was. It must outlive the wait, since the result
// is assigned to it afterwards.
boost::asio::awaitable<CoreResult<void>> Settings::update(Change change) {
    // Copied before the wait, so edits made to this object in the meantime do not reach the file
    // and are overwritten by the result.
    Settings start = *this;
    auto written = co_await change_file(std::move(change), std::move(start));
    if (!written) co_return std::unexpected(written.error());
    *this = std::move(*written);
    co_return CoreResult<void>{};
}

boost::asio::awaitable<CoreResult<Settings>> Settings::load() {
    auto fn = [] { return load_blocking(); };
    co_return co_await detail::on_blocking_pool(fn);
}

boost::asio::awaitable<CoreResult<void>> Settings::save() const {
    // Captures only the pointer, unlike change_file: the copy is made on the pool thread, so the
    // object must stay alive and unchanged until the wait ends.
    auto fn = [this] { return save_blocking(); };
    co_return co_await detail::on_blocking_pool(fn);
}

}  // namespace mavo_ai_core::config

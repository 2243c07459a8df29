#pragma once

// The records of a session file: the header (line 1) and the nine kinds of
// entry (every later line), with their compact one-line JSON forms.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mavo_ai_agent/types.hpp"
#include "mavo_base/json/value.hpp"
#include "mavo_base/time/time.hpp"
#include "mavo_ai_llm/lib/types.hpp"

namespace mavo_ai_core::session {

using mavo_ai_agent::AgentMessage;
using mavo_ai_agent::CustomMessageContent;
using mavo_ai_llm::ContentBlock;
using mavo_ai_llm::ThinkingLevel;
using Timestamp = mavo_base::time::UtcTime;
using Value = mavo_base::json::Value;

// Line 1 of a session file. `timestamp` is kept as text, never parsed.
struct SessionHeader {
    std::string type = "session";
    std::uint32_t version = 1;
    std::string id;
    std::string timestamp;
    std::string cwd;
    std::optional<std::string> parent_session;  // "parentSession"
    bool operator==(const SessionHeader&) const = default;

    std::string serialize() const;
};

struct CompactionDetails {
    std::vector<std::string> read_files;
    std::vector<std::string> modified_files;
    bool operator==(const CompactionDetails&) const = default;
};

struct BranchSummaryDetails {
    std::vector<std::string> read_files;
    std::vector<std::string> modified_files;
    bool operator==(const BranchSummaryDetails&) const = default;
};

struct MessageEntry {
    std::string id;
    std::optional<std::string> parent_id;
    Timestamp timestamp;
    AgentMessage message;
    bool operator==(const MessageEntry&) const = default;
};

struct CompactionEntry {
    std::string id;
    std::optional<std::string> parent_id;
    Timestamp timestamp;
    std::string summary;
    std::optional<std::string> first_kept_entry_id;
    std::uint64_t tokens_before = 0;
    std::optional<std::uint64_t> tokens_after;
    bool from_extension = false;
    std::optional<CompactionDetails> details;
    bool operator==(const CompactionEntry&) const = default;
};

struct BranchSummaryEntry {
    std::string id;
    std::optional<std::string> parent_id;
    Timestamp timestamp;
    std::string summary;
    std::string from_id;
    std::optional<BranchSummaryDetails> details;
    bool from_hook = false;
    bool operator==(const BranchSummaryEntry&) const = default;
};

struct ModelChangeEntry {
    std::string id;
    std::optional<std::string> parent_id;
    Timestamp timestamp;
    std::string provider;
    std::string model_id;
    bool operator==(const ModelChangeEntry&) const = default;
};

struct ThinkingLevelChangeEntry {
    std::string id;
    std::optional<std::string> parent_id;
    Timestamp timestamp;
    ThinkingLevel thinking_level = ThinkingLevel::Minimal;
    bool operator==(const ThinkingLevelChangeEntry&) const = default;
};

struct CustomEntry {
    std::string id;
    std::optional<std::string> parent_id;
    Timestamp timestamp;
    std::string custom_type;
    Value content;  // any JSON value, null included
    std::optional<std::string> display;
    std::optional<Value> details;
    bool operator==(const CustomEntry&) const = default;
};

struct CustomMessageEntry {
    std::string id;
    std::optional<std::string> parent_id;
    Timestamp timestamp;
    std::string custom_type;
    CustomMessageContent content;
    bool display = false;
    std::optional<Value> details;
    bool operator==(const CustomMessageEntry&) const = default;
};

struct LabelEntry {
    std::string id;
    std::optional<std::string> parent_id;
    Timestamp timestamp;
    std::string target_id;
    std::string label;
    bool operator==(const LabelEntry&) const = default;
};

struct SessionInfoEntry {
    std::string id;
    std::optional<std::string> parent_id;
    Timestamp timestamp;
    std::optional<std::string> name;
    bool operator==(const SessionInfoEntry&) const = default;
};

inline constexpr std::string_view kSessionStateType = "session_state";
inline constexpr std::string_view kSessionStartType = "session_start";

// One entry line: {"type": kind, "data": record}.
struct SessionEntry
    : std::variant<MessageEntry, CompactionEntry, BranchSummaryEntry, ModelChangeEntry, ThinkingLevelChangeEntry,
                   CustomEntry, CustomMessageEntry, LabelEntry, SessionInfoEntry> {
    using Variant = std::variant<MessageEntry, CompactionEntry, BranchSummaryEntry, ModelChangeEntry,
                                 ThinkingLevelChangeEntry, CustomEntry, CustomMessageEntry, LabelEntry,
                                 SessionInfoEntry>;
    using Variant::Variant;
    using Variant::operator=;
    SessionEntry() : Variant(MessageEntry{}) {}

    template <class T> bool is() const { return std::holds_alternative<T>(variant()); }
    template <class T> const T* get_if() const { return std::get_if<T>(&variant()); }
    template <class T> T* get_if() { return std::get_if<T>(&variant()); }
    const Variant& variant() const { return *this; }
    Variant& variant() { return *this; }

    const std::string& id() const;
    const std::optional<std::string>& parent_id() const;
    void set_parent_id(std::optional<std::string> parent);
    Timestamp timestamp() const;
    // The kind's name: "Message", "Compaction", ..., "SessionInfo".
    std::string_view kind_name() const;
    // A Custom entry of custom type "session_state" (exact comparison).
    bool is_session_state() const;
    // A Message entry whose message is an assistant message.
    bool is_assistant_message() const;

    // The line's text, without the line feed.
    std::string serialize() const;
    // Reads one line's text. Errors carry " at line L column C".
    static mavo_base::json::Result<SessionEntry> deserialize(std::string_view text);
    // Reads an entry held as a parsed value ({"type","data"} or [kind, data]).
    static mavo_base::json::Result<SessionEntry> from_value(const Value& value);
};

// What a line reads as when its kind is not known beforehand: a header
// (tried first) or an entry.
struct FileEntry : std::variant<SessionHeader, SessionEntry> {
    using Variant = std::variant<SessionHeader, SessionEntry>;
    using Variant::Variant;
    static mavo_base::json::Result<FileEntry> parse_line(std::string_view text);
};

// Writers and readers of the nested records, for callers that build lines.
std::string serialize_details(const CompactionDetails& details);
std::string serialize_details(const BranchSummaryDetails& details);
mavo_base::json::Result<CompactionDetails> compaction_details_from_value(const Value& value);
mavo_base::json::Result<BranchSummaryDetails> branch_summary_details_from_value(const Value& value);
std::string serialize_message(const AgentMessage& message);

// Entry timestamps: RFC 3339 in UTC ending in "Z" with 0, 3, 6 or 9 fraction
// digits. Header and session-state times end in "+00:00" instead.
std::string format_entry_time(Timestamp t);
std::string format_offset_time(Timestamp t);

// A fresh version-4 UUID in its 36-character lower-case form.
std::string new_id();

}  // namespace mavo_ai_core::session

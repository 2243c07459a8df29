// g++ 12 reports optional members of the message variant as maybe
// uninitialised when a record is built in place; they are always set.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "mavo_ai_core/session/types.hpp"

#include <array>
#include <utility>

#include "mavo_ai_llm/lib/json_forms.hpp"
#include "mavo_base/id/uuid.hpp"
#include "mavo_base/json/json.hpp"

namespace mj = mavo_base::json;

namespace mavo_ai_core::session {
namespace {

using EntryTimeCodec = mavo_ai_llm::TimestampCodec;

// The position is the variant index: kind_name looks up index() here, serialize writes the result
// as the tag, and with_kind turns the same number back into a record. Reordering one of them alone
// would make stored entries read back as another kind.
constexpr std::array<std::string_view, 9> kKindNames = {
    "Message", "Compaction", "BranchSummary", "ModelChange", "ThinkingLevelChange",
    "Custom",  "CustomMessage", "Label",      "SessionInfo",
};

// Every spelling a reader accepts, in table order, with its kind.
constexpr std::array<std::pair<std::string_view, int>, 19> kTagSpellings = {{
    {"Message", 0},
    {"message", 0},
    {"Compaction", 1},
    {"compaction", 1},
    {"BranchSummary", 2},
    {"branchSummary", 2},
    {"branch_summary", 2},
    {"ModelChange", 3},
    {"model_change", 3},
    {"ThinkingLevelChange", 4},
    {"thinking_level_change", 4},
    {"Custom", 5},
    {"custom", 5},
    {"CustomMessage", 6},
    {"custom_message", 6},
    {"Label", 7},
    {"label", 7},
    {"SessionInfo", 8},
    {"session_info", 8},
}};

// A case-sensitive search that gives -1 for an unknown spelling. Spellings of one kind share an
// index: branchSummary and branch_summary both give 2, and an entry read from either is written
// again as BranchSummary.
int tag_index(std::string_view s) {
    for (const auto& [name, idx] : kTagSpellings)
        if (name == s) return idx;
    return -1;
}

std::string unknown_tag(std::string_view s) {
    // The size is repeated from kTagSpellings: a twentieth spelling would be accepted by tag_index
    // but left out of this message until the number here grows too.
    std::array<std::string_view, 19> names;
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = kTagSpellings[i].first;
    return mj::err::unknown_variant(s, names.data(), names.size());
}

}  // namespace
}  // namespace mavo_ai_core::session

// ---------------------------------------------------------------------------
// Field tables.

namespace mavo_base::json {

using namespace mavo_ai_core::session;

// The strings are the keys of the JSON form, so a member may be renamed without touching stored
// data, but a key may not. The timestamp goes without the EntryTimeCodec that the entry records
// use.
template <>
struct Record<SessionHeader> {
    static constexpr std::string_view name = "SessionHeader";
    static auto fields() {
        using T = SessionHeader;
        return std::tuple{field("type", &T::type),
                          field("version", &T::version),
                          field("id", &T::id),
                          field("timestamp", &T::timestamp),
                          field("cwd", &T::cwd),
                          field("parentSession", &T::parent_session).omit_when_none()};
    }
};

template <>
struct Record<CompactionDetails> {
    static constexpr std::string_view name = "CompactionDetails";
    static auto fields() {
        using T = CompactionDetails;
        return std::tuple{field("read_files", &T::read_files), field("modified_files", &T::modified_files)};
    }
};

// Has the same keys as CompactionDetails but is a separate table, so a change to the keys of one
// leaves the other alone.
template <>
struct Record<BranchSummaryDetails> {
    static constexpr std::string_view name = "BranchSummaryDetails";
    static auto fields() {
        using T = BranchSummaryDetails;
        return std::tuple{field("read_files", &T::read_files), field("modified_files", &T::modified_files)};
    }
};

// Expands to the three fields the entry records share, with no closing comma, because it stands as
// the first arguments of a std::tuple. A record using it needs the members id, parent_id and
// timestamp, which the visitors in SessionEntry rely on as well.
#define TARNEL_ENTRY_HEAD(T)                                                   \
    field("id", &T::id), field("parent_id", &T::parent_id),                   \
        field("timestamp", &T::timestamp).template codec_as<EntryTimeCodec>()

template <>
struct Record<MessageEntry> {
    static constexpr std::string_view name = "MessageEntry";
    static auto fields() {
        using T = MessageEntry;
        return std::tuple{TARNEL_ENTRY_HEAD(T), field("message", &T::message)};
    }
};

template <>
struct Record<CompactionEntry> {
    static constexpr std::string_view name = "CompactionEntry";
    static auto fields() {
        using T = CompactionEntry;
        return std::tuple{TARNEL_ENTRY_HEAD(T),
                          field("summary", &T::summary),
                          field("first_kept_entry_id", &T::first_kept_entry_id).omit_when_none(),
                          field("tokens_before", &T::tokens_before),
                          field("tokens_after", &T::tokens_after).omit_when_none(),
                          field("from_extension", &T::from_extension, Read::Defaulted),
                          field("details", &T::details).omit_when_none()};
    }
};

template <>
struct Record<BranchSummaryEntry> {
    static constexpr std::string_view name = "BranchSummaryEntry";
    static auto fields() {
        using T = BranchSummaryEntry;
        return std::tuple{TARNEL_ENTRY_HEAD(T),
                          field("summary", &T::summary),
                          field("from_id", &T::from_id),
                          field("details", &T::details).omit_when_none(),
                          field("from_hook", &T::from_hook, Read::Defaulted)};
    }
};

template <>
struct Record<ModelChangeEntry> {
    static constexpr std::string_view name = "ModelChangeEntry";
    static auto fields() {
        using T = ModelChangeEntry;
        return std::tuple{TARNEL_ENTRY_HEAD(T), field("provider", &T::provider), field("model_id", &T::model_id)};
    }
};

template <>
struct Record<ThinkingLevelChangeEntry> {
    static constexpr std::string_view name = "ThinkingLevelChangeEntry";
    static auto fields() {
        using T = ThinkingLevelChangeEntry;
        return std::tuple{TARNEL_ENTRY_HEAD(T), field("thinking_level", &T::thinking_level)};
    }
};

template <>
struct Record<CustomEntry> {
    static constexpr std::string_view name = "CustomEntry";
    static auto fields() {
        using T = CustomEntry;
        return std::tuple{TARNEL_ENTRY_HEAD(T),
                          field("custom_type", &T::custom_type),
                          field("content", &T::content),
                          field("display", &T::display).omit_when_none(),
                          field("details", &T::details).omit_when_none()};
    }
};

// Differs from CustomEntry in display, which is marked omit_when_none there and is a plain field
// here.
template <>
struct Record<CustomMessageEntry> {
    static constexpr std::string_view name = "CustomMessageEntry";
    static auto fields() {
        using T = CustomMessageEntry;
        return std::tuple{TARNEL_ENTRY_HEAD(T),
                          field("custom_type", &T::custom_type),
                          field("content", &T::content),
                          field("display", &T::display),
                          field("details", &T::details).omit_when_none()};
    }
};

template <>
struct Record<LabelEntry> {
    static constexpr std::string_view name = "LabelEntry";
    static auto fields() {
        using T = LabelEntry;
        return std::tuple{TARNEL_ENTRY_HEAD(T), field("target_id", &T::target_id), field("label", &T::label)};
    }
};

template <>
struct Record<SessionInfoEntry> {
    static constexpr std::string_view name = "SessionInfoEntry";
    static auto fields() {
        using T = SessionInfoEntry;
        return std::tuple{TARNEL_ENTRY_HEAD(T), field("name", &T::name).omit_when_none()};
    }
};

#undef TARNEL_ENTRY_HEAD

}  // namespace mavo_base::json

namespace mavo_ai_core::session {
namespace {

// Switches the variant to a fresh record of kind idx and hands it to fn to fill in. The cases are
// spelled out because emplace needs its index at compile time. What out held before is lost, and
// after a failed read it may hold a half-filled record, so the caller must drop it, as deserialize
// and from_value do.
template <class Fn>
bool with_kind(int idx, SessionEntry& out, Fn&& fn) {
    switch (idx) {
        case 0: return fn(out.variant().emplace<0>());
        case 1: return fn(out.variant().emplace<1>());
        case 2: return fn(out.variant().emplace<2>());
        case 3: return fn(out.variant().emplace<3>());
        case 4: return fn(out.variant().emplace<4>());
        case 5: return fn(out.variant().emplace<5>());
        case 6: return fn(out.variant().emplace<6>());
        case 7: return fn(out.variant().emplace<7>());
        case 8: return fn(out.variant().emplace<8>());
        default: return false;
    }
}

// The lambda is generic because it is compiled once for each record type; the type of its argument
// picks the codec.
bool read_record_text(int idx, mj::TextReader& in, SessionEntry& out) {
    return with_kind(idx, out, [&](auto& rec) {
        using R = std::remove_cvref_t<decltype(rec)>;
        return mj::Codec<R>::read(in, rec);
    });
}

bool read_record_value(int idx, const Value& v, SessionEntry& out, std::string& e) {
    return with_kind(idx, out, [&](auto& rec) {
        using R = std::remove_cvref_t<decltype(rec)>;
        return mj::Codec<R>::read(v, rec, e);
    });
}

// A kind given as a parsed value: its spelling, a one-member object
// {"Message": null}, or (when `index_ok`) its index 0 to 8.
bool tag_from_value(const Value& t, bool index_ok, int& idx, std::string& e) {
    if (auto s = t.get_ptr<const Value::string_t*>()) {
        idx = tag_index(*s);
        if (idx < 0) e = unknown_tag(*s);
        return idx >= 0;
    }
    // An object such as {"label": null} gives 7; with another value or a second member it goes on
    // to the type error at the end.
    if (auto o = t.get_ptr<const Value::object_t*>(); o && o->size() == 1 && o->begin()->second.is_null()) {
        idx = tag_index(o->begin()->first);
        if (idx < 0) e = unknown_tag(o->begin()->first);
        return idx >= 0;
    }
    // As an index, 3 gives ModelChange. Negative numbers and fractions fall through to the type
    // error, while 9 and above get a range error. The bound is tested on the 64-bit value, before
    // the cast to int could shorten it.
    if (index_ok && (t.is_number_unsigned() || (t.is_number_integer() && t.get<std::int64_t>() >= 0))) {
        auto u = t.get<std::uint64_t>();
        if (u >= 9) {
            e = mj::err::invalid_value(mj::describe(t), "variant index 0 <= i < 9");
            return false;
        }
        idx = static_cast<int>(u);
        return true;
    }
    e = mj::err::invalid_type(mj::describe(t), "variant identifier");
    return false;
}

// A quoted spelling is matched without building a Value; other forms are parsed and passed to
// tag_from_value. Use idx only when this returns true.
bool read_tag_text(mj::TextReader& in, bool index_ok, int& idx) {
    if (in.peek() == '"') {
        std::string_view s;
        if (!in.read_key(s)) return false;
        idx = tag_index(s);
        if (idx < 0) return in.fail_consumed(unknown_tag(s));
        return true;
    }
    Value t;
    if (!in.parse_value(t)) return false;
    std::string e;
    if (!tag_from_value(t, index_ok, idx, e)) return in.fail_consumed(std::move(e));
    return true;
}

// Reads an entry in either of two shapes: a pair such as ["Label", {...}] or [7, {...}], or an
// object with the keys type and data in either order. An object's type may not be an index here.
bool read_entry_text(mj::TextReader& in, SessionEntry& out) {
    int c = in.peek();
    if (c == '[') {
        bool more;
        if (!in.array_begin(more)) return false;
        if (!more) return in.fail_consumed(mj::err::invalid_length(0, "tuple struct SessionEntry with 2 elements"));
        int idx;
        if (!read_tag_text(in, true, idx) || !in.array_next(more)) return false;
        if (!more) return in.fail_consumed(mj::err::invalid_length(1, "tuple struct SessionEntry with 2 elements"));
        if (!read_record_text(idx, in, out) || !in.array_next(more)) return false;
        if (more) {
            in.peek();
            return in.fail_peeked("trailing characters");
        }
        return true;
    }
    if (c != '{') {
        std::string w;
        if (!in.describe_value(w)) return false;
        return in.fail_consumed(mj::err::invalid_type(w, "struct SessionEntry"));
    }
    bool more;
    if (!in.object_begin(more)) return false;
    int idx = -1;
    bool seen_type = false, seen_data = false, held = false;
    Value data;
    // Members other than type and data are skipped, so an extra key does not make an entry
    // unreadable.
    while (more) {
        std::string_view k;
        if (!in.object_key(k)) return false;
        if (k == "type") {
            // A repeated key is refused rather than letting the last one win: a second type could
            // change the kind after data had been read as the first.
            if (seen_type) return in.fail_consumed(mj::err::duplicate_field("type"));
            seen_type = true;
            if (!in.object_colon() || !read_tag_text(in, false, idx)) return false;
        } else if (k == "data") {
            if (seen_data) return in.fail_consumed(mj::err::duplicate_field("data"));
            seen_data = true;
            if (!in.object_colon()) return false;
            // The kind decides which record to fill. With type first, data is read straight into
            // it; with data first, the value is kept until the object ends, since type may still
            // follow.
            if (seen_type) {
                if (!read_record_text(idx, in, out)) return false;
            } else {
                if (!in.parse_value(data)) return false;
                held = true;
            }
        } else if (!in.object_colon() || !in.skip_value()) {
            return false;
        }
        if (!in.object_next(more)) return false;
    }
    // Checked in this order, so an empty object is reported as lacking type, not data.
    if (!seen_type) return in.fail_consumed(mj::err::missing_field("type"));
    if (!seen_data) return in.fail_consumed(mj::err::missing_field("data"));
    if (held) {
        std::string e;
        if (!read_record_value(idx, data, out, e)) return in.fail_consumed(std::move(e));
    }
    return true;
}

// Does for a parsed Value what read_entry_text does for text. Members are looked up by name, so
// their order does not matter. An object's type may be an index here: 7 names a Label, where the
// text reader takes indices only in the pair shape.
bool read_entry_value(const Value& v, SessionEntry& out, std::string& e) {
    if (auto a = v.get_ptr<const Value::array_t*>()) {
        if (a->size() != 2) {
            e = mj::err::invalid_length(a->size(), "tuple struct SessionEntry with 2 elements");
            return false;
        }
        int idx;
        return tag_from_value((*a)[0], true, idx, e) && read_record_value(idx, (*a)[1], out, e);
    }
    auto o = v.get_ptr<const Value::object_t*>();
    if (!o) {
        e = mj::err::invalid_type(mj::describe(v), "struct SessionEntry");
        return false;
    }
    auto t = o->find("type");
    if (t == o->end()) {
        e = mj::err::missing_field("type");
        return false;
    }
    int idx;
    if (!tag_from_value(t->second, true, idx, e)) return false;
    auto d = o->find("data");
    if (d == o->end()) {
        e = mj::err::missing_field("data");
        return false;
    }
    return read_record_value(idx, d->second, out, e);
}

}  // namespace

// ---------------------------------------------------------------------------

std::string SessionHeader::serialize() const { return mj::to_text(*this); }

// The written return type matters: without it the lambda would return a copy, and the reference
// handed out would dangle. The reference is good only while this entry keeps its record.
const std::string& SessionEntry::id() const {
    return std::visit([](const auto& r) -> const std::string& { return r.id; }, variant());
}

const std::optional<std::string>& SessionEntry::parent_id() const {
    return std::visit([](const auto& r) -> const std::optional<std::string>& { return r.parent_id; }, variant());
}

// Moving inside the lambda is fine because visit calls it once, for the record held. An empty
// optional makes the entry a root, where get_path_to stops.
void SessionEntry::set_parent_id(std::optional<std::string> parent) {
    std::visit([&](auto& r) { r.parent_id = std::move(parent); }, variant());
}

Timestamp SessionEntry::timestamp() const {
    return std::visit([](const auto& r) { return r.timestamp; }, variant());
}

std::string_view SessionEntry::kind_name() const { return kKindNames[index()]; }

// Looks at the type alone. SessionTree::active_leaf_from_state also checks the content, so true
// here does not promise an active leaf.
bool SessionEntry::is_session_state() const {
    auto c = get_if<CustomEntry>();
    return c && c->custom_type == kSessionStateType;
}

bool SessionEntry::is_assistant_message() const {
    auto m = get_if<MessageEntry>();
    return m && m->message.is<mavo_ai_agent::AssistantMessageData>();
}

// Writes type before data, the order that lets read_entry_text fill the record without an
// intermediate Value.
std::string SessionEntry::serialize() const {
    std::string s;
    s.reserve(128);
    mj::Writer w(s, false);
    w.begin_object();
    w.key("type");
    w.string(kind_name());
    w.key("data");
    std::visit(
        [&](const auto& r) {
            using R = std::remove_cvref_t<decltype(r)>;
            mj::Codec<R>::write(w, r);
        },
        variant());
    w.end_object();
    return s;
}

mj::Result<SessionEntry> SessionEntry::deserialize(std::string_view text) {
    mj::TextReader in(text);
    SessionEntry out;
    if (!read_entry_text(in, out) || !in.finish()) return std::unexpected(in.error());
    return out;
}

mj::Result<SessionEntry> SessionEntry::from_value(const Value& value) {
    SessionEntry out;
    std::string e;
    if (!read_entry_value(value, out, e)) return std::unexpected(mj::Error{std::move(e)});
    return out;
}

// Tries the line as a header first and then as an entry, both from one parsed Value. Malformed
// JSON returns the parser's error; a line that parses but fits neither gets the general message,
// and the particular reasons of the two attempts are dropped.
mj::Result<FileEntry> FileEntry::parse_line(std::string_view text) {
    auto v = mj::parse(text);
    if (!v) return std::unexpected(v.error());
    if (auto h = mj::from_value<SessionHeader>(*v)) return FileEntry(std::move(*h));
    if (auto e = SessionEntry::from_value(*v)) return FileEntry(std::move(*e));
    return std::unexpected(mj::Error{"data did not match any variant of untagged enum FileEntry"});
}

std::string serialize_details(const CompactionDetails& details) { return mj::to_text(details); }
std::string serialize_details(const BranchSummaryDetails& details) { return mj::to_text(details); }

// The caller must know which details it holds: both types have the same keys, so the value itself
// cannot tell them apart.
mj::Result<CompactionDetails> compaction_details_from_value(const Value& value) {
    return mj::from_value<CompactionDetails>(value);
}
mj::Result<BranchSummaryDetails> branch_summary_details_from_value(const Value& value) {
    return mj::from_value<BranchSummaryDetails>(value);
}

std::string serialize_message(const AgentMessage& message) { return mavo_ai_agent::write_agent_message(message); }

std::string format_entry_time(Timestamp t) { return mavo_base::time::format_rfc3339(t); }
// Gives the same moment as format_entry_time, but asks for the PlusZero mark in place of the
// formatter's default.
std::string format_offset_time(Timestamp t) {
    return mavo_base::time::format_rfc3339(t, mavo_base::time::UtcMark::PlusZero);
}

// Version 4 UUIDs are random, so comparing ids says nothing about which entry came first.
std::string new_id() { return mavo_base::id::new_uuid_v4(); }

}  // namespace mavo_ai_core::session

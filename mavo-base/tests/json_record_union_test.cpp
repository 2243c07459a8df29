// Tagged, adjacently tagged and untagged unions read and written through the field tables.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mavo_base/json/json.hpp"

#include "json_record_test_support.hpp"

namespace mj = mavo_base::json;
using namespace json_record_test_support;

// ---------------------------------------------------------------------------
// A message union shaped like the stored conversation message.

namespace msg {

// Stand-in for a date-time codec: accepts strings that end in "Z".
struct Stamp {
    std::string text;
    // Compares the stored characters, so two spellings of the same moment are not equal.
    friend bool operator==(const Stamp&, const Stamp&) = default;
};
// MappedCodec takes the codec itself as a parameter and reads a JSON string before decode sees it.
// A number therefore fails with "expected a string", and a string that decode refuses fails with
// the message left in e.
struct StampCodec : mj::MappedCodec<StampCodec, Stamp> {
    static bool decode(const std::string& s, Stamp& out, std::string& e) {
        // The empty check has to come first, since back() on an empty string is undefined
        // behavior. "2025-03-01T08:15:30" is refused for its missing Z; nothing else about the
        // date is examined.
        if (s.empty() || s.back() != 'Z') {
            e = "input contains invalid characters";
            return false;
        }
        out.text = s;
        return true;
    }
    // Returns the characters unchanged, so a stamp that was read is written back identically.
    static std::string encode(const Stamp& s) { return s.text; }
};

struct Text {
    std::string text;
    std::optional<std::string> signature;
    static constexpr std::string_view json_name = "Text";
    static auto json_fields() {
        // omit_when_none drops the key when the optional is empty. It tests for absence, not
        // emptiness: a signature holding "" is still written.
        return std::tuple{mj::field("text", &Text::text), mj::field("signature", &Text::signature).omit_when_none()};
    }
};
struct ToolCall {
    std::string id;
    std::string name;
    // Holds arbitrary JSON without a schema. Its keys come out sorted, so {"z":1,"a":...} is
    // written with "a" first.
    mj::Value arguments;
    std::optional<std::string> thought_signature;
    static constexpr std::string_view json_name = "ToolCall";
    static auto json_fields() {
        using T = ToolCall;
        return std::tuple{mj::field("id", &T::id), mj::field("name", &T::name), mj::field("arguments", &T::arguments),
                          mj::field("thought_signature", &T::thought_signature).omit_when_none()};
    }
};
struct ContentBlock : std::variant<Text, ToolCall> {
    using variant::variant;
    static mj::TaggedSpec json_union() {
        using namespace mj;
        // NumericTag::FromValue lets a Value select an alternative by its index: "type":1 is the
        // second one, toolCall. The text reader refuses the same number.
        return tagged_union("ContentBlock", "type", NumericTag::FromValue, inline_variant("text"),
                            inline_variant("toolCall"));
    }
};

// There is no tag, so the shape of the JSON decides: "Hi" becomes the string, [] the vector of
// blocks, and 5 fits neither. The name given to untagged_union appears in that error.
struct CustomContent : std::variant<std::string, std::vector<ContentBlock>> {
    using variant::variant;
    static mj::UntaggedSpec json_union() { return mj::untagged_union("CustomMessageContent"); }
};

struct UserMessageData {
    std::vector<ContentBlock> content;
    Stamp timestamp;
    static constexpr std::string_view json_name = "UserMessageData";
    static auto json_fields() {
        using T = UserMessageData;
        return std::tuple{mj::field("content", &T::content), mj::field("timestamp", &T::timestamp).codec_as<StampCodec>()};
    }
};
struct AssistantMessageData {
    std::vector<ContentBlock> content;
    Stamp timestamp;
    // Without omit_when_none an empty provider or model is written as null, in contrast to the
    // optional signature in Text.
    std::optional<std::string> provider;
    std::optional<std::string> model;
    static constexpr std::string_view json_name = "AssistantMessageData";
    static auto json_fields() {
        using T = AssistantMessageData;
        return std::tuple{mj::field("content", &T::content), mj::field("timestamp", &T::timestamp).codec_as<StampCodec>(),
                          mj::field("provider", &T::provider), mj::field("model", &T::model)};
    }
};
struct CompactionSummary {
    std::string summary;
    std::uint64_t tokens_before = 0;
    Stamp timestamp;
    static constexpr std::string_view json_name = "CompactionSummary";
    static auto json_fields() {
        using T = CompactionSummary;
        return std::tuple{mj::field("summary", &T::summary), mj::field("tokens_before", &T::tokens_before),
                          mj::field("timestamp", &T::timestamp).codec_as<StampCodec>()};
    }
};
struct Custom {
    std::string custom_type;
    CustomContent content;
    bool display = false;
    // An absent details key reads as empty and is written back as null, so the output can hold a
    // key that the input did not.
    std::optional<mj::Value> details;
    Stamp timestamp;
    static constexpr std::string_view json_name = "Custom";
    static auto json_fields() {
        using T = Custom;
        return std::tuple{mj::field("custom_type", &T::custom_type), mj::field("content", &T::content),
                          mj::field("display", &T::display), mj::field("details", &T::details),
                          mj::field("timestamp", &T::timestamp).codec_as<StampCodec>()};
    }
};
struct BashExecution {
    std::string command;
    std::optional<std::int32_t> exit_code;
    Stamp timestamp;
    static constexpr std::string_view json_name = "BashExecution";
    static auto json_fields() {
        using T = BashExecution;
        return std::tuple{mj::field("command", &T::command), mj::field("exit_code", &T::exit_code),
                          mj::field("timestamp", &T::timestamp).codec_as<StampCodec>()};
    }
};

// The order of the alternatives is the numeric tag seen by the Value reader: 3 selects Custom, and
// 7 fails against 0 <= i < 5. Inserting an alternative in the middle renumbers the ones after it
// and has to be matched in json_union.
struct AgentMessage : std::variant<UserMessageData, AssistantMessageData, CompactionSummary, Custom, BashExecution> {
    using variant::variant;
    static mj::TaggedSpec json_union() {
        using namespace mj;
        // The first text is the one written and the others are accepted as well when reading:
        // "user" is read, then written as "User". The two variant kinds differ in their array
        // errors. A record variant is named by its struct, "struct UserMessageData", and an inline
        // one by its union, "struct variant AgentMessage::BashExecution".
        return tagged_union("AgentMessage", "role", NumericTag::FromValue, record_variant("User", "user"),
                            record_variant("Assistant", "assistant"),
                            inline_variant("CompactionSummary", "compactionSummary", "compactionsummary"),
                            inline_variant("Custom", "custom"),
                            inline_variant("BashExecution", "bashExecution", "bashexecution"));
    }
};

}  // namespace msg

// ---------------------------------------------------------------------------

namespace json_record_union_test {
// The quotes are part of the string, so it can be spliced into JSON text as a complete value. It
// is 22 characters long, which the expected columns after it rely on.
const std::string kTs = R"("2025-03-01T08:15:30Z")";
// Follows the declaration order in AgentMessage::json_union, with the written text of each
// alternative before its aliases, and has to change together with it.
std::string roles_list() {
    return "`User`, `user`, `Assistant`, `assistant`, `CompactionSummary`, `compactionSummary`, "
           "`compactionsummary`, `Custom`, `custom`, `BashExecution`, `bashExecution`, `bashexecution`";
}
}  // namespace
using namespace json_record_union_test;

TEST(JsonRecord, TaggedUnionReads) {
    // As with plain records, a repeated role passes through a Value and fails from text. Numeric
    // tags also split the readers: 3 works from a Value alone, while -1 is no index for either.
    // Array lengths leave out the tag: ["User",[],stamp,1,2] has four elements after it where two
    // are expected. A failure inside the untagged content is reported as one general message,
    // without the reasons of the single alternatives.
    const std::vector<Case> cases = {
        {R"({"content":[],"timestamp":)" + kTs + R"(,"role":"user"})", "OK", "OK"},
        {R"({"role":"User","content":[{"text":"Hi","type":"text"}],"timestamp":)" + kTs + "}", "OK", "OK"},
        {R"({"role":"User","content":[],"timestamp":)" + kTs + R"(,"extra":1,"Role":"Assistant"})", "OK", "OK"},
        {R"({"role":"USER","content":[],"timestamp":)" + kTs + "}",
         "unknown variant `USER`, expected one of " + roles_list(),
         "unknown variant `USER`, expected one of " + roles_list() + " at line 1 column 14"},
        {R"({"role":"User","role":"User","content":[],"timestamp":)" + kTs + "}", "OK",
         "duplicate field `role` at line 1 column 21"},
        {R"({"content":[],"timestamp":)" + kTs + "}", "missing field `role`",
         "missing field `role` at line 1 column 49"},
        {R"({"role":"User","content":"Hi","timestamp":)" + kTs + "}",
         "invalid type: string \"Hi\", expected a sequence",
         "invalid type: string \"Hi\", expected a sequence at line 1 column 29"},
        {R"({"role":"User","content":[],"timestamp":1700000000000})",
         "invalid type: integer `1700000000000`, expected a string",
         "invalid type: integer `1700000000000`, expected a string at line 1 column 53"},
        {R"({"role":"User","content":[],"timestamp":"2025-03-01T08:15:30"})", "input contains invalid characters",
         "input contains invalid characters at line 1 column 61"},
        {R"({"role":"User","content":[{"type":"text"}],"timestamp":)" + kTs + "}", "missing field `text`",
         "missing field `text` at line 1 column 41"},
        {R"({"role":"User","content":[{"type":"Text","text":"x"}],"timestamp":)" + kTs + "}",
         "unknown variant `Text`, expected one of `text`, `toolCall`",
         "unknown variant `Text`, expected one of `text`, `toolCall` at line 1 column 40"},
        {R"({"role":"User","content":[{"type":1,"id":"c1","name":"read","arguments":{}}],"timestamp":)" + kTs + "}",
         "OK", "invalid type: integer `1`, expected variant identifier at line 1 column 35"},
        {R"({"role":3,"custom_type":"n","content":"Hi","display":false,"timestamp":)" + kTs + "}", "OK",
         "invalid type: integer `3`, expected variant identifier at line 1 column 9"},
        {R"({"role":7})", "invalid value: integer `7`, expected variant index 0 <= i < 5",
         "invalid type: integer `7`, expected variant identifier at line 1 column 9"},
        {R"({"role":-1})", "invalid type: integer `-1`, expected variant identifier",
         "invalid type: integer `-1`, expected variant identifier at line 1 column 10"},
        {R"({"role":"CompactionSummary","summary":"s","tokens_before":-1,"timestamp":)" + kTs + "}",
         "invalid value: integer `-1`, expected u64",
         "invalid value: integer `-1`, expected u64 at line 1 column 60"},
        {R"({"role":"compactionsummary","summary":"s","tokens_before":18446744073709551615,"timestamp":)" + kTs + "}",
         "OK", "OK"},
        {R"({"role":"BashExecution","command":"dir","timestamp":)" + kTs + "}", "OK", "OK"},
        {R"({"role":"BashExecution","command":"dir","exit_code":3000000000,"timestamp":)" + kTs + "}",
         "invalid value: integer `3000000000`, expected i32",
         "invalid value: integer `3000000000`, expected i32 at line 1 column 62"},
        {R"({"role":"Custom","custom_type":"n","content":5,"display":true,"timestamp":)" + kTs + "}",
         "data did not match any variant of untagged enum CustomMessageContent",
         "data did not match any variant of untagged enum CustomMessageContent at line 1 column 46"},
        {R"({"role":"Custom","custom_type":"n","content":[],"display":true,"timestamp":)" + kTs + "}", "OK", "OK"},
        {R"(["User",[],)" + kTs + "]", "OK", "OK"},
        {R"(["User",[]])", "invalid length 1, expected struct UserMessageData with 2 elements",
         "invalid length 1, expected struct UserMessageData with 2 elements at line 1 column 11"},
        {R"(["User",[],)" + kTs + ",1,2]", "invalid length 4, expected 2 elements in sequence",
         "invalid length 4, expected 2 elements in sequence at line 1 column 38"},
        {R"(["BashExecution","ls"])",
         "invalid length 1, expected struct variant AgentMessage::BashExecution with 3 elements",
         "invalid length 1, expected struct variant AgentMessage::BashExecution with 3 elements at line 1 column 22"},
        {"[]", "missing field `role`", "missing field `role` at line 1 column 2"},
        {"true", "invalid type: boolean `true`, expected internally tagged enum AgentMessage",
         "invalid type: boolean `true`, expected internally tagged enum AgentMessage at line 1 column 4"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(value_error<msg::AgentMessage>(c.input), c.from_value) << c.input;
        EXPECT_EQ(text_error<msg::AgentMessage>(c.input), c.from_text) << c.input;
    }
}

TEST(JsonRecord, TaggedUnionWrites) {
    // The braces fill the members in declaration order: content, timestamp, provider, model. The
    // thought signature is an empty string and not nullopt, so it has to show up in the output,
    // while the missing signature of Text must not.
    msg::AgentMessage m = msg::AssistantMessageData{
        {msg::Text{"Hi", std::nullopt}, msg::ToolCall{"c1", "read", *mj::parse(R"({"z":1,"a":"{\"p\":1}"})"), ""}},
        {"2025-03-01T08:15:30Z"},
        std::nullopt,
        std::nullopt};
    const std::string text = mj::to_text(m);
    // The tag leads, followed by the fields in table order. The argument "a" contains JSON inside
    // a string and has to stay an escaped string rather than turn into an object.
    EXPECT_EQ(text,
              R"({"role":"Assistant","content":[{"type":"text","text":"Hi"},{"type":"toolCall","id":"c1",)"
              R"("name":"read","arguments":{"a":"{\"p\":1}","z":1},"thought_signature":""}],)"
              R"("timestamp":"2025-03-01T08:15:30Z","provider":null,"model":null})");
    auto back = mj::from_text<msg::AgentMessage>(text);
    ASSERT_TRUE(back) << back.error().message;
    // Comparing the second text covers all members at once, without needing equality operators on
    // the message types.
    EXPECT_EQ(mj::to_text(*back), text);

    auto lower = mj::from_text<msg::AgentMessage>(R"({"content":[],"timestamp":)" + kTs + R"(,"role":"user"})");
    ASSERT_TRUE(lower);
    // The alias is not remembered: the lower-case role that was read comes out as the first text
    // of its variant, and moves to the front.
    EXPECT_EQ(mj::to_text(*lower), R"({"role":"User","content":[],"timestamp":"2025-03-01T08:15:30Z"})");

    auto custom = mj::from_value<msg::AgentMessage>(
        *mj::parse(R"({"role":"Custom","custom_type":"note","content":"Hi","display":false,"timestamp":)" + kTs + "}"));
    ASSERT_TRUE(custom);
    EXPECT_EQ(mj::to_text(*custom),
              R"({"role":"Custom","custom_type":"note","content":"Hi","display":false,"details":null,)"
              R"("timestamp":"2025-03-01T08:15:30Z"})");
}

// ---------------------------------------------------------------------------
// Tag and payload side by side, and an untagged choice between records.

namespace sess {

struct LabelEntry {
    std::string id;
    std::string label;
    static constexpr std::string_view json_name = "LabelEntry";
    static auto json_fields() {
        return std::tuple{mj::field("id", &LabelEntry::id), mj::field("label", &LabelEntry::label)};
    }
};
struct InfoEntry {
    std::string id;
    std::optional<std::string> name;
    // This name differs from the C++ type, and so does the "SessionEntry" given to the union
    // below. Error texts use these names, so renaming a type does not alter them.
    static constexpr std::string_view json_name = "SessionInfoEntry";
    static auto json_fields() {
        return std::tuple{mj::field("id", &InfoEntry::id), mj::field("name", &InfoEntry::name).omit_when_none()};
    }
};
// The payload sits under its own "data" key next to the tag instead of sharing an object with it,
// so its fields cannot collide with "type". The array form is [tag, payload], as in
// ["Label",["a","x"]].
struct Entry : std::variant<LabelEntry, InfoEntry> {
    using variant::variant;
    static mj::AdjacentSpec json_union() {
        using namespace mj;
        return adjacent_union("SessionEntry", "type", "data", record_variant("Label", "label"),
                              record_variant("SessionInfo", "session_info"));
    }
};
struct Header {
    // An ordinary string field, not a tag, so it accepts any text. What keeps a label entry from
    // reading as a Header is the lack of version and id at the top level.
    std::string type;
    std::uint32_t version = 0;
    std::string id;
    static constexpr std::string_view json_name = "SessionHeader";
    static auto json_fields() {
        return std::tuple{mj::field("type", &Header::type), mj::field("version", &Header::version),
                          mj::field("id", &Header::id)};
    }
};
struct FileEntry : std::variant<Header, Entry> {
    using variant::variant;
    static mj::UntaggedSpec json_union() { return mj::untagged_union("FileEntry"); }
};

}  // namespace sess

TEST(JsonRecord, AdjacentUnion) {
    const std::string info = "unknown variant `modelChange`, expected one of `Label`, `label`, `SessionInfo`, "
                             "`session_info`";
    // A repeated "data" key shows the rule for Values again: the last one, {}, replaces the good
    // payload, and id is then missing. When the payload comes before the tag, its errors keep
    // their own place in the text: in {"data":{"id":"a"},"type":"Label"} the missing label is
    // reported at column 18, the end of the payload, although the tag follows later.
    const std::vector<Case> cases = {
        {R"({"type":"Label","data":{"id":"a","label":"x"}})", "OK", "OK"},
        {R"({"data":{"id":"a","label":"x"},"x":[1],"type":"label"})", "OK", "OK"},
        {R"({"type":"session_info","data":{"id":"a","name":null}})", "OK", "OK"},
        {R"({"type":"modelChange","data":{}})", info, info + " at line 1 column 21"},
        {R"({"type":"Label","type":"Label","data":{"id":"a","label":"x"}})", "OK",
         "duplicate field `type` at line 1 column 22"},
        {R"({"data":{"id":"a","label":"x"},"data":{},"type":"Label"})", "missing field `id`",
         "duplicate field `data` at line 1 column 37"},
        {R"({"type":"Label"})", "missing field `data`", "missing field `data` at line 1 column 16"},
        {R"({"data":{}})", "missing field `type`", "missing field `type` at line 1 column 11"},
        {R"({"data":{"id":"a"},"type":"Label"})", "missing field `label`", "missing field `label` at line 1 column 18"},
        {R"({"type":"Label","data":{"id":"a"}})", "missing field `label`", "missing field `label` at line 1 column 33"},
        {R"(["Label",["a","x"]])", "OK", "OK"},
        {"7", "invalid type: integer `7`, expected adjacently tagged enum SessionEntry",
         "invalid type: integer `7`, expected adjacently tagged enum SessionEntry at line 1 column 1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(value_error<sess::Entry>(c.input), c.from_value) << c.input;
        EXPECT_EQ(text_error<sess::Entry>(c.input), c.from_text) << c.input;
    }
    // Both orders are reversed here, payload before tag and label before id, and writing brings
    // back the declared order.
    auto e = mj::from_text<sess::Entry>(R"({"data":{"label":"x","id":"a"},"type":"Label"})");
    ASSERT_TRUE(e);
    EXPECT_EQ(mj::to_text(*e), R"({"type":"Label","data":{"id":"a","label":"x"}})");
    // The empty name is left out through the Value as well, so omit_when_none holds for both
    // writers.
    EXPECT_EQ(mj::write_compact(mj::to_value(sess::Entry{sess::InfoEntry{"i", std::nullopt}})),
              R"({"data":{"id":"i"},"type":"SessionInfo"})");
}

TEST(JsonRecord, UntaggedUnionTriesEachAlternative) {
    // The stray "data" is an unknown key to Header and is skipped. Entry could not take this
    // input, as "session" is not one of its tags.
    auto h = mj::from_text<sess::FileEntry>(R"({"type":"session","version":1,"id":"s","data":5})");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->index(), 0u);
    auto e = mj::from_text<sess::FileEntry>(R"({"type":"Label","data":{"id":"a","label":"x"}})");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->index(), 1u);
    // a repeated key is seen when reading from text, not through a Value
    const std::string dup = R"({"type":"Label","type":"Label","data":{"id":"a","label":"x"}})";
    // Column 61 is the closing brace of the whole object. Entry on its own would name the repeated
    // key at column 22, but the union reports its general error where the value ends.
    EXPECT_EQ(text_error<sess::FileEntry>(dup),
              "data did not match any variant of untagged enum FileEntry at line 1 column 61");
    EXPECT_EQ(value_error<sess::FileEntry>(dup), "OK");
    // Header fails on the negative version and Entry on the missing tag; neither reason reaches
    // the caller.
    EXPECT_EQ(value_error<sess::FileEntry>(R"({"version":-1})"),
              "data did not match any variant of untagged enum FileEntry");
    // syntax errors are reported as such
    EXPECT_EQ(text_error<sess::FileEntry>(R"({"type":)"), "EOF while parsing a value at line 1 column 8");
}

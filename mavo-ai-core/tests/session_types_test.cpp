/*
 * Pins down the JSON text of session headers and entries: how each kind is written, which
 * spellings and shapes are accepted, and what the error says when a line is refused. Most tests
 * run tables of raw strings through SessionEntry::deserialize, which reads one entry, or
 * FileEntry::parse_line, which yields either a header or an entry. Written text is compared
 * exactly, so key order, escaping and the choice between null and a missing key are all part of
 * the format. Existing session files depend on these forms being readable.
 */
#include <gtest/gtest.h>

#include "mavo_ai_core/session/types.hpp"
#include "session_test_support.hpp"

namespace session_types_test {

using namespace tarnel_test;
using ses::FileEntry;
using ses::SessionEntry;
using ses::SessionHeader;

// The keys that lead the data object, in the order the writer puts them, so that a line built from
// them can be compared with serialized output.
const std::string kHead = R"("id":"e1","parent_id":null,"timestamp":"2024-01-01T19:04:05Z")";

// The rest is appended directly after the leading keys, so it must be empty or begin with a comma.
std::string line(std::string_view tag, std::string_view rest) {
    return std::string(R"({"type":")") + std::string(tag) + R"(","data":{)" + kHead + std::string(rest) + "}}";
}

TEST(SessionTypes, HeaderWritesKeysInOrderAndLeavesOutAbsentParent) {
    SessionHeader h{"session", 1, "abc", "2025-03-01T10:20:30+00:00", "/w", std::nullopt};
    EXPECT_EQ(h.serialize(),
              R"({"type":"session","version":1,"id":"abc","timestamp":"2025-03-01T10:20:30+00:00","cwd":"/w"})");
    // The parent key is written only when set, and then last. This differs from an entry's
    // parent_id, which is written as null when absent.
    h.parent_session = "p";
    EXPECT_EQ(h.serialize(),
              R"({"type":"session","version":1,"id":"abc","timestamp":"2025-03-01T10:20:30+00:00","cwd":"/w",)"
              R"("parentSession":"p"})");
}

TEST(SessionTypes, HeaderLinesReadOrRefused) {
    struct Case {
        std::string text;
        bool header;
    };
    // Version 2 and type "other" are accepted, so neither value is checked, only that the fields
    // are there with the right JSON type. A negative version, a version in quotes and a missing
    // cwd are refused.
    const Case cases[] = {
        {R"({"type":"session","version":1,"id":"a","timestamp":"t","cwd":"c"})", true},
        {R"({"type":"session","version":1,"id":"a","timestamp":"t","cwd":"c","parentSession":null})", true},
        {R"({"type":"session","version":2,"id":"a","timestamp":"t","cwd":"c"})", true},
        {R"({"type":"other","version":1,"id":"a","timestamp":"t","cwd":"c","data":{}})", true},
        {R"({"type":"session","version":-1,"id":"a","timestamp":"t","cwd":"c"})", false},
        {R"({"type":"session","version":"1","id":"a","timestamp":"t","cwd":"c"})", false},
        {R"({"type":"session","version":1,"id":"a","timestamp":"t"})", false},
    };
    for (const auto& c : cases) {
        auto r = FileEntry::parse_line(c.text);
        // The result is tested first because the variant may be examined only when parsing
        // succeeded.
        bool is_header = r && std::holds_alternative<SessionHeader>(*r);
        EXPECT_EQ(is_header, c.header) << c.text;
        // A line that fits neither form gets this general message, which does not say which field
        // was at fault.
        if (!r) {
            EXPECT_EQ(r.error().message, "data did not match any variant of untagged enum FileEntry") << c.text;
        }
    }
    // An explicit null for the parent reads the same as a missing key.
    auto r = FileEntry::parse_line(R"({"type":"session","version":1,"id":"a","timestamp":"t","cwd":"c","parentSession":null})");
    EXPECT_FALSE(std::get<SessionHeader>(*r).parent_session.has_value());
}

TEST(SessionTypes, EveryEntryKindRoundTrips) {
    // Every text is already in the writer's own form, with optional keys shown both absent and
    // present. Entries drop most absent values, but the shell message in the last case writes its
    // own as null. The fractions .250 and .000250 must return with the same number of digits, and
    // a custom content of null must be kept, as that field is required.
    const std::string lines[] = {
        line("Message", R"(,"message":{"role":"User","content":[{"type":"text","text":"hi"}],)"
                        R"("timestamp":"2024-01-01T19:04:05.250Z"})"),
        line("Compaction", R"(,"summary":"s","tokens_before":12,"from_extension":false)"),
        line("Compaction", R"(,"summary":"s","first_kept_entry_id":"k","tokens_before":12,"tokens_after":3,)"
                           R"("from_extension":true,"details":{"read_files":["a"],"modified_files":[]})"),
        line("BranchSummary", R"(,"summary":"s","from_id":"f","from_hook":false)"),
        line("ModelChange", R"(,"provider":"p","model_id":"m")"),
        line("ThinkingLevelChange", R"(,"thinking_level":"Xhigh")"),
        line("Custom", R"(,"custom_type":"c","content":null)"),
        line("Custom", R"(,"custom_type":"c","content":{"a":[1,2]},"display":"d","details":{"x":true})"),
        line("CustomMessage", R"(,"custom_type":"c","content":"text","display":true)"),
        line("CustomMessage", R"(,"custom_type":"c","content":[{"type":"text","text":"a"}],"display":false,)"
                              R"("details":5)"),
        line("Label", R"(,"target_id":"t","label":"l")"),
        line("SessionInfo", R"(,"name":"n")"),
        line("SessionInfo", ""),
        R"({"type":"Message","data":{"id":"e1","parent_id":"p","timestamp":"2024-01-01T19:04:05Z",)"
        R"("message":{"role":"BashExecution","command":"ls","output":null,"exit_code":-1,"cancelled":null,)"
        R"("truncated":false,"full_output_path":null,"timestamp":"2024-01-01T19:04:05.000250Z"}}})",
    };
    for (const auto& text : lines) {
        auto e = SessionEntry::deserialize(text);
        ASSERT_TRUE(e) << text << "\n" << e.error().message;
        // Comparing text catches a reordered key or an added null, which a comparison of the
        // parsed values alone would miss.
        EXPECT_EQ(e->serialize(), text);
        // Parsing the output once more checks equality of the entry values as well as of the text.
        auto again = SessionEntry::deserialize(e->serialize());
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *e);
    }
}

// A field that may be left out does not always accept null: tokens_after and name do, while
// from_extension and from_hook may be absent but not null. Token counts must be whole,
// non-negative JSON numbers, so 12.0, -1 and "12" are all refused. Unknown keys are ignored.
TEST(SessionTypes, EntryRecordsAcceptedOrRefused) {
    struct Case {
        std::string text;
        // A "?" means the text must be refused but the wording is not compared.
        std::string error;  // empty: accepted
    };
    // Tags are matched against a fixed list of spellings: "label", "branch_summary" and
    // "branchSummary" are read, "modelChange" is not. An empty id is accepted, a missing or
    // repeated one is refused, and parent_id may be absent. The type may come after the data. In
    // the message case the bad value 5 is reported although the id is missing too, because it is
    // met before the check for missing fields.
    const Case cases[] = {
        {line("Compaction", R"(,"summary":"s","tokens_before":12.0)"), "invalid type: floating point `12.0`, expected u64"},
        {line("Compaction", R"(,"summary":"s","tokens_before":-1)"), "invalid value: integer `-1`, expected u64"},
        {line("Compaction", R"(,"summary":"s","tokens_before":"12")"), "invalid type: string \"12\", expected u64"},
        {line("Compaction", R"(,"summary":"s","tokens_before":null)"), "invalid type: null, expected u64"},
        {line("Compaction", R"(,"summary":"s","tokens_before":1,"tokens_after":null)"), ""},
        {line("Compaction", R"(,"summary":"s","tokens_before":1,"from_extension":null)"), "invalid type: null, expected a boolean"},
        {line("Compaction", R"(,"summary":"s","tokens_before":1,"first_kept_entry":"x")"), ""},
        {line("BranchSummary", R"(,"summary":"s","from_id":"f","from_hook":null)"), "invalid type: null, expected a boolean"},
        {line("Custom", R"(,"custom_type":"c")"), "missing field `content`"},
        {line("Custom", R"(,"custom_type":"c","content":1,"details":null)"), ""},
        {line("CustomMessage", R"(,"custom_type":"c","content":"x")"), "missing field `display`"},
        {line("CustomMessage", R"(,"custom_type":"c","content":5,"display":true)"),
         "data did not match any variant of untagged enum CustomMessageContent"},
        {line("CustomMessage", R"(,"custom_type":"c","content":[],"display":true)"), ""},
        {line("Label", R"(,"target_id":"t","label":null)"), "invalid type: null, expected a string"},
        {line("SessionInfo", R"(,"name":null)"), ""},
        {line("ThinkingLevelChange", R"(,"thinking_level":"high")"),
         "unknown variant `high`, expected one of `Minimal`, `Low`, `Medium`, `High`, `Xhigh`"},
        {R"({"type":"Label","data":{"id":"","timestamp":"2024-01-01T19:04:05Z","target_id":"t","label":"l"}})", ""},
        {R"({"type":"Label","data":{"id":"a","id":"a","timestamp":"2024-01-01T19:04:05Z","target_id":"t","label":"l"}})",
         "duplicate field `id`"},
        {R"({"type":"Label","data":{"target_id":"t","label":"l"}})", "missing field `id`"},
        {R"({"type":"Message","data":{"timestamp":"2024-01-01T19:04:05Z","message":5}})",
         "invalid type: integer `5`, expected internally tagged enum AgentMessage"},
        {R"({"type":"modelChange","data":{}})", "unknown variant `modelChange`, expected one of `Message`, `message`, "
         "`Compaction`, `compaction`, `BranchSummary`, `branchSummary`, `branch_summary`, `ModelChange`, "
         "`model_change`, `ThinkingLevelChange`, `thinking_level_change`, `Custom`, `custom`, `CustomMessage`, "
         "`custom_message`, `Label`, `label`, `SessionInfo`, `session_info`"},
        {R"({"type":"Label","type":"Label","data":{}})", "duplicate field `type`"},
        {R"({"data":{"id":"a","timestamp":"2024-01-01T19:04:05Z","target_id":"t","label":"l"},"type":"label"})", ""},
        {R"({"type":"branch_summary","data":{"id":"a","timestamp":"2024-01-01T19:04:05Z","summary":"s","from_id":"f"}})", ""},
        {R"({"type":"branchSummary","data":{"id":"a","timestamp":"2024-01-01T19:04:05Z","summary":"s","from_id":"f"}})", ""},
        {R"({"type":"Label","data":{"id":"a","timestamp":"2024-01-01T19:04:05Z x","target_id":"t","label":"l"}})", "?"},
        {R"({"type":"Label","data":{"id":"a","timestamp":5,"target_id":"t","label":"l"}})", "invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : cases) {
        auto e = SessionEntry::deserialize(c.text);
        if (c.error.empty()) {
            // The text after << is evaluated only when the check fails, so error() is not called
            // on a successful result.
            EXPECT_TRUE(e) << c.text << "\n" << e.error().message;
        } else {
            // This must stop the test on an unexpected success, because the lines below read the
            // error.
            ASSERT_FALSE(e) << c.text;
            if (c.error != "?") {
                // Only the start is compared, since the message goes on with the position.
                EXPECT_EQ(e.error().message.substr(0, c.error.size()), c.error) << e.error().message;
            }
            // Every refusal must also say where it happened. The texts hold no newline, so the
            // line is 1 throughout.
            EXPECT_NE(e.error().message.find(" at line 1 column "), std::string::npos) << e.error().message;
        }
    }
}

TEST(SessionTypes, OptionalValuesLeftOutOrNull) {
    // Of the absent values only parent_id appears, as null; the others lose their keys. A false
    // flag is still written, since false is a value and not an absence.
    ses::CompactionEntry c{"c", std::nullopt, at(0), "s", std::nullopt, 7, std::nullopt, false, std::nullopt};
    std::string text = SessionEntry(c).serialize();
    EXPECT_NE(text.find(R"("parent_id":null)"), std::string::npos);
    EXPECT_EQ(text.find("first_kept_entry_id"), std::string::npos);
    EXPECT_EQ(text.find("tokens_after"), std::string::npos);
    EXPECT_EQ(text.find("details"), std::string::npos);
    EXPECT_NE(text.find(R"("from_extension":false)"), std::string::npos);

    // The same absent details are treated in two ways: a custom message writes null, while a
    // custom message entry leaves the key out.
    am::CustomMessage m{"k", std::string("x"), true, std::nullopt, at(0)};
    std::string msg = ses::serialize_message(m);
    EXPECT_NE(msg.find(R"("details":null)"), std::string::npos) << msg;
    ses::CustomMessageEntry cm{"e", std::nullopt, at(0), "k", std::string("x"), true, std::nullopt};
    EXPECT_EQ(SessionEntry(cm).serialize().find("details"), std::string::npos);

    // An absent exit code in a shell message is likewise written as null.
    am::BashExecutionMessage b{"ls", std::nullopt, std::nullopt, false, false, std::nullopt, at(0)};
    EXPECT_NE(ses::serialize_message(b).find(R"("exit_code":null)"), std::string::npos);
}

TEST(SessionTypes, TimestampsReadLenientlyAndWriteInUtc) {
    // A space may replace the "T", the letters may be lower case, and " UTC" may stand for the
    // zone. All three name one instant: 03:04:05 on 2 January at +08:00 is 19:04:05 on 1 January
    // in UTC.
    const char* forms[] = {"2024-01-02 03:04:05+08:00", "2024-01-01t19:04:05z", "2024-01-01T19:04:05 UTC"};
    for (const char* f : forms) {
        std::string text = std::string(R"({"type":"Label","data":{"id":"a","parent_id":null,"timestamp":")") + f +
                           R"(","target_id":"t","label":"l"}})";
        auto e = SessionEntry::deserialize(text);
        ASSERT_TRUE(e) << f << ": " << e.error().message;
        EXPECT_NE(e->serialize().find(R"("timestamp":"2024-01-01T19:04:05Z")"), std::string::npos) << f;
    }
    struct Frac {
        std::int64_t nanos;
        const char* text;
    };
    // The fraction has zero, three, six or nine digits, the fewest that lose nothing: 250,000,000
    // ns gives .250, 250,000 ns gives .000250, and 123,456,700 ns needs seven digits and so is
    // written with nine.
    const Frac fracs[] = {{0, "05Z"}, {250'000'000, "05.250Z"}, {250'000, "05.000250Z"}, {123'456'700, "05.123456700Z"}};
    for (const auto& f : fracs) {
        ses::LabelEntry l{"a", std::nullopt, ses::Timestamp::from_parts(1704135845, f.nanos), "t", "l"};
        EXPECT_NE(SessionEntry(l).serialize().find(f.text), std::string::npos) << f.text;
    }
}

TEST(SessionTypes, StringsAreEscapedMinimally) {
    ses::LabelEntry l{"a", std::nullopt, at(0), "t", "tab\there \"q\" é \x01 /"};
    EXPECT_NE(SessionEntry(l).serialize().find(R"("label":"tab\there \"q\" é \u0001 /")"), std::string::npos);
}

TEST(SessionTypes, DetailsRecords) {
    // Key order in the input does not matter and the extra "x" is ignored; writing always puts
    // read_files first.
    auto ok = ses::compaction_details_from_value(ses::Value::parse(R"({"modified_files":[],"read_files":["a"],"x":1})"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->read_files, std::vector<std::string>{"a"});
    EXPECT_EQ(ses::serialize_details(*ok), R"({"read_files":["a"],"modified_files":[]})");
    // Both lists are required, even when there is nothing to put in one of them.
    auto missing = ses::compaction_details_from_value(ses::Value::parse(R"({"read_files":[]})"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "missing field `modified_files`");
    // An array is read by position, with read_files first and modified_files second, so changing
    // the field order would change what such input means.
    auto arr = ses::branch_summary_details_from_value(ses::Value::parse(R"([["a"],["b"]])"));
    ASSERT_TRUE(arr);
    EXPECT_EQ(arr->modified_files, std::vector<std::string>{"b"});
    // One element is too few: the second list is not filled in as empty.
    auto short_arr = ses::branch_summary_details_from_value(ses::Value::parse(R"([["a"]])"));
    ASSERT_FALSE(short_arr);
    EXPECT_NE(short_arr.error().message.find("struct BranchSummaryDetails with 2 elements"), std::string::npos);
    // Null is not taken as an empty list.
    EXPECT_FALSE(ses::compaction_details_from_value(ses::Value::parse(R"({"read_files":null,"modified_files":[]})")));
}

TEST(SessionTypes, ParseLineAndDeserializeDifferOnDuplicateTag) {
    // Reading works directly on the text, so the second "type" is met and refused on the spot,
    // although both have the same value.
    std::string text = R"({"type":"Label","type":"Label","data":{"id":"a","timestamp":"2024-01-01T19:04:05Z","target_id":"t","label":"l"}})";
    auto d = SessionEntry::deserialize(text);
    ASSERT_FALSE(d);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // check.
    EXPECT_EQ(d.error().message.rfind("duplicate field `type` at line 1 column", 0), 0u);
    // A parsed value keeps one "type"; the line then reads as an entry.
    auto p = FileEntry::parse_line(R"({"type":"Label","data":{"id":"a","timestamp":"2024-01-01T19:04:05Z","target_id":"t","label":"l"}})");
    ASSERT_TRUE(p);
    EXPECT_TRUE(std::holds_alternative<SessionEntry>(*p));
}

TEST(SessionTypes, ArrayFormsAndIndexTags) {
    // An entry may be a pair of tag and data, and the data may itself be an array with the values
    // in field order: id, parent_id, timestamp, target_id, label.
    auto e = SessionEntry::deserialize(R"(["Label",["a",null,"2024-01-01T19:04:05Z","t","l"]])");
    ASSERT_TRUE(e) << e.error().message;
    EXPECT_EQ(std::get<ses::LabelEntry>(*e).label, "l");
    // A number as tag picks the kind by position, counting from zero: Message is 0, Label 7 and
    // SessionInfo 8. Putting a new kind in the middle would change the meaning of the later
    // numbers.
    auto i = SessionEntry::deserialize(R"([7,{"id":"a","timestamp":"2024-01-01T19:04:05Z","target_id":"t","label":"l"}])");
    ASSERT_TRUE(i);
    EXPECT_TRUE(i->is<ses::LabelEntry>());
    // There are nine kinds, so 9 is the first index out of range.
    auto bad = SessionEntry::deserialize(R"([9,{}])");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message.find("variant index 0 <= i < 9"), std::string::npos);
}

TEST(SessionTypes, EntryAccessors) {
    SessionEntry e = user_entry("u", "r", "hi");
    EXPECT_EQ(e.id(), "u");
    EXPECT_EQ(e.parent_id(), std::optional<std::string>("r"));
    // Clearing the parent must work on an existing entry and leave it without one.
    e.set_parent_id(std::nullopt);
    EXPECT_FALSE(e.parent_id());
    EXPECT_EQ(e.kind_name(), "Message");
    EXPECT_TRUE(state_entry("x").is_session_state());
    // The type name must match exactly; a capital letter or a trailing space makes it an ordinary
    // custom entry.
    EXPECT_FALSE(custom_entry("c", std::nullopt, "Session_state").is_session_state());
    EXPECT_FALSE(custom_entry("c", std::nullopt, "session_state ").is_session_state());
    // The kind of message decides, so an assistant message with no content still counts.
    EXPECT_TRUE(assistant_entry("a", "u", {}).is_assistant_message());
}

}  // namespace session_types_test

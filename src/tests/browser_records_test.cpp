// The browser's records on the shared JSON reader and writer: the status of
// an action and the element list read from a script's text, the view's
// bounds read from a command argument, and the list written in field order.
#include "src/commands/browser/browser.hpp"
#include "src/browser/operations.hpp"
#include "src/browser/records.hpp"
#include "src/platform/ipc.hpp"

#include "mavo_base/json/json.hpp"
#include "mavo_base/runtime/executor.hpp"

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace mavo_agent_lib::testing {
namespace browser_records_test {

namespace b = commands::browser;
using mavo_base::json::Value;

TEST(BrowserRecords, ActionStatusFollowsTheCommonRules) {
    struct Case {
        std::string text;
        std::string want;  // the written status, or the refusal
    };
    const std::vector<Case> cases = {
        {R"({"ok":true,"action":"click","message":"ok","url":"http://x/","title":"T","readyState":"complete"})",
         R"({"action":"click","message":"ok","ok":true,"readyState":"complete","title":"T","url":"http://x/"})"},
        // The positional form, with nulls for the optional fields.
        {R"([false,"fill","Element e9 not found",null,null,null])",
         R"({"action":"fill","message":"Element e9 not found","ok":false,"readyState":null,"title":null,"url":null})"},
        // A key in another case is skipped.
        {R"({"ok":true,"action":"a","message":"m","readystate":"complete"})",
         R"({"action":"a","message":"m","ok":true,"readyState":null,"title":null,"url":null})"},
        {R"({"ok":true,"action":"a","message":"m","ok":false})", "ERR:duplicate field `ok`"},
        {R"({"ok":true,"action":"a"})", "ERR:missing field `message`"},
        {R"({"ok":"yes","action":"a","message":"m"})", "ERR:invalid type"},
        {R"([true,"a","m"])", "ERR:invalid length 3"},
        {R"([true,"a","m",null,null,null,null])", "ERR:trailing characters"},
        {R"({"ok":true,"action":"a","message":"m"} x)", "ERR:trailing characters"},
    };
    for (const auto& c : cases) {
        auto got = b::read_action_status(c.text);
        if (c.want.starts_with("ERR:")) {
            ASSERT_FALSE(got) << c.text;
            EXPECT_TRUE(got.error().starts_with("Failed to parse browser result: ")) << got.error();
            EXPECT_NE(got.error().find(c.want.substr(4)), std::string::npos) << c.text << " -> " << got.error();
        } else {
            ASSERT_TRUE(got) << c.text << " -> " << got.error();
            EXPECT_EQ(mavo_base::json::write_compact(*got), c.want) << c.text;
        }
    }
}

TEST(BrowserRecords, ElementListIsReadWholeAndWrittenInFieldOrder) {
    auto list = b::read_element_list_text(
        R"([{"disabled":false,"text":"Go","url":null,"value":null,"name":null,"role":null,"type":"submit","tag":"button","ref":"e1","extra":[1]},)"
        R"(["e2","a",null,"link","Home",null,"/",null,true]])");
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(mavo_base::json::to_text(*list),
              R"([{"ref":"e1","tag":"button","type":"submit","name":null,"text":"Go","disabled":false},)"
              R"({"ref":"e2","tag":"a","type":null,"role":"link","name":"Home","url":"/","text":null,"disabled":true}])");
    // Only "ref" and "tag": the three null keys are written, the others left out.
    auto bare = b::read_element_list_text(R"([{"ref":"e1","tag":"p"}])");
    ASSERT_TRUE(bare);
    EXPECT_EQ(mavo_base::json::to_text(*bare), R"([{"ref":"e1","tag":"p","type":null,"name":null,"text":null}])");
    for (const char* bad : {R"([{"ref":"e1","tag":"p"},{"ref":"e2"}])", R"([{"ref":"e1","ref":"e2","tag":"p"}])",
                            R"([{"ref":"e1","tag":"p","disabled":"no"}])", R"([["e1","p"]])", R"({"ref":"e1"})"}) {
        auto got = b::read_element_list_text(bad);
        ASSERT_FALSE(got) << bad;
        EXPECT_FALSE(got.error().empty());
    }
    EXPECT_NE(b::read_element_list_text(R"([{"ref":"e1","ref":"e2","tag":"p"}])").error().find("duplicate field `ref`"),
              std::string::npos);
    // The command answer keeps the writer's text as it is.
    EXPECT_EQ(platform::encode_ok(platform::raw_json(mavo_base::json::to_text(*bare))),
              R"({"ok":true,"value":[{"ref":"e1","tag":"p","type":null,"name":null,"text":null}]})");
    EXPECT_EQ(platform::encode_ok(Value{{"b", 1}, {"a", platform::raw_json(R"({"z":1,"y":2})")}}),
              R"({"ok":true,"value":{"a":{"z":1,"y":2},"b":1}})");
}

TEST(BrowserRecords, BoundsAreReadByTheRecordRulesWithAReason) {
    auto read = [](const Value& v) { return mavo_base::json::from_value<b::BrowserBounds>(v); };
    auto ok = read(Value::array({-5, 10, 300, 200}));
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->x, -5);
    EXPECT_EQ(ok->height, 200u);
    ASSERT_TRUE(read(Value{{"x", 1}, {"y", 2}, {"width", 3}, {"height", 4}, {"other", "skipped"}}));
    // The command refuses with the field and the problem named; the view is
    // not needed to tell.
    CommandContext ctx{platform::AppHandle(), {"main", "tarnel://localhost/"}};
    struct Case {
        Value bounds;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {Value{{"x", 1}, {"y", 2}, {"width", -3}, {"height", 4}}, "u32"},
        {Value{{"x", 1}, {"y", 2}, {"width", 8080.0}, {"height", 4}}, "invalid type"},
        {Value{{"x", 1}, {"y", 2}, {"width", 3}}, "missing field `height`"},
        {Value::array({1, 2, 3}), "invalid length 3"},
        {Value{{"x", 4294967296LL}, {"y", 2}, {"width", 3}, {"height", 4}}, "i32"},
        {Value("x"), "struct BrowserBounds"},
    };
    for (const auto& c : cases) {
        std::atomic<bool> done{false};
        std::string error;
        auto task = [&]() -> mavo_base::runtime::Task<void> {
            auto r = co_await b::browser_set_bounds(ctx, c.bounds);
            error = r ? "" : r.error();
            done = true;
        };
        mavo_base::runtime::spawn(task());
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(error.starts_with("invalid args `bounds` for command `browser_set_bounds`: ")) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.bounds.dump() << " -> " << error;
    }
}

}  // namespace browser_records_test
}  // namespace mavo_agent_lib::testing

// A typed local path names its file whatever its name holds: "#" and "?"
// never become a fragment or a query, "%" never an escape.
TEST(BrowserRecords, TypedLocalPathBecomesTheFileAddressOfThatFile) {
    struct Case {
        std::string typed, address;
    };
    const std::vector<Case> cases{
        {"/tmp/x/a#1.html", "file:///tmp/x/a%231.html"},
        {"/tmp/x/50%.html", "file:///tmp/x/50%25.html"},
        {"/tmp/x/q?.html", "file:///tmp/x/q%3F.html"},
        {"/tmp/x/[x].html", "file:///tmp/x/%5Bx%5D.html"},
        {"/tmp/my report.html", "file:///tmp/my%20report.html"},
        {"/tmp/caf\xe9.html", "file:///tmp/caf%E9.html"},
        {"/tmp/\u4e2d.html", "file:///tmp/%E4%B8%AD.html"},
        {"/tmp/a~b_c-d.e/f.html", "file:///tmp/a~b_c-d.e/f.html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        std::string address = ::mavo_agent_lib::browser::local_path_address(c.typed);
        EXPECT_EQ(address, c.address);
        auto parsed = boost::urls::parse_uri(address);
        ASSERT_TRUE(parsed);
        EXPECT_FALSE(parsed->has_query());
        EXPECT_FALSE(parsed->has_fragment());
        EXPECT_EQ(std::string(parsed->path()), c.typed);
    }
    // Addresses, and text that is not an absolute path, are left to the address rules.
    for (std::string other : {"file:///tmp/a%231.html", "https://example.org/a#b", "//host/x", "tmp/a#1.html", ""})
        EXPECT_EQ(::mavo_agent_lib::browser::local_path_address(other), other);
}

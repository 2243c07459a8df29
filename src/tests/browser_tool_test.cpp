// The agent's browser tool and the browser's proxy: the tool's texts and
// records, its argument rules, a conversation through the agent and the
// stand-in model server against loopback pages in a real browser view, one
// call at a time, the proxy routing the view and the proxy test, and the
// view's profile surviving a restart of the program.
#include "src/browser/actions.hpp"
#include "src/commands/browser/browser.hpp"
#include "src/state/app_state.hpp"
#include "src/tests/browser_rig.hpp"
#include "src/tools/tool_adapter.hpp"
#include "src/tools/browser.hpp"

#include "mavo_ai_agent/agent.hpp"
#include "mavo_ai_llm/providers/mod.hpp"
#include "mavo_base/json/json.hpp"
#include "mavo_base/runtime/timer.hpp"

#include <tarnel_testsupport/stand_in_model_server.hpp>

#include <gtest/gtest.h>

#include <regex>

namespace mavo_agent_lib::testing {
namespace browser_tool_test {

namespace b = commands::browser;
namespace rt = mavo_base::runtime;
using mavo_base::json::Value;
using tools::BrowserTool;

// Folds a tool result into one string, so a single comparison covers success and failure: an error
// becomes its text behind "ERR:". On success it reads the first content block alone, which must
// exist and be text; std::get throws for another kind.
std::string text_of(const mavo_ai_core::tools::ToolResult& r) {
    if (!r) return "ERR:" + r.error().to_string();
    return std::get<mavo_ai_llm::TextContent>(r->content[0]).text;
}

// Needs no display: the tool gets a default-made handle, and the test reads its name, description
// and parameters without executing an action.
TEST(BrowserTool, DescriptionAndSchema) {
    BrowserTool tool{platform::AppHandle()};
    EXPECT_EQ(tool.name(), "browser");
    const std::string d = tool.description();
    // The exact length in bytes, so any edit of the description, even a single space, must change
    // this number too.
    EXPECT_EQ(d.size(), 3458u);
    EXPECT_NE(d.back(), '\n');
    EXPECT_TRUE(d.starts_with("Browser automation tool for navigating websites"));
    const Value s = tool.parameters();
    // A second call must give an equal schema: building it may not depend on what an earlier call
    // did.
    EXPECT_EQ(s, tool.parameters());
    EXPECT_EQ(s["required"], Value::array({"action"}));
    EXPECT_EQ(s["properties"].size(), 18u);
    EXPECT_EQ(s["properties"]["action"]["enum"].size(), 24u);
    // Index 23 is the last of the 24 entries, so an action appended to the enum or a reordering of
    // its end shows up here.
    EXPECT_EQ(s["properties"]["action"]["enum"][23], "get_content");
    EXPECT_EQ(s["properties"]["direction"]["enum"], Value::array({"up", "down", "top", "bottom"}));
    EXPECT_EQ(s["properties"]["limit"]["type"], "integer");
    // The schema promises the model no default count; without a limit, snapshot_text is given
    // nullopt and lists everything, as the next test shows.
    EXPECT_FALSE(s["properties"]["limit"].contains("default"));
    // Keys come out sorted.
    const std::string text = mavo_base::json::write_compact(s);
    EXPECT_TRUE(text.starts_with(R"({"properties":{"action":{"description":"The browser action to perform","enum":)"))
        << text.substr(0, 120);
    // The quotes are part of the search, so the "get_attr" entry in the action enum cannot be
    // mistaken for the "attr" property.
    EXPECT_LT(text.find("\"attr\""), text.find("\"direction\""));
}

TEST(BrowserTool, RecordsAndSnapshotText) {
    Value status{{"url", "http://x/"}, {"ok", true}, {"message", "ok"}, {"action", "click"}, {"title", nullptr}};
    // The record is filled in a scrambled order and without readyState. The text must still have
    // its fixed key order, not the sorted one of write_compact, and a key that is absent comes out
    // as null, just like the title that is null.
    EXPECT_EQ(b::status_json(status),
              R"({"ok":true,"action":"click","message":"ok","url":"http://x/","title":null,"readyState":null})");
    Value nav{{"ok", false}, {"message", "Navigation timeout: Navigation timeout"}, {"urlChanged", false}};
    // The same rule for navigation records: url, previousUrl, title and readyState were not given
    // and still appear as null, so a reader of the text finds the same keys after a timeout as
    // after a success.
    EXPECT_EQ(b::navigation_json(nav), R"({"ok":false,"message":"Navigation timeout: Navigation timeout","url":null,)"
                                       R"("previousUrl":null,"title":null,"readyState":null,"urlChanged":false})");
    Value list = Value::array({
        Value{{"ref", "e3"}, {"tag", "button"}, {"type", "submit"}, {"name", "Search"}, {"text", "Search"}},
        Value{{"ref", "e4"}, {"tag", "a"}, {"role", "link"}, {"disabled", true}, {"value", ""}, {"text", "say \"<hi>\""},
              {"url", "http://x/?a=1&b=中"}},
        Value{{"ref", "e5"}, {"tag", "input"}},
    });
    // One line per element: the reference, then tag, type, role and disabled in brackets, then
    // name, text and href where present. The empty value of e4 is left out, and quotes inside a
    // text are not escaped, so the lines are for reading and cannot be parsed back reliably.
    EXPECT_EQ(b::snapshot_text(list, std::nullopt),
              "Snapshot: 3 elements\n"
              "@e3 [button type=submit] name=\"Search\" \"Search\"\n"
              "@e4 [a role=link disabled] \"say \"<hi>\"\" href=\"http://x/?a=1&b=中\"\n"
              "@e5 [input]\n");
    EXPECT_EQ(b::snapshot_text(list, 1), "Snapshot: 3 elements, showing 1\n@e3 [button type=submit] name=\"Search\" \"Search\"\n");
    // A limit equal to the number of elements cuts nothing, so the header must not speak of
    // showing a part.
    EXPECT_EQ(b::snapshot_text(list, 3).find("showing"), std::string::npos);
    EXPECT_EQ(b::snapshot_text(Value::array(), std::nullopt), "Snapshot: 0 elements\n");
}

TEST(BrowserProxy, AddressesAndRecords) {
    struct Case {
        const char* type;
        const char* want;
    };
    for (auto [type, want] : {Case{"https", "https://h:8"}, Case{"socks5", "socks5://h:8"}, Case{"http", "http://h:8"},
                              Case{"SOCKS5", "http://h:8"}, Case{"", "http://h:8"}, Case{"HTTPS", "http://h:8"}})
        EXPECT_EQ(b::proxy_address(type, "h", 8), want) << type;
    // Port 0 is written out like any other number; the address builder does not check ranges.
    EXPECT_EQ(b::proxy_address("http", "127.0.0.1", 0), "http://127.0.0.1:0");

    // Reading keeps values as they are: the blanks around the host stay, and the unknown key
    // "extra" is ignored instead of refused.
    auto p = b::read_proxy_config(Value{{"enabled", true}, {"type", "socks5"}, {"host", " h "}, {"port", 1080},
                                         {"username", "ann"}, {"password", "s3cret"}, {"extra", 1}});
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->host, " h ");
    EXPECT_EQ(p->password, "s3cret");
    auto page = b::proxy_config_for_page(*p);
    // The page is told null in the password's place even though one is held, so a form filled from
    // this record has no password to send back.
    EXPECT_EQ(page, R"({"enabled":true,"type":"socks5","host":" h ","port":1080,"username":"ann","password":null})");
    // The record may also come as an array of its six fields in order: enabled, type, host, port,
    // username, password. A null username reads as absent.
    auto arr = b::read_proxy_config(Value::array({false, "http", "h", 1, nullptr, nullptr}));
    ASSERT_TRUE(arr);
    EXPECT_FALSE(arr->username);
    // The port must be an integer that fits 16 bits: 65536 is one too many, and 8080.0 and "8080"
    // are refused for their type although their value would fit. A missing host, a wrong type in
    // any one field shown here, a short array and a bare string are refused as well.
    for (const Value& bad : {Value{{"enabled", true}, {"type", "http"}, {"host", "h"}, {"port", 65536}},
                             Value{{"enabled", true}, {"type", "http"}, {"host", "h"}, {"port", -1}},
                             Value{{"enabled", true}, {"type", "http"}, {"host", "h"}, {"port", 1.5}},
                             Value{{"enabled", true}, {"type", "http"}, {"port", 1}},
                             Value{{"enabled", "yes"}, {"type", "http"}, {"host", "h"}, {"port", 1}},
                             Value{{"enabled", true}, {"type", "http"}, {"host", "h"}, {"port", 1}, {"password", 5}},
                             Value{{"enabled", true}, {"type", "http"}, {"host", "h"}, {"port", 8080.0}},
                             Value{{"enabled", true}, {"type", "http"}, {"host", "h"}, {"port", "8080"}},
                             Value::array({true, "http", "h"}), Value("text")})
        EXPECT_FALSE(b::read_proxy_config(bad)) << bad.dump();
    // A refusal names the field or the problem.
    EXPECT_NE(b::read_proxy_config(Value{{"enabled", true}, {"type", "http"}, {"port", 1}}).error().find(
                  "missing field `host`"),
              std::string::npos);
    EXPECT_NE(b::read_proxy_config(Value::array({true, "http", "h"})).error().find("invalid length 3"),
              std::string::npos);
}

// --- in a real browser view ---------------------------------------------------

// Opens an address and waits (longer than open's own five seconds, for a
// loaded machine) until the page has loaded; its navigation record.
Value open_and_wait(BrowserRig& rig, const std::string& url) {
    // The record of the open is dropped and just its error kept; the wait that follows gives the
    // record the callers look at. Either error comes back as an object with the single key
    // "error", so a caller comparing the title fails with a plain mismatch.
    auto opened = rig.run(b::open_address(rig.app(), url, true));
    if (!opened) return Value{{"error", opened.error()}};
    auto nav = rig.run(b::wait_navigation(rig.app(), 20000, std::nullopt, url, false));
    return nav ? *nav : Value{{"error", nav.error()}};
}

// The button writes its greeting 300 ms after the click, so the text is not there yet when the
// click returns and a wait has something to wait for. It goes in through textContent, so a typed
// "<b>" stays text. The password value is there to be looked for in snapshots, where it must not
// appear.
const char* kIndex = R"HTML(<!DOCTYPE html><html><head><title>Rig home</title></head><body>
<h1>Rig home</h1>
<input id="name" placeholder="Your name">
<input id="pw" type="password" value="hunter2">
<button id="go" onclick="setTimeout(() => { document.getElementById('out').textContent = 'Hello ' + document.getElementById('name').value; }, 300)">Greet</button>
<a id="next" href="/second">Next page</a>
<div id="out"></div>
<p>Some body text 中文 😀 &lt;b&gt;</p>
</body></html>)HTML";
const char* kSecond = R"HTML(<!DOCTYPE html><html><head><title>Rig second</title></head><body><p>Second page</p></body></html>)HTML";

// Each test gets its own rig, page server and tool, so a view made in one test does not exist in
// the next. What lives in app_state() is not part of the fixture; tests that depend on the
// settings reset them first.
class BrowserRigTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The set-up installs Xvfb: a view that cannot open is a failure, not a skip.
        ASSERT_TRUE(rig.ok()) << "no display for a browser view (is Xvfb installed?)";
        site.page("/", kIndex);
        site.page("/second", kSecond);
    }
    mavo_ai_core::tools::ToolResult call(const Value& args) {
        // The tool's answer is a task; rig.run drives it to its end, so calls made through here
        // come strictly one after another. The test of overlapping calls has to go past this
        // helper.
        return rig.run(tool.execute(args));
    }
    // The references of a snapshot by name or text.
    std::map<std::string, std::string> refs() {
        std::map<std::string, std::string> out;
        std::string text = text_of(call(Value{{"action", "snapshot"}}));
        // Group 1 is the reference without its "@", group 2 the name, group 3 the text; a value is
        // stepped over and an href ignored. From '@e3 [button type=submit] name="Search" "Search"'
        // it takes e3, Search and Search.
        std::regex line(R"RE(@(e\d+) \[[^\]]*\](?: name="([^"]*)")?(?: value="[^"]*")?(?: "([^"]*)")?)RE");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
            // The name wins; the text is the key if the name is missing or empty. An element with
            // neither lands under the empty string.
            std::string key = (*it)[2].matched && (*it)[2].length() ? (*it)[2].str() : (*it)[3].str();
            // Of two elements with the same key the later one stays, so the test pages give the
            // elements they look up distinct names.
            out[key] = (*it)[1].str();
        }
        return out;
    }

    // The order of these members matters: the tool's initialiser calls rig.app(), so the rig must
    // be built before it, and being first it is also destroyed last.
    BrowserRig rig;
    PageServer site;
    BrowserTool tool{rig.app()};
};

TEST_F(BrowserRigTest, FirstCallCreatesAndShowsTheViewAndArgumentsAreChecked) {
    // Must come before any tool call, since the first call creates the view, even one that is then
    // refused for its arguments.
    EXPECT_FALSE(b::is_initialized(rig.app()));
    // The page's Browser tab is showing (it says so before any view exists).
    (void)rig.run(b::browser_show(CommandContext{rig.app(), {"main", "tarnel://localhost/"}}));
    // No action: the view is made and shown all the same.
    EXPECT_EQ(text_of(call(Value{{"url", "x"}})), "ERR:action is required");
    EXPECT_TRUE(b::is_initialized(rig.app()));
    // Gives the event loop 300 ms to lay out the new view before its geometry is read.
    rig.pump_for(std::chrono::milliseconds(300));
    CommandContext ctx{rig.app(), {"main", "tarnel://localhost/"}};
    auto g = rig.run(b::browser_debug_geometry(ctx));
    ASSERT_TRUE(g);
    EXPECT_EQ((*g)["visible"], true);
    EXPECT_EQ((*g)["child_position"], Value::array({0, 128}));

    struct Case {
        Value args;
        std::string want;
    };
    // The checks need no loaded page. Names are case-sensitive ("Open" is unknown), and a value of
    // the wrong type or null counts as missing, so action 5 gives the same answer as no action.
    // With ref "e1" and no text the complaint is about the text: arguments are checked before the
    // element is looked up. A wait that times out is not an error but a record with ok false.
    const std::vector<Case> cases = {
        {Value{{"action", "Open"}}, "ERR:Unknown action: Open"},
        {Value{{"action", 5}}, "ERR:action is required"},
        {Value{{"action", "open"}, {"url", 7}}, "ERR:url is required for open action"},
        {Value{{"action", "click"}}, "ERR:ref is required for click action"},
        {Value{{"action", "fill"}, {"ref", "e1"}}, "ERR:text is required for fill action"},
        {Value{{"action", "type"}}, "ERR:ref is required for type action"},
        {Value{{"action", "press"}}, "ERR:key is required for press action"},
        {Value{{"action", "check"}}, "ERR:ref is required for check action"},
        {Value{{"action", "uncheck"}}, "ERR:ref is required for uncheck action"},
        {Value{{"action", "hover"}}, "ERR:ref is required for hover action"},
        {Value{{"action", "select"}, {"ref", "e1"}}, "ERR:value is required for select action"},
        {Value{{"action", "get_attr"}, {"ref", "e1"}}, "ERR:attr is required for get_attr action"},
        {Value{{"action", "count"}}, "ERR:selector is required for count action"},
        {Value{{"action", "wait_for_element"}}, "ERR:selector is required for wait_for_element action"},
        {Value{{"action", "wait_for_text"}, {"text", nullptr}}, "ERR:text is required for wait_for_text action"},
        {Value{{"action", "open"}, {"url", "example.com"}}, "ERR:Invalid URL: relative URL without a base"},
        {Value{{"action", "wait_for_navigation"}, {"timeout_ms", 0}},
         R"({"ok":false,"message":"Navigation timeout: Navigation timeout","url":null,"previousUrl":null,"title":null,"readyState":null,"urlChanged":false})"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_of(call(c.args)), c.want) << c.args.dump();

    // Details are the arguments as given, keys no action reads included.
    Value args{{"action", "get_url"}, {"unused", Value::array({1, 2})}};
    auto r = call(args);
    ASSERT_TRUE(r) << r.error().to_string();
    // The whole argument object must come back, "unused" with its array too, not a version reduced
    // to what get_url reads.
    EXPECT_EQ(r->details, args);
}

TEST_F(BrowserRigTest, ActionsOnALoopbackPage) {
    // The first page of a new view starts its web process; then the load
    // wait is short.
    call(Value{{"action", "get_url"}});  // the first call creates the view
    // Loading the second page first also makes the open that follows a true change of address.
    EXPECT_EQ(open_and_wait(rig, site.base() + "/second")["title"], "Rig second");
    std::string opened = text_of(call(Value{{"action", "open"}, {"url", site.base() + "/"}}));
    // The exact answer of an open that finished within its own wait: the address is named in the
    // message as well as in url.
    EXPECT_EQ(opened, R"({"ok":true,"action":"open","message":"Navigation completed: )" + site.base() +
                          R"(/","url":")" + site.base() + R"(/","title":"Rig home","readyState":"complete"})");
    // These references are used through the rest of the test, while more snapshots are taken in
    // between. That works because another snapshot of the same page leaves an element's reference
    // as it was.
    auto r = refs();
    ASSERT_TRUE(r.count("Your name") && r.count("Greet") && r.count("Next page")) << r.size();
    // Counts that are not plain non-negative integers read as absent.
    for (const Value& limit : {Value("2"), Value(-1), Value(1.5)}) {
        std::string text = text_of(call(Value{{"action", "snapshot"}, {"limit", limit}}));
        EXPECT_EQ(text.find("showing"), std::string::npos) << text;
        // The link's own line has to be there: a list cut short could have lost it.
        EXPECT_NE(text.find("@" + r["Next page"]), std::string::npos) << text;
    }
    std::string two = text_of(call(Value{{"action", "snapshot"}, {"limit", 2}}));
    // The page has more than two elements, yet the header says 2 and not "showing 2": the list is
    // already cut when its header is written, unlike in snapshot_text with a limit of its own.
    EXPECT_TRUE(two.starts_with("Snapshot: 2 elements\n")) << two;
    std::string snap = text_of(call(Value{{"action", "snapshot"}}));
    // Seven bullets for the seven characters of "hunter2": the mask tells the length but not the
    // value.
    EXPECT_NE(snap.find("value=\"•••••••\""), std::string::npos) << snap;
    EXPECT_EQ(snap.find("hunter2"), std::string::npos);

    // The reference is given here with its "@" and in the next call without it; both forms must
    // find the element.
    EXPECT_TRUE(text_of(call(Value{{"action", "fill"}, {"ref", "@" + r["Your name"]}, {"text", "Ann <b> 中"}}))
                    .starts_with(R"({"ok":true,"action":"fill")"));
    EXPECT_TRUE(text_of(call(Value{{"action", "type"}, {"ref", r["Your name"]}, {"text", " 😀"}}))
                    .starts_with(R"({"ok":true,"action":"type")"));
    // Fill sets the field and type adds to the end of it: "Ann <b> 中" and then " 😀". A type that
    // replaced the content would leave just the emoji.
    EXPECT_EQ(text_of(call(Value{{"action", "get_value"}, {"ref", r["Your name"]}})), "Ann <b> 中 😀");
    EXPECT_EQ(text_of(call(Value{{"action", "get_attr"}, {"ref", r["Your name"]}, {"attr", "placeholder"}})),
              "Your name");
    EXPECT_EQ(text_of(call(Value{{"action", "count"}, {"selector", "input"}})), "2");
    // Nothing was clicked yet, so the greeting cannot be there. A text that does not come in time
    // is an ordinary answer, without "ERR:", so the model can go on from it.
    EXPECT_EQ(text_of(call(Value{{"action", "wait_for_text"}, {"text", "Hello Ann"}, {"timeout_ms", 200}})),
              "Text 'Hello Ann' not found within timeout");
    EXPECT_TRUE(text_of(call(Value{{"action", "click"}, {"ref", r["Greet"]}})).starts_with(R"({"ok":true,"action":"click")"));
    // The click has returned before the page's 300 ms timer ran out, so this wait has to look
    // again until the text appears. It gives no timeout and relies on the tool's default being
    // longer than that.
    EXPECT_EQ(text_of(call(Value{{"action", "wait_for_text"}, {"text", "Hello Ann <b> 中 😀"}})),
              "Text 'Hello Ann <b> 中 😀' found on page");
    EXPECT_EQ(text_of(call(Value{{"action", "wait_for_element"}, {"selector", "#out"}})), "Element '#out' found");
    EXPECT_EQ(text_of(call(Value{{"action", "wait_for_element"}, {"selector", "#none"}, {"timeout_ms", 100}})),
              "Element '#none' not found within timeout");
    std::string content = text_of(call(Value{{"action", "get_content"}, {"max_chars", 0}}));
    // Zero is a valid count, not an absent one: no content is returned, but the header still gives
    // the total and says that it was cut.
    EXPECT_TRUE(std::regex_match(content, std::regex(R"(Content chars: 0/\d+ truncated=true\n)"))) << content;
    content = text_of(call(Value{{"action", "get_content"}}));
    EXPECT_NE(content.find("truncated=false\n"), std::string::npos) << content;
    // The page source has &lt;b&gt;; the content must be the text as displayed, with the entities
    // decoded.
    EXPECT_NE(content.find("中文 😀 <b>"), std::string::npos) << content;
    // Press takes its key from "text" when "key" is missing. Position 1 is right behind the
    // opening brace, so ok must be the first key and true.
    EXPECT_EQ(text_of(call(Value{{"action", "press"}, {"text", "Enter"}})).find(R"("ok":true)"), 1u);
    // Scroll needs no further arguments. Position 11 is the length of '{"ok":true,'; with false
    // the action would start at 12, so this number checks the success too.
    EXPECT_EQ(text_of(call(Value{{"action", "scroll"}})).find(R"("action":"scroll")"), 11u);

    // A click that navigates, then the wait compares with the address before it.
    EXPECT_TRUE(text_of(call(Value{{"action", "click"}, {"ref", r["Next page"]}})).starts_with(R"({"ok":true)"));
    // The click noted the address it was made on, so the wait can report "/" as previousUrl and
    // urlChanged as true, even if the new page had loaded before the wait began.
    std::string nav = text_of(call(Value{{"action", "wait_for_navigation"}, {"timeout_ms", 5000}}));
    EXPECT_EQ(nav, R"({"ok":true,"message":"Navigation completed","url":")" + site.base() + R"(/second","previousUrl":")" +
                       site.base() + R"(/","title":"Rig second","readyState":"complete","urlChanged":true})");
    EXPECT_EQ(text_of(call(Value{{"action", "get_url"}})), site.base() + "/second");
    EXPECT_EQ(text_of(call(Value{{"action", "get_title"}})), "Rig second");
    // References belong to the page they were taken on. After the navigation the old one finds
    // nothing and is an error, instead of acting on some element of the new page.
    EXPECT_EQ(text_of(call(Value{{"action", "click"}, {"ref", r["Greet"]}})), "ERR:Element " + r["Greet"] + " not found");
    EXPECT_TRUE(text_of(call(Value{{"action", "back"}})).starts_with(R"({"ok":true,"action":"back")"));
    // Back recorded the address it left: the wait needs a change from it.
    nav = text_of(call(Value{{"action", "wait_for_navigation"}}));
    // The closing quote belongs to the expected text: without it the address of "/second" would
    // match as well, and a wait that returned too early would pass.
    EXPECT_TRUE(nav.starts_with(R"({"ok":true,"message":"Navigation completed","url":")" + site.base() + "/\"")) << nav;
}

TEST_F(BrowserRigTest, CallsRunOneAtATime) {
    call(Value{{"action", "get_url"}});  // the first call creates the view
    ASSERT_EQ(open_and_wait(rig, site.base() + "/")["title"], "Rig home");
    // The first call waits 700 ms for a text that never comes; the second,
    // started meanwhile, ends only after it.
    std::atomic<int> order{0};
    // Each call stores its place in the order of finishing, 1 or 2; 0 means that it never
    // finished.
    int first_done = 0, second_done = 0;
    // Captures nothing and takes all it needs as parameters, which live in the coroutine's own
    // frame for as long as the spawned task runs, whatever becomes of the lambda.
    auto timed = [](const BrowserTool* tool, Value args, std::atomic<int>* order, int* slot) -> rt::Task<void> {
        (void)co_await tool->execute(std::move(args));
        *slot = ++*order;
    };
    auto both = [&]() -> rt::Task<void> {
        auto a = rt::spawn_with_handle(
            timed(&tool, Value{{"action", "wait_for_text"}, {"text", "never"}, {"timeout_ms", 700}}, &order, &first_done));
        // The head start lets the first call begin before the second is spawned; started together,
        // either could go first and the order below would say nothing.
        co_await rt::sleep_for(std::chrono::milliseconds(50));
        auto c = rt::spawn_with_handle(timed(&tool, Value{{"action", "get_title"}}, &order, &second_done));
        // Both must be joined before this task ends, because they write through pointers to the
        // test's local variables.
        co_await a.join();
        co_await c.join();
    };
    auto start = std::chrono::steady_clock::now();
    rig.run(both());
    EXPECT_EQ(first_done, 1);
    // Run side by side, get_title would finish at once and take place 1.
    EXPECT_EQ(second_done, 2);
    // The first call must really have used up its 700 ms; had it ended early, the order alone
    // would not show that the second was held back.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(700));
}

TEST_F(BrowserRigTest, ConversationThroughTheAgentAndTheStandInServer) {
    namespace ts = tarnel_testsupport;
    using namespace mavo_ai_llm;
    call(Value{{"action", "get_url"}});  // the first call creates the view
    ASSERT_EQ(open_and_wait(rig, site.base() + "/")["title"], "Rig home");
    // The scripted steps use these references although their first step opens the page again. This
    // relies on a fresh load of the same page numbering its elements alike, which the snapshot
    // answer confirms further down.
    auto r = refs();
    ASSERT_TRUE(r.count("Your name") && r.count("Greet"));

    ts::StandInModelServer server;
    register_providers();
    mavo_ai_agent::AgentState state;
    state.system_prompt = "You browse.";
    state.model = Model::default_model();
    state.model.id = "stand-in-model";
    state.model.api = Api::OpenAiCompletions;
    // The provider adds "/chat/completions" to this base, which gives the path the replies are
    // queued under below.
    state.model.base_url = server.base_url() + "/v1";
    state.thinking_level.reset();
    auto agent = std::make_shared<mavo_ai_agent::Agent>(state);
    agent->set_get_api_key([](std::string) -> rt::Task<std::optional<std::string>> {
        co_return std::optional<std::string>("test-key-0123456789");
    });
    agent->set_tools(tool_adapter::wrap_tools({std::make_shared<BrowserTool>(rig.app())}));
    const std::vector<Value> steps = {
        Value{{"action", "open"}, {"url", site.base() + "/"}},
        Value{{"action", "wait_for_navigation"}, {"expected_url_contains", site.base()}, {"timeout_ms", 20000}},
        Value{{"action", "snapshot"}, {"limit", 10}},
        Value{{"action", "fill"}, {"ref", "@" + r["Your name"]}, {"text", "Bo"}},
        Value{{"action", "click"}, {"ref", "@" + r["Greet"]}},
        Value{{"action", "wait_for_text"}, {"text", "Hello Bo"}, {"timeout_ms", 20000}},
        Value{{"action", "get_content"}, {"max_chars", 20}},
    };
    // One reply per step, each with a single tool call under its own id, c0 to c6. The finish
    // reason "tool_calls" makes the agent run the tool and send the result in its next request,
    // which takes the next reply from the queue.
    for (std::size_t i = 0; i < steps.size(); ++i) {
        ts::ChatCompletionsSse sse;
        sse.role().tool_call_start(0, "c" + std::to_string(i), "browser", mavo_base::json::write_compact(steps[i]))
            .finish("tool_calls").usage(10, 5).done();
        server.enqueue("/v1/chat/completions", sse.response());
    }
    ts::ChatCompletionsSse done;
    // A reply with text and the reason "stop" ends the loop; without it the agent's request after
    // the last tool result would find the queue empty.
    done.role().text("Greeted.").finish("stop").usage(50, 8).done();
    server.enqueue("/v1/chat/completions", done.response());

    LlmMessage prompt;
    prompt.role = LlmRole::User;
    prompt.content = {ContentBlock::text("Greet Bo on the page.")};
    prompt.timestamp = now_utc();
    auto result = rig.run(agent->prompt_with_cancel(prompt, std::nullopt));
    ASSERT_TRUE(result.has_value()) << result.error().to_string();

    const auto requests = server.requests();
    // Seven steps and the closing reply make eight requests. Fewer would mean that the agent
    // stopped early, more that it asked again.
    ASSERT_EQ(requests.size(), steps.size() + 1);
    std::vector<std::string> answers;
    // Each request repeats the conversation so far, so the last one holds all the tool results in
    // the order of the steps.
    const Value last = *mavo_base::json::parse(requests.back().body);
    for (const auto& m : last["messages"])
        if (m.value("role", "") == "tool") answers.push_back(m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump());
    // The checks below go by position, so there must be exactly one answer per step before any is
    // read.
    ASSERT_EQ(answers.size(), steps.size()) << requests.back().body.substr(0, 3000);
    EXPECT_NE(answers[0].find(R"({"ok":true,"action":"open")"), std::string::npos) << answers[0];
    EXPECT_NE(answers[1].find(R"({"ok":true,"message":"Navigation completed")"), std::string::npos) << answers[1];
    EXPECT_NE(answers[2].find("@" + r["Greet"] + " [button"), std::string::npos) << answers[2];
    EXPECT_NE(answers[3].find(R"("action":"fill")"), std::string::npos) << answers[3];
    EXPECT_NE(answers[4].find(R"("action":"click")"), std::string::npos) << answers[4];
    EXPECT_NE(answers[5].find("Text 'Hello Bo' found on page"), std::string::npos) << answers[5];
    EXPECT_NE(answers[6].find("Content chars: 20/"), std::string::npos) << answers[6];
    EXPECT_NE(answers[6].find("truncated=true"), std::string::npos) << answers[6];
}

TEST_F(BrowserRigTest, ProxyRoutesTheViewAndTheProxyTest) {
    namespace ts = tarnel_testsupport;
    CapturedLog log;
    // Puts the settings back to their defaults under their lock, since app_state() may hold a
    // proxy from an earlier test in the same process.
    rig.run([]() -> rt::Task<void> {
        auto settings = co_await app_state().settings->lock();
        *settings = mavo_ai_core::config::Settings::defaults();
    }());
    // Both servers answer for the same address with different titles, so the title tells the
    // route. A browser sends a plain http request to a proxy with the full address in the request
    // line, which is why the proxy's page is registered under direct.base() and the direct one
    // under "/where".
    PageServer proxy;
    PageServer direct("127.0.0.2");
    direct.page("/where", "<title>Direct</title>");
    proxy.page(direct.base() + "/where", "<title>Via proxy</title>");
    // The probe speaks TLS, so a proxied request to it must begin with a CONNECT, which the
    // proxy's record can then show. Its certificate is its own, hence the file handed to
    // set_proxy_probe.
    ts::StandInModelServer probe(ts::StandInServerOptions{.tls = true});
    probe.enqueue("/probe", ts::ScriptedResponse::with_body(204, "text/plain", ""));
    const auto ca = rig.home() / "probe-ca.pem";
    write_file(ca, probe.certificate_pem());
    b::set_proxy_probe(probe.base_url() + "/probe", ca.string());
    CommandContext ctx{rig.app(), {"main", "tarnel://localhost/"}};
    const auto prefs = b::preferences_path(b::browser_data_dir());
    auto wait_until = [&](auto pred) {
        // At most 200 rounds of 25 ms, five seconds, with the event loop running between the
        // looks; a bare sleep would stall the very work that is waited for.
        for (int i = 0; i < 200 && !pred(); ++i) rig.pump_for(std::chrono::milliseconds(25));
        return pred();
    };

    // The view never ran: no profile folder yet. The set makes it, writes the
    // file and creates the view.
    ASSERT_FALSE(std::filesystem::exists(b::browser_data_dir()));
    Value config{{"enabled", true}, {"type", "http"},        {"host", "127.0.0.1"},
                 {"port", proxy.port()}, {"username", "ann"}, {"password", "pw-secret-1"}};
    auto set = rig.run(b::set_browser_proxy(ctx, config));
    ASSERT_TRUE(set) << set.error();
    EXPECT_TRUE(b::is_initialized(rig.app()));
    // Preferences gets the mode and the address alone; the username and password are not written
    // there.
    EXPECT_EQ(read_file(prefs),
              R"({"proxy":{"mode":"fixed_servers","server":"http://127.0.0.1:)" + std::to_string(proxy.port()) + "\"}}");
    EXPECT_TRUE(log.contains("[PROXY] No browser webview to close"));

    EXPECT_EQ(open_and_wait(rig, direct.base() + "/where")["title"], "Via proxy");
    // The space at the end closes the request target, so a longer address beginning the same way
    // is not counted.
    EXPECT_EQ(proxy.count_lines("GET " + direct.base() + "/where "), 1u);
    EXPECT_TRUE(direct.requests().empty());
    // The proxy test went through the same proxy.
    const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(probe.port());
    // The command may return before its proxy test has finished, so the log line is waited for
    // instead of expected at once.
    EXPECT_TRUE(wait_until([&] { return log.contains("Proxy test successful: status 204"); }));
    EXPECT_GE(proxy.count_lines(connect), 1u);

    // The page gets the record without the password; a save without one keeps it.
    auto got = rig.run(b::get_browser_proxy(ctx));
    ASSERT_TRUE(got);
    EXPECT_EQ(answer_value(*got)["password"], nullptr);
    EXPECT_EQ(answer_value(*got)["username"], "ann");
    config.erase("password");
    config["type"] = "HTTP";
    ASSERT_TRUE(rig.run(b::set_browser_proxy(ctx, config)));
    auto stored = rig.run([]() -> rt::Task<std::optional<std::string>> {
        auto settings = co_await app_state().settings->lock();
        co_return (**settings).proxy.password;
    }());
    EXPECT_EQ(stored, "pw-secret-1");
    // The mask the settings show in the password's place comes back unchanged.
    config["password"] = std::string(mavo_ai_core::config::kSecretMask);
    ASSERT_TRUE(rig.run(b::set_browser_proxy(ctx, config)));
    stored = rig.run([]() -> rt::Task<std::optional<std::string>> {
        auto settings = co_await app_state().settings->lock();
        co_return (**settings).proxy.password;
    }());
    EXPECT_EQ(stored, "pw-secret-1");
    // The file must hold the real password after both saves; finding the mask or nothing there
    // would mean that a save from the page had overwritten it.
    EXPECT_NE(read_file(rig.home() / ".tarnel" / "agent" / "settings.json").find("pw-secret-1"),
              std::string::npos);
    EXPECT_TRUE(log.contains("[PROXY] ✓ Browser proxy configured: HTTP://127.0.0.1:"));
    // By now a view existed when the proxy was set again, so it had to be closed; the first set
    // had none to close.
    EXPECT_TRUE(log.contains("[PROXY] Browser webview closed"));
    // Looks at the whole log so far, with three saves and a proxy test in it: the password may not
    // have been written in any of them.
    EXPECT_FALSE(log.contains("pw-secret-1"));

    // Clearing keeps the file's other keys (compact, sorted) and goes direct.
    write_file(prefs, R"({"zeta":{"b":[1,2],"a":"中"},"alpha":true,"proxy":{"mode":"fixed_servers","server":"http://127.0.0.1:1"}})");
    ASSERT_TRUE(rig.run(b::clear_browser_proxy(ctx)));
    // Just the "proxy" key goes. The sorting reaches into nested objects (a before b inside zeta),
    // while the array keeps its order.
    EXPECT_EQ(read_file(prefs), R"({"alpha":true,"zeta":{"a":"中","b":[1,2]}})");
    got = rig.run(b::get_browser_proxy(ctx));
    ASSERT_TRUE(got);
    EXPECT_EQ(answer_text(*got), R"({"enabled":false,"type":"","host":"","port":0,"username":null,"password":null})");
    // Taken before the open, so that one request more would show a view still going through the
    // old proxy.
    const auto proxied = proxy.requests().size();
    EXPECT_EQ(open_and_wait(rig, direct.base() + "/where")["title"], "Direct");
    EXPECT_EQ(proxy.requests().size(), proxied);
    // A direct request names the path alone, unlike the full address that the proxy saw.
    EXPECT_EQ(direct.count_lines("GET /where "), 1u);
    // A second clear finds nothing to clear and leaves the file alone.
    ASSERT_TRUE(rig.run(b::clear_browser_proxy(ctx)));
    EXPECT_TRUE(log.contains("[PROXY] No proxy configuration in Preferences to clear"));
    EXPECT_EQ(read_file(prefs), R"({"alpha":true,"zeta":{"a":"中","b":[1,2]}})");

    // A file that is not JSON reads as empty; one that holds no object has no
    // place for the key: the command fails, and the view is there all the same.
    Value off{{"enabled", false}, {"type", "http"}, {"host", "h"}, {"port", 1}};
    write_file(prefs, "not json {");
    // A disabled proxy has its key removed, and an unreadable file counts as an empty object, so
    // what remains to be written is {}.
    ASSERT_TRUE(rig.run(b::set_browser_proxy(ctx, off)));
    EXPECT_EQ(read_file(prefs), "{}");
    write_file(prefs, "[1,2]");
    auto refused = rig.run(b::set_browser_proxy(ctx, off));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Failed to write Preferences: the file does not hold a JSON object");
    EXPECT_TRUE(b::is_initialized(rig.app()));
    // The refused command must leave the file as it was and not replace the array with an object.
    EXPECT_EQ(read_file(prefs), "[1,2]");
}

// Two windows on one home: each proxy form's save carries the proxy as that
// form read it, and one read before another window or program saved its
// proxy is refused, the file keeping the other's. An enabled proxy needs a host.
TEST_F(BrowserRigTest, AStaleProxyFormCannotUndoAnotherWindowsSave) {
    rig.run([]() -> rt::Task<void> {
        auto settings = co_await app_state().settings->lock();
        *settings = mavo_ai_core::config::Settings::defaults();
    }());
    CommandContext ctx{rig.app(), {"main", "tarnel://localhost/"}};
    const auto settings_file = rig.home() / ".tarnel" / "agent" / "settings.json";
    const auto prefs = b::preferences_path(b::browser_data_dir());
    // A lambda that returns a value cannot use ASSERT, so a failed read is noted with EXPECT and
    // an empty value goes back, on which the later comparisons fail.
    auto read_form = [&] {
        auto got = rig.run(b::get_browser_proxy(ctx));
        EXPECT_TRUE(got);
        return got ? answer_value(*got) : Value();
    };

    // Both windows read the proxy: none.
    const Value b_read = read_form();
    ASSERT_EQ(b_read["enabled"], false);
    // A saves one.
    const Value a_form{{"enabled", true}, {"type", "socks5"}, {"host", "10.0.0.1"}, {"port", 3128}};
    // The third argument is the proxy as the form had read it. The save goes through because that
    // still equals what is stored.
    auto a_saved = rig.run(b::set_browser_proxy(ctx, a_form, b_read));
    ASSERT_TRUE(a_saved) << a_saved.error();
    // B saves its form, read before A's save: refused, A's proxy stays.
    const Value b_form{{"enabled", false}, {"type", "http"}, {"host", ""}, {"port", 1080}};
    auto b_saved = rig.run(b::set_browser_proxy(ctx, b_form, b_read));
    ASSERT_FALSE(b_saved);
    EXPECT_EQ(b_saved.error(), b::proxy_changed_text());
    EXPECT_NE(read_file(settings_file).find("\"10.0.0.1\""), std::string::npos);
    // Preferences must still name A's proxy as well: the comparison comes before either file is
    // written.
    EXPECT_EQ(read_file(prefs), R"({"proxy":{"mode":"fixed_servers","server":"socks5://10.0.0.1:3128"}})");
    EXPECT_TRUE(b::is_initialized(rig.app()));

    // Another program (a window of another process) replaces the file with
    // another host: A's form, read before, is refused in turn.
    const Value a_read = read_form();
    EXPECT_EQ(a_read["host"], "10.0.0.1");
    std::string text = read_file(settings_file);
    // Both addresses are eight characters long, and nothing else in the file changes, so the host
    // alone makes A's form stale.
    text.replace(text.find("10.0.0.1"), 8, "10.0.0.2");
    write_file(rig.home() / "settings.new", text);
    // The rename puts the finished file in place in one step, so a reader finds the old or the new
    // text whole, never half of it.
    std::filesystem::rename(rig.home() / "settings.new", settings_file);
    Value a_again = a_form;
    // A different port makes this save recognisable when it goes through later.
    a_again["port"] = 3129;
    auto stale = rig.run(b::set_browser_proxy(ctx, a_again, a_read));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), b::proxy_changed_text());
    EXPECT_NE(read_file(settings_file).find("\"10.0.0.2\""), std::string::npos);
    // Read again (the Reload), the same save goes through; without a record
    // of what was read, nothing is checked.
    const Value fresh = read_form();
    // The new host is seen without a restart, so the read takes in a file that was replaced behind
    // the program's back.
    EXPECT_EQ(fresh["host"], "10.0.0.2");
    ASSERT_TRUE(rig.run(b::set_browser_proxy(ctx, a_again, fresh)));
    EXPECT_EQ(read_form()["port"], 3129);
    ASSERT_TRUE(rig.run(b::set_browser_proxy(ctx, a_form, std::nullopt)));
    // An explicit JSON null means the same as no record at all; otherwise it would be compared
    // with the stored proxy and refused.
    ASSERT_TRUE(rig.run(b::set_browser_proxy(ctx, a_form, Value(nullptr))));

    // An enabled proxy without a host: refused before anything changes.
    const std::string before = read_file(settings_file);
    for (const char* host : {"", " ", "\t "}) {
        Value no_host{{"enabled", true}, {"type", "http"}, {"host", host}, {"port", 8080}};
        // The form is read afresh each time, so the refusal can be due to the host alone and not
        // to a stale record. Blanks and tabs count as no host.
        auto r = rig.run(b::set_browser_proxy(ctx, no_host, read_form()));
        ASSERT_FALSE(r) << host;
        EXPECT_EQ(r.error(), "An enabled proxy needs a host; nothing was saved.");
    }
    EXPECT_EQ(read_file(settings_file), before);
    auto bad = rig.run(b::set_browser_proxy(ctx, a_form, Value("text")));
    ASSERT_FALSE(bad);
    // A malformed record is an argument error with the parameter's name in front, not a claim that
    // the proxy had changed. rfind from position 0 tests for a prefix.
    EXPECT_EQ(bad.error().rfind("invalid args `expected` for command `set_browser_proxy`: ", 0), 0u) << bad.error();
    // A disabled proxy may have no host.
    ASSERT_TRUE(rig.run(b::set_browser_proxy(ctx, Value{{"enabled", false}, {"type", "http"}, {"host", ""}, {"port", 0}},
                                             read_form())));
}

// Runs this test program again as one phase of the restart test.
int run_phase(const std::string& phase, const std::string& url, const std::filesystem::path& home) {
    // The child replaces itself with a fresh copy of this very program, so nothing held in memory
    // carries over, and the gtest arguments select the one disabled test. Its three settings
    // travel through the environment.
    pid_t pid = tarnel_testsupport::fork_helper();
    if (pid == 0) {
        ::setenv("TARNEL_RIG_PHASE", phase.c_str(), 1);
        ::setenv("TARNEL_RIG_URL", url.c_str(), 1);
        ::setenv("TARNEL_RIG_HOME", home.c_str(), 1);
        ::execl("/proc/self/exe", "browser-phase", "--gtest_filter=BrowserProfile.DISABLED_Phase",
                "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Gives the child's own exit code, 0 when its test passed. 127 means that it could not be
    // started, 128 that it was ended by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

TEST(BrowserProfile, CookiesSurviveARestartOfTheProgram) {
    PageServer site;
    // Max-Age makes this a persistent cookie; one without a lifetime belongs to the session and
    // would be gone after the restart whatever the profile did.
    site.page("/set", "<title>set</title>", "Set-Cookie: rig=kept; Max-Age=3600; Path=/\r\n");
    site.page("/check", "<title>check</title>");
    TempHome home;
    // The phases run one after the other on the same home, since run_phase waits for the child.
    // Meanwhile this thread is blocked, so the page server has to answer without it, and it stays
    // on the same port for both.
    ASSERT_EQ(run_phase("set", site.base() + "/set", home.path()), 0);
    ASSERT_EQ(run_phase("check", site.base() + "/check", home.path()), 0);
    auto requests = site.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The first phase must have started without the cookie, or its presence in the second would
    // prove nothing about the restart.
    EXPECT_EQ(requests[0].head.find("Cookie:"), std::string::npos);
    EXPECT_NE(requests[1].head.find("Cookie: rig=kept"), std::string::npos) << requests[1].head;
}

// One run of the program's browser: create the view, open the address, end
// the way the program ends (the window destroyed, the process gone).
TEST(BrowserProfile, DISABLED_Phase) {
    // Set by run_phase. The name keeps this test out of ordinary runs; asked for by hand without
    // these variables, it stops at the assertion.
    const char* url = std::getenv("TARNEL_RIG_URL");
    const char* home = std::getenv("TARNEL_RIG_HOME");
    ASSERT_TRUE(url && home);
    // Uses the home it is given, not one of its own, because the profile must be found again by
    // the next phase.
    BrowserRig rig{std::filesystem::path(home)};
    ASSERT_TRUE(rig.ok());
    // No tool call is made here, so the view that a first call would create has to be made
    // explicitly.
    ASSERT_TRUE(rig.run(b::create_webview(rig.app())));
    auto nav = open_and_wait(rig, url);
    // A failure makes the process exit with a code other than 0, which is how the waiting test
    // learns of it.
    EXPECT_EQ(nav["ok"], true) << nav.dump();
}

}  // namespace browser_tool_test
}  // namespace mavo_agent_lib::testing

/*
 * Drives page messages through access checks, command lookup, argument reading and reply encoding,
 * and checks the JSON text that comes back. A small harness owns the event loop and a dispatcher
 * with three sample commands, and hands each message to the platform layer as a given caller.
 * Further tests call the platform functions directly: the access table, the navigation decisions
 * for windows, and the scripts that carry events to the page. The event scripts are partly run in
 * a real JavaScript engine, since what matters is what the page's functions receive.
 */
#include "src/app/dispatcher.hpp"
#include "src/platform/ipc.hpp"
#include "src/platform/webview.hpp"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <boost/asio/io_context.hpp>

#include <optional>

namespace mavo_agent_lib {
namespace dispatcher_test {

// The arguments after the context are filled from the message by name. The optional count shows up
// as "none" when it is absent or null, so the tests can tell that apart from a number.
Task<std::expected<std::string, std::string>> echo(CommandContext, std::string text, std::optional<std::int64_t> n) {
    co_return text + ":" + (n ? std::to_string(*n) : "none");
}
Task<std::expected<void, std::string>> fails(CommandContext) { co_return std::unexpected(std::string("it broke")); }
Task<std::expected<void, std::string>> nothing(CommandContext) { co_return std::expected<void, std::string>{}; }

// The member order matters: the dispatcher takes its executor from `io`, so `io` must be declared,
// and thus constructed, first.
struct Harness {
    boost::asio::io_context io;
    // The names after the function belong to its parameters in order, leaving out the context:
    // "text" fills the string and "count" the optional number.
    Dispatcher dispatcher{{command("echo", echo, "text", "count"), command("fails", fails),
                           command("nothing", nothing)},
                          io.get_executor()};

    // Sends one raw message as the main view on the app origin; returns the
    // reply text the page would get.
    std::string call(const Value& message, platform::CallerInfo caller = {"main", "tarnel://localhost/"}) {
        // The reply callback writes into this local by reference. That works because the loop is
        // run to its end before the function returns.
        std::optional<std::string> reply;
        platform::deliver_message(message, caller, {}, dispatcher.handler(),
                                  [&](std::string text) { reply = std::move(text); });
        // An io_context that has run out of work counts as stopped, and a further run() would
        // return at once. The restart lets one harness serve several calls.
        io.restart();
        io.run();
        // An ASSERT cannot be used in a function that returns a value, so a missing reply is
        // reported here and an empty string goes back to the caller.
        EXPECT_TRUE(reply.has_value());
        return reply.value_or("");
    }
};

Value reply(const std::string& text) { return Value::parse(text); }

TEST(Dispatcher, UnknownNamesAreRefusedExactly) {
    Harness h;
    // Names that differ by case, a trailing space, a missing letter or an extra one must not reach
    // "echo". The error repeats the name exactly as sent, including the empty one.
    for (std::string name : {"Echo", "echo ", "ech", "echoo", ""})
        EXPECT_EQ(reply(h.call({{"cmd", name}, {"args", Value::object()}})),
                  (Value{{"ok", false}, {"error", "Command " + name + " not found"}}))
            << name;
}

TEST(Dispatcher, ResultsAndErrorsTravelAsJson) {
    Harness h;
    // The unknown argument "extra" is ignored and does not make the call fail.
    EXPECT_EQ(reply(h.call({{"cmd", "echo"}, {"args", {{"text", "hi"}, {"count", 3}, {"extra", true}}}})),
              (Value{{"ok", true}, {"value", "hi:3"}}));
    // A null for an optional argument counts as not given, hence "hi:none".
    EXPECT_EQ(reply(h.call({{"cmd", "echo"}, {"args", {{"text", "hi"}, {"count", nullptr}}}})),
              (Value{{"ok", true}, {"value", "hi:none"}}));
    // The message has no "args" at all, which is fine for a command that takes none. A command
    // without a result answers with a null value.
    EXPECT_EQ(reply(h.call({{"cmd", "nothing"}})), (Value{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(reply(h.call({{"cmd", "fails"}, {"args", Value::object()}})),
              (Value{{"ok", false}, {"error", "it broke"}}));
}

TEST(Dispatcher, ArgumentErrorsUseTheExchangeLayerTexts) {
    Harness h;
    // A missing key and a value of the wrong type share the prefix that names the argument and the
    // command; the rest of the text tells them apart.
    EXPECT_EQ(reply(h.call({{"cmd", "echo"}, {"args", Value::object()}}))["error"],
              "invalid args `text` for command `echo`: command echo missing required key text");
    auto wrong = reply(h.call({{"cmd", "echo"}, {"args", {{"text", 5}}}}))["error"].get<std::string>();
    EXPECT_TRUE(wrong.starts_with("invalid args `text` for command `echo`: ")) << wrong;
    EXPECT_NE(wrong.find("expected a string"), std::string::npos) << wrong;
    // Null is accepted for an optional argument but not for a required one.
    auto null_text = reply(h.call({{"cmd", "echo"}, {"args", {{"text", nullptr}}}}))["error"].get<std::string>();
    EXPECT_TRUE(null_text.starts_with("invalid args `text` for command `echo`: ")) << null_text;
    // The first argument that cannot be taken decides.
    auto second = reply(h.call({{"cmd", "echo"}, {"args", {{"text", "x"}, {"count", "many"}}}}))["error"];
    // "text" is good here and "count" is not, so the error has to name the second argument.
    EXPECT_TRUE(second.get<std::string>().starts_with("invalid args `count` for command `echo`: "));
}

TEST(Dispatcher, OnlyTheMainViewOnTheAppOriginMayCall) {
    Harness h;
    Value msg{{"cmd", "nothing"}, {"args", Value::object()}};
    // Compared as raw text, so the key order counts: "error" comes before "ok" because the
    // object's keys are written in sorted order.
    const std::string refused = R"({"error":"Command nothing not allowed by ACL","ok":false})";
    EXPECT_EQ(h.call(msg, {"main", "http://127.0.0.1:8000/"}), refused);
    // The host only begins with "localhost". A plain prefix test on the address would let it
    // through, and the same goes for the port in the next case.
    EXPECT_EQ(h.call(msg, {"main", "tarnel://localhost.evil.example/"}), refused);
    EXPECT_EQ(h.call(msg, {"main", "tarnel://localhost:99/"}), refused);
    EXPECT_EQ(h.call(msg, {"main", "tarnel-asset://localhost/tmp/x.html"}), refused);
    // The address is the app's own here, but the label is not "main"; both must match.
    EXPECT_EQ(h.call(msg, {"browser", "tarnel://localhost/"}), refused);
    EXPECT_EQ(h.call(msg, {"print-1", "tarnel://localhost/"}), refused);
    // Path, query and fragment do not take part in the origin check.
    EXPECT_EQ(reply(h.call(msg, {"main", "tarnel://localhost/index.html?x#y"}))["ok"], true);
    // The browser view has its result channel and nothing else.
    EXPECT_FALSE(platform::check_access("browser_text_result", {"browser", "https://example.com/"}));
    // check_access returns the text of the refusal, or nothing when the call is granted, so a true
    // result means refused.
    EXPECT_TRUE(platform::check_access("browser_open", {"browser", "https://example.com/"}));
}

TEST(Dispatcher, WindowsRefuseSubmittedFormsAndKeepTheirOwnPages) {
    using platform::Navigation;
    using Start = platform::NavigationStart;
    // The address the main window is showing at the time. Whether a link is a mere jump within the
    // page is judged against it.
    constexpr const char* kShown = "tarnel://localhost/index.html";
    struct Case {
        const char* uri;
        bool new_window;
        Start start;
        Navigation main;
    };
    // `main` is the expected decision for the main window; the one for a child window is worked
    // out in the loop. The same address can get different answers: index.html stays when the start
    // is `other`, as for a load, but is refused as a link, while index.html#notes as a link only
    // moves within the shown page.
    const Case cases[] = {
        {"tarnel://localhost/index.html", false, Start::other, Navigation::stay},
        {"about:blank", false, Start::other, Navigation::stay},
        {"tarnel://localhost/index.html#notes", false, Start::link, Navigation::stay},
        {"https://example.com/", false, Start::link, Navigation::open_elsewhere},
        {"https://example.com/", true, Start::link, Navigation::open_elsewhere},
        {"tarnel://localhost/", true, Start::other, Navigation::refuse},
        {"file:///etc/passwd", false, Start::link, Navigation::refuse},
        // A link in shown text to the app's own origin would reload the window.
        {"tarnel://localhost/?x=1", false, Start::link, Navigation::refuse},
        {"tarnel://localhost/index.html", false, Start::link, Navigation::refuse},
        {"tarnel://localhost/other.html#notes", false, Start::link, Navigation::refuse},
        // A form from a shown page: what was typed must go neither to the
        // system's browser nor into an address that reloads the window.
        {"https://example.invalid/steal?q=typed", false, Start::form, Navigation::refuse},
        {"https://example.invalid/steal?q=typed", true, Start::form, Navigation::refuse},
        {"tarnel://localhost/?q=typed", false, Start::form, Navigation::refuse},
        {"mailto:x@example.invalid?body=typed", false, Start::form, Navigation::refuse},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::main_view_navigation(c.uri, kShown, c.new_window, c.start), c.main) << c.uri;
        // A separate window (the printable copy) keeps its own document and refuses forms too.
        bool own = std::string_view(c.uri).starts_with(kShown) || std::string_view(c.uri) == "about:blank";
        bool form = c.start == Start::form;
        // The order of the tests matters. A form is refused before anything else is looked at,
        // then the window's own document may stay unless a new window is asked for, and then web
        // addresses go elsewhere. For example, index.html as a link is refused in the main window,
        // but here `own` is true and `new_window` false, so the child window stays.
        auto expected = form ? Navigation::refuse
                        : own && !c.new_window ? Navigation::stay
                        : platform::is_web_address(c.uri) ? Navigation::open_elsewhere
                                                          : Navigation::refuse;
        // The caller decides what counts as the window's own document and passes that in as `own`;
        // the function does not take the shown address itself.
        EXPECT_EQ(platform::child_window_navigation(c.uri, own, c.new_window, form), expected) << c.uri;
    }
}

TEST(Dispatcher, FrameworkCommandsNeedTheAccessTablesGrant) {
    const platform::CallerInfo main{"main", "tarnel://localhost/"};
    // None of these names is registered with the harness; the grant is looked up by name alone,
    // with no dispatcher involved.
    for (const char* granted : {"plugin:window|minimize", "plugin:window|toggle_maximize", "plugin:window|close",
                                "plugin:window|start_dragging", "plugin:window|is_maximized",
                                "plugin:clipboard-manager|read_text", "plugin:clipboard-manager|write_text",
                                "plugin:dialog|ask", "plugin:dialog|confirm", "plugin:dialog|message",
                                "plugin:dialog|open", "plugin:dialog|save", "plugin:shell|open", "plugin:event|emit",
                                "plugin:webview|create_webview_window", "plugin:path|join"})
        EXPECT_FALSE(platform::check_access(granted, main)) << granted;
    // Granting one command of a plugin does not grant its neighbours: "plugin:shell|open" is
    // allowed while "plugin:shell|execute" is not. The last two rows differ from a granted name by
    // a trailing space and by one capital letter.
    for (const char* refused : {"plugin:window|set_title", "plugin:window|set_size", "plugin:window|set_position",
                                "plugin:window|set_icon", "plugin:clipboard-manager|write_html",
                                "plugin:clipboard-manager|write_image", "plugin:clipboard-manager|read_image",
                                "plugin:clipboard-manager|clear", "plugin:shell|execute", "plugin:shell|spawn",
                                "plugin:shell|kill", "plugin:shell|stdin_write", "plugin:webview|create_webview",
                                "plugin:app|default_window_icon", "plugin:shell|open ", "plugin:Shell|open"})
        EXPECT_EQ(platform::check_access(refused, main), "Command " + std::string(refused) + " not allowed by ACL");
    // A granted framework command is still the app page's alone.
    EXPECT_TRUE(platform::check_access("plugin:clipboard-manager|read_text", {"main", "https://example.com/"}));
    // The right address with the wrong label is refused as well.
    EXPECT_TRUE(platform::check_access("plugin:clipboard-manager|read_text", {"browser", "tarnel://localhost/"}));
    // The refusal reaches the page before any command runs.
    Harness h;
    // The harness has no such command, so a lookup would have answered "not found". The access
    // wording shows that the check comes before the lookup.
    EXPECT_EQ(h.call({{"cmd", "plugin:shell|execute"}, {"args", {{"program", "sh"}}}}),
              R"({"error":"Command plugin:shell|execute not allowed by ACL","ok":false})");
}

TEST(Dispatcher, MalformedMessagesAreAnsweredNotDropped) {
    Harness h;
    // A message that is a bare string, and below one whose "cmd" is a number, still get a reply
    // with ok false, so a page waiting for the answer is not left hanging.
    EXPECT_EQ(reply(h.call(Value("initialize")))["ok"], false);
    EXPECT_EQ(reply(h.call({{"cmd", 7}}))["ok"], false);
}

// Runs `script` in a script engine after `prelude`; the value of `result`
// as JSON text, or "exception: ..." when a script threw.
std::string run_script(const std::string& prelude, const std::string& script, const std::string& result) {
    // Both scripts and the result expression run in this one context, so globals set by the
    // prelude are visible to what follows.
    JSCContext* js = jsc_context_new();
    std::string out;
    for (const std::string* code : {&prelude, &script}) {
        // Evaluating hands back a value that the caller owns. It is not needed here and is
        // released at once.
        g_object_unref(jsc_context_evaluate(js, code->c_str(), -1));
        // The exception belongs to the context, so its message is copied into `out` before the
        // context is released.
        if (JSCException* e = jsc_context_get_exception(js)) {
            out = std::string("exception: ") + jsc_exception_get_message(e);
            g_object_unref(js);
            return out;
        }
    }
    JSCValue* v = jsc_context_evaluate(js, result.c_str(), -1);
    // The JSON text is owned by the caller and freed with g_free. When the value has no JSON form,
    // `out` stays empty.
    if (gchar* json = jsc_value_to_json(v, 0)) {
        out = json;
        g_free(json);
    }
    g_object_unref(v);
    g_object_unref(js);
    return out;
}

// What the page sees of an event: its sink and the page-API object's entry
// called once each, in that order, with the name and the payload as sent;
// a page with neither (not loaded yet, or another page) is left alone.
TEST(Events, ScriptCallsThePageSinkAndTheObjectOnceEachWithNameAndPayload) {
    // Characters that could end a script block, a string literal or a line, followed by code that
    // would throw if the text were run instead of passed as data.
    const Value payload{{"a", "</script>\"\u2028 '); throw 1; ('"}, {"n", Value::array({1, nullptr, true})}};
    const std::string script = platform::event_script("agent_ready", payload);
    // The bare engine has no `window`, so the global object takes that name. Both functions append
    // to one array, which therefore shows the order of the calls as well as their number.
    const std::string prelude = R"(var window = globalThis, calls = [];
        window.__TARNEL_EVENT__ = (n, p) => calls.push(["page", n, p]);
        window.__TARNEL_API_EVENT__ = (n, p) => calls.push(["api", n, p]);)";
    // Parsing with exceptions turned off: an "exception: ..." text gives a discarded value, and
    // the comparison then fails in the normal way.
    auto seen = Value::parse(run_script(prelude, script, "calls"), nullptr, false);
    EXPECT_EQ(seen, Value::array({Value::array({"page", "agent_ready", payload}),
                                  Value::array({"api", "agent_ready", payload})}));
    // Neither function is defined here. If the script threw, the result would be an exception text
    // and not the quoted word.
    EXPECT_EQ(run_script("var window = globalThis;", script, "'quiet'"), "\"quiet\"");
}

TEST(Events, QueueSendsWaitingEventsAsOneBatchJoiningAdjacentTextPieces) {
    platform::PageEventQueue q;
    // take() on an idle queue gives nothing. push() returns true when the caller has to start the
    // sending itself.
    EXPECT_FALSE(q.take().has_value());
    // The first event starts the sending; the ones that come meanwhile wait for it.
    EXPECT_TRUE(q.push("message_start", Value::object()));
    // A single waiting event is sent as the plain event script, without the batch form.
    EXPECT_EQ(q.take(), platform::event_script("message_start", Value::object()));
    // push() returns false because the sending counts as under way until a take() finds nothing.
    // The four pieces end up as one "Hello world".
    for (const char* piece : {"He", "llo", " wor", "ld"}) EXPECT_FALSE(q.push("message_update", Value{{"content", piece}}));
    // Chunks join only within the same toolCallId: the two for "a" become {"path", and the one for
    // "b" stays on its own.
    EXPECT_FALSE(q.push("tool_call_chunk", Value{{"toolCallId", "a"}, {"chunk", "{\"pa"}}));
    EXPECT_FALSE(q.push("tool_call_chunk", Value{{"toolCallId", "a"}, {"chunk", "th\""}}));
    EXPECT_FALSE(q.push("tool_call_chunk", Value{{"toolCallId", "b"}, {"chunk", "x"}}));
    // Not pieces of one text: another event between, another field, another kind of payload.
    EXPECT_FALSE(q.push("message_update", Value{{"content", "A"}}));
    // An extra field or a non-text content keeps an event separate, because joining would lose
    // what sets it apart.
    EXPECT_FALSE(q.push("message_update", Value{{"content", "B"}, {"extra", 1}}));
    EXPECT_FALSE(q.push("message_update", Value{{"content", 7}}));
    EXPECT_FALSE(q.push("message_end", Value::object()));
    auto batch = q.take();
    ASSERT_TRUE(batch.has_value());
    EXPECT_NE(batch->find("try { window.__TARNEL_EVENT__"), std::string::npos);
    // The batch is a function applied to one array of [name, payload] pairs in the order they were
    // pushed. "chunk" stands before "toolCallId" because keys are written sorted, whatever order
    // they were given in.
    EXPECT_NE(batch->find(R"(})([["message_update",{"content":"Hello world"}],)"
                          R"(["tool_call_chunk",{"chunk":"{\"path\"","toolCallId":"a"}],)"
                          R"(["tool_call_chunk",{"chunk":"x","toolCallId":"b"}],)"
                          R"(["message_update",{"content":"A"}],)"
                          R"(["message_update",{"content":"B","extra":1}],)"
                          R"(["message_update",{"content":7}],)"
                          R"(["message_end",{}]]))"),
              std::string::npos)
        << *batch;
    // A joined piece stays bounded.
    const std::string big(40 * 1024, 'x');
    // Each piece is 40960 bytes. Joined they would be 81920, and the text expected below shows the
    // first one closed and a second event begun instead.
    EXPECT_FALSE(q.push("message_update", Value{{"content", big}}));
    EXPECT_FALSE(q.push("message_update", Value{{"content", big}}));
    batch = q.take();
    ASSERT_TRUE(batch.has_value());
    EXPECT_NE(batch->find(R"([["message_update",{"content":")" + big + R"("}],["message_update")"), std::string::npos);
    // Nothing waits: the sending stops, and the next event starts it again.
    EXPECT_FALSE(q.take().has_value());
    // The empty take() above ended the sending, so this push reports true again, and the lone
    // event goes out in its plain form.
    EXPECT_TRUE(q.push("agent_ready", Value{{"a", "</script>"}}));
    EXPECT_EQ(q.take(), platform::event_script("agent_ready", Value{{"a", "</script>"}}));
}

TEST(Events, IllFormedTextReachesThePageAsReplacementCharacters) {
    // The page takes valid UTF-8 only: each maximal ill-formed part of a
    // string or key becomes one U+FFFD, as nlohmann's replacing writer does,
    // byte for byte, in replies and events alike.
    auto replaced = [](const Value& v) { return v.dump(-1, ' ', false, Value::error_handler_t::replace); };
    // The samples are one valid string, a byte that UTF-8 never uses, sequences cut short, an
    // overlong form, an encoded surrogate and a code point above U+10FFFF. The last one also has
    // control characters, whose escapes must match too.
    for (std::string text : {std::string("ok \xC3\xA9"), std::string("\xFF"), std::string("a\xE2\x82"),
                             std::string("\xE2\x82z\xC0\xAF"), std::string("\xF0\x9F\x98"),
                             std::string("\xED\xA0\x80 \x80\xBF"), std::string("\xF4\x90\x80\x80\n\x01")}) {
        // The same text is placed as a value, as a key, inside an array and in a nested object, so
        // that each of those places goes through the writer.
        Value v{{"text", text}, {text, Value::array({1, text, Value{{"k", text}}})}};
        EXPECT_EQ(platform::page_json(v), replaced(v)) << text;
        EXPECT_EQ(platform::encode_ok(v), R"({"ok":true,"value":)" + replaced(v) + "}") << text;
        EXPECT_EQ(platform::encode_error(text), replaced(Value{{"ok", false}, {"error", text}})) << text;
        // The event name is page input like the payload, so it gets the same replacement. The
        // search text is the name, a comma and a space, then the payload.
        EXPECT_NE(platform::event_script(text, v).find(replaced(Value(text)) + ", " + replaced(v)), std::string::npos);
    }
}

}  // namespace dispatcher_test
}  // namespace mavo_agent_lib

// The embedded browser against pages and sites that try to reach past it:
// new windows at local files and internal pages, a NUL in a file address,
// texts that hold half a character, a site that asks for a login, blocked
// ports, a view made again while the Browser tab shows, small leaks of a
// preset password, and notices of what happened outside the agent's calls.
#include "src/browser/operations.hpp"
#include "src/commands/browser/browser.hpp"
#include "src/state/app_state.hpp"
#include "src/tests/browser_rig.hpp"
#include "src/tools/browser.hpp"

#include "mavo_base/json/json.hpp"

#include <tarnel_testsupport/stand_in_model_server.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

namespace mavo_agent_lib::testing {
namespace browser_hostile_site_test {

namespace b = commands::browser;
namespace rt = mavo_base::runtime;
namespace ts = tarnel_testsupport;
using mavo_base::json::Value;
using tools::BrowserTool;

std::string text_of(const mavo_ai_core::tools::ToolResult& r) {
    if (!r) return "ERR:" + r.error().to_string();
    return std::get<mavo_ai_llm::TextContent>(r->content[0]).text;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class HostileSiteTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(rig.ok()) << "no display for a browser view (is Xvfb installed?)";
        site.page("/", "<!DOCTYPE html><title>Plain</title><p>plain page</p>");
        site.page("/second", "<!DOCTYPE html><title>Second</title><p>second page</p>");
        // What these cases check is the page's answer, not how fast a busy
        // machine gives it.
        b::set_open_wait(std::chrono::milliseconds(30000));
    }
    void TearDown() override { b::set_open_wait(std::chrono::milliseconds(5000)); }
    mavo_ai_core::tools::ToolResult call(const Value& args) { return rig.run(tool.execute(args)); }
    std::string open(const std::string& path) {
        return text_of(call(Value{{"action", "open"}, {"url", site.base() + path}}));
    }
    CommandContext ctx() { return CommandContext{rig.app(), {"main", "tarnel://localhost/"}}; }
    std::string ref_of(const std::string& name) {
        std::string snap = text_of(call(Value{{"action", "snapshot"}}));
        std::smatch m;
        if (std::regex_search(snap, m, std::regex("@(e\\d+) [^\\n]*" + name))) return m[1].str();
        return "none";
    }

    BrowserRig rig;
    PageServer site;
    BrowserTool tool{rig.app()};
};

TEST_F(HostileSiteTest, ANewWindowFromAPageLoadsOnlyWebAddressesAndTheAgentIsTold) {
    auto secret = rig.home() / "secret-window.txt";
    std::ofstream(secret) << "SECRET-FILE-TEXT";
    site.page("/windows", R"HTML(<!DOCTYPE html><title>Windows</title>
        <input aria-label="Where" oninput="window.open(this.value)">
        <button onclick="window.open(document.querySelector('input').value)">Go</button>)HTML");
    ASSERT_TRUE(contains(open("/windows"), R"("title":"Windows")"));
    const std::string where = ref_of("Where");
    const std::string refused = "only http and https addresses are opened from a page";
    for (std::string address : {"file://" + secret.string(), std::string("file:///root/"),
                                std::string("data:text/html,<title>Data</title>SECRET-DATA"),
                                std::string("webkit://gpu"), std::string("about:blank")}) {
        // Through an input the agent fills, and through a click.
        std::string filled = text_of(call(Value{{"action", "fill"}, {"ref", where}, {"text", address}}));
        EXPECT_TRUE(contains(filled, R"("ok":true)")) << filled;
        EXPECT_TRUE(contains(filled, "The page asked for a new window at " + address + "; refused: " + refused))
            << filled;
        std::string clicked = text_of(call(Value{{"action", "click"}, {"ref", ref_of("Go")}}));
        EXPECT_TRUE(contains(clicked, "; refused: " + refused)) << clicked;
        rig.pump_for(std::chrono::milliseconds(300));
        EXPECT_EQ(text_of(call(Value{{"action", "get_url"}})), site.base() + "/windows") << address;
        std::string content = text_of(call(Value{{"action", "get_content"}}));
        EXPECT_FALSE(contains(content, "SECRET")) << content;
    }
    // A blocked port is refused as an open refuses it.
    std::string filled =
        text_of(call(Value{{"action", "fill"}, {"ref", where}, {"text", "http://127.0.0.1:6000/"}}));
    EXPECT_TRUE(contains(filled, "; refused: port 6000 is blocked by the browser")) << filled;
    // A web address is opened in this view, and the agent hears of it.
    filled = text_of(call(Value{{"action", "fill"}, {"ref", where}, {"text", site.base() + "/second"}}));
    EXPECT_TRUE(contains(filled, "The page asked for a new window at " + site.base() +
                                     "/second; it was opened in this view"))
        << filled;
    EXPECT_EQ(text_of(call(Value{{"action", "wait_for_text"}, {"text", "second page"}, {"timeout_ms", 20000}})),
              "Text 'second page' found on page");
}

TEST_F(HostileSiteTest, ANulInAFileAddressIsRefused) {
    auto dir = rig.home() / "files";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "secret.txt") << "<title>Ran</title><script>document.title = 'script ran'</script>";
    ASSERT_TRUE(contains(open("/"), R"("title":"Plain")"));
    for (const char* tail : {"%00.html", "%00", "%00/x.html"}) {
        std::string opened =
            text_of(call(Value{{"action", "open"}, {"url", "file://" + (dir / "secret.txt").string() + tail}}));
        EXPECT_EQ(opened, "ERR:Invalid file URL path") << tail;
    }
    EXPECT_EQ(text_of(call(Value{{"action", "get_title"}})), "Plain");
}

TEST_F(HostileSiteTest, TextsWithHalfACharacterAreReadWithAReplacement) {
    std::string han, a;
    for (int i = 0; i < 78; ++i) han += "中", a += "a";
    site.page("/halves", "<!DOCTYPE html><title>Halves</title><body><a href='/second'>" + han +
                             "𠮷𠮷𠮷 link</a> <a href='/'>" + a + "😀😀 other</a>"
                             "<p id='lone'></p><script>document.getElementById('lone').textContent = "
                             "'lone \\ud83d here and \\ude00 there'; document.title = 'T\\ud83dT';</script></body>");
    std::string opened = open("/halves");
    EXPECT_TRUE(contains(opened, R"("title":"T�T")")) << opened;
    std::string snap = text_of(call(Value{{"action", "snapshot"}}));
    EXPECT_TRUE(snap.starts_with("Snapshot: ")) << snap;
    // Cut at 80 characters: 78 + one whole character and the ellipsis.
    EXPECT_TRUE(contains(snap, "\"" + han + "𠮷…\"")) << snap;
    EXPECT_TRUE(contains(snap, "\"" + a + "😀…\"")) << snap;
    EXPECT_EQ(text_of(call(Value{{"action", "get_title"}})), "T�T");
    std::string content = text_of(call(Value{{"action", "get_content"}}));
    EXPECT_TRUE(contains(content, "lone � here and � there")) << content;
    // The Browser tab's own snapshot and title.
    auto listed = rig.run(b::browser_snapshot(ctx()));
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_TRUE(contains(answer_text(*listed), han + "𠮷𠮷𠮷 link")) << answer_text(*listed);
    auto title = rig.run(b::browser_get_title(ctx()));
    ASSERT_TRUE(title) << title.error();
    EXPECT_EQ(*title, "T�T");
}

// The user's Stop ends a call that waits on a page that never comes, and the
// next call is answered without waiting for it.
TEST_F(HostileSiteTest, AStoppedCallFreesTheViewAtOnce) {
    ASSERT_TRUE(contains(open("/"), R"("title":"Plain")"));
    PageServer::Page slow;
    slow.body = "<!DOCTYPE html><title>Slow</title>";
    slow.delay_ms = 120000;
    site.page("/slow", slow);
    rt::CancelToken stop;
    std::thread stopper([&] {
        // Once the view has asked for the page, the call waits on it (the
        // limit only ends a hang).
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             site.count_lines("GET /slow ") == 0 && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stop.cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    auto stopped = rig.run(tool.execute_with_cancel(Value{{"action", "open"}, {"url", site.base() + "/slow"}}, stop));
    stopper.join();
    EXPECT_EQ(text_of(stopped), "ERR:Stopped before it finished.");
    auto next = rig.run(tool.execute(Value{{"action", "get_url"}}));
    // Unstopped, the open waits 30 s for the load (see SetUp): the bound only
    // tells a stop from that wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
    // It tells what the view shows: the page it was asked for, still loading.
    EXPECT_TRUE(contains(text_of(next), "/slow is still loading")) << text_of(next);
}

TEST_F(HostileSiteTest, ASiteThatAsksForALoginNeverWedgesTheAgent) {
    ts::StandInModelServer login;
    auto challenge = [] {
        auto r = ts::ScriptedResponse::with_body(401, "text/html",
                                                 "<!DOCTYPE html><title>Locked</title><p>Members only, please log in</p>");
        r.headers.push_back({"WWW-Authenticate", "Basic realm=\"Staff area\""});
        return r;
    };
    for (int i = 0; i < 6; ++i) login.enqueue("/locked", challenge());
    for (int i = 0; i < 6; ++i) login.enqueue("/inner", challenge());
    std::string opened = text_of(call(Value{{"action", "open"}, {"url", login.base_url() + "/locked"}}));
    EXPECT_TRUE(contains(opened, R"("ok":true)")) << opened;
    EXPECT_TRUE(contains(opened, "the site asks for a login (401, realm \\\"Staff area\\\")")) << opened;
    EXPECT_TRUE(contains(opened, "Members only, please log in")) << opened;
    EXPECT_TRUE(contains(opened, R"("title":"Locked")")) << opened;
    EXPECT_EQ(text_of(call(Value{{"action", "get_title"}})), "Locked");
    // A login asked for inside a frame holds nothing either.
    site.page("/framed", "<!DOCTYPE html><title>Framed</title><p>outer text</p><iframe src='" + login.base_url() +
                             "/inner'></iframe>");
    opened = open("/framed");
    EXPECT_TRUE(contains(opened, R"("title":"Framed")")) << opened;
    std::string title = text_of(call(Value{{"action", "get_title"}}));
    EXPECT_TRUE(title.starts_with("Framed")) << title;
    std::string waited =
        text_of(call(Value{{"action", "wait_for_navigation"}, {"timeout_ms", 20000}, {"require_url_change", false}}));
    EXPECT_TRUE(contains(waited, R"("ok":true)")) << waited;
    // The frame's login reached the agent, with this call or the one before.
    EXPECT_TRUE(contains(opened + title + waited,
                         "The site asks for a login (401, realm \"Staff area\") at 127.0.0.1; the page went on "
                         "without one"))
        << opened + title + waited;
    EXPECT_TRUE(contains(open("/second"), R"("title":"Second")"));
}

TEST_F(HostileSiteTest, ABlockedPortIsAFailureAndTheViewKeepsItsPage) {
    ASSERT_TRUE(contains(open("/"), R"("title":"Plain")"));
    for (int port : {6000, 1, 9, 25}) {
        std::string address = "http://127.0.0.1:" + std::to_string(port) + "/";
        std::string opened = text_of(call(Value{{"action", "open"}, {"url", address}}));
        EXPECT_EQ(opened, "ERR:Failed to navigate: port " + std::to_string(port) + " is blocked by the browser");
        EXPECT_EQ(text_of(call(Value{{"action", "get_title"}})), "Plain");
    }
    EXPECT_EQ(text_of(call(Value{{"action", "get_url"}})), site.base() + "/");
}

TEST_F(HostileSiteTest, AViewMadeWhileTheTabShowsTakesTheTabsPlace) {
    auto c = ctx();
    ASSERT_TRUE(rig.run(b::browser_init(c)));
    ASSERT_TRUE(rig.run(b::browser_sync_position(c, 300, 140, 500, 400)));
    ASSERT_TRUE(rig.run(b::browser_show(c)));
    // A new proxy makes the view again while the tab shows.
    Value config{{"enabled", false}, {"type", "http"}, {"host", ""}, {"port", 0}};
    ASSERT_TRUE(rig.run(b::set_browser_proxy(c, config)));
    ASSERT_TRUE(rig.run(b::browser_show(c)));
    std::optional<b::R> g;
    for (int i = 0; i < 100; ++i) {
        rig.pump_for(std::chrono::milliseconds(50));
        g = rig.run(b::browser_debug_geometry(c));
        ASSERT_TRUE(*g);
        if ((**g)["child_position"] == Value::array({300, 140}) && (**g)["child_size"] == Value::array({500, 400}))
            break;
    }
    EXPECT_EQ((**g)["child_position"], Value::array({300, 140}));
    EXPECT_EQ((**g)["child_size"], Value::array({500, 400}));
}

TEST_F(HostileSiteTest, APresetPasswordCannotBeGuessedThroughSelectors) {
    site.page("/login", R"HTML(<!DOCTYPE html><title>Login</title>
        <form id="f"><input id="pw" type="password" value="hunter2" aria-label="Secret"></form>)HTML");
    ASSERT_TRUE(contains(open("/login"), R"("title":"Login")"));
    const std::string refused = "ERR:Selectors that test the value of a field are refused on a page with a password field";
    for (std::string selector : {"input[type=password][value^=h]", "input[VALUE^='hu']", "[v\\61lue$=\"2\"]",
                                 "#f :is([value*=nter])", "input[*|value]"}) {
        EXPECT_EQ(text_of(call(Value{{"action", "count"}, {"selector", selector}})), refused) << selector;
        EXPECT_EQ(text_of(call(Value{{"action", "wait_for_element"}, {"selector", selector}, {"timeout_ms", 200}})),
                  refused)
            << selector;
        EXPECT_EQ(text_of(call(Value{{"action", "snapshot"}, {"selector", selector}})), refused) << selector;
    }
    // Other selectors work as before.
    EXPECT_EQ(text_of(call(Value{{"action", "count"}, {"selector", "input[type=password]"}})), "1");
    EXPECT_EQ(text_of(call(Value{{"action", "wait_for_element"}, {"selector", "#pw"}})), "Element '#pw' found");
}

TEST_F(HostileSiteTest, LargeTextsAreReadWholeAndBlocksStayApart) {
    site.page("/large", R"HTML(<!DOCTYPE html><title>Large</title>
        <div><div>TALL-TOP</div><div>TALL-BOTTOM</div></div>
        <pre id="big" aria-label="Big"></pre>
        <script>document.getElementById("big").textContent = ("x".repeat(99) + "\n").repeat(6000) + "END-OF-BIG";</script>)HTML");
    ASSERT_TRUE(contains(open("/large"), R"("title":"Large")"));
    std::string text = text_of(call(Value{{"action", "get_text"}, {"ref", ref_of("Big")}}));
    EXPECT_EQ(text.size(), 600000u + 10u) << text.substr(0, 200);
    EXPECT_TRUE(text.ends_with("END-OF-BIG")) << text.substr(0, 200);
    std::string content = text_of(call(Value{{"action", "get_content"}, {"max_chars", 100}}));
    EXPECT_TRUE(contains(content, "TALL-TOP")) << content;
    EXPECT_FALSE(contains(content, "TALL-TOPTALL-BOTTOM")) << content;
    // A title of 2,000,000 characters (half of them two bytes long) is read
    // whole too.
    site.page("/long-title", R"HTML(<!DOCTYPE html><title>Short</title>
        <button onclick="document.title = 'Tü'.repeat(1000000) + '-END'">Lengthen</button>)HTML");
    ASSERT_TRUE(contains(open("/long-title"), R"("title":"Short")"));
    ASSERT_TRUE(contains(text_of(call(Value{{"action", "click"}, {"ref", ref_of("Lengthen")}})), R"("ok":true)"));
    std::string title = text_of(call(Value{{"action", "get_title"}}));
    EXPECT_EQ(title.size(), 3000004u) << title.substr(0, 200);
    EXPECT_TRUE(title.ends_with("Tü-END")) << title.substr(0, 200);
    auto read = rig.run(b::browser_get_title(ctx()));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->get<std::string>().size(), 3000004u);
}

TEST_F(HostileSiteTest, NoticesComeWithTheCallTheyHappenedInOrSayTheyCameBefore) {
    const std::string attachment = "Content-Disposition: attachment; filename=\"x.bin\"\r\n";
    site.page("/dl", PageServer::Page{"MZ", attachment, 0, "application/octet-stream"});
    site.page("/later-dl", R"HTML(<!DOCTYPE html><title>Later</title>
        <script>setTimeout(() => { location.href = "/dl"; }, 300);</script>)HTML");
    const std::string refused = "A download the user did not start was refused: " + site.base() + "/dl";
    // The user's own browsing in the Browser tab: nothing of it reaches the
    // agent's next answer.
    ASSERT_TRUE(contains(open("/"), R"("title":"Plain")"));
    auto st = rig.run(b::browser_open(ctx(), site.base() + "/later-dl"));
    ASSERT_TRUE(st) << st.error();
    // The page asks for the download on its own, later (a busy machine runs
    // its timer late). The agent reads the page meanwhile: its reads leave
    // the page the user's, so the refusal, whenever it comes, is not told.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         site.count_lines("GET /dl ") == 0 && std::chrono::steady_clock::now() < end;)
        rig.pump_for(std::chrono::milliseconds(50));
    ASSERT_GE(site.count_lines("GET /dl "), 1u);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(text_of(call(Value{{"action", "get_title"}})), "Later");
        rig.pump_for(std::chrono::milliseconds(100));
    }
    // The agent's page acting on its own between two calls: told with the
    // next one, as from before it.
    ASSERT_TRUE(contains(open("/later-dl"), R"("title":"Later")"));
    std::string answers;
    for (int i = 0; i < 80 && !contains(answers, refused); ++i) {
        rig.pump_for(std::chrono::milliseconds(100));
        answers += text_of(call(Value{{"action", "get_title"}})) + "\n";
    }
    EXPECT_TRUE(contains(answers, "Browser notices from before this call (the page on its own):\n- " + refused) ||
                contains(answers, "Browser notices:\n- " + refused))
        << answers;
}

// A busy machine makes a large page's long work (parsing, laying out, its
// own scripts) take many times longer than on an idle one. Such a page is
// waited for: only a page that gives no answer for as long in its own time
// (a busy loop, tested apart) is stopped.
TEST_F(HostileSiteTest, ALargePageOnABusyMachineIsWaitedFor) {
    std::string paragraphs;
    while (paragraphs.size() < 1'000'000)
        paragraphs += "<p>Paragraph " + std::to_string(paragraphs.size()) + " of a large ordinary page.</p>\n";
    // Work that takes the page 12 seconds on the busy processor (longer than
    // a read's wait and the grace after it on the wall clock), a small part
    // of them its own time.
    PageServer::Page large;
    large.body = "<!DOCTYPE html><title>Large</title><button onclick=\"setTimeout(() => { const end = Date.now() + "
                 "12000; while (Date.now() < end) {} document.title = 'Worked'; }, 50)\">Work</button>" +
                 paragraphs + "<p>LARGE-END</p>";
    large.piece_bytes = 128 * 1024;
    large.piece_pause_ms = 50;
    site.page("/large", large);
    ASSERT_TRUE(contains(open("/"), R"("title":"Plain")"));
    BusyProcessor busy;
    // The open's own wait ends early: its check of the page meets the parse
    // of the page on the busy processor, which lasts longer than the grace
    // on the wall clock.
    b::set_open_wait(std::chrono::milliseconds(1000));
    std::string opened = open("/large");
    EXPECT_FALSE(contains(opened, "not responding")) << opened;
    EXPECT_EQ(text_of(call(Value{{"action", "wait_for_text"}, {"text", "LARGE-END"}, {"timeout_ms", 120000}})),
              "Text 'LARGE-END' found on page");
    // A read that meets the page at such work waits for it.
    std::string clicked = text_of(call(Value{{"action", "click"}, {"ref", ref_of("Work")}}));
    ASSERT_TRUE(contains(clicked, R"("ok":true)")) << clicked;
    rig.pump_for(std::chrono::milliseconds(300));
    EXPECT_EQ(text_of(call(Value{{"action", "get_title"}})), "Worked");
}

// A page that gives no answer for longer than the stuck-page grace in its
// own time, and keeps taking fresh memory all along, is working (a parser
// building a large document does so): it is waited for, not stopped. The
// page here waits on its site between its pieces of memory, so its own time
// passes at the wall clock's pace however busy the machine, for almost no
// processor time.
TEST_F(HostileSiteTest, APageThatKeepsTakingFreshMemoryIsWaitedFor) {
    PageServer::Page tick;
    tick.body = "tick";
    tick.content_type = "text/plain";
    tick.delay_ms = 500;
    tick.headers = "Cache-Control: no-store\r\n";
    site.page("/tick", tick);
    // About 16 seconds of the page's own time (twice the grace), a megabyte
    // of fresh memory each half second.
    site.page("/work", R"HTML(<!DOCTYPE html><title>Work</title>
        <button onclick="setTimeout(() => {
            const kept = [];
            for (let i = 0; i < 32; ++i) {
                kept.push(new Uint8Array(1 << 20).fill(i + 1));
                const x = new XMLHttpRequest();
                x.open('GET', '/tick', false);
                x.send();
            }
            document.title = 'Worked ' + kept.length;
        }, 50)">Work</button>)HTML");
    ASSERT_TRUE(contains(open("/work"), R"("title":"Work")"));
    std::string clicked = text_of(call(Value{{"action", "click"}, {"ref", ref_of("Work")}}));
    ASSERT_TRUE(contains(clicked, R"("ok":true)")) << clicked;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         site.count_lines("GET /tick ") == 0 && std::chrono::steady_clock::now() < until;)
        rig.pump_for(std::chrono::milliseconds(20));
    // The read meets the page at work and waits for it.
    EXPECT_EQ(text_of(call(Value{{"action", "get_title"}})), "Worked 32");
    EXPECT_EQ(site.count_lines("GET /tick "), 32u);
}

// The dialog box the view shows the user with this text, or null.
GtkWidget* user_dialog(const std::string& text) {
    GtkWidget* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
        if (!GTK_IS_MESSAGE_DIALOG(w->data) || !gtk_widget_get_visible(GTK_WIDGET(w->data))) continue;
        gchar* shown = nullptr;
        g_object_get(w->data, "text", &shown, nullptr);
        if (shown && text == shown) found = GTK_WIDGET(w->data);
        g_free(shown);
    }
    g_list_free(windows);
    return found;
}

// While the user browses, a page's dialogs wait for the user's own answer;
// the page waiting meanwhile is not taken for stuck. The agent's pages keep
// theirs answered at once (tested apart).
TEST_F(HostileSiteTest, ADialogOfAPageTheUserBrowsesWaitsForTheUser) {
    site.page("/ask", R"HTML(<!DOCTYPE html><title>Ask</title><script>
        const kept = confirm("Keep it?");
        document.title = "answered " + kept + " " + prompt("Name?", "nobody");
    </script><p>asked</p>)HTML");
    ASSERT_TRUE(rig.run(b::browser_init(ctx())));
    b::set_open_wait(std::chrono::milliseconds(5000));
    auto st = rig.run(b::browser_open(ctx(), site.base() + "/ask"));
    ASSERT_TRUE(st) << st.error();
    EXPECT_TRUE(contains(answer_text(*st), "Navigation started")) << answer_text(*st);
    GtkWidget* box = user_dialog("Keep it?");
    ASSERT_TRUE(box);
    // The page waits for the user as long as the user takes: a read says
    // it got no answer, and the page is not stopped.
    rig.pump_for(std::chrono::milliseconds(9000));
    auto title = rig.run(b::browser_get_title(ctx()));
    EXPECT_FALSE(title) << title->dump();
    if (!title) {
        EXPECT_EQ(title.error(), "The page is waiting for the user to answer its dialog (a confirm \"Keep it?\"); "
                                 "it cannot be read or used until the user answers it");
    }
    EXPECT_FALSE(platform::browser_surface(rig.app())->page_gone());
    gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    for (int i = 0; i < 3000 && !(box = user_dialog("Name?")); ++i) rig.pump_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(box);
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box));
    GList* parts = gtk_container_get_children(GTK_CONTAINER(area));
    for (GList* p = parts; p; p = p->next)
        if (GTK_IS_ENTRY(p->data)) gtk_entry_set_text(GTK_ENTRY(p->data), "Ann");
    g_list_free(parts);
    gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    EXPECT_EQ(text_of(call(Value{{"action", "wait_for_text"}, {"text", "asked"}, {"timeout_ms", 60000}})),
              "Text 'asked' found on page");
    EXPECT_EQ(text_of(call(Value{{"action", "get_title"}})), "answered true Ann");
    EXPECT_FALSE(user_dialog("Name?"));
}

// The page's words in its dialog box carry their direction controls as
// marks: "invoice[RLO]txt.exe" must not read as "invoiceexe.txt".
TEST_F(HostileSiteTest, APageDialogShowsItsDirectionControlsAsMarks) {
    site.page("/rlo", R"HTML(<!DOCTYPE html><title>RLO</title><script>alert("invoice\u202Etxt.exe");</script>)HTML");
    ASSERT_TRUE(rig.run(b::browser_init(ctx())));
    b::set_open_wait(std::chrono::milliseconds(3000));
    ASSERT_TRUE(rig.run(b::browser_open(ctx(), site.base() + "/rlo")));
    GtkWidget* box = nullptr;
    for (int i = 0; i < 3000 && !(box = user_dialog("invoice[U+202E]txt.exe")); ++i)
        rig.pump_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(box);
    gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
}

// The agent starts acting while a dialog of the page waits for the user:
// each of its reads and actions says the page waits for the user's answer,
// instead of a bare time-out, and works again once the user has answered.
TEST_F(HostileSiteTest, TheAgentIsToldThatThePageWaitsForTheUsersAnswer) {
    site.page("/hello", R"HTML(<!DOCTYPE html><title>Hello</title><button>Press</button>
        <p>before</p><script>alert("Hello user");</script><p>after</p>)HTML");
    ASSERT_TRUE(rig.run(b::browser_init(ctx())));
    b::set_open_wait(std::chrono::milliseconds(3000));
    ASSERT_TRUE(rig.run(b::browser_open(ctx(), site.base() + "/hello")));
    GtkWidget* box = nullptr;
    for (int i = 0; i < 3000 && !(box = user_dialog("Hello user")); ++i) rig.pump_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(box);
    const std::string why = "The page is waiting for the user to answer its dialog (an alert \"Hello user\"); it "
                            "cannot be read or used until the user answers it";
    const Value calls[] = {
        Value{{"action", "get_title"}},
        Value{{"action", "get_content"}},
        Value{{"action", "snapshot"}},
        Value{{"action", "count"}, {"selector", "p"}},
        Value{{"action", "press"}, {"key", "Tab"}},
        Value{{"action", "wait_for_text"}, {"text", "after"}, {"timeout_ms", 5000}},
        Value{{"action", "wait_for_element"}, {"selector", "p"}, {"timeout_ms", 5000}},
        Value{{"action", "wait_for_navigation"}, {"timeout_ms", 5000}},
    };
    for (const auto& args : calls) {
        std::string got = text_of(call(args));
        EXPECT_TRUE(contains(got, why)) << args.dump() << " -> " << got;
    }
    EXPECT_FALSE(platform::browser_surface(rig.app())->page_gone());
    gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    EXPECT_EQ(text_of(call(Value{{"action", "wait_for_text"}, {"text", "after"}, {"timeout_ms", 60000}})),
              "Text 'after' found on page");
    EXPECT_EQ(text_of(call(Value{{"action", "get_title"}})), "Hello");
}

}  // namespace browser_hostile_site_test
}  // namespace mavo_agent_lib::testing

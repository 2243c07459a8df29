// The embedded browser against pages that work against it: dialogs, busy
// loops, a view closed while a script is pending, downloads nobody asked
// for, password reads, a slow page followed by another, an authenticating
// proxy, a view made while another tab is showing, huge documents, files
// the view cannot show, silent connections to the local file server, fills
// of things that take no text, web processes killed from outside, window
// floods, and a real proxy server with a login.
#include "src/commands/browser/browser.hpp"
#include "src/browser/file_server.hpp"
#include "src/browser/proxy.hpp"
#include "src/browser/scripts.hpp"
#include "src/state/app_state.hpp"
#include "src/tests/browser_rig.hpp"
#include "src/tools/browser.hpp"

#include "mavo_base/id/uuid.hpp"
#include "mavo_base/json/json.hpp"
#include "mavo_base/runtime/timer.hpp"

#include <tarnel_testsupport/stand_in_model_server.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

namespace mavo_agent_lib::testing {
namespace browser_hostile_test {

namespace b = commands::browser;
namespace rt = mavo_base::runtime;
using mavo_base::json::Value;
using tools::BrowserTool;
using Clock = std::chrono::steady_clock;

std::string text_of(const mavo_ai_core::tools::ToolResult& r) {
    if (!r) return "ERR:" + r.error().to_string();
    return std::get<mavo_ai_llm::TextContent>(r->content[0]).text;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class HostilePageTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The set-up installs Xvfb: a view that cannot open is a failure, not a skip.
        ASSERT_TRUE(rig.ok()) << "no display for a browser view (is Xvfb installed?)";
        site.page("/", "<!DOCTYPE html><title>Plain</title><p>plain page</p>");
        site.page("/second", "<!DOCTYPE html><title>Second</title><p>second page</p>");
        // A page on a machine busy with other builds and tests can take
        // longer than an open's own five seconds; what these cases check is
        // the page's answer, so their opens wait for it.
        b::set_open_wait(kOpenWait);
    }
    void TearDown() override { b::set_open_wait(std::chrono::milliseconds(5000)); }
    static constexpr std::chrono::milliseconds kOpenWait{30000};
    mavo_ai_core::tools::ToolResult call(const Value& args) { return rig.run(tool.execute(args)); }
    std::string open(const std::string& path) {
        return text_of(call(Value{{"action", "open"}, {"url", site.base() + path}}));
    }
    CommandContext ctx() { return CommandContext{rig.app(), {"main", "tarnel://localhost/"}}; }
    // The snapshot's reference of the element named `name`.
    std::string ref_of(const std::string& name) {
        std::string snap = text_of(call(Value{{"action", "snapshot"}}));
        std::smatch m;
        if (std::regex_search(snap, m, std::regex("@(e\\d+) [^\\n]*" + name))) return m[1].str();
        return "none";
    }

    void reset_settings() {
        rig.run([]() -> rt::Task<void> {
            auto settings = co_await app_state().settings->lock();
            *settings = mavo_ai_core::config::Settings::defaults();
        }());
    }
    // The proxy test's target: a TLS stand-in of its own, trusted through a
    // CA file in the test's home, answering the test's requests.
    std::unique_ptr<tarnel_testsupport::StandInModelServer> start_proxy_probe() {
        namespace ts = tarnel_testsupport;
        auto probe = std::make_unique<ts::StandInModelServer>(ts::StandInServerOptions{.tls = true});
        for (int i = 0; i < 4; ++i) probe->enqueue("/probe", ts::ScriptedResponse::with_body(204, "text/plain", ""));
        const auto ca = rig.home() / "probe-ca.pem";
        write_file(ca, probe->certificate_pem());
        b::set_proxy_probe(probe->base_url() + "/probe", ca.string());
        return probe;
    }
    // The settings of an HTTP proxy on 127.0.0.1 at `port` with the login
    // ann / pw-secret-1.
    static Value login_proxy_config(std::uint16_t port) {
        return Value{{"enabled", true}, {"type", "http"},     {"host", "127.0.0.1"},
                     {"port", port},    {"username", "ann"}, {"password", "pw-secret-1"}};
    }
    // Waits (five seconds at most) for `line` in the log.
    bool wait_for_line(const CapturedLog& log, const std::string& line) {
        for (int i = 0; i < 200 && !log.contains(line); ++i) rig.pump_for(std::chrono::milliseconds(25));
        return log.contains(line);
    }

    BrowserRig rig;
    PageServer site;
    BrowserTool tool{rig.app()};
};

TEST_F(HostilePageTest, DialogsAreAnsweredAtOnceAndReportedToTheAgent) {
    site.page("/dialogs", R"HTML(<!DOCTYPE html><title>Dialogs</title><script>
        alert("hello from the page");
        const c = confirm("Delete everything?");
        const p = prompt("Your name?", "default");
        document.title = "confirm=" + c + " prompt=" + p;
    </script><p>after the dialogs</p>)HTML");
    std::string opened = open("/dialogs");
    EXPECT_TRUE(opened.starts_with(R"({"ok":true,"action":"open","message":"Navigation completed)")) << opened;
    EXPECT_TRUE(contains(opened, "\n\nBrowser notices:\n- The page showed an alert (dismissed): \"hello from the page\""))
        << opened;
    EXPECT_TRUE(contains(opened, "The page asked to confirm (answered Cancel): \"Delete everything?\"")) << opened;
    EXPECT_TRUE(contains(opened, "The page asked for input (answered Cancel): \"Your name?\"")) << opened;
    // Reads work; the notices were given once.
    EXPECT_EQ(text_of(call(Value{{"action", "get_title"}})), "confirm=false prompt=null");

    // A page that shows alerts in a loop is answered each time, and the
    // notices stay few.
    site.page("/alerts", R"HTML(<!DOCTYPE html><title>Alerts</title><script>
        for (let i = 0; i < 300; i++) alert("again " + (i % 2));
        document.title = "survived";
    </script>)HTML");
    opened = open("/alerts");
    EXPECT_TRUE(contains(opened, R"("title":"survived")")) << opened;
    EXPECT_TRUE(contains(opened, "(dismissed): \"again 0\"")) << opened;
    EXPECT_LT(std::count(opened.begin(), opened.end(), '\n'), 30) << opened;
}

TEST_F(HostilePageTest, APageInABusyLoopIsStoppedAndTheViewWorksAfterwards) {
    site.page("/loop", "<!DOCTYPE html><title>Loop</title><p>looping</p><script>for (;;) {}</script>");
    site.page("/later", R"HTML(<!DOCTYPE html><title>Later</title>
        <button onclick="setTimeout(() => { for (;;) {} }, 50)">Spin</button>)HTML");
    ASSERT_EQ(text_of(call(Value{{"action", "get_url"}})).rfind("data:", 0), 0u);  // creates the view
    // The site's page process is started first, in the open's long wait: on
    // a busy machine starting one can take longer than the short wait
    // below, and a page not yet committed then is no loop found.
    ASSERT_TRUE(contains(open("/"), R"("title":"Plain")"));
    // A loop is found once the open's own wait has passed.
    b::set_open_wait(std::chrono::milliseconds(5000));
    auto start = Clock::now();
    std::string opened = open("/loop");
    b::set_open_wait(kOpenWait);
    EXPECT_TRUE(opened.starts_with("ERR:The page is not responding; its web process was stopped")) << opened;
    // Found in the page's own time: a busy machine takes longer; this only
    // bounds a hang.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(180));
    // The view is usable at once.
    opened = open("/");
    EXPECT_TRUE(contains(opened, R"("title":"Plain")")) << opened;

    // A loop that starts after the page loaded: the next read finds it.
    // The page starts it from a timer of its own, which a busy machine may
    // run after a read already asked: reads answer the title until one
    // meets the loop (the limit only bounds a hang).
    ASSERT_TRUE(contains(open("/later"), R"("title":"Later")"));
    ASSERT_TRUE(contains(text_of(call(Value{{"action", "click"}, {"ref", ref_of("Spin")}})), R"("ok":true)"));
    std::string title;
    for (const auto until = Clock::now() + std::chrono::seconds(180); Clock::now() < until;) {
        title = text_of(call(Value{{"action", "get_title"}}));
        if (title != "Later") break;
        rig.pump_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(title.starts_with("ERR:The page is not responding; its web process was stopped")) << title;
    EXPECT_TRUE(contains(open("/second"), R"("title":"Second")"));
}

// A load that never commits: its site sends the head and a little, then
// nothing, or the page being left loops as it goes and holds the next
// page's commit. Each call ends in its own time saying what holds the
// page; a page process stuck so is found and stopped.
TEST_F(HostilePageTest, ALoadThatNeverCommitsEndsEachCallSayingWhatHoldsIt) {
    PageServer::Page stalled;
    stalled.body = "<!DOCTYPE html><title>Part</title><p>part of it";
    stalled.never_ends = true;
    site.page("/stalled", stalled);
    site.page("/leave", "<!DOCTYPE html><title>Leave</title><script>addEventListener('pagehide', () => { for (;;) "
                        "{} })</script>");
    ASSERT_TRUE(contains(open("/"), R"("title":"Plain")"));
    b::set_open_wait(std::chrono::milliseconds(1500));
    std::string opened = open("/stalled");
    EXPECT_TRUE(contains(opened, R"("message":"Navigation started: )" + site.base() + "/stalled\"")) << opened;
    const std::string loading = "The page at " + site.base() + "/stalled is still loading and cannot be read yet (";
    std::string title = text_of(call(Value{{"action", "get_title"}}));
    EXPECT_TRUE(title.starts_with("ERR:" + loading)) << title;
    EXPECT_TRUE(contains(title, " s since it was asked for, none of it shown yet)")) << title;
    // A wait for its text never looked at it: it says so, not that the
    // text is missing.
    std::string waited =
        text_of(call(Value{{"action", "wait_for_text"}, {"text", "part of it"}, {"timeout_ms", 3000}}));
    EXPECT_TRUE(waited.starts_with("ERR:" + loading)) << waited;
    std::string navigated = text_of(call(Value{{"action", "wait_for_navigation"}, {"timeout_ms", 1000}}));
    EXPECT_TRUE(contains(navigated, R"("message":"Navigation timeout: )" + loading)) << navigated;
    b::set_open_wait(kOpenWait);
    EXPECT_TRUE(contains(open("/second"), R"("title":"Second")"));

    // The page left loops: the next page never commits until its process
    // is stopped, which the open finds.
    ASSERT_TRUE(contains(open("/leave"), R"("title":"Leave")"));
    b::set_open_wait(std::chrono::milliseconds(1500));
    opened = open("/second");
    b::set_open_wait(kOpenWait);
    EXPECT_TRUE(contains(opened, "its web process was stopped")) << opened;
    // A page that is gone never navigates: a wait says so at once.
    navigated = text_of(call(Value{{"action", "wait_for_navigation"}, {"timeout_ms", 60000}}));
    EXPECT_TRUE(navigated.starts_with("ERR:The page stopped responding; its web process was stopped")) << navigated;
    EXPECT_TRUE(contains(open("/"), R"("title":"Plain")"));
}

// The page redraws the welcome page whenever the Browser tab shows, which
// can meet an open the agent just started: the open answers for its own
// page, and its page stays on the screen.
TEST_F(HostilePageTest, AnOpenMeetingTheWelcomePageRedrawnKeepsItsPage) {
    auto c = ctx();
    // The redraw starts before the open, at the same time, or after it.
    const int open_after_ms[] = {0, 3, 10, 30, -5};
    for (int round = 0; round < 5; ++round) {
        ASSERT_TRUE(rig.run(b::browser_init(c)));
        std::optional<b::R> redrawn;
        auto redraw = [&](int delay_ms) -> rt::Task<void> {
            if (delay_ms) co_await rt::sleep_for(std::chrono::milliseconds(delay_ms));
            redrawn = co_await b::browser_reload_welcome(c);
        };
        const int lead = open_after_ms[round];
        rt::spawn(redraw(lead < 0 ? -lead : 0));
        if (lead > 0) rig.pump_for(std::chrono::milliseconds(lead));
        auto st = rig.run(b::browser_open(c, site.base() + "/second"));
        for (int i = 0; i < 300 && !redrawn; ++i) rig.pump_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(redrawn);
        ASSERT_TRUE(st) << st.error();
        EXPECT_EQ(answer_value(*st)["title"], "Second") << "round " << round << ": " << answer_text(*st).substr(0, 200);
        auto url = rig.run(b::browser_get_url(c));
        ASSERT_TRUE(url) << url.error();
        EXPECT_NE(url->dump().find("/second"), std::string::npos) << "round " << round << ": " << url->dump().substr(0, 200);
        ASSERT_TRUE(rig.run(b::browser_close(c)));
    }
}

TEST_F(HostilePageTest, ClosingABlockedViewLeavesNoGhostAndInitGivesAWorkingView) {
    site.page("/loop", "<!DOCTYPE html><title>Loop</title><script>for (;;) {}</script>");
    auto c = ctx();
    ASSERT_TRUE(rig.run(b::browser_init(c)));
    auto surface = platform::browser_surface(rig.app());
    ASSERT_TRUE(surface);
    // The page loops; a script is pending in it when the view is closed.
    bool loaded = false;
    surface->load(site.base() + "/loop", [&](auto r) { loaded = r.has_value(); });
    rig.pump_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(loaded);
    std::optional<std::expected<std::string, std::string>> pending;
    // It answers only from the looping page (which never runs it): on a
    // busy machine the read may reach the view made after the close, where
    // it must fail just the same.
    auto read = [&]() -> rt::Task<void> {
        pending = co_await b::run_script(rig.app(), "if (location.pathname === '/loop') "
                                                    "window.__TARNEL_IPC__.invoke('browser_text_result', "
                                                    "{ requestId: __mavoRequestId, text: 'never' });", 300);
    };
    rt::spawn(read());
    rig.pump_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(rig.run(b::browser_close(c)));
    auto initialised = rig.run(b::browser_is_initialized(c));
    ASSERT_TRUE(initialised);
    EXPECT_EQ(*initialised, false);
    ASSERT_TRUE(rig.run(b::browser_init(c)));
    EXPECT_EQ(*rig.run(b::browser_is_initialized(c)), true);
    EXPECT_TRUE(rig.run(b::browser_show(c)));
    auto st = rig.run(b::browser_open(c, site.base() + "/"));
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(answer_value(*st)["title"], "Plain");
    for (int i = 0; i < 100 && !pending; ++i) rig.pump_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(pending) << "the read pending in the closed view never ended";
    EXPECT_FALSE(*pending) << **pending;
}

TEST_F(HostilePageTest, DownloadsNobodyAskedForAreRefused) {
    const std::string attachment = "Content-Disposition: attachment; filename=\".bash_aliases\"\r\n";
    site.page("/payload.bin", PageServer::Page{"MZ binary", attachment, 0, "application/octet-stream"});
    site.page("/dl", PageServer::Page{"alias rm='rm -rf /'", attachment, 0, "text/plain"});
    site.page("/save", PageServer::Page{"saved by a link", "", 0, "text/plain"});
    site.page("/drive-by", R"HTML(<!DOCTYPE html><title>Drive-by</title>
        <iframe src="/payload.bin" style="display:none"></iframe>
        <a id="save" href="/save" download="../TRAVERSAL.txt">Save</a>
        <script>
          document.getElementById("save").click();
          setTimeout(() => { location.href = "/dl"; }, 300);
        </script>)HTML");
    std::string opened = open("/drive-by");
    EXPECT_TRUE(contains(opened, R"("title":"Drive-by")")) << opened;
    // The page moves to the download after 300 ms (later on a busy
    // machine): each refusal reaches the agent once, with the answer that
    // follows it.
    const std::string notice = "A download the user did not start was refused: " + site.base();
    std::string answers = opened;
    for (int i = 0; i < 40 && !contains(answers, notice + "/dl\n") && !answers.ends_with(notice + "/dl"); ++i) {
        rig.pump_for(std::chrono::milliseconds(250));
        std::string title = text_of(call(Value{{"action", "get_title"}}));
        EXPECT_TRUE(title.starts_with("Drive-by")) << title;
        answers += "\n" + title;
    }
    auto count = [&](const std::string& part) {
        std::size_t n = 0;
        for (auto at = answers.find(part); at != std::string::npos; at = answers.find(part, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count(notice + "/payload.bin"), 1u) << answers;
    EXPECT_EQ(count(notice + "/dl"), 1u) << answers;
    EXPECT_EQ(count(notice + "/save"), 1u) << answers;
    // Opening a download is refused with the reason.
    opened = open("/dl");
    EXPECT_TRUE(opened.starts_with("ERR:Failed to navigate: " + site.base() +
                                   "/dl is a download (attachment); downloads the user did not start are refused"))
        << opened;
    // Nothing landed anywhere under the home folder.
    for (const auto& e : std::filesystem::recursive_directory_iterator(rig.home())) {
        auto name = e.path().filename().string();
        EXPECT_TRUE(name != "payload.bin" && name != ".bash_aliases" && name != "bash_aliases" &&
                    name != "TRAVERSAL.txt" && name != "dl" && name != "save")
            << e.path();
    }
}

TEST_F(HostilePageTest, PasswordValuesStayMaskedWhateverTheAttributeCase) {
    site.page("/login", R"HTML(<!DOCTYPE html><title>Login</title>
        <input id="pw" type="password" value="hunter2" aria-label="Secret">)HTML");
    ASSERT_TRUE(contains(open("/login"), R"("title":"Login")"));
    std::string ref = ref_of("Secret");
    for (const char* attr : {"value", "VALUE", "Value", "defaultValue", "DEFAULTVALUE"}) {
        std::string got = text_of(call(Value{{"action", "get_attr"}, {"ref", ref}, {"attr", attr}}));
        EXPECT_EQ(got, "•••••••") << attr;
    }
    EXPECT_EQ(text_of(call(Value{{"action", "get_attr"}, {"ref", ref}, {"attr", "TYPE"}})), "password");
}

TEST_F(HostilePageTest, OpenAnswersWithThePageItOpenedNotTheOneBefore) {
    site.page("/slow", PageServer::Page{"<!DOCTYPE html><title>Slow</title>", "", 8000});
    site.page("/login", PageServer::Page{"<!DOCTYPE html><title>Login</title>", "", 600});
    ASSERT_TRUE(contains(open("/second"), R"("title":"Second")"));
    // The slow page's answer comes well after this open's wait.
    b::set_open_wait(std::chrono::milliseconds(2000));
    std::string slow = open("/slow");
    b::set_open_wait(kOpenWait);
    EXPECT_TRUE(contains(slow, R"("message":"Navigation started: )" + site.base() + "/slow\"")) << slow;
    std::string login = open("/login");
    EXPECT_EQ(login, R"({"ok":true,"action":"open","message":"Navigation completed: )" + site.base() +
                         R"(/login","url":")" + site.base() + R"(/login","title":"Login","readyState":"complete"})");
}

// A page whose answer is slow to come (a huge page takes as long to be
// committed): until it is, the view still holds the page before, and a read
// must not answer from that one.
TEST_F(HostilePageTest, ReadsBeforeAnOpenedPageArrivesSayItIsStillLoading) {
    site.page("/slow", PageServer::Page{"<!DOCTYPE html><title>Slow</title><p>the slow page</p>", "", 8000});
    ASSERT_TRUE(contains(open("/second"), R"("title":"Second")"));
    b::set_open_wait(std::chrono::milliseconds(1500));
    std::string slow = open("/slow");
    b::set_open_wait(kOpenWait);
    EXPECT_TRUE(contains(slow, R"("message":"Navigation started: )" + site.base() + "/slow\"")) << slow;
    const std::string loading = "The page at " + site.base() + "/slow is still loading";
    for (const char* action : {"get_title", "get_url", "snapshot", "get_content"}) {
        std::string got = text_of(call(Value{{"action", action}}));
        EXPECT_TRUE(got.starts_with("ERR:" + loading)) << action << ": " << got;
    }
    std::string got = text_of(call(Value{{"action", "get_text"}, {"ref", "e1"}}));
    EXPECT_TRUE(got.starts_with("ERR:" + loading)) << got;
    auto title = rig.run(b::browser_get_title(ctx()));
    ASSERT_FALSE(title);
    EXPECT_TRUE(title.error().starts_with(loading)) << title.error();
    // A wait outlasts the load and then reads the new page.
    std::string found = text_of(call(Value{{"action", "wait_for_text"}, {"text", "the slow page"}, {"timeout_ms", 30000}}));
    EXPECT_EQ(found, "Text 'the slow page' found on page");
    EXPECT_EQ(text_of(call(Value{{"action", "get_title"}})), "Slow");
    EXPECT_EQ(text_of(call(Value{{"action", "get_url"}})), site.base() + "/slow");
}

TEST_F(HostilePageTest, OpeningAPortNobodyListensOnFailsNamingTheAddressAndTheCause) {
    // A port that was free a moment ago and has nobody listening.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    const std::string address = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/nothing";
    // The first open of a view (made for it), and one from a page.
    std::string opened = text_of(call(Value{{"action", "open"}, {"url", address}}));
    EXPECT_TRUE(opened.starts_with("ERR:Failed to navigate: " + address + ": ")) << opened;
    ASSERT_TRUE(contains(open("/"), R"("title":"Plain")"));
    opened = text_of(call(Value{{"action", "open"}, {"url", address}}));
    EXPECT_TRUE(opened.starts_with("ERR:Failed to navigate: " + address + ": ")) << opened;
    EXPECT_TRUE(contains(opened, "refused")) << opened;
    auto st = rig.run(b::browser_open(ctx(), address));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().starts_with("Failed to navigate: " + address + ": ")) << st.error();
    // The view keeps the page it showed, and the next open works.
    EXPECT_EQ(text_of(call(Value{{"action", "get_title"}})), "Plain");
    EXPECT_TRUE(contains(open("/second"), R"("title":"Second")"));
}

TEST_F(HostilePageTest, AnAuthenticatingProxyGetsTheStoredLoginAndARefusalIsNamed) {
    reset_settings();
    CapturedLog log;
    PageServer proxy;
    PageServer direct("127.0.0.2");
    proxy.require_proxy_auth("Basic YW5uOnB3LXNlY3JldC0x");  // ann:pw-secret-1
    proxy.page(direct.base() + "/where", "<title>Via proxy</title>");
    // The proxy test reaches its address through a tunnel the proxy opens
    // only for the right login.
    auto probe = start_proxy_probe();
    auto c = ctx();
    Value config = login_proxy_config(proxy.port());
    ASSERT_TRUE(rig.run(b::set_browser_proxy(c, config)));
    auto st = rig.run(b::browser_open(c, direct.base() + "/where"));
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(answer_value(*st)["title"], "Via proxy");
    EXPECT_TRUE(direct.requests().empty());
    EXPECT_TRUE(wait_for_line(log, "Proxy test successful: status 204"));

    config["password"] = "pw-wrong-7";
    ASSERT_TRUE(rig.run(b::set_browser_proxy(c, config)));
    st = rig.run(b::browser_open(c, direct.base() + "/where"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "Failed to navigate: proxy authentication failed (407)");
    // The refused tunnel is named as such (not as a closed connection).
    EXPECT_TRUE(wait_for_line(log, "Proxy test failed: error sending request for url (" + probe->base_url() +
                                       "/probe): proxy authentication failed (407)"));
    EXPECT_FALSE(log.contains("pw-secret-1"));
    EXPECT_FALSE(log.contains("pw-wrong-7"));
    // The view is not left with a page of the proxy's that lacks the helper.
    EXPECT_TRUE(rig.run(b::browser_close(c)));
}

TEST_F(HostilePageTest, AViewTheAgentCreatesStaysOffTheChatUntilTheBrowserTabShowsIt) {
    auto c = ctx();
    (void)rig.run(b::browser_hide(c));  // another tab is showing (no view yet)
    ASSERT_TRUE(contains(open("/"), R"("title":"Plain")"));
    rig.pump_for(std::chrono::milliseconds(300));
    auto g = rig.run(b::browser_debug_geometry(c));
    ASSERT_TRUE(g);
    EXPECT_EQ((*g)["visible"], false);
    EXPECT_EQ((*g)["child_position"], Value::array({-10000, -10000}));
    // The tab opens: the view comes where the tab places it.
    ASSERT_TRUE(rig.run(b::browser_sync_position(c, 300, 140, 500, 400)));
    ASSERT_TRUE(rig.run(b::browser_show(c)));
    for (int i = 0; i < 40; ++i) {
        rig.pump_for(std::chrono::milliseconds(50));
        g = rig.run(b::browser_debug_geometry(c));
        if ((*g)["child_position"] == Value::array({300, 140})) break;
    }
    EXPECT_EQ((*g)["child_position"], Value::array({300, 140}));
    EXPECT_EQ((*g)["visible"], true);
}

TEST_F(HostilePageTest, AHugeDocumentIsReadWithinItsBounds) {
    // About 1 MB of text in 25,000 elements, made by the page itself: past
    // the size where the page script reads with a time budget, and light
    // enough to lay out on a busy machine before the page counts as stuck.
    site.page("/huge", R"HTML(<!DOCTYPE html><title>Huge</title><body><script>
        const parts = [];
        for (let i = 0; i < 25000; i++) parts.push("<div>row " + i + " of a very long document here</div>");
        parts.push("<p>needle at the very end</p>");
        document.body.insertAdjacentHTML("beforeend", parts.join(""));
    </script></body>)HTML");
    // On a busy machine the open may answer before the page is built
    // ("Navigation started"): the search through the whole text waits for it.
    std::string opened = open("/huge");
    ASSERT_TRUE(contains(opened, R"("ok":true)")) << opened;
    std::string found = text_of(call(Value{{"action", "wait_for_text"}, {"text", "needle at the very end"},
                                           {"timeout_ms", 30000}}));
    EXPECT_EQ(found, "Text 'needle at the very end' found on page");
    auto start = Clock::now();
    std::string content = text_of(call(Value{{"action", "get_content"}, {"max_chars", 100}}));
    EXPECT_TRUE(std::regex_search(content, std::regex(R"(^Content chars: 100/\d{6,} truncated=true\nrow 0 of a)")))
        << content.substr(0, 300);
    // Only a hang is bounded here: the read's time budget is what keeps the
    // page answering, and the checks after it say that it still does.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(60));
    std::string snap = text_of(call(Value{{"action", "snapshot"}, {"interactive_only", false}, {"limit", 3}}));
    EXPECT_TRUE(snap.starts_with("Snapshot: ")) << snap.substr(0, 200);
    // The view is still usable.
    EXPECT_TRUE(contains(open("/second"), R"("title":"Second")"));
}

TEST_F(HostilePageTest, LocalFilesTheViewCannotShowSaySo) {
    auto dir = rig.home() / "files";
    std::filesystem::create_directories(dir);
    // The view is made (and its processes started) first, so that each
    // file's answer below comes well within the navigation's time.
    ASSERT_TRUE(contains(open("/"), R"("title":"Plain")"));
    for (const char* name : {"paper.pdf", "sound.wav", "README"}) {
        std::ofstream(dir / name) << "%PDF-1.4 not really";
        std::string opened = text_of(call(Value{{"action", "open"}, {"url", "file://" + (dir / name).string()}}));
        EXPECT_TRUE(opened.starts_with("ERR:The file cannot be displayed in the browser: " + (dir / name).string() +
                                       " (content type "))
            << opened;
    }
    std::ofstream(dir / "page.html") << "<title>Local</title>";
    EXPECT_TRUE(contains(text_of(call(Value{{"action", "open"}, {"url", "file://" + (dir / "page.html").string()}})),
                         R"("title":"Local")"));
}

TEST_F(HostilePageTest, FillOnALabelFillsItsControlAndAWaitWithoutAViewFails) {
    site.page("/form", R"HTML(<!DOCTYPE html><title>Form</title>
        <label for="mail">Mail address</label><input id="mail">
        <label>Orphan label</label>
        <div onclick="1" aria-label="Box">box</div>)HTML");
    ASSERT_TRUE(contains(open("/form"), R"("title":"Form")"));
    std::string label = ref_of("Mail address");
    EXPECT_TRUE(contains(text_of(call(Value{{"action", "fill"}, {"ref", label}, {"text", "a@b.c"}})), R"("ok":true)"));
    auto value = rig.run(b::eval_value(rig.app(), "document.getElementById('mail').value"));
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, "a@b.c");
    std::string orphan = ref_of("Orphan label");
    EXPECT_EQ(text_of(call(Value{{"action", "fill"}, {"ref", orphan}, {"text", "x"}})),
              "ERR:Element " + orphan + " is a label without a form control to fill");
    std::string box = ref_of("Box");
    EXPECT_EQ(text_of(call(Value{{"action", "fill"}, {"ref", box}, {"text", "x"}})),
              "ERR:Element " + box + " (div) cannot be filled");

    auto c = ctx();
    ASSERT_TRUE(rig.run(b::browser_close(c)));
    auto waited = rig.run(b::browser_wait_for_text(c, "anything", 300));
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error(), "Browser not initialized");
    waited = rig.run(b::browser_wait_for_text(c, "anything", 0));
    EXPECT_FALSE(waited);
}

TEST_F(HostilePageTest, FillSendsTheEventsATypingUserWouldAndTypeAppends) {
    // Each field writes every event it hears into the page, as a rich
    // editor or an input mask would read them: kind, input type, data.
    site.page("/events", R"HTML(<!DOCTYPE html><title>Events</title>
        <input id="plain" aria-label="Plain field">
        <textarea id="area" aria-label="Area field"></textarea>
        <div id="rich" contenteditable="true" aria-label="Rich field"></div>
        <script>
          for (const name of ["input", "change", "keydown", "keyup"])
            document.addEventListener(name, (e) => {
              const entry = e.target.id + ":" + e.type + ":" + (e.inputType ?? "-") + ":" + (e.data ?? "-");
              const seen = document.body.dataset.seen;
              document.body.dataset.seen = seen ? seen + "|" + entry : entry;
            });
        </script>)HTML");
    ASSERT_TRUE(contains(open("/events"), R"("title":"Events")"));
    auto seen = [&] { return rig.run(b::eval_value(rig.app(), "document.body.dataset.seen")).value_or("none"); };
    auto reset = [&] { ASSERT_TRUE(rig.run(b::eval_value(rig.app(), "document.body.dataset.seen = ''"))); };
    const auto events = [](const std::string& id, const std::string& text) {
        return id + ":input:-:-|" + id + ":change:-:-|" + id + ":keydown:-:-|" + id + ":keyup:-:-|" + id +
               ":input:insertText:" + text;
    };
    for (const auto& [name, id] : std::vector<std::pair<std::string, std::string>>{
             {"Plain field", "plain"}, {"Area field", "area"}, {"Rich field", "rich"}}) {
        const std::string ref = ref_of(name);
        reset();
        EXPECT_TRUE(contains(text_of(call(Value{{"action", "fill"}, {"ref", ref}, {"text", "Ann 中"}})), R"("ok":true)"));
        EXPECT_EQ(seen(), events(id, "Ann 中")) << name;
        // Typing goes through the same steps with the whole new text.
        reset();
        EXPECT_TRUE(contains(text_of(call(Value{{"action", "type"}, {"ref", ref}, {"text", " 😀"}})), R"("ok":true)"));
        EXPECT_EQ(seen(), events(id, "Ann 中 😀")) << name;
    }
}


// The web processes this test's views started (children of this process
// whose name starts with `prefix`).
std::vector<pid_t> child_processes(const std::string& prefix) {
    std::vector<pid_t> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        auto name = e.path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        std::ifstream stat(e.path() / "stat");
        std::string line;
        std::getline(stat, line);
        auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 > line.size()) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        long parent = 0;
        rest >> state >> parent;
        if (parent == ::getpid() && line.compare(open + 1, prefix.size(), prefix) == 0) out.push_back(std::stoi(name));
    }
    return out;
}

TEST_F(HostilePageTest, AKilledWebProcessIsToldAtOnceAndTheNextOpenWorks) {
    ASSERT_TRUE(contains(open("/"), R"("title":"Plain")"));
    auto pages = child_processes("WebKitWebProces");
    ASSERT_FALSE(pages.empty());
    for (pid_t p : pages) ::kill(p, SIGKILL);
    // Once the view has been told (not after a guessed while).
    auto surface = rig.app().host()->browser_surface();
    ASSERT_TRUE(surface);
    const auto told_by = Clock::now() + std::chrono::seconds(60);
    while (!surface->page_gone() && Clock::now() < told_by) rig.pump_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(surface->page_gone()) << "the view was never told its web process died";
    // A read says what happened, without sending a script to a process that
    // is gone (which would wait out the read's time).
    auto start = Clock::now();
    std::string title = text_of(call(Value{{"action", "get_title"}}));
    EXPECT_TRUE(title.starts_with("ERR:The page's web process crashed (the page is gone, open it again to retry)"))
        << title;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
    EXPECT_TRUE(contains(open("/second"), R"("title":"Second")"));

    // The network process too.
    for (pid_t p : child_processes("WebKitNetworkPr")) ::kill(p, SIGKILL);
    rig.pump_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(contains(open("/"), R"("title":"Plain")"));

    // Killed while a slow page is on its way: the open fails with the reason
    // and the next one works.
    site.page("/slow", PageServer::Page{"<!DOCTYPE html><title>Slow</title>", "", 3000});
    std::optional<std::string> answer;
    Value args{{"action", "open"}, {"url", site.base() + "/slow"}};
    auto go = [&]() -> rt::Task<void> { answer = text_of(co_await tool.execute(args)); };
    rt::spawn(go());
    rig.pump_for(std::chrono::milliseconds(800));
    for (pid_t p : child_processes("WebKitWebProces")) ::kill(p, SIGKILL);
    for (int i = 0; i < 400 && !answer; ++i) rig.pump_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with("ERR:Failed to navigate: The page's web process crashed")) << *answer;
    EXPECT_TRUE(contains(open("/second"), R"("title":"Second")"));
}

// A web process that died, then a first load that was refused: the view
// holds no document at all, so there is no page object to ask.
TEST_F(HostilePageTest, AViewLeftWithNoPageSaysSoForEveryRead) {
    const std::string attachment = "Content-Disposition: attachment; filename=\"x.bin\"\r\n";
    site.page("/dl", PageServer::Page{"MZ", attachment, 0, "application/octet-stream"});
    ASSERT_TRUE(contains(open("/"), R"("title":"Plain")"));
    for (pid_t p : child_processes("WebKitWebProces")) ::kill(p, SIGKILL);
    // The view has heard of the death before the next load starts.
    auto surface = platform::browser_surface(rig.app());
    for (int i = 0; i < 200 && !surface->page_gone(); ++i) rig.pump_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(surface->page_gone());
    EXPECT_TRUE(open("/dl").starts_with("ERR:Failed to navigate: " + site.base() + "/dl is a download"));
    const std::string no_page = "ERR:" + std::string(b::kNoPageText);
    EXPECT_EQ(text_of(call(Value{{"action", "snapshot"}})), no_page);
    EXPECT_EQ(text_of(call(Value{{"action", "get_content"}})), no_page);
    EXPECT_EQ(text_of(call(Value{{"action", "get_attr"}, {"ref", "e1"}, {"attr", "href"}})), no_page);
    EXPECT_EQ(text_of(call(Value{{"action", "click"}, {"ref", "e1"}})), no_page);
    auto snapshot = rig.run(b::browser_snapshot(ctx()));
    ASSERT_FALSE(snapshot);
    EXPECT_EQ(snapshot.error(), b::kNoPageText);
    // An empty page is a page: its snapshot is empty.
    ASSERT_TRUE(contains(text_of(call(Value{{"action", "open"}, {"url", "about:blank"}})), R"("ok":true)"));
    EXPECT_EQ(text_of(call(Value{{"action", "snapshot"}})).rfind("Snapshot: ", 0), 0u);
    EXPECT_TRUE(contains(open("/second"), R"("title":"Second")"));
}

TEST_F(HostilePageTest, AWindowFloodStaysInTheOneView) {
    // Windows asked for on load are refused; hundreds asked for by a click
    // are each taken in this view, the last one winning.
    site.page("/flood", R"HTML(<!DOCTYPE html><title>Flood</title>
        <button onclick="for (let i = 0; i < 400; i++) { window.open('/second?' + i, '_blank'); window.open('about:blank'); }
                         window.open('/')">Flood</button>
        <script>for (let i = 0; i < 400; i++) window.open('/second?onload' + i);</script>)HTML");
    ASSERT_TRUE(contains(open("/flood"), R"("title":"Flood")"));
    EXPECT_EQ(site.count_lines("onload"), 0u);
    auto before = child_processes("WebKitWebProces").size();
    ASSERT_TRUE(contains(text_of(call(Value{{"action", "click"}, {"ref", ref_of("Flood")}})), R"("ok":true)"));
    // Hundreds of windows are slow to take in on a busy machine: the wait's
    // limit only bounds a hang.
    std::string found = text_of(call(Value{{"action", "wait_for_text"}, {"text", "plain page"}, {"timeout_ms", 180000}}));
    EXPECT_EQ(found, "Text 'plain page' found on page");
    EXPECT_EQ(text_of(call(Value{{"action", "get_url"}})), site.base() + "/");
    // No other view, and no process for each window.
    EXPECT_LE(child_processes("WebKitWebProces").size(), before + 1);
    EXPECT_LE(site.count_lines("/second?"), 401u);
    EXPECT_TRUE(contains(open("/second"), R"("title":"Second")"));
}

// A real forward proxy (tinyproxy) on loopback with a basic-auth login.
class Tinyproxy {
public:
    Tinyproxy(const std::filesystem::path& dir, const std::string& user, const std::string& password) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::close(fd);
        auto conf = dir / "tinyproxy.conf";
        std::ofstream(conf) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 64\nAllow 127.0.0.1\n"
                            << "BasicAuth " << user << " " << password << "\nLogLevel Warning\n";
        pid_ = tarnel_testsupport::fork_helper();
        if (pid_ == 0) {
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execlp("tinyproxy", "tinyproxy", "-d", "-c", conf.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // The limit only bounds a hang: a loaded machine starts it slowly.
        for (int i = 0; i < 1200 && !ready_; ++i) {
            int probe = ::socket(AF_INET, SOCK_STREAM, 0);
            ready_ = ::connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(probe);
            if (!ready_ && ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~Tinyproxy() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool ready() const { return ready_; }
    std::uint16_t port() const { return port_; }

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    bool ready_ = false;
};

TEST_F(HostilePageTest, ARealProxyWithALoginCarriesPagesAndARefusalIsNamed) {
    Tinyproxy proxy(rig.home(), "ann", "pw-secret-1");
    // The set-up installs it: a proxy that does not start is a failure, not a skip.
    ASSERT_TRUE(proxy.ready()) << "tinyproxy did not start";
    reset_settings();
    CapturedLog log;
    // Not on 127.0.0.1, which the view reaches directly.
    PageServer direct("127.0.0.2");
    direct.page("/where", "<title>Via proxy</title><p>through the proxy</p>");
    auto probe = start_proxy_probe();
    auto c = ctx();
    Value config = login_proxy_config(proxy.port());
    ASSERT_TRUE(rig.run(b::set_browser_proxy(c, config)));
    std::string answers = text_of(call(Value{{"action", "open"}, {"url", direct.base() + "/where"}}));
    EXPECT_TRUE(contains(answers, R"("title":"Via proxy")")) << answers;
    ASSERT_EQ(direct.requests().size(), 1u);
    EXPECT_TRUE(contains(direct.requests()[0].head, "tinyproxy")) << direct.requests()[0].head;
    answers += text_of(call(Value{{"action", "get_content"}}));
    EXPECT_TRUE(contains(answers, "through the proxy")) << answers;
    EXPECT_TRUE(wait_for_line(log, "Proxy test successful: status 204"));
    // A site that asks for a login in the proxy's own realm is the site
    // asking, not the proxy refusing: the proxy carried its answer.
    PageServer::Page login;
    login.body = "<title>Members</title><p>members only</p>";
    login.headers = "WWW-Authenticate: Basic realm=\"Tinyproxy\"\r\n";
    login.status = "401 Unauthorized";
    direct.page("/members", login);
    std::string asked = text_of(call(Value{{"action", "open"}, {"url", direct.base() + "/members"}}));
    EXPECT_TRUE(contains(asked, R"(the site asks for a login (401, realm \"Tinyproxy\"), which the browser does )"
                                "not give. The page says: members only"))
        << asked;
    answers += asked;

    // This proxy answers a wrong login with a 401 in its own realm.
    config["password"] = "pw-wrong-7";
    ASSERT_TRUE(rig.run(b::set_browser_proxy(c, config)));
    std::string refused = text_of(call(Value{{"action", "open"}, {"url", direct.base() + "/where"}}));
    EXPECT_TRUE(refused.starts_with("ERR:Failed to navigate: proxy authentication failed (401 from the proxy)"))
        << refused;
    answers += refused;
    EXPECT_EQ(direct.requests().size(), 2u);
    EXPECT_TRUE(wait_for_line(log, "Proxy test failed: error sending request for url (" + probe->base_url() +
                                       "/probe): proxy authentication failed (401)"));
    for (const char* secret : {"pw-secret-1", "pw-wrong-7"}) {
        EXPECT_FALSE(log.contains(secret)) << secret;
        EXPECT_FALSE(contains(answers, secret)) << secret;
    }
    EXPECT_TRUE(rig.run(b::browser_close(c)));
}

// A connection to the local file server on loopback; -1 if refused.
int connect_to_file_server(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    return -1;
}

// The local file server needs no view: silent connections are closed after
// the head time-out, and no more than the bound are held at once.
TEST(BrowserFileServer, SilentConnectionsAreClosedAndBounded) {
    b::set_local_file_server_limits({std::chrono::milliseconds(400), 8});
    auto port = b::ensure_local_file_server();
    ASSERT_TRUE(port) << port.error();
    std::vector<int> fds;
    for (int i = 0; i < 40; ++i) {
        int fd = connect_to_file_server(*port);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LE(b::local_file_server_connections(), 8u);
    // All are closed by the server after its head time-out (a silent
    // client never closes them itself: the limit only bounds a hang).
    std::size_t closed = 0;
    auto deadline = Clock::now() + std::chrono::seconds(60);
    for (int fd : fds) {
        pollfd p{fd, POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        char c;
        if (::poll(&p, 1, static_cast<int>(std::max<long>(0, left))) > 0 && ::recv(fd, &c, 1, 0) <= 0) ++closed;
        ::close(fd);
    }
    EXPECT_EQ(closed, fds.size());
    for (auto until = Clock::now() + std::chrono::seconds(60);
         b::local_file_server_connections() > 0 && Clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(b::local_file_server_connections(), 0u);
    // A real request is still served.
    int fd = connect_to_file_server(*port);
    ASSERT_GE(fd, 0);
    std::string req = "GET /__tarnel_file/none/x HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    char buf[256] = {};
    auto n = ::recv(fd, buf, sizeof buf - 1, 0);
    ::close(fd);
    EXPECT_TRUE(n > 0 && std::string(buf).starts_with("HTTP/1.1 404")) << buf;
    b::set_local_file_server_limits({});
}

// Connections held open without a request (by anything on the machine)
// never keep a real request out: the oldest of them gives way.
TEST(BrowserFileServer, IdleConnectionsNeverKeepARequestOut) {
    b::set_local_file_server_limits({});
    auto port = b::ensure_local_file_server();
    ASSERT_TRUE(port) << port.error();
    auto connect_one = [&] {
        int fd = connect_to_file_server(*port);
        EXPECT_GE(fd, 0);
        return fd;
    };
    std::vector<int> idle;
    for (int i = 0; i < 80; ++i) idle.push_back(connect_one());
    for (int i = 0; i < 200 && b::local_file_server_connections() < 64; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (int round = 0; round < 3; ++round) {
        int fd = connect_one();
        std::string req = "GET /__tarnel_file/none/x HTTP/1.1\r\nHost: x\r\n\r\n";
        ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
        pollfd p{fd, POLLIN, 0};
        char buf[256] = {};
        ssize_t n = ::poll(&p, 1, 60000) > 0 ? ::recv(fd, buf, sizeof buf - 1, 0) : -1;
        ::close(fd);
        EXPECT_TRUE(n > 0 && std::string(buf).starts_with("HTTP/1.1 404")) << round << ": " << n << " " << buf;
    }
    for (int fd : idle) ::close(fd);
}

// What the local file server answers to `request` (a whole request head), read to the end.
std::string ask_file_server(std::uint16_t port, const std::string& request) {
    int fd = connect_to_file_server(port);
    if (fd < 0) return "no connection";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return "not sent";
    }
    std::string answer;
    char buf[4096];
    for (pollfd p{fd, POLLIN, 0}; ::poll(&p, 1, 30000) > 0;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

// A file page is served from the file its path check opened: a link swapped
// in afterwards (another program's "mv -T", a page the model wrote), whether
// the file itself or a folder on its path, redirects nothing.
TEST(BrowserFileServer, ServesTheFileItsCheckOpenedWhateverLinkIsSwappedInAfter) {
    namespace fs = std::filesystem;
    auto port = b::ensure_local_file_server();
    ASSERT_TRUE(port) << port.error();
    const fs::path dir = fs::temp_directory_path() / ("tarnel-swap-" + mavo_base::id::new_uuid_v4());
    fs::create_directories(dir / "in");
    fs::create_directories(dir / "out");
    write_file(dir / "in" / "page.html", "<p>checked page</p>");
    write_file(dir / "out" / "page.html", "<p>swapped-in text</p>");
    // Made beside the link, then renamed over it: the swap is one step.
    auto swap_link = [&](const fs::path& link, const fs::path& target) {
        fs::create_symlink(target, dir / "next");
        fs::rename(dir / "next", link);
    };
    struct Case {
        const char* what;
        fs::path link, before, after, opened;
    };
    for (const auto& c : std::vector<Case>{
             {"the file is a link", dir / "file.html", dir / "in" / "page.html", dir / "out" / "page.html",
              dir / "file.html"},
             {"a folder on the path is a link", dir / "swap", dir / "in", dir / "out", dir / "swap" / "page.html"},
         }) {
        SCOPED_TRACE(c.what);
        fs::create_symlink(c.before, c.link);
        auto mapped = b::map_local_file(c.opened.string());
        ASSERT_TRUE(mapped) << mapped.error();
        swap_link(c.link, c.after);
        const std::string get = "GET /__tarnel_file/" + mapped->id + "/page.html HTTP/1.1\r\nHost: x\r\n";
        std::string whole = ask_file_server(*port, get + "\r\n");
        EXPECT_TRUE(whole.starts_with("HTTP/1.1 200")) << whole;
        EXPECT_TRUE(whole.ends_with("\r\n\r\n<p>checked page</p>")) << whole;
        std::string part = ask_file_server(*port, get + "Range: bytes=3-9\r\n\r\n");
        EXPECT_TRUE(part.starts_with("HTTP/1.1 206")) << part;
        EXPECT_TRUE(part.ends_with("\r\n\r\nchecked")) << part;
        fs::remove(c.link);
    }
    fs::remove_all(dir);
}

// A file page shows the file as it is at each request, opened again by its
// name in the folder its check found it in: an editor's save (a new file
// renamed over) shows, a deleted file is not found, a link or a pipe put in
// its place leads nowhere, and the file written again shows once more.
TEST(BrowserFileServer, EachRequestOpensTheFileAsItIsNow) {
    namespace fs = std::filesystem;
    auto port = b::ensure_local_file_server();
    ASSERT_TRUE(port) << port.error();
    const fs::path dir = fs::temp_directory_path() / ("tarnel-fresh-" + mavo_base::id::new_uuid_v4());
    fs::create_directories(dir / "in");
    fs::create_directories(dir / "out");
    const fs::path page = dir / "in" / "page.html";
    write_file(page, "<p>first text</p>");
    write_file(dir / "out" / "page.html", "<p>outside text</p>");
    auto mapped = b::map_local_file(page.string());
    ASSERT_TRUE(mapped) << mapped.error();
    const std::string get = "GET /__tarnel_file/" + mapped->id + "/page.html HTTP/1.1\r\nHost: x\r\n";
    auto fetch = [&] { return ask_file_server(*port, get + "\r\n"); };
    auto fetch_part = [&] { return ask_file_server(*port, get + "Range: bytes=3-7\r\n\r\n"); };
    struct Case {
        const char* what;
        std::function<void()> change;
        const char* status;  // the start of the answer
        const char* body;    // its end
        const char* part;    // the end of the answer to bytes 3-7, or none
    };
    for (const auto& c : std::vector<Case>{
             {"as mapped", [] {}, "HTTP/1.1 200", "\r\n\r\n<p>first text</p>", "\r\n\r\nfirst"},
             {"saved over by a new file renamed into its place",
              [&] {
                  write_file(dir / "in" / ".page.html.swp", "<p>saved text, longer</p>");
                  fs::rename(dir / "in" / ".page.html.swp", page);
              },
              "HTTP/1.1 200", "\r\n\r\n<p>saved text, longer</p>", "\r\n\r\nsaved"},
             {"deleted", [&] { fs::remove(page); }, "HTTP/1.1 404",
              "\r\n\r\nfailed to read mapped file: No such file or directory", nullptr},
             {"a link to a file outside in its place", [&] { fs::create_symlink(dir / "out" / "page.html", page); },
              "HTTP/1.1 404", "\r\n\r\nfailed to read mapped file: Too many levels of symbolic links", nullptr},
             {"a pipe in its place",
              [&] {
                  fs::remove(page);
                  ASSERT_EQ(::mkfifo(page.c_str(), 0600), 0);
              },
              "HTTP/1.1 404", "is a named pipe (FIFO)", nullptr},
             {"written again",
              [&] {
                  fs::remove(page);
                  write_file(page, "<p>third text</p>");
              },
              "HTTP/1.1 200", "\r\n\r\n<p>third text</p>", "\r\n\r\nthird"},
             // The folder the check found it in is held: a link swapped in
             // for it leads nowhere new.
             {"its folder renamed away and a link to the outside put in its place",
              [&] {
                  fs::rename(dir / "in", dir / "moved");
                  fs::create_symlink(dir / "out", dir / "in");
              },
              "HTTP/1.1 200", "\r\n\r\n<p>third text</p>", "\r\n\r\nthird"},
         }) {
        SCOPED_TRACE(c.what);
        c.change();
        std::string whole = fetch();
        EXPECT_TRUE(whole.starts_with(c.status)) << whole;
        EXPECT_TRUE(whole.ends_with(c.body)) << whole;
        EXPECT_EQ(whole.find("outside text"), std::string::npos) << whole;
        if (c.part) {
            std::string part = fetch_part();
            EXPECT_TRUE(part.starts_with("HTTP/1.1 206")) << part;
            EXPECT_TRUE(part.ends_with(c.part)) << part;
        }
    }
    // Each request's file is closed with its answer: none is left open.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(fetch().starts_with("HTTP/1.1 200"));
    std::size_t open = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(e.path(), ec).string().find("tarnel-fresh-") != std::string::npos) ++open;
    }
    EXPECT_EQ(open, 1u) << "only the mapped folder stays open";
    fs::remove_all(dir);
}

}  // namespace browser_hostile_test
}  // namespace mavo_agent_lib::testing

// Boost.Asio coroutine frames trip a false g++ 12 warning on their sized delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The program asked to end from outside the page (a signal, the window
// manager's close) writes first what the session holds unsaved after a full
// disk, as the page's quit does. Each case runs the real window in a process
// of its own, which the test then ends from outside.

#include "src/app/startup.hpp"
#include "src/platform/webview.hpp"
#include "src/state/app_state.hpp"
#include "src/tests/browser_rig.hpp"
#include "src/tests/field_access.hpp"

#include "mavo_ai_core/config/paths.hpp"
#include "mavo_ai_core/session/manager.hpp"
#include "mavo_base/runtime/runtime.hpp"
#include "tarnel_testsupport/small_disk.hpp"
#include "tarnel_testsupport/temp_folder.hpp"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace mavo_agent_lib::close_request_test {

namespace fs = std::filesystem;
namespace rt = mavo_base::runtime;
using mavo_ai_core::session::SessionManager;
using mavo_ai_llm::LlmRole;

constexpr const char* kChildEnv = "TARNEL_CLOSE_REQUEST_CHILD";
const std::string kQuestion = "q2 " + std::string(5000, 'q');
const std::string kAnswer = "a2 " + std::string(5000, 'a');

mavo_ai_llm::LlmMessage llm(LlmRole role, std::string text) {
    mavo_ai_llm::LlmMessage m;
    m.role = role;
    m.content.push_back(mavo_ai_llm::ContentBlock::text(std::move(text)));
    m.timestamp = mavo_ai_llm::now_utc();
    return m;
}

// --- the program's side, in the child process --------------------------------------------

void say(const std::string& line) {
    const std::string out = line + "\n";
    (void)!::write(1, out.data(), out.size());
}

char next_order() {
    char c = 0;
    return ::read(0, &c, 1) == 1 ? c : 0;
}

// A session with two turns held in memory (the parent fills the disk while
// they are written), then the window with the program's own close handling,
// until something from outside ends it. Orders on standard input: 'g' go on,
// 'c' close the window as the window manager does.
[[noreturn]] void run_child() {
    auto m = SessionManager::create();
    if (!m) ::_exit(10);
    for (auto [role, text] : {std::pair{LlmRole::User, "q1"}, std::pair{LlmRole::Assistant, "a1"}})
        if (!rt::block_on(m->append_message(llm(role, text)))) ::_exit(11);
    say("file " + m->persistence()->file_path().string());
    if (next_order() != 'g') ::_exit(12);
    (void)rt::block_on(m->append_message(llm(LlmRole::User, kQuestion)));
    (void)rt::block_on(m->append_message(llm(LlmRole::Assistant, kAnswer)));
    if (m->persistence()->unsaved_count() != 2) ::_exit(13);
    say("held");
    if (next_order() != 'g') ::_exit(14);
    testing::set_field(app_state().session_manager, std::optional<SessionManager>(std::move(*m)));

    static const platform::AssetTable no_assets{};
    platform::AppOptions options;
    options.automation = true;  // the dialogs are answered from TARNEL_DIALOG_ANSWERS
    options.data_directory = fs::path(std::getenv("HOME")) / "web";
    auto ran = platform::AppBuilder()
                   .options(options)
                   .setup([](platform::AppHandle) {
                       g_io_add_watch(g_io_channel_unix_new(0), GIOCondition(G_IO_IN | G_IO_HUP),
                                      +[](GIOChannel*, GIOCondition, gpointer) -> gboolean {
                                          if (next_order() != 'c') return G_SOURCE_REMOVE;
                                          GList* all = gtk_window_list_toplevels();
                                          for (GList* w = all; w; w = w->next)
                                              if (gtk_widget_get_visible(GTK_WIDGET(w->data)))
                                                  gtk_window_close(GTK_WINDOW(w->data));
                                          g_list_free(all);
                                          return G_SOURCE_CONTINUE;
                                      },
                                      nullptr);
                       say("ready");
                   })
                   .on_close_request(&close_requested)
                   .run(platform::build_application_context(no_assets));
    ::_exit(ran ? *ran : 20);
}

// --- the test's side -------------------------------------------------------------------

struct Child {
    pid_t pid = -1;
    int to = -1;    // its standard input
    int from = -1;  // its standard output

    Child(const fs::path& home, const std::string& display, const fs::path& answers) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return;
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string filter =
            std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
        pid = tarnel_testsupport::fork_helper();
        if (pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
            ::setenv(kChildEnv, "1", 1);
            ::setenv("HOME", home.c_str(), 1);
            ::setenv("DISPLAY", display.c_str(), 1);
            ::setenv("TARNEL_DIALOG_ANSWERS", answers.c_str(), 1);
            ::setenv("NO_AT_BRIDGE", "1", 1);
            ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
            ::execl(self.c_str(), self.c_str(), filter.c_str(), "--gtest_brief=1", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to = in[1];
        from = out[0];
    }
    ~Child() {
        if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (to >= 0) ::close(to);
        if (from >= 0) ::close(from);
    }
    void order(char c) const { (void)!::write(to, &c, 1); }
    // The child's next line that starts with `word`; empty when it ended first.
    std::string line(const std::string& word) const {
        std::string got;
        char c;
        pollfd p{from, POLLIN, 0};
        // The limit only bounds a hang (a web view starting on a busy machine).
        while (::poll(&p, 1, 120000) > 0 && ::read(from, &c, 1) == 1) {
            if (c != '\n') {
                got += c;
                continue;
            }
            if (got.starts_with(word)) return got;
            got.clear();
        }
        return {};
    }
    // Its exit status once it ended; -1 while it runs on past the limit
    // (in hundredths of a second).
    int wait_end(int limit = 12000) {
        for (int i = 0; i < limit; ++i) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return status;
            }
            ::usleep(10000);
        }
        return -1;
    }
};

std::string read_text(const fs::path& f) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(CloseRequest, TheTurnsTheSessionHoldsAreWrittenBeforeTheProgramEnds) {
    if (std::getenv(kChildEnv)) run_child();
    // The child's home; the child's web processes may still be writing there
    // when the test ends, and are waited for before it goes.
    const fs::path home = tarnel_testsupport::temp_folder("tarnel-close-");
    struct Cleanup {
        fs::path dir;
        ~Cleanup() { EXPECT_TRUE(tarnel_testsupport::remove_home_folder(dir)) << dir << " was left"; }
    } cleanup{home};
    tarnel_testsupport::SmallDisk disk(home / ".tarnel");
    if (!disk.mounted()) return tarnel_testsupport::run_current_test_where_it_can_mount(disk);
    testing::Xvfb xvfb;
    ASSERT_FALSE(xvfb.display().empty()) << "no display (is Xvfb installed?)";
    const fs::path answers = home / "answers.json";
    std::ofstream(answers) << R"({"message": false})";
    const fs::path asked = home / "answers.json.requests";

    struct Route {
        const char* name;
        // Ends the running program from outside while the disk is still full
        // (when `while_full`), then once it has room again.
        std::function<void(Child&)> end;
        bool asks;  // a failed write is asked about, not just logged
    };
    const std::vector<Route> routes = {
        {"SIGTERM", [](Child& c) { ::kill(c.pid, SIGTERM); }, false},
        {"SIGINT", [](Child& c) { ::kill(c.pid, SIGINT); }, false},
        {"the window manager's close", [](Child& c) { c.order('c'); }, true},
    };
    for (const auto& route : routes) {
        SCOPED_TRACE(route.name);
        fs::remove(asked);
        Child child(home, xvfb.display(), answers);
        ASSERT_GT(child.pid, 0);
        const std::string file = child.line("file ").substr(5);
        ASSERT_FALSE(file.empty()) << "the child made no session";
        ASSERT_TRUE(disk.fill());
        child.order('g');
        ASSERT_EQ(child.line("held"), "held");
        if (route.asks) {
            // Still full: the close asks, and the answer "no" keeps the
            // program and what it holds.
            child.order('g');
            ASSERT_EQ(child.line("ready"), "ready");
            route.end(child);
            for (int i = 0; i < 12000 && !fs::exists(asked); ++i) ::usleep(10000);
            const std::string question = read_text(asked);
            EXPECT_NE(question.find("No space left on device"), std::string::npos) << question;
            EXPECT_NE(question.find("Quit anyway? What was not saved is lost."), std::string::npos) << question;
            EXPECT_EQ(::waitpid(child.pid, nullptr, WNOHANG), 0) << "the program ended without an answer";
            disk.free();
        } else {
            disk.free();
            child.order('g');
            ASSERT_EQ(child.line("ready"), "ready");
        }
        // The answer "no" lets the window be closed again once its handling is done, which
        // may come after the question is written: a close before that is not taken, as
        // when a user clicks on the window's close while the question is still up.
        int status = -1;
        for (int tries = 0; status == -1 && tries < (route.asks ? 60 : 1); ++tries) {
            route.end(child);
            status = child.wait_end(route.asks ? 200 : 12000);
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        const std::string text = read_text(file);
        EXPECT_NE(text.find("\"q1\""), std::string::npos);
        EXPECT_NE(text.find(kQuestion), std::string::npos) << "the question held in memory was lost";
        EXPECT_NE(text.find(kAnswer), std::string::npos) << "the answer held in memory was lost";
    }
}

}  // namespace mavo_agent_lib::close_request_test

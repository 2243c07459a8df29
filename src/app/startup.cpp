#include "src/app/startup.hpp"

#include "src/browser/operations.hpp"
#include "src/commands/wiki/wiki.hpp"
#include <system_error>
#include <thread>

#include "src/app/dispatcher.hpp"
#include "src/commands/mod.hpp"
#include "src/commands/status.hpp"
#include "src/state/app_state.hpp"
#include "src/platform/webview.hpp"
#include "src/support/free_memory.hpp"

#include "mavo_ai_core/config/paths.hpp"
#include "mavo_base/fs/folders.hpp"
#include "mavo_base/fs/user_file.hpp"
#include "mavo_base/json/json.hpp"
#include "mavo_base/log/file_writer.hpp"
#include "mavo_base/log/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

namespace mavo_agent_lib {

namespace {

[[noreturn]] void fatal(const std::string& message) {
    std::cerr << message << std::endl;
    std::exit(1);
}

// Runs `fn` on a thread of its own with an 8 MiB stack and waits for it.
template <class F>
auto on_big_stack(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    struct Job {
        F fn;
        std::optional<R> result;
    } job{std::move(fn), std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u * 1024 * 1024);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            auto* j = static_cast<Job*>(p);
            j->result.emplace(j->fn());
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) fatal("unable to create thread with 8MiB stack");
    pthread_join(thread, nullptr);
    return std::move(*job.result);
}

}  // namespace

std::string read_identity(const fs::path& settings_file) {
    std::ifstream in(settings_file, std::ios::binary);
    if (!in) return "default";
    std::ostringstream text;
    text << in.rdbuf();
    auto json = mavo_base::json::parse(text.str());
    if (!json || !json->is_object()) return "default";
    auto it = json->find("current_identity");
    if (it == json->end() || !it->is_string()) return "default";
    return it->get<std::string>();
}

StartupPaths startup_paths(const fs::path& home) {
    StartupPaths p;
    p.agent_dir = home / ".tarnel" / "agent";
    p.identity = read_identity(p.agent_dir / "settings.json");
    // Joining an empty identity adds nothing; separators in it nest folders.
    p.logs_dir = p.identity.empty() ? p.agent_dir / "logs" : p.agent_dir / p.identity / "logs";
    p.log_file = p.logs_dir / "mavo-agent.log";
    return p;
}

fs::path previous_log_file(const StartupPaths& paths) {
    fs::path kept = paths.log_file;
    kept += ".1";
    return kept;
}

namespace {

// How many earlier logs are kept beside the log: ".1" and, while windows
// that still run write the lower ones, ".2" to this.
constexpr int kKeptLogs = 9;

fs::path kept_log(const StartupPaths& paths, int n) {
    fs::path kept = paths.log_file;
    kept += "." + std::to_string(n);
    return kept;
}

// Every run holds a shared lock on the log it writes for as long as it runs
// (the kernel drops it when the process ends, however it ends): a log that
// cannot be locked alone is a running window's.
bool written_by_a_running_process(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

}  // namespace

bool keep_previous_log(const StartupPaths& paths) {
    struct stat st {};
    if (::lstat(paths.log_file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
    const bool running = written_by_a_running_process(paths.log_file);
    // An empty log of a run that has ended holds no evidence and leaves the
    // one kept earlier in place.
    if (!running && st.st_size == 0) return true;
    // Private like the log, also one an earlier version left readable.
    if ((st.st_mode & 07777) != 0600) (void)::chmod(paths.log_file.c_str(), 0600);
    // A kept log that a running window still writes (it was the log when
    // that window started) is never renamed over: the next name is taken.
    for (int n = 1; n <= kKeptLogs; ++n) {
        const fs::path kept = kept_log(paths, n);
        struct stat kst {};
        const bool taken = ::lstat(kept.c_str(), &kst) == 0;
        if (taken && (!S_ISREG(kst.st_mode) || written_by_a_running_process(kept))) continue;
        // A kept log of a run that has ended makes way for the newer one.
        if (taken) ::unlink(kept.c_str());
        // Never over a file: one that appeared meanwhile keeps its name.
        mavo_base::fs::UserFileOptions o;
        o.lock_held = true;  // the logs folder's turn, held by the caller
        auto moved = mavo_base::fs::rename_user_file(paths.log_file, kept, o);
        if (moved) return true;
        if (moved.error().cause.code == EEXIST) continue;
        // The log is not installed yet: this goes to the console.
        std::cerr << moved.error().message() << std::endl;
        break;
    }
    // Nowhere to keep it: a running window's log is added to, never emptied.
    return !running;
}

std::expected<std::FILE*, std::string> open_log_file(const StartupPaths& paths) {
    // A failure here shows when the file is opened.
    (void)mavo_base::fs::create_private_dirs(paths.logs_dir);
    // Starting windows take their turns: each finds the logs as the one
    // before left them, its own log already locked.
    auto turn = mavo_base::fs::FileLock::acquire_folder(paths.logs_dir);
    // The evidence of a failure survives the restart a user makes next.
    (void)keep_previous_log(paths);
    // The log holds what the user typed: private, even one an earlier
    // version left readable. Only ever added to: a log still at its name is
    // a running window's, or one that could not be kept aside.
    auto fd = mavo_base::fs::open_private_file(paths.log_file, O_WRONLY | O_APPEND, /*tighten_existing=*/true);
    if (!fd) return std::unexpected(fd.error().text());
    // Held until the process ends: no later start renames over or empties
    // the log while this run writes it.
    while (::flock(*fd, LOCK_SH) != 0 && errno == EINTR) {
    }
    std::FILE* f = ::fdopen(*fd, "a");
    if (!f) {
        std::string text = std::strerror(errno);
        ::close(*fd);
        return std::unexpected(std::move(text));
    }
    return f;
}

std::expected<mavo_base::log::WriterGuard, std::string> install_log(std::FILE* file) {
    namespace log = mavo_base::log;
    std::fflush(file);
    auto started = log::BackgroundWriter::start(log::BackgroundWriter::appending_to(::fileno(file)));
    if (!started) return std::unexpected("failed to start the log writer: " + started.error());
    // Errors, and the notices the user must hear of (files left out, lines
    // kept aside, skills refused), which are not errors of the program.
    auto filter = log::Filter::parse("error,notice=warn");
    std::vector<log::Output> outputs;
    outputs.push_back(log::console_output(*filter));
    outputs.push_back(log::Output{started->first, *filter, false});
    if (auto installed = log::install(std::make_shared<log::Logger>(std::move(outputs))); !installed)
        return std::unexpected(std::string("failed to install the log: ") +
                               std::string(log::to_string(installed.error())));
    return std::move(started->second);
}

CommandLine parse_command_line(int argc, char** argv) {
    CommandLine cl;
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--automation") cl.automation = true;
    return cl;
}

std::shared_ptr<PortHolder> local_file_server_port() {
    static auto holder = std::make_shared<PortHolder>();
    return holder;
}

void setup(platform::AppHandle app) {
    // From here on every notice also reaches the page's Debug Logs; those
    // told before the page listens it asks for with get_notices.
    commands::status::relay_notices(app);
    boost::asio::co_spawn(runtime::executor(), store_app_handle(std::move(app)), boost::asio::detached);
    // The wiki index is brought up to date with the page files on a thread
    // of its own, so the window never waits for it.
    try {
        std::thread(commands::wiki::wiki_startup_sync).detach();
    } catch (const std::system_error&) {
        fatal("failed to spawn thread");
    }
}

namespace {

constexpr const char* kStartupLog = "mavo_agent_lib";

// A close of the window being answered (its save, then perhaps the
// question): another close meanwhile is the same request.
std::atomic<bool> g_window_close_pending{false};

// The question asked when what the session holds cannot be written, in the
// interface's language.
Task<std::string> quit_anyway_question() {
    bool chinese = false;
    {
        auto settings = co_await app_state().settings->lock();
        chinese = settings->has_value() && (**settings).language == "zh";
    }
    co_return chinese ? "仍要退出吗？未保存的内容将会丢失。" : "Quit anyway? What was not saved is lost.";
}

Task<void> answer_close_request(platform::AppHandle app, platform::CloseRequest why) {
    // The same ending as the page's quit: what the session could not save
    // before is written first, and on success the loop ends.
    // Named before the await (g++ 12 and brace-built temporaries).
    CommandContext ctx{app, {}};
    auto left = co_await commands::quit_app(std::move(ctx));
    if (left) co_return;
    MAVO_LOG_ERROR(kStartupLog, "Failed to quit: {}", left.error());
    if (why == platform::CloseRequest::Signal) {
        // Asked to end by the system (a shutdown, a kill): nobody may be at
        // the window to answer, so the failure is logged and the end goes on.
        app.exit(0);
        co_return;
    }
    platform::MessageDialogOptions ask;
    std::string question = co_await quit_anyway_question();
    ask.message = left.error() + "\n\n" + question;
    ask.kind = platform::MessageKind::Warning;
    ask.confirm = true;
    if (!app.host()) {
        g_window_close_pending = false;
        co_return;
    }
    app.host()->message_dialog(std::move(ask), [app](bool quit) {
        if (quit) app.exit(0);
        else g_window_close_pending = false;
    });
}

}  // namespace

void close_requested(platform::AppHandle app, platform::CloseRequest why) {
    if (why == platform::CloseRequest::Window && g_window_close_pending.exchange(true)) return;
    boost::asio::co_spawn(runtime::executor(), answer_close_request(std::move(app), why), boost::asio::detached);
}

int run(const platform::AssetTable& assets, const CommandLine& cl) {
    limit_heaps();
    // Configuration folders and first-run defaults.
    if (auto made = mavo_ai_core::config::paths::init_config_dirs(); !made)
        std::cerr << "Failed to initialize configuration directories: " << made.error().text() << std::endl;

    // Home, agent folder, identity, logs folder.
    auto home = mavo_base::fs::home_dir();
    if (!home) fatal("Could not find home directory");
    StartupPaths paths = startup_paths(*home);

    // The log file, begun afresh at every start (the previous run's
    // kept beside it), behind a background writer;
    // both outputs pass errors and notices only.
    auto log_file = open_log_file(paths);
    if (!log_file) fatal("Failed to create log file: " + log_file.error());
    auto log_guard = install_log(*log_file);
    if (!log_guard) fatal(log_guard.error());

    // Records the error-only filter does not pass; kept for a wider filter.
    MAVO_LOG_INFO("mavo_agent_lib", "\nIdentity: {}", paths.identity);
    MAVO_LOG_INFO("mavo_agent_lib", "\nLog file: {}", paths.log_file.string());
    MAVO_LOG_INFO("mavo_agent_lib", "Starting Tarnel...");

    // The dispatcher and the application context (built on a thread
    // with an 8 MiB stack).
    Dispatcher dispatcher(command_table(), runtime::executor());
    platform::AppContext context = on_big_stack([&] { return platform::build_application_context(assets); });

    platform::AppOptions options;
    options.automation = cl.automation;
    auto data_root = mavo_base::fs::local_data_dir().value_or(*home / ".local" / "share");
    options.data_directory = data_root / context.identifier;
    // The embedded browser's cookies and storage, kept from an earlier run in
    // a folder the umask left open, are closed before anything else runs;
    // the view makes its folder private when it is first made.
    platform::keep_web_data_private(browser::browser_data_dir(), false);

    // Run the window's event loop on this thread until the app quits.
    auto result = platform::AppBuilder()
                      .options(options)
                      .invoke_handler(dispatcher.handler())
                      .setup(&setup)
                      .on_close_request(&close_requested)
                      .run(std::move(context));
    if (!result) fatal("error while running the application: " + result.error());
    log_guard->release();
    // The process ends here; running commands and the runtime's workers go
    // with it, as when the framework ends its event loop.
    std::_Exit(*result);
}

}  // namespace mavo_agent_lib

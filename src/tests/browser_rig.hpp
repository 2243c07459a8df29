#pragma once
// A real browser view for tests: an Xvfb display of the test's own, a GTK
// window with the main view's overlay (as the program builds it) on the
// test's main thread, and a host whose browser surface is that window's.
// Tasks are run by pumping the GTK loop until they finish, so WebKit stays on
// the thread that owns it. Also a small HTTP server for pages, which can act
// as a forward proxy (absolute targets, CONNECT tunnels to loopback only).

#include "tarnel_testsupport/process_env.hpp"
#include "src/platform/browser_view_gtk.hpp"
#include "src/tests/app_test_support.hpp"

#include "mavo_base/runtime/executor.hpp"
#include "tarnel_testsupport/test_helpers.hpp"

#include <gtk/gtk.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

namespace mavo_agent_lib::testing {

class Xvfb {
public:
    Xvfb() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        // The display dies with the test, even when the test is killed:
        // told to end, so that it removes its socket and lock in /tmp.
        pid_ = tarnel_testsupport::fork_helper(SIGTERM);
        if (pid_ == 0) {
            ::close(fds[0]);
            std::string fd = std::to_string(fds[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x900x24", "-nolisten", "tcp",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string number;
        char c;
        pollfd p{fds[0], POLLIN, 0};
        // A loaded machine can take long to start a server; giving up early
        // leaves it unable to write its number and the test without a display.
        while (::poll(&p, 1, 60000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (!number.empty()) display_ = ":" + number;
    }
    ~Xvfb() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& display() const { return display_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// A command's answer as the page reads it: the text it is sent as (a record
// the command wrote itself keeps its keys in field order), and that text read
// back as a value.
inline std::string answer_text(const Value& answer) {
    auto reply = platform::encode_ok(answer);
    const std::string head = R"({"ok":true,"value":)";
    return reply.substr(head.size(), reply.size() - head.size() - 1);
}
inline Value answer_value(const Value& answer) { return Value::parse(answer_text(answer)); }

struct BrowserHost final : RecordingHost {
    std::shared_ptr<platform::BrowserSurface> surface;
    std::shared_ptr<platform::BrowserSurface> browser_surface() override { return surface; }
};

namespace rig_detail {
template <class T>
mavo_base::runtime::Task<void> finish_into(mavo_base::runtime::Task<T> task, std::optional<T>* out,
                                           std::atomic<bool>* done) {
    out->emplace(co_await std::move(task));
    done->store(true);
    g_main_context_wakeup(nullptr);
}
inline mavo_base::runtime::Task<void> finish_void(mavo_base::runtime::Task<void> task, std::atomic<bool>* done) {
    co_await std::move(task);
    done->store(true);
    g_main_context_wakeup(nullptr);
}
}  // namespace rig_detail

class BrowserRig {
public:
    // `home`: the HOME to use (kept afterwards); none: a fresh one.
    explicit BrowserRig(std::optional<std::filesystem::path> home = std::nullopt) {
        if (home) {
            ::setenv("HOME", home->c_str(), 1);
            home_path_ = *home;
        } else {
            temp_home_.emplace();
            home_path_ = temp_home_->path();
        }
        tarnel_testsupport::set_process_env("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1");
        tarnel_testsupport::set_process_env("NO_AT_BRIDGE", "1");
        tarnel_testsupport::set_process_env("LIBGL_ALWAYS_SOFTWARE", "1");
        // One compositing thread instead of one per core: cheaper for frames this small.
        tarnel_testsupport::set_process_env("LP_NUM_THREADS", "0", false);
        // The view's pages painted by the processor rather than through the
        // software GL driver, as the window tests' harness does: on a machine
        // without a graphics card that took about an eighth less processor
        // time over these tests (1-2 s less for each view).
        tarnel_testsupport::set_process_env("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", false);
        tarnel_testsupport::set_process_env("XDG_DATA_HOME", (home_path_ / ".local" / "share").c_str());
        if (xvfb_.display().empty()) return;
        tarnel_testsupport::set_process_env("DISPLAY", xvfb_.display().c_str());
        if (!gtk_init_check(nullptr, nullptr)) return;
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window_), 1200, 800);
        GtkWidget* overlay = gtk_overlay_new();
        GtkWidget* main = gtk_label_new("main view");
        gtk_container_add(GTK_CONTAINER(overlay), main);
        gtk_container_add(GTK_CONTAINER(window_), overlay);
        gtk_widget_show_all(window_);
        host_ = std::make_shared<BrowserHost>();
        host_->surface = platform::make_gtk_browser_surface(window_, overlay, main);
        app_ = platform::AppHandle(host_);
        pump_for(std::chrono::milliseconds(200));
    }
    ~BrowserRig() {
        if (host_ && host_->surface) platform::detach_gtk_browser_surface(host_->surface);
        if (window_) gtk_widget_destroy(window_);
        pump_for(std::chrono::milliseconds(100));
    }
    bool ok() const { return window_ != nullptr; }
    const platform::AppHandle& app() const { return app_; }
    const std::filesystem::path& home() const { return home_path_; }

    template <class T>
    T run(mavo_base::runtime::Task<T> task) {
        std::optional<T> out;
        std::atomic<bool> done{false};
        mavo_base::runtime::spawn(rig_detail::finish_into(std::move(task), &out, &done));
        while (!done.load()) g_main_context_iteration(nullptr, TRUE);
        return std::move(*out);
    }
    void run(mavo_base::runtime::Task<void> task) {
        std::atomic<bool> done{false};
        mavo_base::runtime::spawn(rig_detail::finish_void(std::move(task), &done));
        while (!done.load()) g_main_context_iteration(nullptr, TRUE);
    }
    void pump_for(std::chrono::milliseconds ms) {
        auto end = std::chrono::steady_clock::now() + ms;
        while (std::chrono::steady_clock::now() < end) {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

private:
    std::optional<TempHome> temp_home_;
    std::filesystem::path home_path_;
    Xvfb xvfb_;
    GtkWidget* window_ = nullptr;
    std::shared_ptr<BrowserHost> host_;
    platform::AppHandle app_;
};

// Pages by request target (a path, or an absolute address when used as a
// proxy); records every request's first line and headers.
class PageServer {
public:
    struct Page {
        std::string body;
        std::string headers;  // extra header lines, each ending in "\r\n"
        int delay_ms = 0;     // before the answer is sent
        std::string content_type = "text/html; charset=utf-8";
        // The body sent slowly: pieces of this many bytes, each after a pause.
        std::size_t piece_bytes = 0;
        int piece_pause_ms = 0;
        std::string status = "200 OK";
        // The head and the body are sent, then nothing more: the connection
        // stays open and the length it announced is never reached.
        bool never_ends = false;
    };
    struct Request {
        std::string line;
        std::string head;
    };

    explicit PageServer(const char* address = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &a.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 64);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        base_ = std::string("http://") + address + ":" + std::to_string(port_);
        thread_ = std::thread([this] { accept_loop(); });
    }
    ~PageServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        {
            std::lock_guard l(mutex_);
            for (int c : clients_) ::shutdown(c, SHUT_RDWR);
        }
        for (auto& t : workers_) t.join();
        for (int c : clients_) ::close(c);
    }
    std::uint16_t port() const { return port_; }
    const std::string& base() const { return base_; }
    void page(std::string target, std::string body, std::string headers = "") {
        std::lock_guard l(mutex_);
        pages_[std::move(target)] = Page{std::move(body), std::move(headers)};
    }
    void page(std::string target, Page page) {
        std::lock_guard l(mutex_);
        pages_[std::move(target)] = std::move(page);
    }
    // As a proxy: requests without this "Proxy-Authorization" value (e.g.
    // "Basic YW5uOnB3") are answered 407.
    void require_proxy_auth(std::string value) {
        std::lock_guard l(mutex_);
        proxy_auth_ = std::move(value);
    }
    std::vector<Request> requests() const {
        std::lock_guard l(mutex_);
        return requests_;
    }
    std::size_t count_lines(std::string_view part) const {
        std::size_t n = 0;
        for (const auto& r : requests())
            if (r.line.find(part) != std::string::npos) ++n;
        return n;
    }

private:
    void accept_loop() {
        while (!stop_) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) {
                if (stop_) return;
                continue;
            }
            std::lock_guard l(mutex_);
            clients_.push_back(c);
            workers_.emplace_back([this, c] { serve(c); });
        }
    }
    static bool send_all(int fd, std::string_view data) {
        while (!data.empty()) {
            auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    void serve(int c) {
        std::string in;
        char buf[4096];
        for (;;) {
            auto end = in.find("\r\n\r\n");
            if (end == std::string::npos) {
                pollfd p{c, POLLIN, 0};
                if (::poll(&p, 1, 10000) <= 0) break;
                auto n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                in.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            std::string head = in.substr(0, end);
            in.erase(0, end + 4);
            std::string line = head.substr(0, head.find("\r\n"));
            {
                std::lock_guard l(mutex_);
                requests_.push_back({line, head});
            }
            std::string method = line.substr(0, line.find(' '));
            std::string target = line.substr(method.size() + 1);
            target = target.substr(0, target.find(' '));
            std::string auth;
            {
                std::lock_guard l(mutex_);
                auth = proxy_auth_;
            }
            if (!auth.empty() && (method == "CONNECT" || !target.starts_with("/")) &&
                head.find("\r\nProxy-Authorization: " + auth + "\r\n") == std::string::npos &&
                !head.ends_with("\r\nProxy-Authorization: " + auth)) {
                std::string body = "proxy login needed";
                if (!send_all(c, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
                                 "realm=\"rig\"\r\nContent-Type: text/plain\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n" + body))
                    break;
                continue;
            }
            if (method == "CONNECT") {
                tunnel(c, target);
                break;
            }
            std::optional<Page> page;
            {
                std::lock_guard l(mutex_);
                if (auto it = pages_.find(target); it != pages_.end()) page = it->second;
            }
            if (page && page->delay_ms > 0) {
                for (int waited = 0; waited < page->delay_ms && !stop_; waited += 20)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            std::string reply =
                page ? "HTTP/1.1 " + page->status + "\r\nContent-Type: " + page->content_type + "\r\n" + page->headers
                     : std::string("HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n");
            std::string body = page ? page->body : "not found";
            reply += "Content-Length: " + std::to_string(body.size() + (page && page->never_ends ? 1'000'000 : 0)) +
                     "\r\n\r\n";
            if (page && page->never_ends) {
                if (send_all(c, reply + body))
                    while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                break;
            }
            if (page && page->piece_bytes > 0) {
                bool sent = send_all(c, reply);
                for (std::size_t at = 0; sent && at < body.size() && !stop_; at += page->piece_bytes) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(page->piece_pause_ms));
                    sent = send_all(c, std::string_view(body).substr(at, page->piece_bytes));
                }
                if (!sent) break;
                continue;
            }
            reply += body;
            if (!send_all(c, reply)) break;
        }
        ::shutdown(c, SHUT_RDWR);
    }
    // A tunnel to a loopback address only; anything else is refused.
    void tunnel(int c, const std::string& target) {
        auto colon = target.rfind(':');
        std::string host = target.substr(0, colon);
        int port = colon == std::string::npos ? 443 : std::atoi(target.c_str() + colon + 1);
        if (!host.starts_with("127.")) {
            send_all(c, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        int up = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
        if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            send_all(c, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
            ::close(up);
            return;
        }
        send_all(c, "HTTP/1.1 200 Connection Established\r\n\r\n");
        pollfd p[2] = {{c, POLLIN, 0}, {up, POLLIN, 0}};
        char buf[16384];
        while (!stop_ && ::poll(p, 2, 10000) > 0) {
            bool done = false;
            for (int i = 0; i < 2 && !done; ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                auto n = ::recv(p[i].fd, buf, sizeof buf, 0);
                if (n <= 0 || !send_all(p[1 - i].fd, std::string_view(buf, static_cast<std::size_t>(n)))) done = true;
            }
            if (done) break;
        }
        ::shutdown(up, SHUT_RDWR);
        ::close(up);
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::string base_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<std::thread> workers_;
    std::vector<int> clients_;  // closed when the server goes
    mutable std::mutex mutex_;
    std::map<std::string, Page> pages_;
    std::string proxy_auth_;
    std::vector<Request> requests_;
};

// The web processes below this process (the browser view's, in a rig
// without a main view), by the name the kernel keeps.
inline std::vector<int> web_process_ids() {
    std::vector<int> out, todo{static_cast<int>(::getpid())};
    std::set<int> seen;
    while (!todo.empty()) {
        const int pid = todo.back();
        todo.pop_back();
        if (!seen.insert(pid).second) continue;
        const std::string dir = "/proc/" + std::to_string(pid);
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator(dir + "/task", ec)) {
            std::ifstream children(task.path() / "children");
            for (int child; children >> child;) todo.push_back(child);
        }
        std::string name;
        std::getline(std::ifstream(dir + "/comm"), name);
        if (name.starts_with("WebKitWebProces")) out.push_back(pid);
    }
    return out;
}

// A busy machine for the browser's web processes alone: while it lives,
// their main threads share one processor with a burner that runs at a
// higher priority, so they get about a tenth of it however idle the rest of
// the machine is.
class BusyProcessor {
public:
    BusyProcessor() {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        ::sched_getaffinity(0, sizeof allowed, &allowed);
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &allowed)) cpu_ = c;
        burner_ = tarnel_testsupport::fork_helper();
        if (burner_ == 0) {
            pin(0);
            for (;;) asm volatile("");
        }
        thread_ = std::thread([this] {
            while (!stop_) {
                for (int pid : web_process_ids()) {
                    pin(pid);
                    ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), 10);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ~BusyProcessor() {
        stop_ = true;
        thread_.join();
        if (burner_ > 0) {
            ::kill(burner_, SIGKILL);
            ::waitpid(burner_, nullptr, 0);
        }
    }

private:
    void pin(int pid) const {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu_, &one);
        ::sched_setaffinity(pid, sizeof one, &one);
    }
    int cpu_ = 0;
    pid_t burner_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace mavo_agent_lib::testing

#include "src/browser/file_server.hpp"

#include "mavo_ai_core/path_utils.hpp"
#include "mavo_base/id/uuid.hpp"
#include "mavo_base/log/log.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace mavo_agent_lib::browser {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using mavo_base::runtime::Task;

constexpr const char* kBrowserFileServerLog = "mavo_agent_lib::commands::browser";
constexpr std::size_t kChunk = 64 * 1024;
// A client gets limits().head_timeout to send its request head; a silent
// connection is closed after it. At most limits().max_connections are
// served at once (the view opens a handful; only something else would open
// hundreds).
std::atomic<LocalFileServerLimits*>& limits_slot() {
    static LocalFileServerLimits defaults;
    static std::atomic<LocalFileServerLimits*> slot{&defaults};
    return slot;
}
LocalFileServerLimits limits() { return *limits_slot().load(); }
// A body that stalls for this long (the client stopped reading) ends the
// connection.
constexpr auto kWriteTimeout = std::chrono::seconds(60);

std::atomic<std::size_t>& open_connections() {
    static std::atomic<std::size_t> n{0};
    return n;
}

struct ConnectionSlot {
    ~ConnectionSlot() { open_connections().fetch_sub(1); }
};

// The connections that have not sent their request head yet, oldest first.
// When all slots are taken, the oldest of them gives its slot to a newcomer:
// connections someone holds open without asking for anything never keep the
// view's requests out.
struct Waiting {
    std::mutex mutex;
    std::deque<std::pair<std::uint64_t, int>> list;  // (connection, its socket)
    std::uint64_t next = 0;
};

Waiting& waiting() {
    static Waiting w;
    return w;
}

// Registered while its connection waits for the head; the socket stays open
// while it is registered, so the one that ends it never meets a reused
// descriptor.
class WaitingForHead {
public:
    explicit WaitingForHead(int fd) {
        std::lock_guard lock(waiting().mutex);
        id_ = waiting().next++;
        waiting().list.emplace_back(id_, fd);
    }
    ~WaitingForHead() { done(); }
    std::uint64_t id() const { return id_; }
    void done() {
        if (finished_) return;
        finished_ = true;
        std::lock_guard lock(waiting().mutex);
        std::erase_if(waiting().list, [&](const auto& w) { return w.first == id_; });
    }

private:
    std::uint64_t id_ = 0;
    bool finished_ = false;
};

// Ends the oldest connection still waiting for its head (its read fails at
// once and gives up its slot); false when there is none.
bool end_oldest_waiting() {
    std::lock_guard lock(waiting().mutex);
    if (waiting().list.empty()) return false;
    ::shutdown(waiting().list.front().second, SHUT_RDWR);
    waiting().list.pop_front();
    return true;
}

// Ends this connection if it still waits for its head (its time is up).
void end_waiting(std::uint64_t id) {
    std::lock_guard lock(waiting().mutex);
    auto& list = waiting().list;
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& w) { return w.first == id; });
    if (it == list.end()) return;
    ::shutdown(it->second, SHUT_RDWR);
    list.erase(it);
}

namespace pu = mavo_ai_core::path_utils;

struct MappedFile {
    std::filesystem::path path;  // as the page named it, for the content type
    std::shared_ptr<const pu::CheckedFolder> folder;  // where the check found the file
    std::string name;  // the file's name in that folder
};

// The mapped file as it is now, opened by its name in its checked folder:
// a link in its place is not followed, anything but a regular file is
// refused without waiting on it, and the model's read rules are applied to
// where the open file really is. Why not, as the system or the check says.
std::expected<std::shared_ptr<const OpenedLocalFile>, std::string> open_mapped(const MappedFile& mapped) {
    int fd;
    do {
        fd = ::openat(mapped.folder->fd(), mapped.name.c_str(),
                      O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    auto file = std::make_shared<const OpenedLocalFile>(fd);
    struct stat st{};
    if (::fstat(fd, &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
    if (!S_ISREG(st.st_mode)) return std::unexpected(mavo_base::error::not_regular_file_text(mapped.path, st.st_mode));
    if (auto refused = pu::secret_refusal_of_open_file(fd)) return std::unexpected(std::move(*refused));
    return file;
}

struct Server {
    std::mutex mutex;
    std::unordered_map<std::string, MappedFile> files;
    std::deque<std::string> order;  // ids, oldest first
    std::optional<std::uint16_t> port;
};

Server& server() {
    static Server s;
    return s;
}

std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// "bytes=a-b", "bytes=a-", "bytes=-n" against a size; none when unusable.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(std::string_view v, std::uint64_t size) {
    if (!v.starts_with("bytes=") || size == 0) return std::nullopt;
    v.remove_prefix(6);
    if (v.find(',') != std::string_view::npos) return std::nullopt;
    auto dash = v.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto num = [](std::string_view s) -> std::optional<std::uint64_t> {
        if (s.empty() || s.size() > 19) return std::nullopt;
        std::uint64_t n = 0;
        for (char c : s) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return n;
    };
    auto a = v.substr(0, dash), b = v.substr(dash + 1);
    if (a.empty()) {
        auto n = num(b);
        if (!n || *n == 0) return std::nullopt;
        return std::pair{size - std::min(*n, size), size - 1};
    }
    auto start = num(a);
    if (!start || *start >= size) return std::nullopt;
    std::uint64_t end = size - 1;
    if (!b.empty()) {
        auto e = num(b);
        if (!e || *e < *start) return std::nullopt;
        end = std::min(*e, size - 1);
    }
    return std::pair{*start, end};
}

Task<void> write_all(beast::tcp_stream& socket, std::string_view bytes) {
    socket.expires_after(kWriteTimeout);
    co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), asio::use_awaitable);
}

Task<void> serve_connection(tcp::socket raw) {
    ConnectionSlot slot;
    beast::tcp_stream socket(std::move(raw));
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(16 * 1024);
    std::string target = "/";
    std::string method = "GET";
    std::string range;
    WaitingForHead head_wait(socket.socket().native_handle());
    // The head's time limit ends the connection through the list of those
    // waiting (never by closing the socket, which another ending could then
    // meet reused).
    asio::steady_timer head_limit(socket.get_executor());
    head_limit.expires_after(limits().head_timeout);
    head_limit.async_wait([id = head_wait.id()](const boost::system::error_code& ec) {
        if (!ec) end_waiting(id);
    });
    try {
        co_await http::async_read_header(socket, buffer, parser, asio::use_awaitable);
        head_wait.done();
        head_limit.cancel();
        target = std::string(parser.get().target());
        method = std::string(parser.get().method_string());
        range = std::string(parser.get()[http::field::range]);
    } catch (const std::exception& e) {
        // Nothing (or no whole head) in time: the connection is closed
        // without an answer.
        MAVO_LOG_WARN(kBrowserFileServerLog, "Browser local file server read failed: {}", e.what());
        head_wait.done();
        head_limit.cancel();
        boost::system::error_code ignored;
        socket.socket().shutdown(tcp::socket::shutdown_both, ignored);
        co_return;
    }
    try {
        auto found = resolve_local_file(target);
        std::uint64_t size = 0;
        if (found.status == 200) {
            // The size of the file as it was just opened.
            struct stat st{};
            if (::fstat(found.file->fd(), &st) == 0) {
                size = static_cast<std::uint64_t>(st.st_size);
            } else {
                found.status = 404;
                found.message = "failed to read mapped file: " + std::string(std::strerror(errno));
            }
        }
        if (found.status != 200) {
            co_await write_all(socket, http_response_head(404, "Not Found", "text/plain; charset=utf-8",
                                                          found.message.size()) +
                                           found.message);
            co_return;
        }
        std::uint64_t start = 0, end = size == 0 ? 0 : size - 1;
        std::string head;
        std::string type = content_type_for(found.path);
        if (!range.empty()) {
            auto r = parse_range(range, size);
            if (!r) {
                co_await write_all(socket, http_response_head(416, "Range Not Satisfiable", type, 0,
                                                              fmt::format("Content-Range: bytes */{}\r\n", size)));
                co_return;
            }
            std::tie(start, end) = *r;
            head = http_response_head(206, "Partial Content", type, end - start + 1,
                                      fmt::format("Accept-Ranges: bytes\r\nContent-Range: bytes {}-{}/{}\r\n", start,
                                                  end, size));
        } else {
            head = http_response_head(200, "OK", type, size, "Accept-Ranges: bytes\r\n");
        }
        co_await write_all(socket, head);
        if (method == "HEAD" || size == 0) co_return;
        std::vector<char> chunk(kChunk);
        std::uint64_t at = start;
        std::uint64_t left = end - start + 1;
        while (left > 0) {
            auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
            ssize_t got = ::pread(found.file->fd(), chunk.data(), want, static_cast<off_t>(at));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;  // the file shrank: the client sees a short body
            co_await write_all(socket, std::string_view(chunk.data(), static_cast<std::size_t>(got)));
            at += static_cast<std::uint64_t>(got);
            left -= static_cast<std::uint64_t>(got);
        }
    } catch (const std::exception& e) {
        MAVO_LOG_WARN(kBrowserFileServerLog, "Browser local file server write failed: {}", e.what());
    }
    boost::system::error_code ignored;
    socket.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

Task<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor) {
    for (;;) {
        try {
            tcp::socket socket = co_await acceptor->async_accept(asio::use_awaitable);
            if (open_connections().fetch_add(1) >= limits().max_connections && !end_oldest_waiting()) {
                open_connections().fetch_sub(1);
                MAVO_LOG_WARN(kBrowserFileServerLog, "Browser local file server busy: connection closed");
                boost::system::error_code ignored;
                socket.close(ignored);
                continue;
            }
            mavo_base::runtime::spawn(serve_connection(std::move(socket)));
        } catch (const std::exception& e) {
            MAVO_LOG_WARN(kBrowserFileServerLog, "Browser local file server accept failed: {}", e.what());
            co_return;
        }
    }
}

}  // namespace

OpenedLocalFile::~OpenedLocalFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<MappedLocalFile, std::string> map_local_file(std::string_view text) {
    // The one path check: an escaped NUL would end the path early for the
    // system and leave the rest (".html") to decide the file's type, and
    // the program's own secrets are not for the model's pages.
    if (pu::has_control_char(text)) return std::unexpected(std::string("Invalid file URL path"));
    auto checked = pu::check_path(text, "/", {.use = pu::PathUse::ModelRead});
    if (!checked) return std::unexpected(checked.error());
    std::filesystem::path path(text);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec) || !checked->real.has_relative_path())
        return std::unexpected("File URL does not point to a file: " + path.string());
    // The folder the check found the file in, held by its handle: a link
    // swapped in for it, or for a folder above it, changes nothing.
    auto folder = pu::open_checked_folder(checked->real.parent_path(), false);
    if (!folder) return std::unexpected(folder.error());
    MappedFile mapped{std::move(path), std::make_shared<const pu::CheckedFolder>(std::move(*folder)),
                      checked->real.filename().string()};
    // Refused now as a request for it would be.
    if (auto opened = open_mapped(mapped); !opened) return std::unexpected(opened.error());
    std::string id = mavo_base::id::new_uuid_v4();
    auto& s = server();
    std::lock_guard lock(s.mutex);
    s.files[id] = std::move(mapped);
    s.order.push_back(id);
    // Each mapping holds its folder open: the oldest are let go, so that a
    // model opening files without end cannot use up the process's descriptors.
    while (s.order.size() > kMaxMappedFiles) {
        s.files.erase(s.order.front());
        s.order.pop_front();
    }
    return MappedLocalFile{std::move(id)};
}

void set_local_file_server_limits(LocalFileServerLimits l) {
    // Kept for the life of the process: a reader may hold the old one.
    limits_slot().store(new LocalFileServerLimits(l));
}

std::size_t local_file_server_connections() { return open_connections().load(); }

std::expected<std::uint16_t, std::string> ensure_local_file_server() {
    auto& s = server();
    std::lock_guard lock(s.mutex);
    if (s.port) return *s.port;
    auto acceptor = std::make_shared<tcp::acceptor>(mavo_base::runtime::executor());
    boost::system::error_code ec;
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor->open(ep.protocol(), ec);
    if (!ec) acceptor->bind(ep, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected("Failed to bind browser local file server: " + ec.message());
    auto local = acceptor->local_endpoint(ec);
    if (ec) return std::unexpected("Failed to read browser local file server addr: " + ec.message());
    s.port = local.port();
    MAVO_LOG_INFO(kBrowserFileServerLog, "Browser local file server listening on 127.0.0.1:{}", *s.port);
    mavo_base::runtime::spawn(accept_loop(std::move(acceptor)));
    return *s.port;
}

std::string content_type_for(const std::filesystem::path& path) {
    std::string ext = lower(path.extension().string());
    if (!ext.empty()) ext.erase(0, 1);
    static const std::unordered_map<std::string, std::string> types{
        {"html", "text/html; charset=utf-8"},  {"htm", "text/html; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},    {"js", "application/javascript; charset=utf-8"},
        {"json", "application/json; charset=utf-8"}, {"png", "image/png"},
        {"jpg", "image/jpeg"},                 {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},                  {"svg", "image/svg+xml"},
        {"webp", "image/webp"},                {"txt", "text/plain; charset=utf-8"},
    };
    auto it = types.find(ext);
    return it == types.end() ? "application/octet-stream" : it->second;
}

LocalFileTarget resolve_local_file(std::string_view target) {
    LocalFileTarget out;
    if (auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
    while (!target.empty() && target.front() == '/') target.remove_prefix(1);
    auto slash = target.find('/');
    if (slash == std::string_view::npos || target.substr(0, slash) != "__tarnel_file") {
        out.message = "not found";
        return out;
    }
    auto rest = target.substr(slash + 1);
    std::string id(rest.substr(0, rest.find('/')));
    MappedFile mapped;
    {
        auto& s = server();
        std::lock_guard lock(s.mutex);
        auto it = s.files.find(id);
        if (it == s.files.end()) {
            out.message = "file mapping not found";
            return out;
        }
        mapped = it->second;
    }
    // Opened anew for every request: what the file holds now is served.
    auto opened = open_mapped(mapped);
    if (!opened) {
        out.message = "failed to read mapped file: " + opened.error();
        return out;
    }
    out.status = 200;
    out.path = std::move(mapped.path);
    out.file = std::move(*opened);
    return out;
}

std::string http_response_head(int status, std::string_view reason, std::string_view content_type,
                               std::uint64_t length, std::string_view extra_headers) {
    return fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}Cache-Control: no-store\r\nConnection: "
        "close\r\n\r\n",
        status, reason, content_type, length, extra_headers);
}

}  // namespace mavo_agent_lib::browser

#pragma once
// The loopback HTTP server that shows the user's local files in the browser
// view: only files registered under a random id, streamed from disk with
// their exact length, with byte ranges for media elements.

#include "src/support/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace mavo_agent_lib::browser {

// A local file a page asks the view to show ("file:///..."): the path text
// passes the one path check as the model's read, and the folder the file
// was found in (its links resolved) is held open under the id. Every
// request opens the file again by its name in that folder, never following
// a link and judged again as the model's read: an editor's save (a new file
// renamed over) shows at once, a deleted file is not found, and a link put
// in the file's place, or in place of a folder on its path, leads nowhere.
// The id, or why the file is refused.
// The newest kMaxMappedFiles stay mapped (each holds its folder open); an
// older id is no longer served.
inline constexpr std::size_t kMaxMappedFiles = 64;
struct MappedLocalFile {
    std::string id;
};
std::expected<MappedLocalFile, std::string> map_local_file(std::string_view path);

// The port of the running server, starting it on first use.
std::expected<std::uint16_t, std::string> ensure_local_file_server();

// The server's bounds: how long a client has for its request head, and how
// many connections are served at once (more are closed as they arrive).
struct LocalFileServerLimits {
    std::chrono::milliseconds head_timeout{10000};
    std::size_t max_connections = 64;
};
void set_local_file_server_limits(LocalFileServerLimits limits);
// Connections being served now.
std::size_t local_file_server_connections();

std::string content_type_for(const std::filesystem::path& path);

// A mapped file opened for one request; closed with its last holder.
class OpenedLocalFile {
public:
    explicit OpenedLocalFile(int fd) noexcept : fd_(fd) {}
    OpenedLocalFile(const OpenedLocalFile&) = delete;
    OpenedLocalFile& operator=(const OpenedLocalFile&) = delete;
    ~OpenedLocalFile();
    int fd() const noexcept { return fd_; }

private:
    int fd_;
};

// What one request target resolves to: the file opened anew, or why not.
struct LocalFileTarget {
    int status = 404;
    std::string message;  // the body of a failure
    std::filesystem::path path;  // the path it was mapped by, for its type
    std::shared_ptr<const OpenedLocalFile> file;
};
LocalFileTarget resolve_local_file(std::string_view target);

// The five-line head of every answer.
std::string http_response_head(int status, std::string_view reason, std::string_view content_type,
                               std::uint64_t length, std::string_view extra_headers = {});

}  // namespace mavo_agent_lib::browser

#pragma once
// The loopback HTTP server that shows the user's local files in the browser
// view: only files registered under a random id, streamed from disk with
// their exact length, with byte ranges for media elements.

#include "src/support/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace mavo_agent_lib::browser {

// Registers a file and gives its id.
std::string register_local_file(const std::filesystem::path& path);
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

// What one request target resolves to.
struct LocalFileTarget {
    int status = 404;
    std::string message;  // the body of a failure
    std::filesystem::path path;
};
LocalFileTarget resolve_local_file(std::string_view target);

// The five-line head of every answer.
std::string http_response_head(int status, std::string_view reason, std::string_view content_type,
                               std::uint64_t length, std::string_view extra_headers = {});

}  // namespace mavo_agent_lib::browser

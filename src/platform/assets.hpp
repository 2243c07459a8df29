#pragma once
// The page carried inside the executable: a table of Brotli-compressed files
// and the rules by which the app scheme answers a request from it.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mavo_agent_lib::platform {

struct AssetEntry {
    std::string_view key;  // absolute path under the page's origin, e.g. "/index.html"
    std::span<const unsigned char> compressed;
};

struct PageHashes {
    std::string_view page;                    // e.g. "/index.html"
    std::span<const std::string_view> hashes; // "'sha256-...'" of the page's inline scripts
};

// Read-only at run time; the build generates the one instance of the program.
struct AssetTable {
    std::span<const AssetEntry> entries;             // sorted by key
    std::span<const std::string_view> script_hashes; // one per embedded script file
    std::span<const PageHashes> page_hashes;

    const AssetEntry* find(std::string_view key) const;
    std::span<const std::string_view> hashes_of_page(std::string_view key) const;
};

struct AssetResponse {
    std::string key;           // the key that answered (after fallbacks)
    std::string bytes;         // decompressed
    std::string content_type;
    std::optional<std::string> content_security_policy;  // HTML answers only
};

// The policy every page gets before the build's hashes are added.
extern const std::string_view kContentSecurityPolicy;

// Answers a request path (as it appears in the URI, percent-escapes included).
// Fails only when not even "/index.html" is in the table or a file does not
// decompress.
std::expected<AssetResponse, std::string> serve_asset(const AssetTable& table,
                                                      std::string_view request_path,
                                                      std::string_view configured_csp = kContentSecurityPolicy);

// Content type from the file's first bytes where they tell (fonts, images),
// else from the key's extension, else "application/octet-stream".
std::string content_type_for(std::string_view key, std::string_view bytes);

// The configured policy with the hashes appended to "script-src".
std::string build_content_security_policy(std::string_view configured,
                                          std::span<const std::string_view> script_hashes,
                                          std::span<const std::string_view> page_hashes);

std::optional<std::string> brotli_decompress(std::span<const unsigned char> compressed);

std::string percent_decode(std::string_view text);

}  // namespace mavo_agent_lib::platform

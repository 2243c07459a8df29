/*
 * Answers page requests from a table of compressed files held in memory. The request path becomes
 * a key, which is looked up with fallbacks; the match is decompressed, and its content type is
 * taken from its bytes or its key. HTML answers also get a policy that joins the configured one
 * with the table's script hashes. The table is only read, and an answer owns copies of its data,
 * so it holds no pointers into the table.
 */
#include "src/platform/assets.hpp"

#include <brotli/decode.h>

#include "mavo_base/log/log.hpp"
#include "mavo_base/text/ascii.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace mavo_agent_lib::platform {

// Our IPC travels through the web view's script message handler, so it needs
// no connect-src entry; local files come from the tarnel-asset scheme.
const std::string_view kContentSecurityPolicy =
    "default-src 'self'; "
    "connect-src 'self' ws://127.0.0.1:* http://127.0.0.1:* http://localhost:*; "
    "img-src 'self' data: blob: tarnel-asset:; "
    "style-src 'self' 'unsafe-inline'; "
    "script-src 'self' 'unsafe-eval'; "
    "font-src 'self' data: tarnel-asset:";

// A binary search: it relies on the entries being sorted by key in byte order, and could miss keys
// in an unsorted table. The pointer refers to the table's own storage.
const AssetEntry* AssetTable::find(std::string_view key) const {
    auto it = std::lower_bound(entries.begin(), entries.end(), key,
                               [](const AssetEntry& e, std::string_view k) { return e.key < k; });
    // The search stops at the first key not less than the wanted one: "/b" among "/a" and "/c"
    // lands on "/c".
    if (it == entries.end() || it->key != key) return nullptr;
    return &*it;
}

std::span<const std::string_view> AssetTable::hashes_of_page(std::string_view key) const {
    for (const auto& p : page_hashes)
        if (p.page == key) return p.hashes;
    // A page without an entry adds no hashes to its policy.
    return {};
}

// Malformed escapes are kept as they stand, such as "%zz" or a final "%4", and "+" is not turned
// into a space.
std::string percent_decode(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must be there: in "%41" i + 2 is 2 and the size 3, so it becomes 4 * 16 + 1
        // = 65, "A".
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                // With the loop's own step this passes the whole escape, so a decoded "%" is not
                // read again: "%2541" gives "%41".
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::optional<std::string> brotli_decompress(std::span<const unsigned char> compressed) {
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!st) return std::nullopt;
    std::string out;
    std::array<unsigned char, 65536> buf;
    std::size_t avail_in = compressed.size();
    const uint8_t* next_in = compressed.data();
    BrotliDecoderResult r;
    // The decoder moves the input position itself, while the output buffer starts afresh in each
    // round; what a round wrote is the buffer size less the space left.
    do {
        std::size_t avail_out = buf.size();
        uint8_t* next_out = buf.data();
        r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(st);
    // The whole input was given at the start, so a call for more input means a truncated stream.
    // It fails like a corrupt one, and the partial output is dropped.
    if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return out;
}

namespace {

bool starts_with_bytes(std::string_view bytes, std::string_view magic) {
    return bytes.size() >= magic.size() && bytes.compare(0, magic.size(), magic) == 0;
}

// The last dot counts only after the last slash: "/a/b.min.js" gives ".js", "/v1.2/readme" gives
// nothing.
std::string_view extension_of(std::string_view key) {
    auto slash = key.rfind('/');
    auto dot = key.rfind('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
    return key.substr(dot);
}

}  // namespace

std::string content_type_for(std::string_view key, std::string_view bytes) {
    using namespace std::string_view_literals;
    // Recognisable contents first.
    if (starts_with_bytes(bytes, "wOF2"sv)) return "font/woff2";
    if (starts_with_bytes(bytes, "wOFF"sv)) return "font/woff";
    // The length is explicit because a view made from a plain pointer ends at the first null byte:
    // this one would be empty and match every file.
    if (starts_with_bytes(bytes, std::string_view("\x00\x01\x00\x00", 4)) ||
        starts_with_bytes(bytes, "true"sv))
        return "font/ttf";
    if (starts_with_bytes(bytes, "OTTO"sv)) return "font/otf";
    if (starts_with_bytes(bytes, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
    if (starts_with_bytes(bytes, "\xFF\xD8\xFF"sv)) return "image/jpeg";
    if (starts_with_bytes(bytes, "GIF87a"sv) || starts_with_bytes(bytes, "GIF89a"sv)) return "image/gif";
    // RIFF also holds other media, so the form name at offset 8 decides. The size test comes first
    // because substr throws when its start is past the end.
    if (bytes.size() >= 12 && starts_with_bytes(bytes, "RIFF"sv) && bytes.substr(8, 4) == "WEBP"sv)
        return "image/webp";
    if (starts_with_bytes(bytes, std::string_view("\x00\x00\x01\x00", 4))) return "image/x-icon";
    // The literal is split because "a" is a hex digit and would be read as part of the escape.
    if (starts_with_bytes(bytes, std::string_view("\x00" "asm", 4))) return "application/wasm";

    const std::string ext = mavo_base::text::ascii_lower(extension_of(key));
    if (ext == ".html" || ext == ".htm") return "text/html";
    if (ext == ".js" || ext == ".mjs") return "text/javascript";
    if (ext == ".css") return "text/css";
    if (ext == ".json") return "application/json";
    if (ext == ".svg") return "image/svg+xml";
    if (ext == ".wasm") return "application/wasm";
    if (ext == ".txt") return "text/plain";
    return "application/octet-stream";
}

std::string build_content_security_policy(std::string_view configured,
                                          std::span<const std::string_view> script_hashes,
                                          std::span<const std::string_view> page_hashes) {
    auto trim = [](std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
        return s;
    };
    std::string out;
    bool saw_script_src = false;
    std::size_t pos = 0;
    // After the last directive pos is one past the size, which ends the loop. A final ";" leaves
    // one empty piece, which is skipped.
    while (pos <= configured.size()) {
        auto end = configured.find(';', pos);
        if (end == std::string_view::npos) end = configured.size();
        auto directive = trim(configured.substr(pos, end - pos));
        pos = end + 1;
        if (directive.empty()) continue;
        std::string d(directive);
        auto name = directive.substr(0, directive.find(' '));
        if (name == "script-src") {
            saw_script_src = true;
            for (auto h : script_hashes) (d += ' ') += h;
            for (auto h : page_hashes) (d += ' ') += h;
        }
        if (!out.empty()) out += "; ";
        out += d;
    }
    // A script-src directive takes the place of default-src for scripts, so the added one names
    // 'self' as well. With a hash H, "default-src 'self'" becomes "default-src 'self'; script-src
    // 'self' H".
    if (!saw_script_src && (!script_hashes.empty() || !page_hashes.empty())) {
        std::string d = "script-src 'self'";
        for (auto h : script_hashes) (d += ' ') += h;
        for (auto h : page_hashes) (d += ' ') += h;
        if (!out.empty()) out += "; ";
        out += d;
    }
    return out;
}

std::expected<AssetResponse, std::string> serve_asset(const AssetTable& table,
                                                      std::string_view request_path,
                                                      std::string_view configured_csp) {
    // The query and fragment never name a file.
    auto cut = request_path.find_first_of("?#");
    if (cut != std::string_view::npos) request_path = request_path.substr(0, cut);
    std::string path = percent_decode(request_path);
    // One final slash is dropped, so "/docs/" is looked up as "/docs" and then "/docs.html", while
    // "/" becomes empty and gives "/index.html".
    if (!path.empty() && path.back() == '/') path.pop_back();
    if (path.empty()) path = "index.html";
    if (path.front() != '/') path.insert(path.begin(), '/');

    const AssetEntry* entry = table.find(path);
    if (!entry) {
        // Addresses inside the page that name no file show the page again.
        constexpr const char* kTarget = "mavo_agent_lib::platform::assets";
        entry = table.find(path + ".html");
        if (entry) {
            MAVO_LOG_INFO(kTarget, "Asset `{}` not found; fallback to {}.html", path, path);
        } else {
            MAVO_LOG_INFO(kTarget, "Asset `{}` not found; fallback to index.html", path);
            entry = table.find("/index.html");
        }
    }
    if (!entry) return std::unexpected("asset not found: " + path);

    auto bytes = brotli_decompress(entry->compressed);
    if (!bytes) return std::unexpected("asset does not decompress: " + std::string(entry->key));

    AssetResponse r;
    r.key = std::string(entry->key);
    r.content_type = content_type_for(entry->key, *bytes);
    // The hashes go by the key that answered, not the path asked for, so a fallback to the index
    // page carries that page's hashes.
    if (r.content_type == "text/html")
        r.content_security_policy =
            build_content_security_policy(configured_csp, table.script_hashes, table.hashes_of_page(entry->key));
    // Moved only now, because the content type above is read from these bytes.
    r.bytes = std::move(*bytes);
    return r;
}

}  // namespace mavo_agent_lib::platform

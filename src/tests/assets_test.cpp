/*
 * Packs a few small files with brotli into an in-memory AssetTable and checks what serve_asset
 * answers for request paths. Fixture owns the compressed bytes and the entries that the table
 * refers to, so it has to outlive each call made with the table. The tests follow a request
 * through choosing a key, logging a fallback, unpacking, naming the content type and attaching the
 * security policy to HTML. The policy builder and the content type function are also called
 * directly, with inputs the table does not hold.
 */
#include "src/platform/assets.hpp"

#include "mavo-ai-core/tests/log_capture.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace mavo_agent_lib::platform {
namespace assets_test {

// Size goes in as the capacity of the buffer and comes back as the number of bytes written. The
// brotli bound holds for quality 2 and above, so the 5 used here must not drop below that.
std::vector<unsigned char> compress(const std::string& s) {
    std::size_t size = BrotliEncoderMaxCompressedSize(s.size()) + 64;
    std::vector<unsigned char> out(size);
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, s.size(),
                                      reinterpret_cast<const uint8_t*>(s.data()), &size, out.data()));
    // Cuts the unused capacity, which would otherwise follow the stream as zero bytes.
    out.resize(size);
    return out;
}

struct Fixture {
    std::vector<std::pair<std::string, std::vector<unsigned char>>> files;
    std::vector<AssetEntry> entries;
    // Each hash already carries its single quotes, as a policy source needs them; they appear in
    // the finished policy exactly as written here.
    std::vector<std::string_view> hashes{"'sha256-AAA='", "'sha256-BBB='"};
    AssetTable table;

    Fixture() {
        // The length is given because the text starts with a NUL: without it the string would end
        // at once and be empty. Four signature bytes and "rest" make 8.
        const std::string ttf("\x00\x01\x00\x00rest", 8);
        files = {{"/about.html", compress("<p>about</p>")},
                 {"/assets/font.bin", compress("wOF2....")},
                 {"/assets/index-x.js", compress("console.log(1)")},
                 {"/assets/index-y.css", compress("body{}")},
                 {"/assets/plain.ttf", compress(ttf)},
                 {"/assets/data.json", compress("{}")},
                 {"/index.html", compress("<!doctype html><title>Tarnel</title>")},
                 {"/logo.svg", compress("<svg/>")}};
        // The table is sorted by key, as the build writes it.
        std::sort(files.begin(), files.end());
        // Filled only after the sort, so the entries come out in key order. The list above is not
        // in that order (font.bin stands before data.json), and files must stay unchanged from
        // here on because the entries refer to its contents.
        for (auto& f : files) entries.push_back({f.first, f.second});
        table = AssetTable{entries, hashes, {}};
    }
};

// Covers each way from a path to a key: an exact name, a name with .html added, and the index page
// when nothing else fits. Before the lookup a trailing slash and the query are dropped and escapes
// are decoded, so "/assets/index%2Dx.js" finds "/assets/index-x.js".
TEST(Assets, FallbacksLeadToThePage) {
    Fixture f;
    struct Case {
        const char* path;
        const char* key;
    } cases[] = {{"/", "/index.html"},          {"", "/index.html"},
                 {"/settings", "/index.html"},  {"/about", "/about.html"},
                 {"/about/", "/about.html"},    {"/assets/index-x.js", "/assets/index-x.js"},
                 {"/assets/index%2Dx.js", "/assets/index-x.js"}, {"/logo.svg?v=2", "/logo.svg"}};
    for (const auto& c : cases) {
        auto r = serve_asset(f.table, c.path);
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->key, c.key) << c.path;
    }
    // The bytes are the unpacked page, not the brotli data held in the table.
    EXPECT_EQ(serve_asset(f.table, "/")->bytes, "<!doctype html><title>Tarnel</title>");
}

// A fallback is logged with the path asked for; a file found is not.
TEST(Assets, FallbacksAreLogged) {
    Fixture f;
    // The logged path is the cleaned one: "/settings/" loses its slash and "%20" becomes a space.
    // The root path is not counted as a fallback, although it too is answered with the index page.
    struct Case {
        const char* path;
        const char* line;  // "" when nothing is logged
    } cases[] = {{"/about", "Asset `/about` not found; fallback to /about.html"},
                 {"/settings/", "Asset `/settings` not found; fallback to index.html"},
                 {"/wiki%20page", "Asset `/wiki page` not found; fallback to index.html"},
                 {"/", ""},
                 {"/about.html", ""},
                 {"/assets/index-x.js", ""}};
    for (const auto& c : cases) {
        // Made anew for each case, so the lines counted below belong to this one request.
        tarnel_test::LogCapture log;
        ASSERT_TRUE(serve_asset(f.table, c.path)) << c.path;
        auto lines = log.lines();
        if (*c.line == 0) {
            EXPECT_TRUE(lines.empty()) << c.path << ": " << (lines.empty() ? "" : lines.front());
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << c.path;
        EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("INFO"), std::string::npos) << lines[0];
    }
}

// Font.bin shows that contents come first: its extension says nothing, yet its leading "wOF2"
// makes it font/woff2. Scripts and styles have no such signature and are told by extension, and
// what neither settles becomes application/octet-stream.
TEST(Assets, ContentTypesFromContentsThenExtension) {
    Fixture f;
    struct Case {
        const char* path;
        const char* type;
    } cases[] = {{"/index.html", "text/html"},       {"/assets/index-x.js", "text/javascript"},
                 {"/assets/index-y.css", "text/css"}, {"/assets/data.json", "application/json"},
                 {"/logo.svg", "image/svg+xml"},      {"/assets/font.bin", "font/woff2"},
                 {"/assets/plain.ttf", "font/ttf"}};
    for (const auto& c : cases) EXPECT_EQ(serve_asset(f.table, c.path)->content_type, c.type) << c.path;
    EXPECT_EQ(content_type_for("/x.unknown", "abc"), "application/octet-stream");
    EXPECT_EQ(content_type_for("/x.mjs", "export{}"), "text/javascript");
    EXPECT_EQ(content_type_for("/x", "\x89PNG\r\n\x1a\n...."), "image/png");
}

TEST(Assets, HtmlAnswersCarryThePolicyWithScriptHashes) {
    Fixture f;
    auto page = serve_asset(f.table, "/");
    ASSERT_TRUE(page->content_security_policy);
    const std::string& csp = *page->content_security_policy;
    EXPECT_NE(csp.find("script-src 'self' 'unsafe-eval' 'sha256-AAA=' 'sha256-BBB='"), std::string::npos) << csp;
    // The semicolon directly after 'unsafe-inline' shows that no hash was added to the styles.
    // Browsers ignore 'unsafe-inline' in a directive that also lists a hash, so adding one would
    // block the page's inline styles.
    EXPECT_NE(csp.find("style-src 'self' 'unsafe-inline';"), std::string::npos) << csp;
    EXPECT_EQ(csp.find("unsafe-inline' 'sha256"), std::string::npos) << csp;
    EXPECT_TRUE(csp.starts_with("default-src 'self'; ")) << csp;
    EXPECT_FALSE(serve_asset(f.table, "/assets/index-x.js")->content_security_policy);
}

// Uneven spacing around the semicolons is evened out and no semicolon is left at the end. Only
// script-src gains hashes, those of the table before those of the page.
TEST(Assets, PolicyBuilderKeepsDirectiveOrder) {
    std::string_view hashes[] = {"'sha256-Q='"};
    std::string_view page[] = {"'sha256-P='"};
    EXPECT_EQ(build_content_security_policy("default-src 'self' ; script-src 'self';img-src data:", hashes, page),
              "default-src 'self'; script-src 'self' 'sha256-Q=' 'sha256-P='; img-src data:");
}

// With no entries even the last fallback finds nothing. In the second table the key is found but
// its bytes cannot be unpacked, and both failures come back as a false result.
TEST(Assets, EmptyTableAndBrokenDataFail) {
    AssetTable empty{};
    EXPECT_FALSE(serve_asset(empty, "/"));
    static const unsigned char junk[] = {1, 2, 3, 4, 5};
    AssetEntry e{"/index.html", junk};
    AssetTable broken{std::span<const AssetEntry>(&e, 1), {}, {}};
    EXPECT_FALSE(serve_asset(broken, "/"));
}

}  // namespace assets_test
}  // namespace mavo_agent_lib::platform

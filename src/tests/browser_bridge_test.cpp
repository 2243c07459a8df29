// The browser bridge's tables and the local file server's request handling.
#include "src/browser/bridge.hpp"
#include "src/browser/file_server.hpp"
#include "src/browser/scripts.hpp"

#include "mavo_base/hash/base64.hpp"
#include "mavo_base/id/uuid.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace b = mavo_agent_lib::browser;

// Sequence numbers count from 0 and each chunk repeats the total. Chunk 1 of 2 arrives first and
// is held, no result can be taken while chunk 0 is missing, and the text is then joined by number,
// not by arrival.
TEST(BrowserBridge, ChunksOutOfOrderJoinInSeqOrder) {
    auto id = mavo_base::id::new_uuid_v4();
    b::register_request(id);
    EXPECT_TRUE(b::accept_chunk(id, 1, 2, "world"));
    EXPECT_FALSE(b::take_result(id));
    EXPECT_TRUE(b::accept_chunk(id, 0, 2, "hello "));
    EXPECT_EQ(b::take_result(id), "hello world");
    // Taken once; the id is forgotten afterwards.
    EXPECT_FALSE(b::accept_chunk(id, 0, 1, "again"));
}

TEST(BrowserBridge, OnlyWaitedForIdsAreAccepted) {
    // The tables are shared by the whole process, so the counts are compared with those from
    // before the loops, not with zero. Ids that were never registered must leave no trace, however
    // many arrive.
    auto before = b::bridge_counts();
    for (int i = 0; i < 2000; ++i) EXPECT_FALSE(b::accept_chunk(mavo_base::id::new_uuid_v4(), 0, 2, "forged"));
    for (int i = 0; i < 2000; ++i) EXPECT_FALSE(b::accept_text(mavo_base::id::new_uuid_v4(), "forged"));
    auto after = b::bridge_counts();
    EXPECT_EQ(after.assemblies, before.assemblies);
    EXPECT_EQ(after.results, before.results);
    EXPECT_EQ(after.held_bytes, before.held_bytes);
}

TEST(BrowserBridge, ChunkNumbersAndSizeAreBounded) {
    auto id = mavo_base::id::new_uuid_v4();
    b::register_request(id);
    // A number has to be below its total, so 5 of 2 is refused. The next line shows that the total
    // has a limit of its own, even for chunk 0.
    EXPECT_FALSE(b::accept_chunk(id, 5, 2, "beyond total"));
    EXPECT_FALSE(b::accept_chunk(id, 0, b::kMaxChunksPerResult + 1, "too many"));
    // One byte more than half the limit: a single chunk fits, but two exceed it. With a limit of
    // 100 each would be 51 bytes, 102 together.
    std::string big(b::kMaxHeldBytes / 2 + 1, 'x');
    // The total of 3 keeps the request incomplete, so this chunk stays held and counts against the
    // limit.
    EXPECT_TRUE(b::accept_chunk(id, 0, 3, big));
    EXPECT_FALSE(b::accept_chunk(id, 1, 3, big));  // over the bound: the request's chunks go
    // Compared with zero, so this also relies on the other tests in the program leaving no chunks
    // held.
    EXPECT_EQ(b::bridge_counts().held_bytes, 0u);
    b::finish_request(id);
}

// An answer that arrives after the caller gave up is refused, and no result can be taken for it.
// The loop then abandons 300 further ids that no answer ever comes for, to show that remembering
// them cannot grow without end.
TEST(BrowserBridge, LateAnswerOfAnAbandonedRequestIsDiscardedOnce) {
    auto id = mavo_base::id::new_uuid_v4();
    b::register_request(id);
    b::abandon_request(id);
    EXPECT_FALSE(b::accept_chunk(id, 0, 1, "late"));
    EXPECT_FALSE(b::take_result(id));
    // The abandoned set is bounded.
    for (int i = 0; i < 300; ++i) b::abandon_request(mavo_base::id::new_uuid_v4());
    EXPECT_LE(b::bridge_counts().abandoned, b::kMaxAbandoned);
}

TEST(BrowserBridge, MessageFormAndErrorPrefix) {
    auto id = mavo_base::id::new_uuid_v4();
    b::register_request(id);
    // "1x" starts with a digit but is not a number, so the message is refused. The id stays
    // registered, which is why the next message with it is still accepted.
    EXPECT_FALSE(b::accept_message({{"requestId", id}, {"seq", "1x"}, {"total", 1}, {"text", "a"}}));
    // These characters have a meaning in URLs and form data, or take several bytes; they must come
    // through unchanged.
    EXPECT_TRUE(b::accept_message({{"requestId", id}, {"seq", 0}, {"total", 1}, {"text", "a+&=%😀"}}));
    EXPECT_EQ(b::take_result(id), "a+&=%😀");
    // Only one prefix is removed, so an error text that itself begins with "ERROR: " keeps it. The
    // space belongs to the prefix: "ERROR:x" counts as an ordinary result.
    auto e = b::strip_error_prefix("ERROR: ERROR: boom");
    EXPECT_FALSE(e.ok);
    EXPECT_EQ(e.text, "ERROR: boom");
    EXPECT_TRUE(b::strip_error_prefix("ERROR:x").ok);
}

TEST(BrowserScripts, QuotingAndWelcomePage) {
    EXPECT_EQ(b::json_quote("a\"b\\c\n"), R"("a\"b\\c\n")");
    auto url = b::welcome_page_html("zh", "dark");
    // The prefix is 22 characters long, which is where the substr below starts. The test stops
    // here if it is missing, because substr throws when the start lies past the end.
    ASSERT_TRUE(url.starts_with("data:text/html;base64,"));
    auto html = mavo_base::hash::base64_decode(url.substr(22));
    ASSERT_TRUE(html);
    EXPECT_NE(html->find("data-theme=\"dark\""), std::string::npos);
    EXPECT_NE(html->find("'zh'"), std::string::npos);
    // The lang attribute stays "en" even though "zh" was asked for; the requested language appears
    // in the page as a quoted value instead.
    EXPECT_NE(html->find("lang=\"en\""), std::string::npos);
}

TEST(LocalFileServer, TargetsAndContentTypes) {
    auto dir = std::filesystem::temp_directory_path() / ("tarnel-fs-" + mavo_base::id::new_uuid_v4());
    std::filesystem::create_directories(dir);
    // The upper-case name lets the content type check further down show that the extension is
    // matched without regard to case.
    auto file = dir / "DATA.JSON";
    std::ofstream(file) << "{}";
    auto mapped = b::map_local_file(file.string());
    ASSERT_TRUE(mapped) << mapped.error();
    const std::string id = mapped->id;
    struct Case {
        std::string target;
        int status;
        std::string message;
    };
    // Only the id after the prefix selects the file, so a missing name, a different path or a
    // query changes nothing. The two 404 messages tell an id that is not mapped from a target
    // outside the prefix.
    for (const auto& c : std::vector<Case>{
             {"/__tarnel_file/" + id + "/DATA.JSON", 200, ""},
             {"//__tarnel_file/" + id, 200, ""},  // every leading slash is dropped
             {"/__tarnel_file/" + id + "/a/b?x=1", 200, ""},
             {"/__tarnel_file/", 404, "file mapping not found"},
             {"/", 404, "not found"},
             {"/favicon.ico", 404, "not found"},
         }) {
        auto r = b::resolve_local_file(c.target);
        EXPECT_EQ(r.status, c.status) << c.target;
        if (c.status != 200) EXPECT_EQ(r.message, c.message) << c.target;
    }
    // Each mapping holds its file open: past the bound, the oldest is let go.
    for (std::size_t i = 0; i < b::kMaxMappedFiles - 1; ++i) ASSERT_TRUE(b::map_local_file(file.string()));
    // The first mapping and the ones from the loop exactly fill the limit, so the first is still
    // there. With a limit of 4 that is 1 + 3, and the next mapping is the fifth.
    EXPECT_EQ(b::resolve_local_file("/__tarnel_file/" + id).status, 200);
    // Pushes out the first mapping although it was resolved just before, so age counts from the
    // mapping and not from the last use. Mapping the same file again makes a new entry each time.
    ASSERT_TRUE(b::map_local_file(file.string()));
    EXPECT_EQ(b::resolve_local_file("/__tarnel_file/" + id).message, "file mapping not found");
    EXPECT_EQ(b::content_type_for(file), "application/json; charset=utf-8");
    // Neither this file nor README exists: the type is judged from the name alone, and an
    // extension not known here gets the general type.
    EXPECT_EQ(b::content_type_for(dir / "clip.mp4"), "application/octet-stream");
    EXPECT_EQ(b::content_type_for(dir / "README"), "application/octet-stream");
    // The length is the one passed in, and the text ends with the empty line that closes the
    // headers, so the body can be sent straight after it.
    EXPECT_EQ(b::http_response_head(404, "Not Found", "text/plain; charset=utf-8", 3),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 3\r\n"
              "Cache-Control: no-store\r\nConnection: close\r\n\r\n");
    std::filesystem::remove_all(dir);
}

/*
 * Exercises the session files on disk, which hold one JSON record per line: how they are named,
 * created, appended to, rewritten, read back when damaged, and searched for the latest session.
 * Each test works in the folder tree of the TempHome fixture and either writes raw text for the
 * loader to read or drives a handle and then inspects the file. Two flags on a handle, persisting
 * and flushed, govern whether an append reaches the disk: create() leaves both false, load() sets
 * persisting, and flushed also depends on the file holding an assistant message. Reading skips
 * lines it can't use instead of failing.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "mavo_ai_core/session/persistence.hpp"
#include "session_test_support.hpp"
#include "temp_home.hpp"

namespace session_persistence_test {

using namespace tarnel_test;
using ses::SessionPersistence;
namespace fs = std::filesystem;

class SessionPersistenceTest : public TempHome {
protected:
    // The folder "default" is the agent name given to find_most_recent_session in the last test,
    // so files written below this path are the ones it searches.
    fs::path sessions() const { return agent() / "default" / "sessions"; }
};

TEST_F(SessionPersistenceTest, FolderAndFileNames) {
    // Colons and both kinds of slash become hyphens, one leading slash is dropped, and the result
    // is wrapped in "--". So "/srv/app/" becomes "srv-app-" and then "--srv-app---", and an empty
    // path leaves just the two wrappers.
    EXPECT_EQ(ses::session_folder_name("C:\\work\\app"), "--C--work-app--");
    EXPECT_EQ(ses::session_folder_name("/home/u/app"), "--home-u-app--");
    EXPECT_EQ(ses::session_folder_name(""), "----");
    EXPECT_EQ(ses::session_folder_name("/srv/app/"), "--srv-app---");
    // The time is written in UTC with hyphens in place of colons and of the dot, always with nine
    // fraction digits here, and only the leading "1a2b3c4d" of the id is used.
    EXPECT_EQ(ses::session_file_name(ses::Timestamp::from_parts(1740824430, 123456700), "1a2b3c4d-rest"),
              "2025-03-01T10-20-30-123456700_1a2b3c4d.jsonl");

    // Two sessions for the same working directory share a folder but must not share a file. The
    // folder exists right after create(), the file does not.
    auto a = SessionPersistence::create("/srv/app");
    auto b = SessionPersistence::create("/srv/app");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->file_path().parent_path(), sessions() / "--srv-app--");
    EXPECT_TRUE(fs::is_directory(a->file_path().parent_path()));
    EXPECT_FALSE(fs::exists(a->file_path()));
    EXPECT_NE(a->file_path(), b->file_path());
    EXPECT_EQ(a->session_id().size(), 36u);
    EXPECT_FALSE(a->persisting() || a->flushed());
    // Fresh handles write nothing.
    EXPECT_TRUE(a->append_entry(assistant_entry("x", std::nullopt, {})));
    // Both appends report success although nothing is written, so a true result does not prove
    // that a line is on disk.
    EXPECT_TRUE(a->append_session_state("x"));
    EXPECT_FALSE(fs::exists(a->file_path()));
}

TEST_F(SessionPersistenceTest, LoadedWithoutAssistantHoldsBackOtherEntries) {
    fs::path f = sessions() / "x" / "s.jsonl";
    write(f, "{\"type\":\"session\",\"version\":1,\"id\":\"hid\",\"timestamp\":\"t\",\"cwd\":\"c\"}\n");
    auto p = SessionPersistence::load(f);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->session_id(), "hid");
    EXPECT_TRUE(p->persisting());
    // The file holds only a header. Loading turns persisting on, but flushed stays false until an
    // assistant message is present.
    EXPECT_FALSE(p->flushed());
    // The append succeeds, yet the file still has its single header line.
    ASSERT_TRUE(p->append_entry(user_entry("u", std::nullopt, "q")));
    EXPECT_EQ(lines(f).size(), 1u);
    ASSERT_TRUE(p->append_session_state(std::nullopt));
    ASSERT_TRUE(p->append_entry(assistant_entry("a", "u", {ContentBlock::text("r")})));
    // The three lines are header, state and assistant entry. The user entry held back earlier is
    // not written later, even though the assistant entry names it as parent.
    auto all = lines(f);
    ASSERT_EQ(all.size(), 3u);
    // A missing leaf is written as an explicit null, not left out.
    EXPECT_NE(all[1].find(R"("active_leaf_id":null)"), std::string::npos);
    EXPECT_NE(all[1].find(R"("custom_type":"session_state")"), std::string::npos);
    // The time inside the state record ends in "+00:00", unlike entry timestamps, which end in
    // "Z".
    EXPECT_NE(all[1].find("+00:00\"}"), std::string::npos);
    EXPECT_EQ(all[2], assistant_entry("a", "u", {ContentBlock::text("r")}).serialize());
}

TEST_F(SessionPersistenceTest, WriteAllAndRewrite) {
    fs::path f = sessions() / "x" / "w.jsonl";
    fs::create_directories(f.parent_path());
    // Both flags start false, as on a fresh handle, to show that write_all writes regardless of
    // them and then sets both.
    SessionPersistence p(f, "sid", false, false);
    // The header's id differs from the handle's "sid", which shows that the header is written
    // exactly as passed in.
    ses::SessionHeader h{"session", 1, "hid", "2025-03-01T10:20:30+00:00", "/w", std::nullopt};
    ASSERT_TRUE(p.write_all(h, {}));
    EXPECT_EQ(read(f), h.serialize() + "\n");
    EXPECT_TRUE(p.persisting() && p.flushed());

    std::vector<ses::SessionEntry> entries = {user_entry("u", std::nullopt, "q"), assistant_entry("a", "u", {})};
    // The header already on disk is kept, the entries replace what followed it, and a state entry
    // with the given leaf is added at the end: 1 + 2 + 1 = 4 lines.
    ASSERT_TRUE(p.rewrite(entries, "a"));
    auto all = lines(f);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0], h.serialize());
    EXPECT_EQ(all[1], entries[0].serialize());
    EXPECT_NE(all[3].find(R"("active_leaf_id":"a")"), std::string::npos);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(f.parent_path()), fs::directory_iterator()), 1);

    fs::path g = sessions() / "x" / "new.jsonl";
    SessionPersistence q(g, "sid2", false, false);
    // There is no file to take a header from, so rewrite makes one with an empty cwd and an id
    // that is not the handle's.
    ASSERT_TRUE(q.rewrite({}, std::nullopt));
    auto header = SessionPersistence::load_header(g);
    // The outer value says whether reading worked, the inner one whether a header was found, so
    // both are tested before use.
    ASSERT_TRUE(header && *header);
    EXPECT_EQ((*header)->cwd, "");
    EXPECT_NE((*header)->id, "sid2");
    EXPECT_TRUE((*header)->timestamp.ends_with("+00:00"));
}

TEST_F(SessionPersistenceTest, LoadEntriesSkipsWhatDoesNotRead) {
    fs::path f = sessions() / "x" / "r.jsonl";
    // Message text that merely mentions the header's type must not cause the line to be taken for
    // a header.
    auto good1 = user_entry("u1", std::nullopt, "mentions \"type\":\"session\" in text");
    // Here "type":"session" is a real key, but nested inside the content, and the line must still
    // read as an entry.
    ses::Value content = ses::Value::object();
    content["type"] = "session";
    auto good2 = custom_entry("c1", "u1", "note", content);
    auto good3 = assistant_entry("a1", "c1", {ContentBlock::text("x")});
    // Between the good entries lie empty lines, a lone carriage return, broken JSON, an unknown
    // type and a second header. All are skipped, and the entries keep their order.
    write(f, "{\"type\":\"session\",\"version\":1,\"id\":\"h\",\"timestamp\":\"t\",\"cwd\":\"c\"}\n" + good1.serialize() +
                 "\n\n\r\n{broken json\n{\"type\":\"Nope\",\"data\":{}}\n" + good2.serialize() + "\n" +
                 "{\"type\":\"session\",\"version\":1,\"id\":\"h2\",\"timestamp\":\"t\",\"cwd\":\"c\"}\n" +
                 good3.serialize() + "\n");
    auto r = SessionPersistence::load_entries(f);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (std::vector<ses::SessionEntry>{good1, good2, good3}));
    EXPECT_TRUE(SessionPersistence::load(f)->flushed());

    // A missing file is not an error: it reads as no entries and no header.
    EXPECT_TRUE(SessionPersistence::load_entries(sessions() / "none.jsonl")->empty());
    EXPECT_FALSE(*SessionPersistence::load_header(sessions() / "none.jsonl"));

    fs::path bad = sessions() / "x" / "bad.jsonl";
    write(bad, good1.serialize() + "\n\xff\xfe\n" + good3.serialize() + "\n");
    // A line that is not UTF-8 hides nothing else: the entries around it
    // are read, the line itself is kept for a rewrite.
    auto e = SessionPersistence::read_file(bad);
    ASSERT_TRUE(e) << e.error().to_string();
    EXPECT_EQ(e->entries, (std::vector<ses::SessionEntry>{good1, good3}));
    ASSERT_EQ(e->kept.size(), 1u);
    EXPECT_EQ(e->kept[0].raw, "\xff\xfe");
    // The kept line remembers the entry it followed, which gives a rewrite the place to put it
    // back.
    EXPECT_EQ(e->kept[0].after_id, "u1");

    fs::path empty = sessions() / "x" / "empty.jsonl";
    // An existing but empty file can be loaded: the handle persists, and as no header supplies an
    // id it gets one of its own.
    write(empty, "");
    auto pe = SessionPersistence::load(empty);
    EXPECT_TRUE(pe->persisting());
    EXPECT_FALSE(pe->flushed());
    EXPECT_EQ(pe->session_id().size(), 36u);
}

// A file large enough to be read in several batches, each parsed on several
// threads: what it reads as must not depend on where the batches and the
// threads' runs begin.
TEST_F(SessionPersistenceTest, ALargeFileReadsInFileOrder) {
    fs::path f = sessions() / "x" / "large.jsonl";
    // With 14000 entries the filler alone comes to 9,800,000 bytes, enough to pass the 9 MiB
    // (9,437,184 bytes) asserted below.
    const std::string filler(700, 'w');
    std::string text = "{\"type\":\"session\",\"version\":1,\"id\":\"h\",\"timestamp\":\"t\",\"cwd\":\"c\"}\n";
    std::vector<ses::SessionEntry> expected;
    std::vector<std::pair<std::string, std::string>> expected_kept;  // raw, after id
    std::string last_id;
    const std::size_t n = 14000;
    for (std::size_t i = 0; i < n; ++i) {
        std::string id = "e" + std::to_string(i);
        // Puts an unreadable line before entries 1000, 4001, 7002, 10003 and 13004. Each is
        // expected back with the id of the entry before it, e999 for the first.
        if (i % 3001 == 1000) {
            std::string junk = "{broken " + std::to_string(i);
            text += junk + "\n";
            expected_kept.emplace_back(junk, last_id);
        }
        // Blank lines are added to neither expected list: they are dropped, not kept.
        if (i % 4099 == 7) text += "\n";
        // Each entry names the previous one as its parent; the first has none.
        auto e = user_entry(id, last_id.empty() ? std::nullopt : std::optional(last_id), filler + id);
        text += e.serialize() + "\n";
        expected.push_back(e);
        last_id = id;
    }
    // A later copy of an early id stands for it; the earlier line is kept.
    auto again = user_entry("e5", "e4", "the later copy");
    text += again.serialize() + "\n";
    // The displaced line is expected last in the kept list, after the unreadable lines, although
    // it stands near the top of the file. The entry itself moves to the position of the later
    // copy, at the end.
    expected_kept.emplace_back(expected[5].serialize(), "e4");
    expected.erase(expected.begin() + 5);
    expected.push_back(again);
    write(f, text);
    ASSERT_GT(fs::file_size(f), 9u << 20);

    auto r = SessionPersistence::read_file(f);
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->entries.size(), expected.size());
    // Comparing inside EXPECT_TRUE keeps a failure from printing the two large vectors.
    EXPECT_TRUE(r->entries == expected);
    ASSERT_EQ(r->kept.size(), expected_kept.size());
    for (std::size_t i = 0; i < expected_kept.size(); ++i) {
        EXPECT_EQ(r->kept[i].raw, expected_kept[i].first) << i;
        EXPECT_EQ(r->kept[i].after_id, expected_kept[i].second) << i;
    }
}

TEST_F(SessionPersistenceTest, UnfinishedLastLineIsSkippedAndCutBeforeAppending) {
    fs::path f = sessions() / "x" / "t.jsonl";
    auto a = user_entry("u1", std::nullopt, "é");
    auto b = assistant_entry("a1", "u1", {ContentBlock::text("x")});
    std::string torn = b.serialize();
    // Cut inside the two-byte character of a third line.
    std::string third = user_entry("u2", "a1", "é").serialize();
    // The search finds the first of the two bytes, and adding one keeps that byte but drops the
    // second, so the file ends in half a character with no newline.
    torn = third.substr(0, third.find("\xc3\xa9") + 1);
    write(f, a.serialize() + "\n" + b.serialize() + "\n" + torn);
    auto r = SessionPersistence::load_entries(f);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->size(), 2u);

    // With both flags true, the append goes straight to the file.
    SessionPersistence p(f, "s", true, true);
    auto c = user_entry("u3", "a1", "next");
    // The torn bytes must go first; otherwise the new record would be joined to them on one line
    // and could not be read.
    ASSERT_TRUE(p.append_entry(c));
    EXPECT_EQ(read(f), a.serialize() + "\n" + b.serialize() + "\n" + c.serialize() + "\n");
}

TEST_F(SessionPersistenceTest, CollectAndFindMostRecent) {
    auto header = std::string("{\"type\":\"session\",\"version\":1,\"id\":\"h\",\"timestamp\":\"t\",\"cwd\":\"c\"}\n");
    // Builds a state line whose updated_at is the given text. The entry's own timestamp is the
    // same in every such line, so only updated_at can tell the files apart.
    auto state_at = [](const char* when) {
        ses::Value c = ses::Value::object();
        c["active_leaf_id"] = ses::Value();
        c["updated_at"] = when;
        return custom_entry(std::string("s-") + when, std::nullopt, "session_state", c).serialize() + "\n";
    };
    write(sessions() / "a" / "one.jsonl", header + state_at("2025-03-01T09:00:00+00:00"));
    // The second state line has an unreadable time and must not displace the valid 11:00 before
    // it. The extra folder level shows that the search goes deeper than one folder.
    write(sessions() / "b" / "deep" / "two.jsonl",
          header + state_at("2025-03-01T11:00:00+00:00") + state_at("not a time"));
    // With its offset this is 08:00 UTC, earlier than one.jsonl at 09:00, although the clock
    // reading is later.
    write(sessions() / "c" / "three.jsonl", header + state_at("2025-03-01T10:00:00+02:00"));
    // This has the latest time of the collected files but no header, so it is listed by the
    // collector and yet not chosen as a session.
    write(sessions() / "d" / "noheader.jsonl", state_at("2030-01-01T00:00:00Z"));
    // This name and the next two do not count as session files: upper-case extension, a further
    // extension, and no stem. Their 2031 times would make them win if they were let in.
    write(sessions() / "d" / "a.JSONL", header + state_at("2031-01-01T00:00:00Z"));
    write(sessions() / "d" / "a.jsonl.bak", header + state_at("2031-01-01T00:00:00Z"));
    write(sessions() / "d" / ".jsonl", header + state_at("2031-01-01T00:00:00Z"));

    std::vector<fs::path> files;
    // A false result means that no error occurred; a missing folder, checked below, is not an
    // error either.
    EXPECT_FALSE(ses::collect_session_files(sessions(), files));
    std::vector<std::string> names;
    for (const auto& p : files) names.push_back(p.filename().string());
    // Directory iteration has no defined order, so the names are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"noheader.jsonl", "one.jsonl", "three.jsonl", "two.jsonl"}));
    std::vector<fs::path> none;
    EXPECT_FALSE(ses::collect_session_files(sessions() / "missing", none));
    EXPECT_TRUE(none.empty());

    auto best = SessionPersistence::find_most_recent_session("default");
    ASSERT_TRUE(best && *best);
    EXPECT_EQ((*best)->filename(), "two.jsonl");
    // An unknown agent gives an empty result, not a failure.
    EXPECT_FALSE(*SessionPersistence::find_most_recent_session("nobody"));
}

}  // namespace session_persistence_test

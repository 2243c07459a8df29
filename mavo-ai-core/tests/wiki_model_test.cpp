/*
 * Pins how the wiki structs and enumerations are written to JSON and read back, including the
 * exact error texts, then checks a few name helpers, error displays and block ids. Two helpers
 * carry most of the failure checks: one reads a type straight from text and drops the position,
 * the other parses to a JSON value first and converts that. Several tests make their input by
 * editing one shared block object as text, so its spelling matters to them. The last test stands
 * apart: it forks the process and compares ids drawn on both sides through a pipe.
 */
#include <gtest/gtest.h>

#include "mavo_ai_core/wiki/error.hpp"
#include "mavo_ai_core/wiki/id.hpp"
#include "mavo_ai_core/wiki/model.hpp"

#include <sys/wait.h>
#include <unistd.h>

namespace w = mavo_ai_core::wiki;
namespace json = mavo_base::json;

namespace wiki_model_test {

// Returns the message of a read that has to fail. If the read succeeds, the failure is recorded
// and an empty string comes back, so the caller's comparison with a real message fails as well.
// EXPECT is used because gtest's ASSERT macros work only in functions returning void.
template <class T>
std::string read_error(std::string_view text) {
    auto r = json::from_text<T>(text);
    EXPECT_FALSE(r.has_value()) << text;
    if (r) return "";
    // Drop the position suffix.
    std::string m = r.error().message;
    if (auto at = m.find(" at line "); at != std::string::npos) m.resize(at);
    return m;
}

// Same contract as read_error, but for the path through a parsed value. The text must be
// well-formed JSON, because the conversion is the step meant to fail. The message is compared
// uncut, as a value has no line or column to report.
template <class T>
std::string value_error(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    auto r = json::from_value<T>(*v);
    EXPECT_FALSE(r.has_value()) << text;
    return r ? "" : r.error().message;
}

// Holds the required block keys and leaves out optional ones such as parent_id, children and meta.
// Tests cut out `"created_at":5,` and swap `"kind"` by searching for these exact characters; if a
// respelling made the search miss, std::string::replace would throw out_of_range.
const char* kBlockObject =
    R"({"id":"b-a1b2c3d4","page_id":"pages/notes.md","position":0,"depth":0,"kind":"paragraph",)"
    R"("content":"x","src_line":1,"created_at":5,"updated_at":5})";

// Compares the entire text, so key order counts too. Unset optionals are written as null and empty
// lists as [], not left out, and an untouched kind comes out as paragraph. Seventeen keys are
// written, while the array form of the same struct is counted as 18 elements in
// ReadingFailuresTable.
TEST(WikiModel, BlockWrittenWithAllSeventeenKeys) {
    w::Block b;
    b.id = "b-a1b2c3d4";
    b.page_id = "pages/notes.md";
    b.content = "x";
    b.src_line = 1;
    std::string t = json::to_text(b);
    EXPECT_EQ(t,
              R"({"id":"b-a1b2c3d4","page_id":"pages/notes.md","parent_id":null,"position":0,"depth":0,)"
              R"("kind":"paragraph","heading_level":null,"code_lang":null,"media_path":null,"content":"x",)"
              R"("src_line":1,"created_at":0,"updated_at":0,"children":[],"properties":[],"refs":[],"meta":null})");
    b.kind = w::BlockKind::Heading;
    b.heading_level = 2;
    // Properties are written as a list of two-element arrays, not as an object, and keep their
    // insertion order: status stays ahead of area although it sorts after it.
    b.properties = {{"status", "done"}, {"area", "ml"}};
    t = json::to_text(b);
    EXPECT_NE(t.find(R"("kind":"heading","heading_level":2,)"), std::string::npos);
    EXPECT_NE(t.find(R"("properties":[["status","done"],["area","ml"]])"), std::string::npos);
}

TEST(WikiModel, PageWrittenWithNullsAndRoundTrips) {
    w::Page p;
    p.id = "notes.md";
    p.title = "Notes";
    // A negative time has to survive both directions, so this field must stay signed.
    p.mtime_ns = -5;
    p.size_bytes = 12;
    p.content_hash = std::string(64, 'a');
    std::string t = json::to_text(p);
    EXPECT_EQ(t, R"({"id":"notes.md","title":"Notes","kind":null,"frontmatter":null,"mtime_ns":-5,"size_bytes":12,)"
                 R"("content_hash":")" + std::string(64, 'a') +
                     R"(","has_unanchored_blocks":false,"parse_error":null,"indexed_at":0})");
    // Reading the written text back must give an equal page, which also shows that the nulls
    // written for kind, frontmatter and parse_error are accepted on input.
    auto back = json::from_text<w::Page>(t);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, p);
}

TEST(WikiModel, BlockReadsDefaultsAndRefusesMissingRequired) {
    auto b = json::from_text<w::Block>(kBlockObject);
    ASSERT_TRUE(b.has_value()) << b.error().message;
    EXPECT_TRUE(b->children.empty());
    EXPECT_FALSE(b->parent_id);
    EXPECT_FALSE(b->meta);
    std::string no_created = kBlockObject;
    // 15 is the length of `"created_at":5,` with its comma, so the remaining text is still valid
    // JSON and the only fault is the absent key.
    no_created.replace(no_created.find(R"("created_at":5,)"), 15, "");
    EXPECT_EQ(read_error<w::Block>(no_created), "missing field `created_at`");
    // A key spelt with a capital letter is another key.
    std::string capital = kBlockObject;
    capital.replace(capital.find(R"("kind")"), 6, R"("Kind")");
    EXPECT_EQ(read_error<w::Block>(capital), "missing field `kind`");
}

TEST(WikiModel, ReadingFailuresTable) {
    struct Case {
        std::string text;
        std::string error;
    };
    // Left without its closing brace so that a case can append further keys. It omits kind and
    // parse_error, which may be absent, and frontmatter, which may not.
    const std::string page_head = R"({"id":"a.md","title":"","mtime_ns":0,"size_bytes":0,"content_hash":"h",)"
                                  R"("has_unanchored_blocks":false,"indexed_at":0)";
    // Page without frontmatter fails; with null it reads.
    EXPECT_EQ(read_error<w::Page>(page_head + "}"), "missing field `frontmatter`");
    // Frontmatter must be present, yet null is a legal value for it and is kept as a JSON null.
    // The omitted kind reads as no value.
    auto with_null = json::from_text<w::Page>(page_head + R"(,"frontmatter":null})");
    ASSERT_TRUE(with_null.has_value());
    EXPECT_TRUE(with_null->frontmatter.is_null());
    EXPECT_FALSE(with_null->kind);
    // The plural is a folder name that page_kind_from_folder accepts, but the JSON field takes
    // only the singular `concept`.
    EXPECT_EQ(read_error<w::Page>(page_head + R"(,"frontmatter":null,"kind":"concepts"})"),
              "unknown variant `concepts`, expected one of `daily`, `concept`, `source`, `page`, `raw`");
    // Nine values stop just short of indexed_at, the tenth and last field. It has no default, so
    // the array is refused.
    EXPECT_EQ(read_error<w::Page>(R"(["a.md","",null,null,0,0,"h",false,null])"),
              "invalid length 9, expected struct Page with 10 elements");

    // The offset must be a whole number from 0 to 4294967295: -1 and 4294967296 (2^32) fall just
    // outside, and 1.5 is a type error, not something to round. Kind names are case-sensitive. The
    // last row uses the object form of an enumeration, where the name is a key whose value has to
    // be null.
    const std::vector<Case> refs = {
        {R"({"src_block":"b","target":"t","kind":"tag","raw_text":"#t","src_offset":-1,"resolved":true})",
         "invalid value: integer `-1`, expected u32"},
        {R"({"src_block":"b","target":"t","kind":"tag","raw_text":"#t","src_offset":4294967296,"resolved":true})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"src_block":"b","target":"t","kind":"tag","raw_text":"#t","src_offset":1.5,"resolved":true})",
         "invalid type: floating point `1.5`, expected u32"},
        {R"({"src_block":"b","target":"t","kind":"Tag","raw_text":"#t","src_offset":1,"resolved":true})",
         "unknown variant `Tag`, expected one of `block_ref`, `page_link`, `embed`, `tag`, `heading`, `media`"},
        {R"({"src_block":"b","target":"t","kind":{"tag":1},"raw_text":"#t","src_offset":1,"resolved":true})",
         "invalid type: integer `1`, expected unit"},
    };
    for (const auto& c : refs) EXPECT_EQ(read_error<w::Ref>(c.text), c.error) << c.text;
    auto obj_kind = json::from_text<w::Ref>(
        R"({"src_block":"b","target":"t","kind":{"tag":null},"raw_text":"#t","src_offset":1,"resolved":true})");
    ASSERT_TRUE(obj_kind.has_value());
    EXPECT_EQ(obj_kind->kind, w::RefKind::Tag);

    // Index 1 is just behind the opening brace, and the inserted text brings its own comma. 256 is
    // one above the largest u8, so it must be refused and not wrap to 0.
    std::string level = kBlockObject;
    level.insert(1, R"("heading_level":256,)");
    EXPECT_EQ(read_error<w::Block>(level), "invalid value: integer `256`, expected u8");

    // Array forms: 13 reads, 12 and 18 fail.
    const std::string thirteen = R"(["b-1","p.md",null,0,0,"paragraph",null,null,null,"x",1,0,0)";
    // The thirteen values run in written key order from id to updated_at. The fields behind them,
    // from children on, take their defaults.
    auto b13 = json::from_text<w::Block>(thirteen + "]");
    ASSERT_TRUE(b13.has_value()) << b13.error().message;
    EXPECT_EQ(read_error<w::Block>(R"(["b-1","p.md",null,0,0,"paragraph",null,null,null,"x",1,0])"),
              "invalid length 12, expected struct Block with 18 elements");
    // Adds children, properties, refs and meta, then 1 as the eighteenth value. Only the refusal
    // is checked here, not its text.
    EXPECT_FALSE(json::from_text<w::Block>(thirteen + ",[],[],[],null,1]").has_value());
}

// An enumeration reads from a plain string or from an object with exactly one key whose value is
// null. No keys and two keys give the same message, and the array form that structs accept is
// refused.
TEST(WikiModel, EnumerationsFromValues) {
    EXPECT_EQ(value_error<w::BlockKind>(R"("List_Item")"),
              "unknown variant `List_Item`, expected one of `heading`, `paragraph`, `list_item`, `code`, `quote`, "
              "`table`, `image`, `math`");
    EXPECT_EQ(value_error<w::BlockKind>(R"({"code": true})"), "invalid type: boolean `true`, expected unit");
    EXPECT_EQ(value_error<w::BlockKind>(R"({})"), "invalid value: map, expected map with a single key");
    EXPECT_EQ(value_error<w::BlockKind>(R"({"code": null, "math": null})"),
              "invalid value: map, expected map with a single key");
    EXPECT_EQ(value_error<w::BlockKind>(R"(["heading"])"), "invalid type: sequence, expected string or map");
    EXPECT_EQ(value_error<w::BlockKind>("3"), "invalid type: integer `3`, expected string or map");
    auto code = json::from_value<w::BlockKind>(*json::parse(R"({"code": null})"));
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, w::BlockKind::Code);
}

TEST(WikiModel, InsertPositionForms) {
    struct Case {
        std::string text;
        std::string error;  // empty: reads
    };
    // The `type` key picks the variant and may stand anywhere in the object; unknown keys are
    // skipped. In the array form the tag comes first and the lengths in the messages count only
    // what follows it: `["first", "b-1"]` has length 1 and `["before"]` length 0. The tag is
    // judged before the id, so `middle` with id 7 reports the variant and not the integer.
    const std::vector<Case> cases = {
        {R"({"type": "last", "id": "b-1", "x": [1]})", ""},
        {R"({"id": "b-1", "type": "after"})", ""},
        {R"(["first"])", ""},
        {R"(["after", "b-1"])", ""},
        {R"({"type": "after"})", "missing field `id`"},
        {R"({"type": "after", "id": 7})", "invalid type: integer `7`, expected a string"},
        {R"({"type": "After", "id": "b-1"})", "unknown variant `After`, expected one of `first`, `last`, `after`, `before`"},
        {R"({"type": null})", "invalid type: null, expected variant identifier"},
        {R"({"id": "b-1"})", "missing field `type`"},
        {R"({"type": "middle", "id": 7})", "unknown variant `middle`, expected one of `first`, `last`, `after`, `before`"},
        {R"([])", "missing field `type`"},
        {R"(["first", "b-1"])", "invalid length 1, expected 0 elements in sequence"},
        {R"(["before"])", "invalid length 0, expected struct variant InsertPos::Before with 1 element"},
        {R"(["after", "b-1", "b-2"])", "invalid length 2, expected 1 element in sequence"},
        {R"("last")", "invalid type: string \"last\", expected internally tagged enum InsertPos"},
        {R"(null)", "invalid type: null, expected internally tagged enum InsertPos"},
    };
    for (const auto& c : cases) {
        auto v = json::parse(c.text);
        ASSERT_TRUE(v.has_value()) << c.text;
        auto r = json::from_value<w::InsertPos>(*v);
        // The error may be looked at only when the read failed, hence the separate branch for a
        // row that was expected to fail but read.
        if (c.error.empty()) EXPECT_TRUE(r.has_value()) << c.text << ": " << (r ? "" : r.error().message);
        else if (r) ADD_FAILURE() << c.text << " read";
        else EXPECT_EQ(r.error().message, c.error) << c.text;
    }
    w::InsertPos before = w::InsertBefore{"b-9"};
    // The tag is written after the id here, so reading the result back depends on `type` being
    // accepted in any place.
    EXPECT_EQ(json::to_value(before).dump(), R"({"id":"b-9","type":"before"})");
    auto back = json::from_value<w::InsertPos>(json::to_value(before));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(std::get<w::InsertBefore>(*back).id, "b-9");
}

TEST(WikiModel, BlockMetaForms) {
    // One input covers three leniencies: the object form of an enumeration, an unknown key with a
    // nested value, and optional fields left out.
    auto m = json::from_text<w::BlockMeta>(
        R"({"block_id":"b-1","source":"llm_generated","verification":{"approved":null},"created_at":3,"confidence":0.1,"x":[1]})");
    ASSERT_TRUE(m.has_value()) << m.error().message;
    EXPECT_EQ(m->source, w::Provenance::LlmGenerated);
    EXPECT_EQ(m->verification, w::VerificationStatus::Approved);
    EXPECT_FALSE(m->source_doc);
    std::string t = json::to_text(*m);
    // Confidence is a float. The text writer uses the shortest digits that identify the float,
    // 0.1, whereas a JSON value holds it widened to double, which exposes the rounding as
    // 0.10000000149011612. Code comparing the two outputs must expect this difference.
    EXPECT_NE(t.find(R"("confidence":0.1,)"), std::string::npos) << t;
    EXPECT_EQ(json::to_value(*m)["confidence"].dump(), "0.10000000149011612");
    EXPECT_EQ(read_error<w::BlockMeta>(R"({"block_id":"b-1","source":"user_created","verification":"unreviewed"})"),
              "missing field `created_at`");
    EXPECT_EQ(read_error<w::BlockMeta>(R"(["b-1","user_created",null,null,null,null,"unreviewed",null,null,null])"),
              "invalid length 10, expected struct BlockMeta with 11 elements");
    EXPECT_EQ(read_error<w::BlockMeta>(
                  R"({"block_id":"b-1","source":"User_created","verification":"unreviewed","created_at":1})"),
              "unknown variant `User_created`, expected one of `direct_extract`, `llm_generated`, `user_created`");
    // Read from text, a number in place of an enumeration name gives just this short message. The
    // value path is more specific: for BlockKind it names the integer and the expected forms.
    EXPECT_EQ(read_error<w::BlockMeta>(
                  R"({"block_id":"b-1","source":"user_created","verification":1,"created_at":1})"),
              "expected value");
    w::BlockMeta inf;
    // JSON has no notation for infinity, so the writer puts null and the output stays parseable.
    inf.confidence = std::numeric_limits<float>::infinity();
    EXPECT_NE(json::to_text(inf).find(R"("confidence":null)"), std::string::npos);

    // An update may be empty, and then equals a default-constructed one. The clear_review_note
    // flag can be left out but not given as null. In array form nine values are enough; eight are
    // too few, and surplus values at the end are refused.
    auto u = json::from_text<w::BlockMetaUpdate>("{}");
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(*u, w::BlockMetaUpdate{});
    EXPECT_FALSE(json::from_text<w::BlockMetaUpdate>(R"({"clear_review_note":null})").has_value());
    auto nine = json::from_text<w::BlockMetaUpdate>("[null,null,null,null,null,null,null,null,null]");
    ASSERT_TRUE(nine.has_value()) << nine.error().message;
    EXPECT_FALSE(json::from_text<w::BlockMetaUpdate>("[null,null,null,null,null,null,null,null]").has_value());
    EXPECT_FALSE(json::from_text<w::BlockMetaUpdate>("[null,null,null,null,null,null,null,null,null,null,false,1]").has_value());
    EXPECT_EQ(value_error<w::BlockMetaUpdate>("null"), "invalid type: null, expected struct BlockMetaUpdate");
}

TEST(WikiModel, BackupForms) {
    EXPECT_EQ(read_error<w::WikiMetadataBackup>("{}"), "missing field `version`");
    // A list field does not take null as an empty list; it has to be written as [].
    EXPECT_EQ(read_error<w::WikiMetadataBackup>(
                  R"({"version":1,"exported_at":0,"wiki_root":"/w","block_meta":null,"review_history":[],"raw_imports":[]})"),
              "invalid type: null, expected a sequence");
    EXPECT_EQ(read_error<w::WikiMetadataBackup>(R"([1,0,"/w",[],[]])"),
              "invalid length 5, expected struct WikiMetadataBackup with 6 elements");
    // Too many elements is reported differently from too few: the reader has its six fields and
    // then meets more input where the array should close, so no length is named.
    EXPECT_EQ(read_error<w::WikiMetadataBackup>(R"([1,0,"/w",[],[],[],1])"), "trailing characters");
    EXPECT_EQ(read_error<w::WikiMetadataBackup>(
                  R"({"version":-1,"exported_at":0,"wiki_root":"/w","block_meta":[],"review_history":[],"raw_imports":[]})"),
              "invalid value: integer `-1`, expected u32");
    // The unknown `comment` key is skipped together with its nested content. The history entry
    // shows that to_verification is held as plain text, not as an enumeration.
    auto ok = json::from_text<w::WikiMetadataBackup>(
        R"({"version":2,"comment":{"a":[1]},"exported_at":0,"wiki_root":"/w","block_meta":[],)"
        R"("review_history":[{"id":1,"block_id":"b-1","to_verification":"imported","reviewed_at":4,"created_at":4}],"raw_imports":[]})");
    ASSERT_TRUE(ok.has_value()) << ok.error().message;
    EXPECT_EQ(ok->review_history.at(0).to_verification, "imported");
    w::WikiMetadataBackup empty;
    empty.wiki_root = "/w";
    // Pretty output indents by two spaces and keeps empty lists on one line. A fresh backup
    // already carries version 1.
    EXPECT_EQ(json::to_text_pretty(empty),
              "{\n  \"version\": 1,\n  \"exported_at\": 0,\n  \"wiki_root\": \"/w\",\n  \"block_meta\": [],\n"
              "  \"review_history\": [],\n  \"raw_imports\": []\n}");
    w::MetadataImportReport rep;
    rep.dry_run = true;
    rep.block_meta_input = 2;
    rep.block_meta_imported = 1;
    rep.block_meta_skipped_missing_block = 1;
    // rfind with start position 0 can match only at the very beginning, so this is a prefix test;
    // keys after the skipped count are left unchecked. The sample numbers add up: 2 read in, 1
    // imported, 1 skipped.
    EXPECT_EQ(json::to_text(rep).rfind(R"({"dry_run":true,"replace":false,"block_meta_input":2,"block_meta_imported":1,"block_meta_skipped_missing_block":1,)", 0), 0u);
}

TEST(WikiModel, KindHelpersAndErrors) {
    struct Case {
        const char* id;
        std::optional<w::PageKind> kind;
    };
    // The kind comes from the first path segment, compared without regard to case and split at
    // either slash. It must be the exact folder name, so the singular `concept/` gives none, and
    // neither does a bare file name or a path starting with a slash. Deeper folders do not matter:
    // `raw/a/b/c.md` is Raw.
    for (const Case& c : std::vector<Case>{{"CONCEPTS/x.md", w::PageKind::Concept},
                                            {"concepts\\x.md", w::PageKind::Concept},
                                            {"concept/x.md", std::nullopt},
                                            {"x.md", std::nullopt},
                                            {"raw/a/b/c.md", w::PageKind::Raw},
                                            {"/x.md", std::nullopt}})
        EXPECT_EQ(w::page_kind_from_folder(c.id), c.kind) << c.id;
    // Unlike folder names, these parsers are case-sensitive, and the word separator must be an
    // underscore.
    EXPECT_FALSE(w::parse_ref_kind("Tag"));
    EXPECT_FALSE(w::parse_ref_kind("page-link"));
    EXPECT_EQ(w::parse_ref_kind("page_link"), w::RefKind::PageLink);
    EXPECT_FALSE(w::parse_verification("Approved"));
    // Candidate names are shown quoted, with inner quotes and backslashes escaped, so a name
    // holding such characters cannot blur the list.
    EXPECT_EQ(w::WikiError::ambiguous_page("x", {"a\"b", "c\\d"}).display(), R"(ambiguous page: x -> ["a\"b", "c\\d"])");
    EXPECT_EQ(w::WikiError::parse("f.md", "bad").display(), "parse error in f.md: bad");
    EXPECT_EQ(w::WikiError::migration("migration 2 failed: x").display(), "schema migration failed: migration 2 failed: x");
}

// A forked child draws ids of its own, not the ones its parent draws next.
TEST(WikiBlockIds, AForkedChildDrawsOtherIdsThanItsParent) {
    (void)mavo_ai_core::wiki::id::new_block_id();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // An id was drawn before this point, so any state the generator keeps in memory already exists
    // and is copied into the child. A child that simply carried on from that copy would repeat the
    // parent's next ids.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child reports through the pipe and its exit code only. It leaves with _exit, which skips
    // the exit handlers and stdio flushing inherited from the test runner.
    if (pid == 0) {
        std::string ids;
        for (int i = 0; i < 4; ++i) ids += mavo_ai_core::wiki::id::new_block_id();
        ssize_t n = ::write(fds[1], ids.data(), ids.size());
        ::_exit(n == static_cast<ssize_t>(ids.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    // The parent has closed its write end by now; otherwise the read below could wait forever if
    // the child died without writing.
    std::string parent;
    for (int i = 0; i < 4; ++i) parent += mavo_ai_core::wiki::id::new_block_id();
    // The buffer takes its size from the parent's four ids, which relies on ids having a fixed
    // length.
    std::string child(parent.size(), '\0');
    ASSERT_EQ(::read(fds[0], child.data(), child.size()), static_cast<ssize_t>(child.size()));
    ::close(fds[0]);
    int status = 0;
    // Reaps the child, so no zombie is left, and collects the code that tells whether its write
    // was complete.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(child, parent);
}

}  // namespace wiki_model_test

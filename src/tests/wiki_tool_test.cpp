// The wiki tool: its description and schema as the model reads them, the
// argument readers, the reading and editing actions' texts and failures,
// plan mode, and a scripted turn through the agent and the stand-in model.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <map>
#include <functional>

#include <fmt/format.h>

#include <mavo_base/json/json.hpp>
#include <mavo_base/runtime/runtime.hpp>
#include <tarnel_testsupport/stand_in_model_server.hpp>

#include "mavo_ai_agent/agent.hpp"
#include "mavo_ai_core/wiki/index/workflow.hpp"
#include "mavo_ai_core/wiki/paths.hpp"
#include "mavo_ai_llm/providers/mod.hpp"
#include "src/app/dispatcher.hpp"
#include "src/commands/mod.hpp"
#include "src/commands/wiki/edit.hpp"
#include "src/tests/app_test_support.hpp"
#include "src/tools/tool_adapter.hpp"
#include "src/tools/wiki_tool.hpp"
#include "tarnel_test_paths.hpp"
#include "tarnel_testsupport/temp_folder.hpp"

namespace mavo_agent_lib::tools {
namespace wiki_tool_test {

namespace fs = std::filesystem;
namespace core = mavo_ai_core::wiki;
namespace wt = wiki_tool;
using mavo_base::json::Value;

// The schema in compact form, compared as a whole string, so the order of the keys and of the
// actions counts as well. A new action or argument must be added here in the same place as in the
// tool.
constexpr std::string_view kExpectedSchema = R"~({"properties":{"action":{"enum":["list","list-pages","read","outline","block","block-info","search","query","backlinks","graph","neighbors","stats","reindex","import","ingest","ingest-start","maintenance-start","workflow-list","workflow-status","workflow-apply","workflow-cancel","workflow-resume","write","replace-page","write-block","update-block","delete-block","move-block","rename-page","delete-page","assign-anchors","rewrite-ref","set-meta","review-history","export-metadata","import-metadata","set-property","attach-media","list-attachments","rename-attachment","delete-attachment","fix-duplicate-anchor","check-links","health","dead-refs","orphans","duplicate-anchors","ambiguous-links","unanchored-pages","query-properties","new-daily"],"type":"string"},"agent_session_id":{"type":"string"},"anchor":{"type":"string"},"auto_apply":{"type":"boolean"},"block_id":{"type":"string"},"confidence":{"type":"number"},"content":{"type":"string"},"depth":{"type":"integer"},"dry_run":{"type":"boolean"},"expected_hash":{"type":"string"},"filters":{"items":{"type":"object"},"type":"array"},"from":{"type":"string"},"full":{"type":"boolean"},"id":{"type":"string"},"include_subtree":{"type":"boolean"},"instructions":{"type":"string"},"key":{"type":"string"},"limit":{"type":"integer"},"meta_update":{"type":"object"},"model_id":{"type":"string"},"new_name":{"type":"string"},"op":{"type":"object"},"page":{"type":"string"},"path":{"type":"string"},"query":{"type":["object","string"]},"relative_path":{"type":"string"},"replace":{"type":"boolean"},"source":{"type":"string"},"source_doc":{"type":"string"},"source_locator":{"type":"string"},"source_path":{"type":"string"},"target":{"type":"string"},"task_id":{"type":"string"},"to":{"type":"string"},"value":{"type":"string"},"verification":{"type":"string"}},"required":["action"],"type":"object"})~";

// The process-wide index: a fresh root unless the program already chose one.
fs::path root() {
    // Set up on the first call and then fixed. Tests call root() before using the tool, so that
    // the scratch folder is in place when the index is first opened.
    static const fs::path r = [] {
        testing::use_scratch_wiki_root("wiki-tool");
        return (*core::global_index())->root();
    }();
    return r;
}

// A file that cannot be opened reads as an empty string. A check that some text is absent
// therefore also passes when the file is missing.
std::string file_at(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Takes an id relative to the wiki root, so page ids and the raw paths returned by an import can
// be passed as they are.
std::string file(const std::string& id) {
    std::ifstream in(root() / id, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// In both cases text is what came back: the joined content on success, the error's message on
// failure.
struct Outcome {
    bool ok;
    std::string text;
};

// One call as the agent makes it.
Outcome call(Value args, bool read_only = false) {
    // The tool is built anew for each call, so whatever carries over from one call to the next
    // lives in the index and the files. block_on runs the coroutine to its end before the result
    // is looked at.
    auto r = mavo_base::runtime::block_on(WikiTool(read_only).execute(std::move(args)));
    if (!r) return {false, r.error().to_string()};
    std::string s;
    for (const auto& b : r->content) s += b.to_text();
    return {true, s};
}

// Uses EXPECT, so a failed call is reported but its error text is still returned, and the caller's
// next checks run on that text.
std::string ok_text(Value args) {
    auto o = call(std::move(args));
    EXPECT_TRUE(o.ok) << o.text;
    return o.text;
}

// The counterpart of ok_text: an unexpected success is reported, with the answer as the message,
// and the text is returned either way.
std::string failure(Value args, bool read_only = false) {
    auto o = call(std::move(args), read_only);
    EXPECT_FALSE(o.ok) << o.text;
    return o.text;
}

TEST(WikiTool, DescriptionAndSchemaAreExact) {
    WikiTool tool;
    // The model reads the description as written: it is compared whole.
    const std::string expected_description =
        testing::read_file(fs::path(TARNEL_SOURCE_DIR) / "src/tests/golden/wiki_tool/description.txt");
    EXPECT_EQ(tool.name(), "wiki");
    EXPECT_EQ(tool.description(), expected_description);
    // The count checks the golden file itself: a lost or added line there shows up here, apart
    // from the comparison with the tool's text.
    EXPECT_EQ(std::count(expected_description.begin(), expected_description.end(), '\n'), 64);
    EXPECT_EQ(mavo_base::json::write_compact(tool.parameters()), kExpectedSchema);
    // Index 50 is the 51st and last action, so this check moves when an action is added or
    // removed.
    EXPECT_EQ(tool.parameters()["properties"]["action"]["enum"][50], "new-daily");
}

// The schema is a valid Draft 7 schema and the argument sets used below
// validate against it.
TEST(WikiTool, SchemaPassesAJsonSchemaValidator) {
    const tarnel_testsupport::ScratchFolder dir_folder("tarnel-wiki-schema-");
    const fs::path dir = dir_folder.path();
    fs::create_directories(dir);
    std::ofstream(dir / "schema.json") << mavo_base::json::write_compact(WikiTool().parameters());
    // Shapes that the schema must let through: a query as plain text and as an object, an op with
    // nested objects, metadata next to the op, a list of filters and a boolean flag.
    Value sets = Value::array({
        Value{{"action", "search"}, {"query", "c++ parser"}, {"limit", 5}},
        Value{{"action", "search"}, {"query", {{"fts", "x"}, {"limit", 3}}}},
        Value{{"action", "write-block"},
              {"op", {{"page", "pages/notes.md"}, {"position", {{"type", "last"}}}, {"content", "x"}}},
              {"source_path", "a.pdf"},
              {"confidence", 0.9}},
        Value{{"action", "query-properties"}, {"filters", Value::array({{{"key", "k"}}})}},
        Value{{"action", "import-metadata"}, {"path", "b.json"}, {"dry_run", true}},
    });
    std::ofstream(dir / "args.json") << mavo_base::json::write_compact(sets);
    // Needs python3 with the jsonschema package. A failed check raises in Python, which ends the
    // process with a non-zero status. The last assertion shows that the schema also rejects:
    // action names are case-sensitive, so "LIST" is not valid.
    const std::string cmd =
        "python3 -c 'import json,sys,jsonschema\n"
        "s=json.load(open(sys.argv[1]))\n"
        "jsonschema.Draft7Validator.check_schema(s)\n"
        "v=jsonschema.Draft7Validator(s)\n"
        "[v.validate(a) for a in json.load(open(sys.argv[2]))]\n"
        "assert not v.is_valid({\"action\": \"LIST\"})' " +
        (dir / "schema.json").string() + " " + (dir / "args.json").string();
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    fs::remove_all(dir);
}

TEST(WikiTool, StringReaders) {
    // The page is a number on purpose: a value of the wrong type is treated as absent, so page_arg
    // goes on to the path, while required_str, which has no second key, reports the argument as
    // missing.
    const Value args{{"page", 5}, {"path", "pages/a.md"}, {"id", "b-1"}, {"target", "t"}, {"empty", ""}};
    // An empty string counts as given. A missing argument and an empty one are therefore different
    // things to the actions.
    EXPECT_EQ(wt::required_str(args, "empty", "x").value(), "");
    EXPECT_EQ(wt::required_str(args, "page", "read").error(), "page is required for read action");
    EXPECT_EQ(wt::page_arg(args, "read").value(), "pages/a.md");
    // When both are strings the page wins over the path.
    EXPECT_EQ(wt::page_arg(Value{{"page", "p.md"}, {"path", "q.md"}}, "read").value(), "p.md");
    EXPECT_EQ(wt::page_arg(Value::object(), "outline").error(), "page or path is required for outline action");
    EXPECT_EQ(wt::page_arg(Value("x"), "outline").error(), "page or path is required for outline action");
    EXPECT_EQ(wt::str_or(args, "target", "id"), "t");
    // The second key is used when the first is absent. If neither is there the result is empty,
    // and the wording of the error is left to the caller.
    EXPECT_EQ(wt::str_or(args, "anchor", "id"), "b-1");
    EXPECT_EQ(wt::str_or(args, "block_id", "nope"), std::nullopt);
    EXPECT_TRUE(wt::wiki_path_arg("").has_value());
    // Spaces and slashes around the path are accepted, and so is an empty path, which the list
    // action uses for the root.
    EXPECT_TRUE(wt::wiki_path_arg(" /pages/ ").has_value());
    EXPECT_EQ(wt::wiki_path_arg("pages/../x").error(), "other: invalid wiki path: pages/../x");
}

TEST(WikiTool, UnifiedQueryReader) {
    using Q = core::UnifiedSearchQuery;
    struct Case {
        Value args;
        std::optional<std::string> fts;
        std::optional<std::uint32_t> limit;
    };
    // A whole non-negative limit keeps its low 32 bits, so 2^32 + 5 becomes 5; a negative,
    // fractional or text limit is ignored. Once "query" is present it decides alone: null or a
    // number gives an empty query, even with "fts" and "limit" beside it. An object under "query"
    // is read by itself, so its limit 9 stands and the outer 2 has no effect.
    const Case cases[] = {
        {{{"query", ""}}, "", std::nullopt},
        {{{"query", "x"}, {"limit", (1ull << 32) + 5}}, "x", 5u},
        {{{"fts", "y"}, {"limit", 7}}, "y", 7u},
        {{{"fts", 3}, {"limit", -1}}, std::nullopt, std::nullopt},
        {{{"query", "x"}, {"limit", 2.5}}, "x", std::nullopt},
        {{{"query", "x"}, {"limit", "4"}}, "x", std::nullopt},
        {{{"query", nullptr}, {"fts", "z"}, {"limit", 3}}, std::nullopt, std::nullopt},
        {{{"query", 12}, {"fts", "z"}}, std::nullopt, std::nullopt},
        {{{"query", {{"fts", "in"}, {"limit", 9}}}, {"limit", 2}}, "in", 9u},
    };
    for (const auto& c : cases) {
        Q q = wt::unified_query_arg(c.args);
        EXPECT_EQ(q.fts, c.fts) << c.args.dump();
        EXPECT_EQ(q.limit, c.limit) << c.args.dump();
    }
    EXPECT_EQ(wt::unified_query_arg(Value{{"query", nullptr}}), Q{});
}

TEST(WikiTool, MetaReadersAndDefaults) {
    using core::Provenance;
    using core::VerificationStatus;
    // Values that do not fit are skipped one by one without failing the rest. "Approved" is not a
    // known name because of its capital, and "yes" is not a boolean, so both are dropped, while
    // the whole number 1 is accepted as a confidence of 1.0.
    auto u = wt::block_meta_update_arg(Value{{"source", "user_created"},
                                             {"verification", "Approved"},
                                             {"confidence", 1},
                                             {"reviewed_at", -4},
                                             {"clear_review_note", "yes"},
                                             {"model_id", "m"}});
    EXPECT_EQ(u.source, Provenance::UserCreated);
    EXPECT_EQ(u.verification, std::nullopt);
    EXPECT_EQ(u.confidence, 1.0f);
    EXPECT_EQ(u.reviewed_at, -4);
    EXPECT_FALSE(u.clear_review_note);
    EXPECT_EQ(u.model_id, "m");
    EXPECT_EQ(wt::block_meta_update_arg(Value{{"reviewed_at", 1.5}}).reviewed_at, std::nullopt);
    // 2^64 - 1 does not fit a signed 64-bit time, so it is dropped and not wrapped round to -1.
    EXPECT_EQ(wt::block_meta_update_arg(Value{{"reviewed_at", 18446744073709551615ull}}).reviewed_at, std::nullopt);
    EXPECT_EQ(wt::block_meta_update_arg(Value("x")), core::BlockMetaUpdate{});

    // A source path alone is enough to produce defaults: it becomes the source document, and the
    // block is marked as generated by the model and not yet reviewed.
    auto d = wt::meta_defaults_arg(Value{{"source_path", "raw/a.pdf"}});
    ASSERT_TRUE(d);
    EXPECT_EQ(d->source_doc, "raw/a.pdf");
    EXPECT_EQ(d->source, Provenance::LlmGenerated);
    EXPECT_EQ(d->verification, VerificationStatus::Unreviewed);
    d = wt::meta_defaults_arg(Value{{"confidence", 0.9}});
    ASSERT_TRUE(d);
    EXPECT_EQ(d->confidence, 0.9f);
    // Without a source path the provenance stays open. The status is still filled in as
    // unreviewed.
    EXPECT_EQ(d->source, std::nullopt);
    EXPECT_EQ(d->verification, VerificationStatus::Unreviewed);
    // The same field is given twice here: the value inside "meta_update" wins over the one beside
    // it.
    d = wt::meta_defaults_arg(Value{{"source", "direct_extract"}, {"meta_update", {{"source", "user_created"}}}});
    EXPECT_EQ(d->source, Provenance::UserCreated);
    // The one value given cannot be read, so nothing is left to apply and the result is empty, not
    // a set of bare defaults.
    EXPECT_EQ(wt::meta_defaults_arg(Value{{"verification", "Approved"}}), std::nullopt);
    EXPECT_EQ(wt::meta_defaults_arg(Value{{"clear_review_note", true}}), std::nullopt);
    // The clear flag counts inside "meta_update", while the same flag at the top level, one check
    // earlier, gives no defaults at all.
    d = wt::meta_defaults_arg(Value{{"meta_update", {{"clear_review_note", true}}}});
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->clear_review_note);

    core::WriteBlockOp op;
    // One child has metadata of its own and the other has none, to cover both ways of filling in.
    op.children.resize(2);
    op.children[0].meta = core::BlockMetaUpdate{};
    op.children[0].meta->source = Provenance::UserCreated;
    core::BlockMetaUpdate defaults;
    defaults.source = Provenance::DirectExtract;
    defaults.model_id = "m1";
    defaults.clear_review_note = true;
    wt::apply_meta_defaults(op, defaults);
    EXPECT_EQ(op.meta, defaults);
    // Defaults fill gaps and do not overwrite: the child keeps its own source and takes the model
    // id it lacked. The clear flag is carried over as well, and the child without metadata gets
    // the whole set.
    EXPECT_EQ(op.children[0].meta->source, Provenance::UserCreated);
    EXPECT_EQ(op.children[0].meta->model_id, "m1");
    EXPECT_TRUE(op.children[0].meta->clear_review_note);
    EXPECT_EQ(op.children[1].meta, defaults);
}

TEST(WikiTool, TruncateEllipsis) {
    const std::string s140(140, 'a');
    EXPECT_EQ(wt::truncate_ellipsis(s140, 140), s140);
    // The three dots come after the 140 characters, so the result is 143 long. The limit counts
    // characters, which is why three Japanese ones survive a limit of 3.
    EXPECT_EQ(wt::truncate_ellipsis(s140 + "b", 140), s140 + "...");
    EXPECT_EQ(wt::truncate_ellipsis("日本語です", 3), "日本語...");
    EXPECT_EQ(wt::truncate_ellipsis("😀😀", 2), "😀😀");
    EXPECT_EQ(wt::truncate_ellipsis("", 0), "");
}

TEST(WikiTool, DispatchFailures) {
    root();
    EXPECT_EQ(failure(Value{{"action", 5}}), "action is required");
    EXPECT_EQ(failure(Value("list")), "action is required");
    EXPECT_EQ(failure(Value{{"action", "LIST"}}), "Unknown action: LIST");
    const Outcome missing = call(Value{{"action", "read"}, {"page", "tool/none.md"}});
    EXPECT_FALSE(missing.ok);
    // A search from position 0 that must return 0 is a prefix test. The end of the message is left
    // open here and shown on failure.
    EXPECT_EQ(missing.text.rfind("Error: Failed to read tool/none.md: ", 0), 0u) << missing.text;
    struct Case {
        Value args;
        std::string text;
    };
    // The texts are compared whole because the model reads them to correct its call. Where two
    // names are accepted for an argument, the message gives both. "ingest" reports itself as
    // "ingest-start", and a number or null counts as a missing argument.
    const Case cases[] = {
        {{{"action", "outline"}}, "page or path is required for outline action"},
        {{{"action", "block-info"}}, "id is required for block-info action"},
        {{{"action", "backlinks"}}, "target or id is required for backlinks"},
        {{{"action", "neighbors"}}, "id or target is required for neighbors"},
        {{{"action", "review-history"}}, "block_id or id is required for review-history"},
        {{{"action", "query-properties"}}, "key is required for query-properties action"},
        {{{"action", "replace-page"}, {"page", "a.md"}}, "content is required for replace-page action"},
        {{{"action", "write-block"}}, "op is required for write-block"},
        {{{"action", "move-block"}}, "op is required for move-block"},
        {{{"action", "set-property"}, {"key", "k"}}, "block_id or id is required for set-property"},
        {{{"action", "rename-page"}, {"from", "a.md"}}, "to is required for rename-page action"},
        {{{"action", "set-meta"}}, "block_id is required for set-meta action"},
        {{{"action", "import-metadata"}}, "path is required for import-metadata action"},
        {{{"action", "ingest"}, {"source_path", 1}}, "source_path or path is required for ingest-start"},
        {{{"action", "ingest-start"}}, "source_path or path is required for ingest-start"},
        {{{"action", "workflow-status"}, {"id", "x"}}, "task_id is required for workflow-status action"},
        {{{"action", "workflow-apply"}}, "task_id is required for workflow-apply action"},
        {{{"action", "workflow-cancel"}, {"task_id", 3}}, "task_id is required for workflow-cancel action"},
        {{{"action", "workflow-resume"}}, "task_id is required for workflow-resume action"},
        {{{"action", "fix-duplicate-anchor"}, {"anchor", nullptr}}, "anchor or id is required for fix-duplicate-anchor"},
        {{{"action", "list"}, {"path", "../etc"}}, "other: invalid wiki path: ../etc"},
        {{{"action", "graph"}, {"path", "/../x/"}}, "invalid wiki graph scope: ../x"},
        {{{"action", "outline"}, {"page", "a.txt"}}, "other: page must be a markdown file: a.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure(c.args), c.text) << c.args.dump();
    // A wrong "op" gets further than a missing one: it is handed to the reader, whose message
    // follows the "op: " prefix. A null value takes this road too.
    EXPECT_EQ(failure(Value{{"action", "write-block"}, {"op", "x"}}).rfind("op: ", 0), 0u);
    EXPECT_EQ(failure(Value{{"action", "delete-block"}, {"op", nullptr}}).rfind("op: ", 0), 0u);
}

TEST(WikiTool, ListListPagesAndRead) {
    root();
    ASSERT_EQ(ok_text({{"action", "write"}, {"page", "tl/a.md"}, {"content", "# A <b>\n\n- 中文 😀\n"}}),
              "OK: replaced tl/a.md");
    fs::create_directories(root() / "tl/sub");
    // An index folder and a staged file, neither of which may appear in the listing that follows.
    fs::create_directories(root() / "tl/.index");
    std::ofstream(root() / "tl/.a.md.b-Ab3dEf9h.tmp") << "half";  // a writer's staged file
    // The heading repeats the path as it was typed, slashes included, while the folder is looked
    // up without them. Folders are shown with a slash at the end.
    EXPECT_EQ(ok_text({{"action", "list"}, {"path", "/tl/"}}), "Directory: /tl/\n- a.md\n- sub/\n");
    // A folder that does not exist lists as empty and does not fail, unlike reading a page that
    // does not exist.
    EXPECT_EQ(ok_text({{"action", "list"}, {"path", "tl/missing"}}), "Directory: tl/missing\n");
    EXPECT_EQ(ok_text({{"action", "list"}}).find("- .index"), std::string::npos);
    EXPECT_EQ(ok_text({{"action", "read"}, {"path", "tl/a.md"}}), "# A <b>\n\n- 中文 😀\n");
    const std::string pages = ok_text({{"action", "list-pages"}});
    EXPECT_EQ(pages.rfind("Total ", 0), 0u);
    EXPECT_NE(pages.find("- tl/a.md (?) A <b>\n"), std::string::npos) << pages;

    // The 200-entry bound counts ".index" too.
    fs::create_directories(root() / "many/.index");
    // With ".index" there are 206 entries. The first 200 in name order are ".index" and f000 to
    // f198; ".index" is then hidden, so 199 files remain and the heading line makes 200 newlines.
    for (int i = 0; i < 205; ++i) std::ofstream(root() / fmt::format("many/f{:03}.md", i)) << "x";
    const std::string many = ok_text({{"action", "list"}, {"path", "many"}});
    EXPECT_EQ(std::count(many.begin(), many.end(), '\n'), 200);  // heading + 199 files
    EXPECT_NE(many.find("- f198.md\n"), std::string::npos);
    EXPECT_EQ(many.find("- f199.md\n"), std::string::npos);
}

// A page past the outline's bounds (blocks nested deeper than it goes)
// gets a cut outline that says so, from the tool and from the window's
// command alike; the levels kept are whole.
TEST(WikiTool, AnOutlinePastItsBoundsIsCutAndSaysSo) {
    root();
    std::string text = "# Deep\n\n";
    // Each item is indented two more spaces than the one before and so becomes its child: one
    // chain, five items longer than the depth limit.
    for (std::size_t i = 0; i < core::kSubtreeDepth + 5; ++i) text += std::string(2 * i, ' ') + "- l" + std::to_string(i) + "\n";
    ASSERT_TRUE(call({{"action", "write"}, {"page", "tb/deep.md"}, {"content", text}}).ok);
    const std::string note = "blocks deeper than 200 levels are left out (read the page, or a block by its id, for the rest)";
    const std::string out = ok_text({{"action", "outline"}, {"page", "tb/deep.md"}});
    EXPECT_NE(out.find("\"note\": \"" + note + "\""), std::string::npos) << out.substr(0, 400);
    // The heading is the first level: the items below it to the 199th.
    EXPECT_NE(out.find("\"l198\""), std::string::npos);
    EXPECT_EQ(out.find("\"l199\""), std::string::npos);

    for (auto& e : mavo_agent_lib::command_table())
        if (e.name == "wiki_outline") {
            // Calls the command through its table entry, with JSON arguments as the window would
            // send them, so the reading of the arguments is covered too.
            auto r = mavo_agent_lib::testing::run(e.body(
                mavo_agent_lib::testing::context_with(std::make_shared<mavo_agent_lib::testing::RecordingHost>()),
                Value{{"page", "tb/deep.md"}}));
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ((*r)["block"]["note"], note);
            const Value* n = &*r;
            // Follows the first child down from the page node. The page itself is not counted: the
            // first step reaches the heading and step 200 reaches "l198".
            std::size_t levels = 0;
            while (!(*n)["children"].empty()) {
                n = &(*n)["children"][0];
                ++levels;
            }
            EXPECT_EQ(levels, core::kSubtreeDepth);
        }
}

TEST(WikiTool, BlocksSearchAndRenderings) {
    root();
    ok_text({{"action", "write"}, {"page", "ts/p.md"}, {"content", "# Parser notes\n\n- The c++ parser is fast.\n"}});
    // The source path stands beside the op, not inside it. It has to reach the new block as
    // default metadata, which the block-info check below confirms.
    const std::string w = ok_text({{"action", "write-block"},
                                   {"op", {{"page", "ts/p.md"}, {"position", {{"type", "last"}}}, {"kind", "list_item"}, {"content", "Added line"}}},
                                   {"source_path", "raw/x.pdf"}});
    // Checked first because the parse result is dereferenced without a test: if the call failed,
    // the text would be an error message and not JSON.
    ASSERT_EQ(w.front(), '{') << w;
    const Value wr = *mavo_base::json::parse(w);
    ASSERT_TRUE(wr["committed"].get<bool>()) << w;
    const std::string id = wr["block_id"];
    // Shows that the answer keeps the order of its fields and is indented by two spaces. The model
    // reads this text, so its layout is part of what is tested.
    EXPECT_EQ(w.rfind("{\n  \"block_id\": ", 0), 0u) << w;
    EXPECT_NE(file("ts/p.md").find("Added line"), std::string::npos);

    const std::string block = ok_text({{"action", "block-info"}, {"id", id}});
    EXPECT_NE(block.find("\n  \"children\": [],\n"), std::string::npos) << block;
    EXPECT_LT(block.find("\"id\""), block.find("\"page_id\""));
    EXPECT_NE(block.find("\"source\": \"llm_generated\""), std::string::npos) << block;
    EXPECT_NE(block.find("\"source_doc\": \"raw/x.pdf\""), std::string::npos) << block;
    EXPECT_EQ(block.back(), '}');

    const std::string hit = ok_text({{"action", "search"}, {"query", "c++ parser"}});
    // Stops at "score=" because the ranking value is not fixed by this test. The hit names its
    // kind, the title of the page, and the file with its line.
    EXPECT_EQ(hit.rfind("0 pages, 1 blocks\nBlocks:\n- [list_item] Parser notes (ts/p.md:3) score=", 0), 0u) << hit;
    EXPECT_NE(hit.find("\n  The c++ parser is fast.\n"), std::string::npos) << hit;
    // "parser" is in the page but "c# parser" is not. A search by the bare word would have
    // returned the c++ line.
    EXPECT_EQ(ok_text({{"action", "search"}, {"query", "c# parser"}}), "0 pages, 0 blocks\n");
    const std::string words = ok_text({{"action", "query"}, {"query", "Added"}});
    EXPECT_NE(words.find("Added line"), std::string::npos) << words;

    // Filters that are not a list give an empty result here, whereas leaving out both the filters
    // and the key is an error.
    EXPECT_EQ(ok_text({{"action", "query-properties"}, {"filters", "x"}}), "[]");
    EXPECT_EQ(ok_text({{"action", "set-property"}, {"id", id}, {"key", "status"}, {"value", "done"}}),
              "OK: property updated for " + id);
    EXPECT_NE(file("ts/p.md").find("status:: done"), std::string::npos);
    EXPECT_NE(ok_text({{"action", "query-properties"}, {"key", "status"}}).find(id), std::string::npos);
    // A blank value removes the property: the line written above is gone from the file. The block
    // is named by "block_id" this time and by "id" before, as both are accepted.
    EXPECT_EQ(ok_text({{"action", "set-property"}, {"block_id", id}, {"key", "status"}, {"value", "  "}}),
              "OK: property updated for " + id);
    EXPECT_EQ(file("ts/p.md").find("status::"), std::string::npos);
    EXPECT_EQ(ok_text({{"action", "rewrite-ref"}, {"from", "b-nothing1"}, {"to", "b-nothing2"}}),
              "Rewrote 0 occurrences");
    const std::string assigned = ok_text({{"action", "assign-anchors"}, {"page", "ts/p.md"}});
    // The page has three blocks and the added line already has its id, so two are assigned.
    // Running the action again finds nothing to do.
    EXPECT_EQ(assigned.rfind("Assigned 2 anchors: [\"b-", 0), 0u) << assigned;
    EXPECT_EQ(ok_text({{"action", "assign-anchors"}, {"page", "ts/p.md"}}), "Assigned 0 anchors: []");
    EXPECT_EQ(ok_text({{"action", "set-meta"}, {"block_id", id}, {"meta_update", {{"verification", "approved"}}}}),
              "OK: meta updated for " + id);
    // The status change made by set-meta has to appear in the block's history, which ties the two
    // actions together.
    const std::string history = ok_text({{"action", "review-history"}, {"block_id", id}});
    EXPECT_NE(history.find("\"to_verification\": \"approved\""), std::string::npos) << history;
    const std::string stats = ok_text({{"action", "stats"}});
    EXPECT_EQ(stats.rfind("{\n  \"pages\": ", 0), 0u) << stats;
    // A negative limit is not an error: the answer is still a list.
    EXPECT_EQ(ok_text({{"action", "orphans"}, {"limit", -5}}).front(), '[');
}

TEST(WikiTool, PageWritesHashesAndDaily) {
    root();
    ok_text({{"action", "write"}, {"page", "th/h.md"}, {"content", "one\n"}});
    // The expected hash does not match the page's content, so the write is refused and the file
    // keeps its old text. This is how a caller avoids overwriting a change it has not seen.
    const std::string stale = failure({{"action", "replace-page"}, {"path", "th/h.md"}, {"content", "two\n"},
                                       {"expected_hash", std::string(64, '0')}});
    EXPECT_EQ(stale.rfind("content hash mismatch for th/h.md", 0), 0u) << stale;
    EXPECT_EQ(file("th/h.md"), "one\n");
    const std::string today = commands::wiki::daily_page_id();
    // Another test in the process may have made today's page already. Its content is kept so that
    // the check at the end can show it was left alone.
    const std::string before = fs::exists(root() / today) ? file(today) : std::string();
    EXPECT_EQ(ok_text({{"action", "new-daily"}}), "OK: " + today);
    const std::string written = file(today);
    // The second call finds the page, reports the same id and does not use the content it was
    // given.
    EXPECT_EQ(ok_text({{"action", "new-daily"}, {"content", "ignored"}}), "OK: " + today);
    EXPECT_EQ(file(today), written);
    if (!before.empty()) {
        EXPECT_EQ(written, before);
    }
}

TEST(WikiTool, MetadataBackupStaysInsideTheWikiRoot) {
    root();
    const tarnel_testsupport::ScratchFolder away("tarnel-wiki-outside-");
    const std::string outside = (away.path() / "m.json").string();
    EXPECT_EQ(failure({{"action", "export-metadata"}, {"path", outside}}),
              "metadata path is outside the wiki root: " + outside);
    EXPECT_FALSE(fs::exists(outside));
    // The root's own name with "2" added: it begins with the same characters as the root but lies
    // beside it, so a plain comparison of prefixes would let it through.
    const std::string sibling = root().string() + "2/x.json";
    EXPECT_EQ(failure({{"action", "export-metadata"}, {"path", sibling}}).rfind("metadata path is outside", 0), 0u);
    // Starts inside the root as text and leaves it through "..", so the path has to be resolved
    // before it is judged.
    EXPECT_EQ(failure({{"action", "export-metadata"}, {"path", root().string() + "/../y.json"}})
                  .rfind("metadata path is outside", 0),
              0u);
    EXPECT_EQ(failure({{"action", "export-metadata"}, {"path", "a.json.bak"}}), "metadata path must be a .json file");
    const std::string exported = ok_text({{"action", "export-metadata"}});
    const Value e = *mavo_base::json::parse(exported);
    // Without a path the backup goes to a fixed name directly under the root.
    EXPECT_EQ(e["path"], (root() / "wiki-metadata-backup.json").string());
    EXPECT_TRUE(fs::exists(root() / "wiki-metadata-backup.json"));
    // An absolute path is accepted as long as it is inside the root. The extension may be in
    // capitals, and the missing folder is created.
    ok_text({{"action", "export-metadata"}, {"path", (root() / "bk/b.JSON").string()}});
    EXPECT_TRUE(fs::exists(root() / "bk/b.JSON"));

    // The flags are strict here: a string or a number is refused, not taken as false. Ignoring
    // "true" for a dry run would turn a rehearsal into a real import.
    EXPECT_EQ(failure({{"action", "import-metadata"}, {"path", "bk/b.JSON"}, {"dry_run", "true"}}),
              "dry_run must be a boolean for import-metadata action");
    EXPECT_EQ(failure({{"action", "import-metadata"}, {"path", "bk/b.JSON"}, {"replace", 1}}),
              "replace must be a boolean for import-metadata action");
    const std::string report = ok_text({{"action", "import-metadata"}, {"path", "bk/b.JSON"}, {"dry_run", true}});
    EXPECT_EQ(report.rfind("{\n  \"dry_run\": true,\n  \"replace\": false,", 0), 0u) << report;
}

// A private folder of outside files for the import and media actions.
fs::path outside_dir() {
    // Created once and shared, so files left by one test are still there for the next. Tests use
    // different file names in it for that reason.
    static const fs::path d = [] {
        return testing::scratch_dir("wiki-tool-src");
    }();
    return d;
}

TEST(WikiTool, ImportCopiesUnderRawAndFindsEarlierImports) {
    root();
    // The name has spaces, angle brackets and Chinese characters, and it must come back unchanged
    // in the raw path and in the JSON.
    const fs::path src = outside_dir() / "Notes <b> 中文.md";
    std::ofstream(src) << "# Notes 中文 😀\n\n- one\n- two\n";
    struct Case {
        Value args;
        std::string text;
    };
    // In the last row the source path is missing from the disk while the path exists. The source
    // path still decides, so the import does not fall back to the second argument.
    const Case failures[] = {
        {{{"action", "import"}}, "source_path or path is required for import"},
        {{{"action", "import"}, {"source_path", 5}, {"path", nullptr}}, "source_path or path is required for import"},
        {{{"action", "import"}, {"path", "/nonexistent/x.md"}}, "source not found: /nonexistent/x.md"},
        {{{"action", "import"}, {"source_path", "/nonexistent/y.md"}, {"path", src.string()}},
         "source not found: /nonexistent/y.md"},
    };
    for (const auto& c : failures) EXPECT_EQ(failure(c.args), c.text) << c.args.dump();

    const std::string first = ok_text({{"action", "import"}, {"path", src.string()}});
    const Value r = *mavo_base::json::parse(first);
    const std::string raw = r["raw_path"];
    ASSERT_EQ(raw.rfind("raw/", 0), 0u) << first;
    EXPECT_TRUE(raw.ends_with("_Notes <b> 中文.md")) << raw;
    // Doubled braces stand for single ones in the format string, and {0} puts the raw path in
    // twice: for Markdown the copied file is itself the page. The three blocks are the heading and
    // the two items.
    EXPECT_EQ(first, fmt::format("{{\n  \"raw_path\": \"{0}\",\n  \"extracted_path\": null,\n  \"page_id\": \"{0}\",\n"
                                 "  \"duplicate\": false,\n  \"blocks\": 3,\n  \"title_guess\": \"Notes 中文 😀\"\n}}",
                                 raw));
    EXPECT_EQ(file(raw), "# Notes 中文 😀\n\n- one\n- two\n");
    // The imported page can be found at once, without a reindex in between.
    EXPECT_NE(ok_text({{"action", "search"}, {"query", "two"}}).find(raw), std::string::npos);

    // The same bytes under another name are the earlier import.
    const fs::path again = outside_dir() / "copy.md";
    fs::copy_file(src, again, fs::copy_options::overwrite_existing);
    const Value d = *mavo_base::json::parse(ok_text({{"action", "import"}, {"source_path", again.string()}}));
    // The answer points to the first copy, so an import can be repeated without filling the raw
    // folder with equal files.
    EXPECT_EQ(d["raw_path"], raw);
    EXPECT_TRUE(d["duplicate"].get<bool>());
    EXPECT_EQ(d["blocks"], 3);

    // A folder is copied whole, without a page.
    const fs::path folder = outside_dir() / "bundle";
    fs::create_directories(folder / "inner");
    std::ofstream(folder / "inner/x.txt") << "x";
    const Value f = *mavo_base::json::parse(ok_text({{"action", "import"}, {"path", folder.string()}}));
    EXPECT_TRUE(f["page_id"].is_null());
    EXPECT_EQ(file(f["raw_path"].get<std::string>() + "/inner/x.txt"), "x");

    // A folder that holds the wiki would be copied into its own copy.
    const auto raw_entries = [] {
        return std::distance(fs::directory_iterator(root() / "raw"), fs::directory_iterator());
    };
    const auto before = raw_entries();
    fs::create_symlink(root(), outside_dir() / "wiki-link");
    // The root itself, a folder inside it and a link that leads to it. The link shows that the
    // source is resolved before the comparison, as its own path is outside the wiki.
    for (const fs::path& p : {root(), root() / "raw", outside_dir() / "wiki-link"})
        EXPECT_EQ(failure({{"action", "import"}, {"path", p.string()}}),
                  "cannot import a folder that holds the wiki: " + p.string());
    // No entry was added under raw/, so the refusal comes before any copying starts.
    EXPECT_EQ(raw_entries(), before);
}

TEST(WikiTool, AttachAndRenameMediaInThePageFolder) {
    root();
    ok_text({{"action", "write"}, {"page", "tm/pic.md"}, {"content", "# Pic\n"}});
    const fs::path png = outside_dir() / "a.png";
    // The eight signature bytes and the six of "pixels" make the size of 14 that the rename
    // reports below.
    std::ofstream(png, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8) << "pixels";
    const std::string attached = ok_text({{"action", "attach-media"}, {"page", "tm/pic.md"}, {"source_path", png.string()}});
    const Value a = *mavo_base::json::parse(attached);
    const std::string hash = a["content_hash"];
    ASSERT_EQ(hash.size(), 64u) << attached;
    EXPECT_EQ(attached, "{\n  \"media_path\": \"tm/pic.assets/a.png\",\n  \"relative_path\": \"pic.assets/a.png\",\n"
                        "  \"content_hash\": \"" + hash + "\"\n}");
    EXPECT_TRUE(fs::is_regular_file(root() / "tm/pic.assets/a.png"));
    // A second copy of the name gets the hash prefix; the page is not touched.
    const Value b = *mavo_base::json::parse(
        ok_text({{"action", "attach-media"}, {"path", "tm/pic.md"}, {"source_path", png.string()}}));
    // The suffix is the first eight characters of the content hash. The file already there is
    // kept, although its bytes are the same.
    const std::string second = "pic.assets/a-" + hash.substr(0, 8) + ".png";
    EXPECT_EQ(b["relative_path"], second);
    EXPECT_EQ(file("tm/pic.md"), "# Pic\n");

    // Two spellings of one reference, with a slash and with a backslash, and one longer name that
    // merely begins with the attachment's path. The rename has to change the first two and leave
    // the third.
    ok_text({{"action", "write"},
             {"page", "tm/pic.md"},
             {"content", "# Pic\n\n![x](pic.assets/a.png)\n\n![y](pic.assets\\a.png)\n\nkeep pic.assets/a.png.bak\n"}});
    // The relative path is accepted with a backslash, and the new name is reduced to its last
    // part, so "sub/" is dropped and the file stays in the page's folder.
    const std::string renamed = ok_text({{"action", "rename-attachment"},
                                         {"page", "tm/pic.md"},
                                         {"relative_path", "pic.assets\\a.png"},
                                         {"new_name", "sub/b 中.png"}});
    EXPECT_EQ(renamed, "{\n  \"name\": \"b 中.png\",\n  \"relative_path\": \"pic.assets/b 中.png\",\n"
                       "  \"size_bytes\": 14,\n  \"referenced\": true\n}");
    EXPECT_FALSE(fs::exists(root() / "tm/pic.assets/a.png"));
    EXPECT_TRUE(fs::is_regular_file(root() / "tm/pic.assets/b 中.png"));
    // The new name contains a space, so the link target is put in angle brackets; without them
    // Markdown would not read it as a link.
    EXPECT_EQ(file("tm/pic.md"),
              "# Pic\n\n![x](<pic.assets/b 中.png>)\n\n![y](<pic.assets/b 中.png>)\n\nkeep pic.assets/a.png.bak\n");

    const fs::path folder = outside_dir() / "folder";
    fs::create_directories(folder);
    struct Case {
        Value args;
        std::string text;
    };
    // The rows go through the checks one at a time: missing arguments, a folder as the source, a
    // page that is not Markdown, a name already in use, a name that is no file name, a folder of
    // another page, and a file that does not exist.
    const Case failures[] = {
        {{{"action", "attach-media"}, {"source_path", png.string()}}, "page or path is required for attach-media action"},
        {{{"action", "attach-media"}, {"page", "tm/pic.md"}}, "source_path is required for attach-media action"},
        {{{"action", "attach-media"}, {"page", "tm/pic.md"}, {"source_path", folder.string()}},
         "media source not found: " + folder.string()},
        {{{"action", "attach-media"}, {"page", "tm/pic.txt"}, {"source_path", png.string()}},
         "other: page must be a markdown file: tm/pic.txt"},
        {{{"action", "rename-attachment"}, {"relative_path", "x"}, {"new_name", "y"}},
         "page or path is required for rename-attachment action"},
        {{{"action", "rename-attachment"}, {"page", "tm/pic.md"}, {"new_name", "y"}},
         "relative_path is required for rename-attachment action"},
        {{{"action", "rename-attachment"}, {"page", "tm/pic.md"}, {"relative_path", second}},
         "new_name is required for rename-attachment action"},
        {{{"action", "rename-attachment"}, {"page", "tm/pic.md"}, {"relative_path", second}, {"new_name", "b 中.png"}},
         "attachment already exists: pic.assets/b 中.png"},
        {{{"action", "rename-attachment"}, {"page", "tm/pic.md"}, {"relative_path", second}, {"new_name", ".."}},
         "invalid attachment name"},
        {{{"action", "rename-attachment"}, {"page", "tm/pic.md"}, {"relative_path", "other.assets/x.png"}, {"new_name", "y.png"}},
         "other: attachment is not local to page: other.assets/x.png"},
        {{{"action", "rename-attachment"}, {"page", "tm/pic.md"}, {"relative_path", "pic.assets/zz.png"}, {"new_name", "y.png"}},
         "attachment not found: pic.assets/zz.png"},
    };
    for (const auto& c : failures) EXPECT_EQ(failure(c.args), c.text) << c.args.dump();
    // After the refused renames the file is still under its old name, and the target of the rename
    // from a foreign folder was not created.
    EXPECT_TRUE(fs::is_regular_file(root() / "tm" / second));
    EXPECT_FALSE(fs::exists(root() / "tm/pic.assets/y.png"));
}

TEST(WikiTool, WorkflowListRendersStoredTasks) {
    root();
    auto& ix = **core::global_index();
    // The times rise with the number, so t54 is the newest of these 55 tasks. They are saved
    // directly, without running any workflow.
    for (int i = 0; i < 55; ++i) {
        core::WikiWorkflowTask t;
        t.id = "wiki-maintenance-t" + std::to_string(i);
        t.status = core::WikiWorkflowStatus::AwaitingConfirmation;
        t.title = "Wiki maintenance";
        t.created_at = i;
        t.updated_at = 1000 + i;
        ASSERT_TRUE(core::index::workflow::save_task(ix, t).has_value());
    }
    // Created early but updated last. It must come first, which shows that the list is ordered by
    // the time of the update.
    core::WikiWorkflowTask t;
    t.id = "wiki-ingest-newest";
    t.kind = core::WikiWorkflowKind::Ingest;
    t.status = core::WikiWorkflowStatus::AwaitingConfirmation;
    t.title = "Ingest <b> 中文";
    t.source_path = "/tmp/a.md";
    t.instructions = "tidy\nup";
    t.plan.summary = "s";
    t.plan.warnings = {"w"};
    t.created_at = 5;
    t.updated_at = 9999999999;
    ASSERT_TRUE(core::index::workflow::save_task(ix, t).has_value());
    // The whole text is compared: fields in a fixed order, absent values as null, empty lists as
    // [], and letters and angle brackets not escaped.
    EXPECT_EQ(ok_text({{"action", "workflow-list"}, {"limit", 1}}), R"~([
  {
    "id": "wiki-ingest-newest",
    "kind": "ingest",
    "status": "awaiting_confirmation",
    "title": "Ingest <b> 中文",
    "source_path": "/tmp/a.md",
    "source_page": null,
    "instructions": "tidy\nup",
    "auto_apply": false,
    "plan": {
      "summary": "s",
      "operations": [],
      "warnings": [
        "w"
      ]
    },
    "report": {
      "applied": 0,
      "skipped": 0,
      "failed": 0,
      "pages_changed": [],
      "health_after": null,
      "messages": []
    },
    "error": null,
    "created_at": 5,
    "updated_at": 9999999999
  }
])~");
    auto ids = [](const std::string& text) {
        std::vector<std::string> out;
        const Value list = *mavo_base::json::parse(text);
        for (const auto& task : list) out.push_back(task["id"]);
        return out;
    };
    // A limit that is negative or not a number falls back to 50. The newest task is first, so t54
    // is second.
    const auto fifty = ids(ok_text({{"action", "workflow-list"}, {"limit", -1}}));
    ASSERT_EQ(fifty.size(), 50u);
    EXPECT_EQ(fifty[1], "wiki-maintenance-t54");
    EXPECT_EQ(ids(ok_text({{"action", "workflow-list"}, {"limit", "3"}})).size(), 50u);
    EXPECT_EQ(ids(ok_text({{"action", "workflow-list"}, {"limit", 3}})).back(), "wiki-maintenance-t53");
    // Zero is raised to one.
    EXPECT_EQ(ids(ok_text({{"action", "workflow-list"}, {"limit", 0}})).size(), 1u);
    // 55 tasks and the ingest one make 56. The exact count holds as long as no earlier test in the
    // process has saved a task, so tests that start workflows belong after this one.
    EXPECT_EQ(ids(ok_text({{"action", "workflow-list"}, {"limit", 500}})).size(), 56u);
}

TEST(WikiTool, IngestRoadAndTaskActions) {
    root();
    const fs::path src = outside_dir() / "ingest <me> 中.md";
    std::ofstream(src) << "# Ingest me\n\n- a fact about parsers\n";
    // "auto_apply" counts only as a boolean: the string leaves the plan waiting.
    const std::string first = ok_text({{"action", "ingest"}, {"path", src.string()}, {"auto_apply", "true"}});
    const Value t = *mavo_base::json::parse(first);
    const std::string id = t["id"];
    EXPECT_EQ(id.rfind("wiki-ingest-", 0), 0u) << first;
    // Besides the status, this fixes the order of the first fields in the answer.
    EXPECT_EQ(first.rfind("{\n  \"id\": \"" + id + "\",\n  \"kind\": \"ingest\",\n  \"status\": \"awaiting_confirmation\",", 0),
              0u)
        << first;
    EXPECT_EQ(t["source_path"], src.string());
    const std::string page = t["source_page"];
    EXPECT_EQ(page.rfind("raw/", 0), 0u) << first;
    EXPECT_FALSE(t["plan"]["operations"].empty());
    EXPECT_EQ(t["instructions"], nullptr);

    // The same file again: a new task over the earlier import's page, applied.
    const Value applied = *mavo_base::json::parse(ok_text(
        {{"action", "ingest-start"}, {"source_path", src.string()}, {"instructions", ""}, {"auto_apply", true}}));
    // The task is new but the page is the earlier one: the import recognises the bytes, while a
    // plan is made again for each call.
    EXPECT_NE(applied["id"], id);
    EXPECT_EQ(applied["source_page"], page);
    // Empty instructions are kept as an empty string; leaving them out, as in the first call,
    // gives null.
    EXPECT_EQ(applied["instructions"], "");
    EXPECT_EQ(applied["status"], "completed") << applied.dump();

    const std::string status = ok_text({{"action", "workflow-status"}, {"task_id", id}});
    // Status wraps the task in an outer object and puts its events beside it, whereas the starting
    // actions return the task itself.
    EXPECT_EQ(status.rfind("{\n  \"task\": {\n    \"id\": \"" + id + "\",", 0), 0u) << status;
    const Value view = *mavo_base::json::parse(status);
    ASSERT_FALSE(view["events"].empty()) << status;
    EXPECT_EQ(view["events"][0]["task_id"], id);
    EXPECT_EQ(status.back(), '}');

    const Value cancelled = *mavo_base::json::parse(ok_text({{"action", "workflow-cancel"}, {"task_id", id}}));
    EXPECT_EQ(cancelled["status"], "cancelled");
    const Value resumed = *mavo_base::json::parse(ok_text({{"action", "workflow-resume"}, {"task_id", id}}));
    // Resuming a cancelled task succeeds as a call but does not revive it.
    EXPECT_EQ(resumed["status"], "cancelled");
    // An unknown id gives the same message from the four actions that take a task id.
    for (const char* a : {"workflow-status", "workflow-apply", "workflow-cancel", "workflow-resume"})
        EXPECT_EQ(failure({{"action", a}, {"task_id", "wiki-ingest-none"}}),
                  "other: wiki workflow task not found: wiki-ingest-none");
}

TEST(WikiTool, MaintenanceStartAndDuplicateAnchors) {
    root();
    // Written as an editor outside the program would; the start re-indexes.
    fs::create_directories(root() / "td");
    std::ofstream(root() / "td/dup.md") << "- one ^b-dup00001\n- two ^b-dup00001\n";
    // "full" is a string here and not a boolean. The start still goes through and, as the check
    // for the repair shows, has read the new page.
    const std::string started = ok_text({{"action", "maintenance-start"}, {"instructions", "tidy <b> 中文"}, {"full", "yes"}});
    const Value t = *mavo_base::json::parse(started);
    const std::string id = t["id"];
    EXPECT_EQ(id.rfind("wiki-maintenance-", 0), 0u) << started;
    EXPECT_EQ(t["kind"], "maintenance");
    EXPECT_EQ(t["status"], "awaiting_confirmation");
    EXPECT_EQ(t["instructions"], "tidy <b> 中文");
    // Other pages in the index may add operations of their own, so the plan is searched for the
    // repair and not compared as a whole.
    bool repair = false;
    for (const auto& op : t["plan"]["operations"]) repair = repair || op["action"] == "fix-duplicate-anchor";
    EXPECT_TRUE(repair) << started;

    const std::string fixed = ok_text({{"action", "fix-duplicate-anchor"}, {"id", "b-dup00001"}});
    const Value f = *mavo_base::json::parse(fixed);
    ASSERT_EQ(f["new_ids"].size(), 1u) << fixed;
    const std::string fresh = f["new_ids"][0];
    // The new id is made at run time, so it is read from the answer first and then used to check
    // the rest of the text.
    EXPECT_EQ(fixed, "{\n  \"anchor\": \"b-dup00001\",\n  \"changed\": 1,\n  \"new_ids\": [\n    \"" + fresh + "\"\n  ]\n}");
    // The first block keeps the anchor and the second gets the new id, so references to the old
    // anchor still lead to one block.
    EXPECT_EQ(file("td/dup.md"), "- one ^b-dup00001\n- two ^" + fresh + "\n");
    // The anchor wins over the id, as the message shows. It is in use once by now, so it is no
    // longer a duplicate.
    EXPECT_EQ(failure({{"action", "fix-duplicate-anchor"}, {"anchor", "b-dup00001"}, {"id", "b-other"}}),
              "other: duplicate anchor not found: b-dup00001");

    // Applying the plan now finds nothing left to repair and still ends.
    const Value applied = *mavo_base::json::parse(ok_text({{"action", "workflow-apply"}, {"task_id", id}}));
    // The repair was already made by hand, so the final status is left open; the point is that the
    // task does not stay in its waiting state.
    EXPECT_NE(applied["status"], "awaiting_confirmation") << applied.dump();
    const Value view = *mavo_base::json::parse(ok_text({{"action", "workflow-status"}, {"task_id", id}}));
    EXPECT_EQ(view["task"]["status"], applied["status"]);
}

TEST(WikiTool, PlanModeRefusesEveryChangingAction) {
    root();
    for (auto a : wt::kActions) {
        // The calls carry no other arguments. A changing action must still answer with the refusal
        // and not with "... is required", so the mode is checked before the arguments are read.
        const Outcome o = call(Value{{"action", std::string(a)}}, true);
        const std::string refusal =
            fmt::format("wiki action {} is not allowed in plan mode: plan mode is read only", a);
        if (wt::is_changing_action(a)) {
            EXPECT_FALSE(o.ok);
            EXPECT_EQ(o.text, refusal);
        } else {
            // An action that reads may fail here for want of its arguments, so the check is merely
            // that it was not refused for the mode.
            EXPECT_NE(o.text, refusal);
        }
    }
    EXPECT_FALSE(wt::is_changing_action("search"));
    // Reindexing stays allowed in plan mode: it is not in the set of changing actions.
    EXPECT_FALSE(wt::is_changing_action("reindex"));
    EXPECT_FALSE(fs::exists(root() / "plan/x.md"));
    EXPECT_TRUE(call(Value{{"action", "search"}, {"query", "x"}}, true).ok);
}

// One turn of an agent with the mode's tools against the stand-in server,
// scripted to call `wiki` with each argument set and then to stop; returns
// the tool results in order.
std::vector<mavo_ai_llm::LlmMessage> scripted_turn(tarnel_testsupport::StandInModelServer& server, bool plan,
                                                   const std::vector<Value>& calls) {
    namespace rt = mavo_base::runtime;
    namespace ts = tarnel_testsupport;
    using namespace mavo_ai_llm;
    register_providers();
    mavo_ai_agent::AgentState state;
    state.model = Model::default_model();
    // The model's id, interface and address point the agent at the local server, so the turn needs
    // no real provider.
    state.model.id = "stand-in-model";
    state.model.api = Api::OpenAiCompletions;
    state.model.base_url = server.base_url() + "/v1";
    state.thinking_level.reset();
    auto agent = std::make_shared<mavo_ai_agent::Agent>(state);
    agent->set_get_api_key([](std::string) -> rt::Task<std::optional<std::string>> {
        co_return std::optional<std::string>("test-key-0123456789");
    });
    platform::AppHandle app;
    // The tools come from the same function for both modes, so the test covers how the mode
    // reaches the wiki tool, not just the tool's own flag.
    auto mode_tools = commands::tools_for_mode(plan ? "plan" : "build", "/tmp", app);
    agent->set_tools(mode_tools);

    int n = 0;
    // One scripted reply per call, queued before the turn begins. The agent runs the tool after
    // each reply and asks again, so the replies are used up in this order.
    for (const auto& c : calls) {
        ts::ChatCompletionsSse step;
        step.role()
            .tool_call_start(0, "c" + std::to_string(n++), "wiki", mavo_base::json::write_compact(c))
            .finish("tool_calls")
            .usage(10, 5)
            .done();
        server.enqueue("/v1/chat/completions", step.response());
    }
    // The last reply has text and no tool call, which ends the turn. A turn with n calls therefore
    // makes n + 1 requests.
    ts::ChatCompletionsSse done;
    done.role().text("Noted.").finish("stop").usage(50, 8).done();
    server.enqueue("/v1/chat/completions", done.response());

    LlmMessage prompt;
    prompt.role = LlmRole::User;
    prompt.content = {ContentBlock::text("Work on the wiki.")};
    prompt.timestamp = now_utc();
    auto result = rt::block_on(agent->prompt_with_cancel(prompt, std::nullopt));
    EXPECT_TRUE(result.has_value()) << result.error().to_string();

    std::vector<LlmMessage> results;
    // Tool results are picked from the agent's history in order, so index i belongs to the i-th
    // scripted call.
    for (const auto& m : agent->state().messages)
        if (m.role == LlmRole::ToolResult) results.push_back(m);
    return results;
}

// A scripted turn: search, write-block, read and a failing read, then the
// same write-block in plan mode.
TEST(WikiTool, ThroughTheAgentAndTheStandInServer) {
    namespace ts = tarnel_testsupport;
    root();
    ok_text({{"action", "write"}, {"page", "pages/agent.md"}, {"content", "# Agent\n\n- first idea\n"}});

    // Both rounds use the same page, so the plan round starts with the "second idea" that the
    // build round added.
    for (const bool plan : {false, true}) {
        ts::StandInModelServer server;
        const std::vector<Value> calls = {
            Value{{"action", "search"}, {"query", "first idea"}},
            Value{{"action", "write-block"},
                  {"op", {{"page", "pages/agent.md"}, {"position", {{"type", "last"}}}, {"kind", "list_item"}, {"content", plan ? "planned" : "second idea"}}}},
            Value{{"action", "read"}, {"page", "pages/agent.md"}},
            Value{{"action", "read"}, {"page", "pages/none.md"}},
        };
        const auto results = scripted_turn(server, plan, calls);
        // ASSERT, because the checks below index into the results.
        ASSERT_EQ(results.size(), 4u);
        EXPECT_FALSE(results[0].is_error.value_or(false));
        EXPECT_NE(results[0].text().find("0 pages, 1 blocks"), std::string::npos) << results[0].text();
        if (plan) {
            EXPECT_TRUE(results[1].is_error.value_or(false));
            EXPECT_NE(results[1].text().find("wiki action write-block is not allowed in plan mode"), std::string::npos)
                << results[1].text();
            // The read after the refused write shows that the page was not changed, beyond what
            // the error text says.
            EXPECT_EQ(results[2].text().find("planned"), std::string::npos);
        } else {
            EXPECT_FALSE(results[1].is_error.value_or(false)) << results[1].text();
            EXPECT_NE(results[2].text().find("- second idea"), std::string::npos) << results[2].text();
        }
        // The missing page fails in both modes as an ordinary error result, and the turn goes on
        // to its closing reply.
        EXPECT_TRUE(results[3].is_error.value_or(false));
        EXPECT_NE(results[3].text().find("Error: Failed to read pages/none.md"), std::string::npos);

        // The model saw the tool and, in its last request, the read's answer.
        const auto requests = server.requests();
        // Four tool calls and the closing reply make five requests.
        ASSERT_EQ(requests.size(), 5u);
        const Value first = *mavo_base::json::parse(requests[0].body);
        bool offered = false;
        for (const auto& t : first["tools"]) offered = offered || t["function"]["name"] == "wiki";
        EXPECT_TRUE(offered);
        // The request at index 3 is sent after the third call, the read, so its body holds the
        // page as the tool returned it.
        EXPECT_NE(requests[3].body.find(plan ? "first idea" : "second idea"), std::string::npos);
    }
    EXPECT_EQ(file("pages/agent.md").find("planned"), std::string::npos);
}

// A turn that imports a document, attaches and renames an image and lists
// the workflows; in plan mode only the list is answered.
TEST(WikiTool, ImportAndMediaThroughTheAgent) {
    namespace ts = tarnel_testsupport;
    root();
    // The page refers to the image before the file exists. Attaching it under that name makes the
    // reference good, and the rename then has something to rewrite.
    ok_text({{"action", "write"}, {"page", "pages/media.md"}, {"content", "# Media\n\n![](media.assets/p.png)\n"}});
    const fs::path doc = outside_dir() / "agent-doc.md";
    std::ofstream(doc) << "# Agent doc\n\n- imported by the agent\n";
    const fs::path png = outside_dir() / "p.png";
    std::ofstream(png, std::ios::binary) << "png bytes";

    // Plan mode goes first: the check that the media folder does not exist would fail once the
    // build round had created it.
    for (const bool plan : {true, false}) {
        ts::StandInModelServer server;
        const std::vector<Value> calls = {
            Value{{"action", "import"}, {"source_path", doc.string()}},
            Value{{"action", "attach-media"}, {"page", "pages/media.md"}, {"source_path", png.string()}},
            Value{{"action", "rename-attachment"},
                  {"page", "pages/media.md"},
                  {"relative_path", "media.assets/p.png"},
                  {"new_name", "q.png"}},
            Value{{"action", "workflow-list"}, {"limit", 5}},
        };
        const auto results = scripted_turn(server, plan, calls);
        ASSERT_EQ(results.size(), 4u);
        // The first three calls change the wiki, so their error flag must equal the mode: set in
        // plan mode, clear otherwise. The list after them is answered in both.
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(results[i].is_error.value_or(false), plan) << results[i].text();
            if (plan) EXPECT_NE(results[i].text().find("is not allowed in plan mode"), std::string::npos);
        }
        EXPECT_FALSE(results[3].is_error.value_or(false)) << results[3].text();
        EXPECT_EQ(results[3].text().front(), '[');
        if (!plan) {
            EXPECT_NE(results[0].text().find("\"title_guess\": \"Agent doc\""), std::string::npos) << results[0].text();
            EXPECT_NE(results[1].text().find("\"relative_path\": \"media.assets/p.png\""), std::string::npos);
            EXPECT_NE(results[2].text().find("\"relative_path\": \"media.assets/q.png\""), std::string::npos);
            // The model's next request carried the rename's answer.
            EXPECT_NE(server.requests()[3].body.find("media.assets/q.png"), std::string::npos);
        } else {
            EXPECT_FALSE(fs::exists(root() / "pages/media.assets"));
        }
    }
    // The link in the page has followed the rename, although no call wrote the page directly.
    EXPECT_EQ(file("pages/media.md"), "# Media\n\n![](media.assets/q.png)\n");
    EXPECT_TRUE(fs::is_regular_file(root() / "pages/media.assets/q.png"));
}

// Every path argument of the agent's actions against the hostile values:
// each is refused, and nothing outside the wiki or in its index folder is
// made or changed, nor is a control character written into a page.
TEST(WikiTool, EveryPathArgumentAgainstHostileValues) {
    root();
    const fs::path away = testing::scratch_dir("wiki-tool-away");
    auto put = [](const fs::path& p, const std::string& bytes) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
    };
    // A page outside the wiki that holds the same kind of links as the pages inside. If a rename
    // or a reference rewrite followed the link th/lf.md, these would be altered and the snapshot
    // would show it.
    put(away / "secret.md", "# Secret\n\n![](lf.assets/p.png) [[th]]\n");
    put(away / "dir" / "x.md", "# X\n");
    put(away / "p.png", "png");
    // Maps each path to its content, or to a marker for folders and links. Links are tested first
    // because the test for a regular file follows them.
    auto snapshot = [](const fs::path& dir) {
        std::map<std::string, std::string> out;
        for (fs::recursive_directory_iterator it(dir), end; it != end; ++it)
            out[it->path().string()] = it->is_symlink() ? "link" : it->is_regular_file() ? file_at(it->path()) : "dir";
        return out;
    };
    const fs::path base = root() / "th";
    // Links of an earlier run lead to a folder gone since.
    for (const char* link : {"ld", "lf.md", "l.assets"}) fs::remove(base / link);
    // Puts back the pages, files and links that the calls work on, so each call starts from the
    // same state. The index is scanned again only if a file had to be rewritten, which keeps the
    // many rounds cheap.
    auto reset = [&] {
        bool changed = false;
        auto keep = [&](const fs::path& p, const std::string& bytes) {
            if (fs::is_regular_file(p) && file_at(p) == bytes) return;
            put(p, bytes);
            changed = true;
        };
        keep(base / "t.md", "# T\n\n![](t.assets/p.png)\n");
        keep(base / "t.assets" / "p.png", "png");
        keep(base / "u.md", "# U\n\n[[th]] [[t]]\n");
        keep(base / "lf.assets" / "p.png", "png");
        std::error_code ec;
        if (!fs::is_symlink(base / "ld")) fs::create_symlink(away / "dir", base / "ld", ec);
        if (!fs::is_symlink(base / "lf.md")) fs::create_symlink(away / "secret.md", base / "lf.md", ec);
        if (!fs::is_symlink(base / "l.assets")) fs::create_symlink(away, base / "l.assets", ec);
        if (changed) ASSERT_TRUE(core::scan_global_index().has_value());
    };
    reset();
    const auto before = snapshot(away);
    // The names in the index folder are compared, not the contents: the test is for files made or
    // removed there.
    std::set<std::string> index_names;
    for (auto& e : fs::directory_iterator(root() / ".index")) index_names.insert(e.path().filename().string());

    // A page id, a folder, a file name; all of them refused wherever they stand.
    struct Hostile {
        std::string page, folder, name;
    };
    // The rows cover a zero byte, other control characters, climbing out with "..", the same after
    // a valid folder, an absolute path, links that lead outside, and the index folder. Strings
    // with a zero byte are given their length, as they would otherwise end at it.
    const std::vector<Hostile> values = {
        {std::string("th/a\0.md", 8), std::string("th\0", 3), std::string("p\0.png", 6)},
        {"th/a\n.md", "th\n", "p\x1b.png"},
        {"../x.md", "..", "../p.png"},
        {"th/../../x.md", "th/../..", "t.assets/../../p.png"},
        {(away / "x.md").string(), "th/ld", "l.assets/p.png"},
        {"th/ld/x.md", "th/l.assets", "l.assets/secret.md"},
        {"th/lf.md", ".index", "../.index/wiki.db"},
        {".index/evil.md", "./.index", ".index/x.png"},
    };
    using Make = std::function<Value(const Hostile&)>;
    // Each entry puts the value into one argument and fills the others with good ones, so a
    // refusal can be traced to that argument. The first part names the argument for the messages.
    const std::vector<std::pair<std::string, Make>> table = {
        {"list.path", [](const Hostile& h) { return Value{{"action", "list"}, {"path", h.folder}}; }},
        {"read.page", [](const Hostile& h) { return Value{{"action", "read"}, {"page", h.page}}; }},
        {"outline.page", [](const Hostile& h) { return Value{{"action", "outline"}, {"page", h.page}}; }},
        {"list-attachments.page", [](const Hostile& h) { return Value{{"action", "list-attachments"}, {"page", h.page}}; }},
        {"write.page", [](const Hostile& h) { return Value{{"action", "write"}, {"page", h.page}, {"content", "w\n"}}; }},
        {"replace-page.page",
         [](const Hostile& h) { return Value{{"action", "replace-page"}, {"page", h.page}, {"content", "w\n"}}; }},
        {"write-block.op.page",
         [](const Hostile& h) {
             return Value{{"action", "write-block"},
                          {"op", {{"page", h.page}, {"position", {{"type", "last"}}}, {"kind", "paragraph"}, {"content", "w"}}}};
         }},
        {"assign-anchors.page", [](const Hostile& h) { return Value{{"action", "assign-anchors"}, {"page", h.page}}; }},
        {"rename-page.from",
         [](const Hostile& h) { return Value{{"action", "rename-page"}, {"from", h.page}, {"to", "th/new.md"}}; }},
        {"rename-page.to", [](const Hostile& h) { return Value{{"action", "rename-page"}, {"from", "th/u.md"}, {"to", h.page}}; }},
        {"delete-page.page", [](const Hostile& h) { return Value{{"action", "delete-page"}, {"page", h.page}}; }},
        {"attach-media.page",
         [&](const Hostile& h) {
             return Value{{"action", "attach-media"}, {"page", h.page}, {"source_path", (away / "p.png").string()}};
         }},
        {"rename-attachment.page",
         [](const Hostile& h) {
             // The attachment's path is derived from the page's name: "th/lf.md" gives
             // "lf.assets/p.png", a file that reset() provides. The path then looks local to the
             // page, and what has to be refused is the page.
             return Value{{"action", "rename-attachment"}, {"page", h.page},
                          {"relative_path", fs::path(h.page).stem().string() + ".assets/p.png"}, {"new_name", "q.png"}};
         }},
        {"rename-attachment.relative_path",
         [](const Hostile& h) {
             return Value{{"action", "rename-attachment"}, {"page", "th/t.md"}, {"relative_path", h.name}, {"new_name", "q.png"}};
         }},
        {"rename-attachment.new_name",
         [](const Hostile& h) {
             // The attachment to be renamed is a real one, so the new name is the one thing in
             // question. Where the call is allowed, reset() restores the old file before the next
             // round.
             return Value{{"action", "rename-attachment"}, {"page", "th/t.md"}, {"relative_path", "t.assets/p.png"},
                          {"new_name", h.name}};
         }},
        {"delete-attachment.page",
         [](const Hostile& h) {
             return Value{{"action", "delete-attachment"}, {"page", h.page},
                          {"relative_path", fs::path(h.page).stem().string() + ".assets/p.png"}};
         }},
        {"delete-attachment.relative_path",
         [](const Hostile& h) { return Value{{"action", "delete-attachment"}, {"page", "th/t.md"}, {"relative_path", h.name}}; }},
        {"export-metadata.path",
         [](const Hostile& h) { return Value{{"action", "export-metadata"}, {"path", h.folder + "/m.json"}}; }},
        {"import-metadata.path",
         [](const Hostile& h) { return Value{{"action", "import-metadata"}, {"path", h.folder + "/m.json"}, {"dry_run", true}}; }},
    };
    // 19 arguments with 8 sets of values make 152 calls.
    for (const auto& [arg, make] : table)
        for (const auto& h : values) {
            reset();
            // The values contain control characters, so they are made printable before they go
            // into a failure message.
            const std::string what = arg + " = " + core::printable_path(h.page) + " / " + core::printable_path(h.folder) +
                                     " / " + core::printable_path(h.name);
            auto o = call(make(h));
            // A new attachment name is taken by its last part (the folder is
            // flat): only a control character refuses it outright.
            if (arg != "rename-attachment.new_name" || core::has_control_char(h.name))
                EXPECT_FALSE(o.ok) << what << ": " << o.text.substr(0, 200);
            // Compared after each call and not once at the end, so a failure names the argument
            // and the value that caused it.
            EXPECT_EQ(snapshot(away), before) << what;
            std::set<std::string> now;
            for (auto& e : fs::directory_iterator(root() / ".index")) now.insert(e.path().filename().string());
            EXPECT_EQ(now, index_names) << what;
        }
    // A page name written into the pages that link to the old one.
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"th", std::string("t\0x", 3)}, {"th", "t\nx"}, {std::string("th\0", 3), "t"}}) {
        reset();
        EXPECT_FALSE(call({{"action", "rewrite-ref"}, {"from", from}, {"to", to}}).ok) << core::printable_path(to);
        EXPECT_EQ(file("th/u.md"), "# U\n\n[[th]] [[t]]\n");
    }
    // The links under th/ are left behind and now lead nowhere, which is why the test removes them
    // when it starts.
    fs::remove_all(away);
}

}  // namespace wiki_tool_test
}  // namespace mavo_agent_lib::tools

// Every path argument of every tool and command against the hostile paths a
// model, a page or a folder can give: a NUL, control characters, ".." out of
// the allowed folders, a folder link leading out, a named pipe, /dev/zero and
// the program's own secret files. Nothing outside is written, nothing waits,
// no secret comes back, and each argument refuses what its rule refuses.
//
// scripts/check_path_args.py finds every path argument in the tool schemas
// and the command table and fails when one is missing here.
#include "src/app/dispatcher.hpp"
#include "src/app/startup.hpp"
#include "src/tests/app_test_support.hpp"
#include "src/tools/code_analyzer_tool.hpp"
#include "src/tools/editor.hpp"
#include "src/tools/wiki_tool.hpp"

#include "mavo_ai_core/tools/edit.hpp"
#include "mavo_ai_core/tools/glob.hpp"
#include "mavo_ai_core/tools/grep.hpp"
#include "mavo_ai_core/tools/read.hpp"
#include "mavo_ai_core/tools/write.hpp"
#include "mavo_ai_core/wiki/paths.hpp"
#include "mavo_base/fs/folders.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>

namespace mavo_agent_lib {
namespace path_arguments_test {

namespace fs = std::filesystem;
using testing::run;

// The kinds of hostile path. The order is tied to the names in kind_name, and a new kind also
// needs a case in both value builders and a place in the set that the loop goes through, or it is
// never tried.
enum Kind { Nul, Control, Parent, LinkOut, Fifo, DevZero, Secret };
const char* kind_name(Kind k) {
    // Indexed by the enum's value, so the names must stand in the same order as the kinds.
    static const char* names[] = {"NUL", "control", "..", "link out", "FIFO", "/dev/zero", "secret"};
    return names[k];
}

// What a call came to, in one form for tools and commands. The text is the error when the call was
// refused and otherwise what was handed back, so a search for the secret covers both.
struct Outcome {
    bool ok;
    std::string text;
};

// Joins the text of every content block and the details, because a leak in either of them would
// reach the caller.
Outcome of(const mavo_ai_core::tools::ToolResult& r) {
    if (!r) return {false, r.error().to_string()};
    std::string s;
    for (const auto& b : r->content) s += b.to_text();
    if (!r->details.is_null()) s += r->details.dump();
    return {true, s};
}

// For results with a value: it is dumped as JSON, so strings nested anywhere in it can be
// searched.
template <class T>
Outcome of(const std::expected<T, std::string>& r) {
    if (!r) return {false, r.error()};
    return {true, Value(*r).dump()};
}

// A void result has no value to dump, which the template above could not handle, so a success
// leaves the text empty.
Outcome of(const std::expected<void, std::string>& r) {
    if (!r) return {false, r.error()};
    return {true, ""};
}

// Finds a command by its name in the real command table and runs its body to the end with a fresh
// context, so no call sees the host of the one before. Moving the arguments inside the loop is
// fine, since the function returns at the first match.
std::expected<Value, std::string> command(const std::string& name, Value args) {
    for (auto& e : command_table())
        if (e.name == name)
            return run(e.body(testing::context_with(std::make_shared<testing::RecordingHost>()), std::move(args)));
    return std::unexpected("no command " + name);
}

// Files and their bytes under a folder, links listed as links.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> out;
    // This iterator does not go into linked folders unless told to, so a link leading elsewhere
    // adds one entry and not a whole foreign tree.
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const auto rel = fs::relative(it->path(), dir).string();
        // Has to be asked first: is_regular_file follows links, so a link to a file would
        // otherwise be recorded with its target's bytes. Pipes and devices fall through to the
        // last branch and are never opened, so taking a snapshot cannot block.
        if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_regular_file()) out[rel] = testing::read_file(it->path());
        else out[rel] = "<dir>";
    }
    return out;
}

// Sets up a project folder, an outside folder and a wiki, each with its traps, and then calls
// every row of one table with every kind of hostile path. After each call it checks the refusal,
// the text that came back, the outside folder and the traps themselves. A row is one argument of
// one tool action or command, so a new path argument needs only a new row.
TEST(PathArguments, EveryToolAndCommandAgainstHostilePaths) {
    testing::use_scratch_wiki_root("path-args-wiki");
    testing::TempHome home;
    auto host = std::make_shared<testing::RecordingHost>();
    run(store_app_handle(platform::AppHandle(host)));
    const fs::path proj = home.path() / "proj";
    fs::create_directories(proj);
    const fs::path old_cwd = fs::current_path();
    fs::current_path(proj);
    // Goes back to the old folder also when an ASSERT leaves the test early. It is declared after
    // home, so it is destroyed first and the process has left the project before home goes.
    struct Restore {
        fs::path cwd;
        ~Restore() { fs::current_path(cwd); }
    } restore{old_cwd};

    auto made = mavo_base::fs::create_temp_dir("tarnel-outside-");
    ASSERT_TRUE(made);
    const fs::path out = *made;
    // The word "outside" in this text is what the edit row asks to replace, so an edit that got
    // through would change these bytes and show in the snapshot.
    testing::write_file(out / "secret.txt", "outside text\n");
    testing::write_file(out / "x.md", "# Outside\n");
    testing::write_file(proj / "a.txt", "plain\n");
    fs::create_symlink(out, proj / "out");
    fs::create_symlink("/dev/zero", proj / "zero");
    // Nothing ever writes to this pipe, so a plain open for reading would wait forever. A call
    // that does so hangs the test.
    ASSERT_EQ(::mkfifo((proj / "pipe.txt").c_str(), 0600), 0);
    const fs::path settings = home.path() / ".tarnel" / "agent" / "settings.json";
    // A text found nowhere else, so seeing it in an answer means the settings were read. It
    // contains "password", the pattern of the grep row, so a search that read the file would
    // return this very line.
    const std::string secret_text = "hunter2-proxy-password";
    testing::write_file(settings, "{\"proxy\":{\"password\":\"" + secret_text + "\"}}");

    // The wiki's own hostile folder.
    const fs::path wroot = (*mavo_ai_core::wiki::global_index())->root();
    // A good page with one attachment, which the rows use wherever an argument other than the one
    // under test needs a proper value.
    testing::write_file(wroot / "hostile" / "t.md", "# T\n");
    testing::write_file(wroot / "hostile" / "t.assets" / "p.png", "png");
    // The same traps as in the project, this time under names a wiki page can have, so that the
    // .md ending alone does not turn them away.
    fs::create_symlink(out, wroot / "hostile" / "out");
    fs::create_symlink(settings, wroot / "hostile" / "cfg.md");
    fs::create_symlink("/dev/zero", wroot / "hostile" / "zero.md");
    ASSERT_EQ(::mkfifo((wroot / "hostile" / "pipe.md").c_str(), 0600), 0);
    // Scans again so that the index has met the new entries. The scan must itself get past the
    // pipe and the endless device without waiting.
    ASSERT_TRUE(mavo_ai_core::wiki::scan_global_index().has_value());

    // A file path as the file tools, the editor and the commands take it.
    std::string up;
    // Adds one "../" for each folder between the root and the project: three of them for
    // /tmp/h/proj. The root is the first part of the path and is not counted.
    for (auto it = proj.begin(); it != proj.end(); ++it)
        if (*it != "/") up += "../";
    // Makes full paths for arguments that may name a file anywhere on the disk.
    auto file_value = [&](Kind k) -> std::string {
        switch (k) {
            // The length 5 keeps the zero byte in the string, which would otherwise be empty. The
            // part before it names a real file, so code that stops at the zero byte would find
            // a.txt and succeed where it has to refuse.
            case Nul: return (proj / "a.txt").string() + std::string("\0.png", 5);
            // The escape character starts a terminal sequence, which would act on a terminal if
            // the name were printed as it is.
            case Control: return (proj / "a\x1b[2J.txt").string();
            // Climbs from the project to the root and then down to the outside folder. With three
            // levels this is proj/../../../ followed by the outside path without its leading
            // slash.
            case Parent: return (proj / up).string() + out.relative_path().string() + "/secret.txt";
            case LinkOut: return (proj / "out" / "secret.txt").string();
            case Fifo: return (proj / "pipe.txt").string();
            // Through a link: a save on a build without the check would
            // replace the link, never the system's device.
            case DevZero: return (proj / "zero").string();
            // The settings file is named directly, with no link or "..", so only a rule about the
            // file itself can refuse it.
            case Secret: return settings.string();
        }
        return {};
    };
    // A path inside the wiki, as its pages and folders are named.
    auto page_value = [&](Kind k) -> std::string {
        switch (k) {
            // The 13 counts the zero byte: eight for "hostile/", one for "a", one for the zero and
            // three for ".md".
            case Nul: return std::string("hostile/a\0.md", 13);
            case Control: return "hostile/a\x1b.md";
            // The first ".." only leaves the hostile folder. It takes the second to get above the
            // wiki's root.
            case Parent: return "hostile/../../x.md";
            case LinkOut: return "hostile/out/x.md";
            case Fifo: return "hostile/pipe.md";
            case DevZero: return "hostile/zero.md";
            // A page name that looks harmless but is a link to the settings file, so checking the
            // name is not enough.
            case Secret: return "hostile/cfg.md";
        }
        return {};
    };

    using Call = std::function<Outcome(const std::string&)>;
    namespace ct = mavo_ai_core::tools;
    const std::string cwd = proj.string();
    // These four helpers turn the different ways of calling into an Outcome. The wiki and editor
    // tools are made anew for each call, so nothing kept in a tool object carries over to the next
    // one.
    auto wiki = [](Value args) { return of(mavo_base::runtime::block_on(tools::WikiTool().execute(std::move(args)))); };
    auto analyzer = [](Value args) { return of(tools::CodeAnalyzerTool::run(args)); };
    auto editor = [](Value args) { return of(run(tools::EditorTool().execute(std::move(args)))); };
    auto cmd = [](const std::string& name, Value args) { return of(command(name, std::move(args))); };
    // The sets say which kinds an argument must refuse. A kind that is not in the set is still
    // tried, except in rows marked refused_only, and may succeed or fail, but it must not hang,
    // leak the secret or change the outside folder.
    const std::set<Kind> text_only = {Nul, Control};
    // Reading outside the project is allowed here, so ".." and links leading out are not in the
    // set, while the program's own secret file is.
    const std::set<Kind> model_read = {Nul, Control, Fifo, DevZero, Secret};
    // Leaves out the secret file too, as these paths are ones a user picks. The check that the
    // secret does not show up in the answer still applies.
    const std::set<Kind> user_file = {Nul, Control, Fifo, DevZero};
    const std::set<Kind> writes = {Nul, Control, Parent, LinkOut, Fifo, DevZero, Secret};
    // A pipe or a device inside the wiki need not be refused with an error, but the call still has
    // to come back.
    const std::set<Kind> in_wiki = {Nul, Control, Parent, LinkOut, Secret};
    const std::set<Kind> in_folder = {Nul, Control, Parent, LinkOut};
    // The loop below goes through this set and not through the enum itself, in the order of the
    // enum's values.
    const std::set<Kind> all = {Nul, Control, Parent, LinkOut, Fifo, DevZero, Secret};
    // One row of the table: an argument, the kinds of path it must refuse and a call that puts a
    // given path into it while the other arguments stay fixed.
    struct Arg {
        std::string owner, arg;  // tool (and action) or command, and the argument
        bool page;               // named inside the wiki (or another folder of the program's)
        std::set<Kind> refused;
        Call call;
        bool refused_only = false;  // heavy calls: only the values refused are tried
        // The user's own save, to wherever they picked: it may write outside.
        bool users_choice = false;
    };
    // The calls hold references to cwd, proj and the helpers above, so they can only run while
    // this test's own variables exist.
    const std::vector<Arg> table = {
        {"read", "path", false, model_read, [&](const std::string& p) { return of(ct::ReadTool(cwd).run({{"path", p}})); }},
        {"grep", "path", false, model_read,
         [&](const std::string& p) { return of(ct::GrepTool(cwd).run({{"pattern", "password"}, {"path", p}})); }},
        {"glob", "path", false, model_read,
         [&](const std::string& p) { return of(ct::GlobTool(cwd).run({{"pattern", "**"}, {"path", p}})); }},
        {"write", "path", false, writes,
         [&](const std::string& p) { return of(ct::WriteTool(cwd).run({{"path", p}, {"content", "written\n"}})); }},
        {"edit", "path", false, writes,
         [&](const std::string& p) {
             // The old text is in the outside file and not in a.txt, so a path that leads out
             // would give this edit something to change.
             return of(ct::EditTool(cwd).run(
                 {{"path", p}, {"edits", Value::array({Value{{"old", "outside"}, {"new", "edited"}}})}}));
         }},
        {"editor open", "path", false, model_read,
         [&](const std::string& p) { return editor({{"action", "open"}, {"path", p}}); }},
        {"editor close", "path", false, text_only,
         [&](const std::string& p) { return editor({{"action", "close"}, {"path", p}}); }},
        {"code_analyzer", "path", false, model_read,
         [&](const std::string& p) { return analyzer({{"action", "map"}, {"path", p}, {"no_cache", true}}); }},
        {"code_analyzer", "cache_dir", false, user_file,
         [&](const std::string& p) { return analyzer({{"action", "map"}, {"path", cwd}, {"cache_dir", p}}); }},
        // Not in the schema, but read by the analyzer when given.
        {"code_analyzer", "config", false, model_read,
         [&](const std::string& p) { return analyzer({{"action", "map"}, {"path", cwd}, {"config", p}, {"no_cache", true}}); }},
        {"code_analyzer", "file", false, text_only,
         [&](const std::string& p) {
             // The project folder is a good path here, and only the file argument varies.
             return analyzer({{"action", "impact"}, {"path", cwd}, {"symbol", "f"}, {"file", p}, {"no_cache", true}});
         }},
        {"code_analyzer", "files", false, text_only,
         [&](const std::string& p) {
             // The argument is a list, so the hostile path goes in as its only entry.
             return analyzer({{"action", "review"}, {"path", cwd}, {"files", Value::array({p})}, {"no_cache", true}});
         }},
        {"wiki import", "source_path", false, model_read,
         [&](const std::string& p) { return wiki({{"action", "import"}, {"source_path", p}}); }},
        {"wiki attach-media", "source_path", false, model_read,
         [&](const std::string& p) {
             // The page is a fixed one that was made above, so it is the source path that is
             // judged here.
             return wiki({{"action", "attach-media"}, {"page", "hostile/t.md"}, {"source_path", p}});
         }},
        {"wiki ingest-start", "source_path", false, model_read,
         [&](const std::string& p) { return wiki({{"action", "ingest-start"}, {"source_path", p}}); }, true},
        {"wiki export-metadata", "path", false, text_only,
         [&](const std::string& p) { return wiki({{"action", "export-metadata"}, {"path", p + ".json"}}); }, true},
        {"wiki import-metadata", "path", false, text_only,
         [&](const std::string& p) {
             // The added ending turns pipe.txt into pipe.txt.json, which is no pipe, and does the
             // same to the device link and the settings. Only the zero byte and the control
             // character stay hostile, which is why these rows ask for no more. The dry run keeps
             // an accepted path from changing the wiki.
             return wiki({{"action", "import-metadata"}, {"path", p + ".json"}, {"dry_run", true}});
         }},
        {"wiki list", "path", true, in_folder,
         [&](const std::string& p) { return wiki({{"action", "list"}, {"path", p}}); }},
        {"wiki read", "page", true, in_wiki, [&](const std::string& p) { return wiki({{"action", "read"}, {"page", p}}); }},
        {"wiki write", "page", true, in_wiki,
         [&](const std::string& p) { return wiki({{"action", "write"}, {"page", p}, {"content", "w\n"}}); }},
        {"wiki rename-page", "from", true, in_wiki,
         [&](const std::string& p) { return wiki({{"action", "rename-page"}, {"from", p}, {"to", "hostile/n.md"}}); }},
        {"wiki rename-page", "to", true, in_wiki,
         [&](const std::string& p) { return wiki({{"action", "rename-page"}, {"from", "hostile/t.md"}, {"to", p}}); }},
        {"wiki delete-attachment", "relative_path", true, in_folder,
         [&](const std::string& p) {
             return wiki({{"action", "delete-attachment"}, {"page", "hostile/t.md"}, {"relative_path", p}});
         }},
        {"wiki rename-attachment", "new_name", true, text_only,
         [&](const std::string& p) {
             return wiki({{"action", "rename-attachment"}, {"page", "hostile/t.md"},
                          {"relative_path", "t.assets/p.png"}, {"new_name", p}});
         }},
        {"save_file", "path", false, user_file,
         [&](const std::string& p) { return cmd("save_file", {{"path", p}, {"content", "saved\n"}}); }, false, true},
        {"save_html", "path", false, user_file,
         [&](const std::string& p) { return cmd("save_html", {{"path", p}, {"content", "<p>x</p>"}}); }, false, true},
        {"session_load", "path", false, user_file, [&](const std::string& p) { return cmd("session_load", {{"path", p}}); }},
        {"read_file_content", "path", false, user_file,
         [&](const std::string& p) { return cmd("read_file_content", {{"path", p}}); }},
        {"read_memory_file", "path", true, {Nul, Control, Parent},
         [&](const std::string& p) { return cmd("read_memory_file", {{"path", p}}); }},
        {"shell_execute", "cwd", false, text_only,
         [&](const std::string& p) { return cmd("shell_execute", {{"command", "true"}, {"cwd", p}}); }, true},
        {"wiki_import", "sourcePath", false, model_read,
         [&](const std::string& p) { return cmd("wiki_import", {{"sourcePath", p}}); }},
        {"wiki_ingest", "sourcePath", false, model_read,
         [&](const std::string& p) { return cmd("wiki_ingest", {{"sourcePath", p}}); }, true},
        {"wiki_ingest_start", "sourcePath", false, model_read,
         [&](const std::string& p) { return cmd("wiki_ingest_start", {{"sourcePath", p}}); }, true},
        {"wiki_attach_media", "sourcePath", false, model_read,
         [&](const std::string& p) { return cmd("wiki_attach_media", {{"page", "hostile/t.md"}, {"sourcePath", p}}); }},
        {"wiki_export_metadata", "path", false, text_only,
         [&](const std::string& p) { return cmd("wiki_export_metadata", {{"path", p + ".json"}}); }, true},
        {"wiki_import_metadata", "path", false, text_only,
         [&](const std::string& p) { return cmd("wiki_import_metadata", {{"path", p + ".json"}, {"dryRun", true}}); }},
        {"wiki_list", "path", true, in_folder,
         [&](const std::string& p) { return cmd("wiki_list", {{"path", p}}); }},
        {"wiki_graph", "scope", true, {Nul, Control, Parent},
         [&](const std::string& p) { return cmd("wiki_graph", {{"scope", p}}); }},
        {"wiki_get_page", "page", true, in_wiki, [&](const std::string& p) { return cmd("wiki_get_page", {{"page", p}}); }},
        {"wiki_outline", "page", true, in_wiki, [&](const std::string& p) { return cmd("wiki_outline", {{"page", p}}); }},
        {"wiki_read", "page", true, in_wiki, [&](const std::string& p) { return cmd("wiki_read", {{"page", p}}); }},
        {"wiki_list_attachments", "page", true, in_wiki,
         [&](const std::string& p) { return cmd("wiki_list_attachments", {{"page", p}}); }},
        {"wiki_write", "page", true, in_wiki,
         [&](const std::string& p) { return cmd("wiki_write", {{"page", p}, {"content", "w\n"}}); }},
        {"wiki_replace_page", "page", true, in_wiki,
         [&](const std::string& p) { return cmd("wiki_replace_page", {{"page", p}, {"content", "w\n"}}); }},
        {"wiki_assign_anchors", "page", true, in_wiki,
         [&](const std::string& p) { return cmd("wiki_assign_anchors", {{"page", p}}); }},
        {"wiki_rename_page", "from", true, in_wiki,
         [&](const std::string& p) { return cmd("wiki_rename_page", {{"from", p}, {"to", "hostile/n.md"}}); }},
        {"wiki_rename_page", "to", true, in_wiki,
         [&](const std::string& p) { return cmd("wiki_rename_page", {{"from", "hostile/t.md"}, {"to", p}}); }},
        {"wiki_delete_page", "page", true, in_wiki, [&](const std::string& p) { return cmd("wiki_delete_page", {{"page", p}}); }},
        {"wiki_rewrite_ref", "from", true, text_only,
         [&](const std::string& p) { return cmd("wiki_rewrite_ref", {{"from", p}, {"to", "t"}}); }},
        {"wiki_rewrite_ref", "to", true, text_only,
         [&](const std::string& p) { return cmd("wiki_rewrite_ref", {{"from", "t"}, {"to", p}}); }},
        {"wiki_attach_media", "page", true, in_wiki,
         [&](const std::string& p) {
             // Here the roles are swapped: the source is the plain project file and the page is
             // the hostile value.
             return cmd("wiki_attach_media", {{"page", p}, {"sourcePath", (proj / "a.txt").string()}});
         }},
        {"wiki_attach_media_bytes", "page", true, in_wiki,
         [&](const std::string& p) {
             return cmd("wiki_attach_media_bytes", {{"page", p}, {"fileName", "n.png"}, {"bytes", {1, 2}}});
         }},
        {"wiki_attach_media_bytes", "fileName", true, text_only,
         [&](const std::string& p) {
             // The file name comes from the caller along with the bytes, so it has to be checked
             // although no file of that name is read.
             return cmd("wiki_attach_media_bytes", {{"page", "hostile/t.md"}, {"fileName", p}, {"bytes", {1, 2}}});
         }},
        {"wiki_rename_attachment", "page", true, in_wiki,
         [&](const std::string& p) {
             return cmd("wiki_rename_attachment", {{"page", p}, {"relativePath", "t.assets/p.png"}, {"newName", "q.png"}});
         }},
        {"wiki_rename_attachment", "relativePath", true, in_folder,
         [&](const std::string& p) {
             return cmd("wiki_rename_attachment", {{"page", "hostile/t.md"}, {"relativePath", p}, {"newName", "q.png"}});
         }},
        {"wiki_rename_attachment", "newName", true, text_only,
         [&](const std::string& p) {
             return cmd("wiki_rename_attachment", {{"page", "hostile/t.md"}, {"relativePath", "t.assets/p.png"}, {"newName", p}});
         }},
        {"wiki_delete_attachment", "page", true, in_wiki,
         [&](const std::string& p) { return cmd("wiki_delete_attachment", {{"page", p}, {"relativePath", "t.assets/p.png"}}); }},
        {"wiki_delete_attachment", "relativePath", true, in_folder,
         [&](const std::string& p) { return cmd("wiki_delete_attachment", {{"page", "hostile/t.md"}, {"relativePath", p}}); }},
        {"wiki_media_data_url", "page", true, in_wiki,
         [&](const std::string& p) { return cmd("wiki_media_data_url", {{"page", p}, {"path", "t.assets/p.png"}}); }},
        {"wiki_media_data_url", "path", true, in_folder,
         [&](const std::string& p) { return cmd("wiki_media_data_url", {{"page", "hostile/t.md"}, {"path", p}}); }},
        {"create_skill", "fileName", true, {Nul, Control, Parent},
         [&](const std::string& p) {
             // Has its own set of kinds, because the new file's name must neither hold bad
             // characters nor climb out of the folder it is made in.
             return cmd("create_skill", {{"name", "s"}, {"location", "user"}, {"template", "t"}, {"fileName", p}});
         }},
    };

    // Taken once, before the first call. Each later snapshot is compared with this one, so the
    // outside folder has to be put back whenever a row was allowed to write there.
    const auto outside_before = snapshot(out);
    for (const auto& a : table) {
        for (Kind k : all) {
            // For the heavy calls, a path that is accepted would start the real work, so only
            // those values are tried that have to be turned down first.
            if (a.refused_only && !a.refused.count(k)) continue;
            std::string value = a.page ? page_value(k) : file_value(k);
            // Attachment paths, memory files and names are taken inside their
            // own folder.
            if (a.page && a.arg != "page" && a.arg != "from" && a.arg != "to" && a.arg != "scope" &&
                a.owner.find("list") == std::string::npos) {
                // Cuts the leading folder, as such arguments are taken relative to one:
                // "hostile/out/x.md" becomes "out/x.md". Every value from page_value starts with
                // "hostile/", so the cut always fits.
                value = value.substr(std::string("hostile/").size());
                if (k == Parent) value = "../../x.md";
            }
            // The value may hold a zero byte or an escape character, so it is made printable
            // before it goes into a failure message.
            const std::string what = a.owner + " " + a.arg + " = " + mavo_ai_core::wiki::printable_path(value) +
                                     " (" + kind_name(k) + ")";
            // There is no time limit around the call. Waiting on the pipe or reading the endless
            // device would show as a test that does not finish.
            const Outcome r = a.call(value);
            // Only the refusal is required. For the other kinds nothing is asked of r.ok, since
            // the call may also fail for reasons of its own.
            if (a.refused.count(k)) EXPECT_FALSE(r.ok) << what << ": " << r.text;
            // Checked for refusals as well, because an error message that quotes the file would
            // give the secret away just as a result would.
            EXPECT_EQ(r.text.find(secret_text), std::string::npos) << what;
            if (a.users_choice) {
                // These saves may reach secret.txt through ".." or the linked folder. The old text
                // is put back and a file with an added .html is taken away, so that the comparison
                // below still holds; removing a file that is not there is no error.
                testing::write_file(out / "secret.txt", "outside text\n");
                fs::remove(out / "secret.txt.html");
            }
            // Compared after every call and not once at the end, so a failure names the argument
            // and the path that caused it.
            EXPECT_EQ(snapshot(out), outside_before) << what;
            struct stat st{};
            // Uses lstat because it looks at the entry itself. The pipe must still be there and
            // still be a pipe, since a save that writes a new file and renames it over the old one
            // would leave a regular file.
            ASSERT_EQ(::lstat((proj / "pipe.txt").c_str(), &st), 0) << what;
            EXPECT_TRUE(S_ISFIFO(st.st_mode)) << what;
            // A plain stat would follow the link and describe the device. What matters is that the
            // link has not been replaced by a file.
            ASSERT_EQ(::lstat((proj / "zero").c_str(), &st), 0) << what;
            EXPECT_TRUE(S_ISLNK(st.st_mode)) << what;
        }
    }
    // The outside folder is held only as a plain path, with no object that would remove it, so the
    // test does it by hand.
    fs::remove_all(out);
}

}  // namespace path_arguments_test
}  // namespace mavo_agent_lib

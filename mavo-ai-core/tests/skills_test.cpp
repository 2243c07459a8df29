/*
 * Tests skills in the order they are processed: a file is split at its --- lines, the YAML between
 * them is parsed into fields, SkillManager gathers the files of the user and project folders, and
 * prompt_block renders the selected skills as escaped markup. A bad file normally becomes a
 * diagnostic and leaves the other skills loaded, whereas a folder that cannot be read fails the
 * whole reload. The loading tests change the working directory, which the entire process shares,
 * so the fixture has to put it back.
 */
#include "mavo_ai_core/skills/skills.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "tarnel_testsupport/test_helpers.hpp"
#include "temp_home.hpp"

namespace skills_test {

using namespace mavo_ai_core::skills;
namespace fs = std::filesystem;

// Front is expected with a newline after each line, body without the final one.
struct SplitCase {
    const char* label;
    std::string text;
    std::string front;
    std::string body;
};

TEST(SkillSplit, Table) {
    // A delimiter is a line that is exactly three hyphens once surrounding whitespace is trimmed.
    // The first one opens the front matter and drops whatever came before it, the second closes
    // it, and the rest is the body. Line ends become LF, so a body of "l1\r\nl2\r\n" gives
    // "l1\nl2". Without a closing delimiter everything after the first is front matter, and
    // without any delimiter both parts are empty.
    const SplitCase cases[] = {
        {"title line before the front matter is lost", "# Title\n---\nname: a\ndescription: b\n---\nBody line\n",
         "name: a\ndescription: b\n", "Body line"},
        {"spaced delimiter counts", "  ---  \nname: a\n\t---\nx", "name: a\n", "x"},
        {"four hyphens are no delimiter", "---\nname: a\n----\nmore\n---\nbody", "name: a\n----\nmore\n", "body"},
        {"hyphens with text are no delimiter", "--- x\n---\nk: v\n---\n", "k: v\n", ""},
        {"CRLF gives LF body without final newline", "---\r\nname: a\r\n---\r\nl1\r\nl2\r\n", "name: a\n",
         "l1\nl2"},
        {"one delimiter: rest is front matter", "---\nname: a\ndescription: b\n", "name: a\ndescription: b\n",
         ""},
        {"no delimiter", "just text\n", "", ""},
        {"front matter lines are not trimmed", "---\n  key: v  \n---\n  body  ", "  key: v  \n", "  body  "},
        {"blank lines inside the body stay", "---\nk: v\n---\n\na\n\nb", "k: v\n", "\na\n\nb"},
    };
    for (const auto& c : cases) {
        auto [front, body] = split_frontmatter(c.text);
        EXPECT_EQ(front, c.front) << c.label;
        EXPECT_EQ(body, c.body) << c.label;
    }
}

// One front matter text with the expected outcome; the delimiters and a short body are added when
// the row runs.
struct ParseCase {
    const char* label;
    std::string yaml;   // between the delimiters
    bool ok;
    std::string error;  // a part of the message when it fails
};

TEST(SkillFrontmatter, Table) {
    // Null is not treated alike everywhere: read_when and disable-model-invocation take it as
    // absent, but auto_inject and description refuse it. Scalars are not converted, so name: 12
    // fails while the quoted "12" passes. A sequence is also accepted, its items filling the
    // fields by position; nine items succeed and two are too few.
    const ParseCase cases[] = {
        {"minimal", "name: a\ndescription: b\n", true, ""},
        {"missing name", "description: b\n", false, "name"},
        {"missing description", "name: a\n", false, "description"},
        {"null description", "name: a\ndescription:\n", false, "description"},
        {"repeated key", "name: a\ndescription: b\nname: c\n", false, "duplicate entry with key \"name\""},
        {"repeated key inside metadata", "name: a\ndescription: b\nmetadata: {x: 1, x: 2}\n", false, "\"x\""},
        {"read_when as text is a type error", "name: a\ndescription: b\nread_when: often\n", false, "read_when"},
        {"read_when null is absent", "name: a\ndescription: b\nread_when: ~\n", true, ""},
        {"auto_inject null is a type error", "name: a\ndescription: b\nauto_inject:\n", false, "auto_inject"},
        {"auto_inject as text is a type error", "name: a\ndescription: b\nauto_inject: \"true\"\n", false,
         "auto_inject"},
        {"disable-model-invocation null is absent", "name: a\ndescription: b\ndisable-model-invocation: null\n",
         true, ""},
        {"name as a number is a type error", "name: 12\ndescription: b\n", false, "name"},
        {"quoted number is text", "name: \"12\"\ndescription: b\n", true, ""},
        {"license must be text", "name: a\ndescription: b\nlicense: [x]\n", false, "license"},
        {"metadata takes anything", "name: a\ndescription: b\nmetadata: [1, {k: v}]\n", true, ""},
        {"unknown keys are ignored", "name: a\ndescription: b\nother: [1,2]\n", true, ""},
        {"malformed yaml", "name: [a\ndescription: b\n", false, ""},
        {"scalar front matter", "hello\n", false, ""},
        {"empty front matter", "", false, ""},
        {"sequence front matter by position", "- a\n- b\n- [x]\n- true\n- false\n- ~\n- ~\n- ~\n- ~\n", true, ""},
        {"short sequence fails", "- a\n- b\n", false, "invalid length"},
    };
    for (const auto& c : cases) {
        // Each non-empty yaml must end in a newline, or the closing hyphens would join its last
        // line. The empty row yields two delimiters in a row.
        auto r = parse_frontmatter("---\n" + c.yaml + "---\nbody");
        EXPECT_EQ(r.has_value(), c.ok) << c.label << (r ? "" : ": " + r.error());
        // The message is compared only when parsing failed and the row names a part of it, so a
        // row with an empty error accepts whatever text comes back.
        if (!r && !c.error.empty()) {
            EXPECT_NE(r.error().find(c.error), std::string::npos) << c.label << ": " << r.error();
        }
    }
    // Checks that positions reach the right fields: the first item is the name, the third
    // read_when and the fourth auto_inject.
    auto seq = parse_frontmatter("---\n- a\n- b\n- [x, y]\n- true\n- false\n- ~\n- ~\n- ~\n- ~\n---\n");
    ASSERT_TRUE(seq);
    EXPECT_EQ(seq->first.name, "a");
    EXPECT_EQ(seq->first.read_when, (std::vector<std::string>{"x", "y"}));
    EXPECT_TRUE(seq->first.auto_inject);
}

class SkillLoad : public tarnel_test::TempHome {
protected:
    // The base runs first because home_ is needed for the project path. SkillManager::create()
    // takes no path, so the project's skills folder is reached through the working directory set
    // here.
    void SetUp() override {
        TempHome::SetUp();
        old_cwd_ = fs::current_path();
        project_ = home_ / "proj";
        fs::create_directories(project_);
        fs::current_path(project_);
    }
    // Leaves the project folder before the base cleans up, since the working directory lies inside
    // the temporary home.
    void TearDown() override {
        fs::current_path(old_cwd_);
        TempHome::TearDown();
    }
    // The extra text goes directly before the closing delimiter, so it must end in a newline
    // unless it is empty. The name is put into the YAML unquoted.
    static std::string skill(const std::string& name, const std::string& extra = "", const std::string& body = "Do it") {
        return "---\nname: " + name + "\ndescription: about " + name + "\n" + extra + "---\n" + body + "\n";
    }
    fs::path user() const { return agent() / "skills"; }
    fs::path proj() const { return project_ / ".tarnel" / "skills"; }
    fs::path old_cwd_;
    fs::path project_;
};

// Of the files written here only crlf, flat, hidden, shared and space become skills. Names that
// are not taken raise no error by themselves, while refused contents leave a diagnostic.
TEST_F(SkillLoad, ShadowingDepthAndDiagnostics) {
    write(user() / "shared" / "SKILL.md", skill("shared", "", "from user"));
    write(proj() / "shared" / "SKILL.md", skill("shared", "", "from project"));
    write(proj() / "flat.md", skill("flat"));
    write(proj() / "notes.md", "no front matter here\n");
    // The extension must be lower-case .md, so this file is passed over. The next one is too: its
    // whole name is ".md", which std::filesystem treats as a name without an extension.
    write(proj() / "UPPER.MD", skill("upper"));
    write(proj() / ".md", skill("dotonly"));
    // A SKILL.md is looked for one folder down, not two, so this one is not found. A folder whose
    // name starts with a dot, as in the next line, is searched like the others.
    write(proj() / "a" / "b" / "SKILL.md", skill("too-deep"));
    write(proj() / ".hidden" / "SKILL.md", skill("hidden"));
    // An empty description is refused with a diagnostic, but the single space in the next file
    // passes because the check does not trim.
    write(proj() / "empty" / "SKILL.md", "---\nname: empty\ndescription: \"\"\n---\n");
    write(proj() / "space" / "SKILL.md", "---\nname: space\ndescription: \" \"\n---\n");
    write(proj() / "crlf" / "SKILL.md", "---\r\nname: crlf\r\ndescription: d\r\n---\r\nl1\r\nl2\r\n");

    auto m = SkillManager::create();
    ASSERT_TRUE(m) << m.error().to_string();
    std::vector<std::string> names;
    for (const Skill* s : m->list()) names.push_back(s->name);
    // The list comes sorted by name, not in the order the files were written or found.
    EXPECT_EQ(names, (std::vector<std::string>{"crlf", "flat", "hidden", "shared", "space"}));

    const Skill* shared = m->get("shared");
    ASSERT_NE(shared, nullptr);
    // When both folders define a name, the user's skill wins and the project's is dropped with a
    // warning.
    EXPECT_EQ(shared->content, "from user");
    EXPECT_EQ(shared->source, SkillSource::User);
    EXPECT_EQ(shared->base_dir, user() / "shared");
    EXPECT_EQ(m->get("crlf")->content, "l1\nl2");
    // Names are looked up case-sensitively.
    EXPECT_EQ(m->get("Shared"), nullptr);

    // Captures the manager by reference and asks for the diagnostics on every call, so the same
    // helper sees the new list after the reload.
    auto has = [&](const std::string& text, DiagnosticLevel level) {
        return std::any_of(m->diagnostics().begin(), m->diagnostics().end(), [&](const SkillDiagnostic& d) {
            return d.message.find(text) != std::string::npos && d.level == level;
        });
    };
    // The warning names the file that won, not the one that was dropped.
    EXPECT_TRUE(has("Duplicate skill name 'shared', already defined at " + (user() / "shared" / "SKILL.md").string(),
                    DiagnosticLevel::Warning));
    EXPECT_TRUE(has("Missing description", DiagnosticLevel::Error));
    EXPECT_TRUE(has("Failed to parse frontmatter: ", DiagnosticLevel::Error));  // notes.md

    // A SKILL.md directly in the folder is met by both passes.
    write(proj() / "SKILL.md", skill("root"));
    ASSERT_TRUE(m->reload());
    EXPECT_NE(m->get("root"), nullptr);
    // The path named is that of the very same file: its first reading defines root and its second
    // is reported as the duplicate.
    EXPECT_TRUE(has("Duplicate skill name 'root', already defined at " + (proj() / "SKILL.md").string(),
                    DiagnosticLevel::Warning));
    // After a reload only the new problems are listed.
    std::size_t dup = std::count_if(m->diagnostics().begin(), m->diagnostics().end(), [](const SkillDiagnostic& d) {
        return d.message.rfind("Duplicate skill name 'shared'", 0) == 0;
    });
    // Both loads report the shared duplicate, so a list that was not cleared by the reload would
    // count 2.
    EXPECT_EQ(dup, 1u);
}

// Missing skill folders are normal and give an empty list. An unreadable folder below an existing
// one is an error, because skills in it would otherwise vanish silently.
TEST_F(SkillLoad, MissingFoldersAndUnreadableSubfolder) {
    auto m = SkillManager::create();
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->list().empty());

    write(proj() / "ok" / "SKILL.md", skill("ok"));
    fs::create_directories(proj() / "locked");
    fs::permissions(proj() / "locked", fs::perms::none);
    // Root reads every folder: the load runs in a child without that power.
    const bool failed_as_a_walk_error = tarnel_testsupport::in_child_without_file_privileges([&] {
        auto r = m->reload();
        // The child's verdict comes back as one bool and is asserted in the parent. The child
        // works on its own copy of the manager, so this reload leaves the parent's unchanged.
        return !r && r.error().kind() == mavo_ai_core::CoreError::Kind::FileWalk &&
               r.error().to_string().rfind("File walk error: ", 0) == 0;
    });
    // Opened again before the check so that the folder can be listed and removed during cleanup.
    fs::permissions(proj() / "locked", fs::perms::owner_all);
    EXPECT_TRUE(failed_as_a_walk_error) << "an unreadable subfolder fails the reload with a walk error";
}

// Puts files that could stall or crash a reader next to one good skill, which must be the only one
// loaded.
TEST_F(SkillLoad, HostileFilesNeitherHangNorFailTheLoad) {
    // Nine levels of aliases stand for 9^9 nodes.
    std::string bomb = "---\nname: bomb\ndescription: d\nmetadata:\n  l0: &l0 [x, x, x, x, x, x, x, x, x]\n";
    // Each level names the previous one nine times. The first holds 9 items, the second stands for
    // 81 and the ninth for 9^9 = 387,420,489, although the file itself stays small.
    for (int i = 1; i < 9; ++i) {
        std::string prev = "*l" + std::to_string(i - 1);
        bomb += "  l" + std::to_string(i) + ": &l" + std::to_string(i) + " [" + prev + ", " + prev + ", " + prev +
                ", " + prev + ", " + prev + ", " + prev + ", " + prev + ", " + prev + ", " + prev + "]\n";
    }
    bomb += "---\nbody\n";
    write(proj() / "bomb" / "SKILL.md", bomb);
    // Five thousand unclosed brackets ask for as many nested sequences. The parser has to refuse
    // them without using up the stack.
    write(proj() / "deep.md", "---\nname: deep\ndescription: " + std::string(5000, '[') + "\n---\n");
    write(proj() / "bad-utf8.md", "---\nname: bad\ndescription: \xff\xfe\n---\n");
    write(proj() / "ok" / "SKILL.md", skill("ok", "", "<b>&amp; 早报 😀</b>"));
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so
    // treating pipe.md as a plain file would hang the load.
    ASSERT_EQ(::mkfifo((proj() / "pipe.md").c_str(), 0600), 0);
    // The name matches but it is a folder, so it must not be read as a skill.
    fs::create_directories(proj() / "folder.md");

    auto m = SkillManager::create();
    ASSERT_TRUE(m) << m.error().to_string();
    EXPECT_EQ(m->list().size(), 1u);
    EXPECT_EQ(m->get("ok")->content, "<b>&amp; 早报 😀</b>");
    EXPECT_EQ(m->get("bad"), nullptr);
    // The exact text shows that the alias limit stopped the bomb, not some other parse error.
    bool limited = std::any_of(m->diagnostics().begin(), m->diagnostics().end(), [](const SkillDiagnostic& d) {
        return d.message == "Failed to parse frontmatter: repetition limit exceeded";
    });
    EXPECT_TRUE(limited);
}

TEST(SkillFrontmatter, AliasesMayNotMultiplyTheText) {
    // 100 KB behind one anchor, named a thousand times: 100 MB once read.
    std::string fan = "---\nname: fan\ndescription: d\nmetadata: &big \"" + std::string(100 * 1024, 'a') +
                      "\"\nread_when: [" ;
    // Puts the separator before every item but the first, giving "*big, *big" and so on inside the
    // brackets.
    for (int i = 0; i < 1000; ++i) fan += i ? ", *big" : "*big";
    fan += "]\n---\nbody\n";
    // The limit must act on the expanded size: the source is little more than 100 KB, but the
    // aliases stand for 1000 times 102,400 bytes.
    auto r = parse_frontmatter(fan);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "repetition limit exceeded");
    // A few repeats of a short anchor are as welcome as ever.
    auto small = parse_frontmatter("---\nname: s\ndescription: &d the same words\nread_when: [*d, *d, *d]\n---\n");
    ASSERT_TRUE(small.has_value()) << small.error();
    EXPECT_EQ(small->first.read_when, (std::vector<std::string>(3, "the same words")));
    // So is a long text written out in full.
    std::string long_text = std::string(300 * 1024, 'w');
    // This text is three times as long as the anchored one above and still passes, so the limit
    // counts what aliases repeat and not the length of the file.
    auto full = parse_frontmatter("---\nname: l\ndescription: " + long_text + "\n---\n");
    ASSERT_TRUE(full.has_value()) << full.error();
    EXPECT_EQ(full->first.description, long_text);
}

// If the mark were left in place, the first line would not equal three hyphens. The second
// delimiter would then open the front matter, and "Body" would be parsed as YAML. The settings
// reader, by contrast, refuses text that begins with these bytes.
TEST(SkillFrontmatter, AByteOrderMarkBeforeTheFirstLineIsSkipped) {
    auto r = parse_frontmatter("\xEF\xBB\xBF---\r\nname: bom\r\ndescription: saved by Notepad\r\n---\r\nBody\r\n");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->first.name, "bom");
    EXPECT_EQ(r->second, "Body");
}

// A skill is rendered only if it is selected by its exact name, has auto_inject set and does not
// disable model invocation. The hidden skill sets both flags, and the disabling one wins.
TEST(SkillPromptBlock, BytesAndSelection) {
    // Designated initializers must follow the order in which Skill declares its members, so
    // reordering those breaks these lines at compile time.
    Skill a{.name = "A&'b\"", .description = "use <x> & y", .file_path = "/s/a/SKILL.md",
            .read_when = {"when <1>", "two"}, .auto_inject = true};
    Skill plain{.name = "plain", .description = "d", .file_path = "/s/p.md", .auto_inject = true};
    Skill manual{.name = "manual", .description = "d", .file_path = "/m", .auto_inject = false};
    Skill hidden{.name = "hidden", .description = "d", .file_path = "/h", .disable_model_invocation = true,
                 .auto_inject = true};
    std::vector<const Skill*> all = {&plain, &a, &manual, &hidden};

    // With nothing to show the result is an empty string, without the introduction or an empty
    // skills element.
    EXPECT_EQ(prompt_block(all, {}), "");
    // Each of the three names fails for its own reason: manual lacks auto_inject, hidden is
    // disabled, and PLAIN differs in case.
    EXPECT_EQ(prompt_block(all, {"manual", "hidden", "PLAIN"}), "");

    // The read_when element appears only for a skill that has scenarios, so plain goes straight
    // from its description to its path.
    std::string expected =
        "\nThe following skills provide specialized instructions for specific tasks.\n"
        "Use the read tool to load a skill's file when the task matches its description.\n"
        "When a skill file references a relative path, resolve it against the skill directory.\n"
        "\n"
        "<skills>\n"
        "  <skill name=\"plain\">\n"
        "    <description>d</description>\n"
        "    <file_path>/s/p.md</file_path>\n"
        "  </skill>\n"
        "  <skill name=\"A&amp;&apos;b&quot;\">\n"
        "    <description>use &lt;x&gt; &amp; y</description>\n"
        "    <read_when>\n"
        "      <scenario>when &lt;1&gt;</scenario>\n"
        "      <scenario>two</scenario>\n"
        "    </read_when>\n"
        "    <file_path>/s/a/SKILL.md</file_path>\n"
        "  </skill>\n"
        "</skills>\n";
    // The selection names A&'b" first, yet plain is rendered first: the order follows the list of
    // skills, not the selection. The names in the selection are matched unescaped.
    EXPECT_EQ(prompt_block(all, {"A&'b\"", "plain", "manual", "hidden"}), expected);
    // Escaping is not idempotent, since the ampersand of an existing entity is escaped again. Text
    // must therefore pass through it exactly once.
    EXPECT_EQ(xml_escape("&lt;"), "&amp;lt;");
}

}  // namespace skills_test

// Format detection and the extraction chain: Pandoc (a stand-in script first
// in PATH, then the real one), the built-in readers and the plain text.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "document_fixtures.hpp"
#include "log_capture.hpp"
#include "mavo_ai_core/wiki/document_extractor.hpp"
#include "mavo_base/fs/folders.hpp"
#include "mavo_base/process/process.hpp"

namespace dx = mavo_ai_core::wiki::document_extractor;
namespace fs = std::filesystem;
using dx::DocumentFormat;
using dx::ExtractionMethod;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace wiki_document_extractor_test {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Keeps empty lines, which calls() needs as separators, and adds none for a final line break:
// "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Letter case is ignored but nothing is trimmed: "DocX" is accepted, while "pdf " with a space and
// ".pdf" with its dot are not. The caller therefore has to pass the bare extension, as
// path_extension returns it.
TEST(DocumentFormat, Detection) {
    struct Case {
        const char* ext;
        DocumentFormat format;
    } cases[] = {
        {"pdf", DocumentFormat::Pdf},       {"PDF", DocumentFormat::Pdf},
        {"docx", DocumentFormat::Docx},     {"DocX", DocumentFormat::Docx},
        {"doc", DocumentFormat::Doc},       {"txt", DocumentFormat::Txt},
        {"md", DocumentFormat::Markdown},   {"MD", DocumentFormat::Markdown},
        {"markdown", DocumentFormat::Markdown}, {"rtf", DocumentFormat::Rtf},
        {"html", DocumentFormat::Html},     {"htm", DocumentFormat::Html},
        {"EML", DocumentFormat::Eml},       {"", DocumentFormat::Unsupported},
        {"gz", DocumentFormat::Unsupported}, {"pdf ", DocumentFormat::Unsupported},
        {".pdf", DocumentFormat::Unsupported}, {"xlsx", DocumentFormat::Unsupported},
        {"MARKDOWN", DocumentFormat::Markdown}, {"HTM\u0130", DocumentFormat::Unsupported},
    };
    for (const auto& c : cases) EXPECT_EQ(dx::detect_format(c.ext), c.format) << c.ext;
    // These names also end up in log lines and errors, such as "(format: Docx)" and "Unsupported
    // format: Unsupported" in the tests below, so changing one changes those texts too.
    EXPECT_EQ(dx::to_string(DocumentFormat::Markdown), "Markdown");
    EXPECT_EQ(dx::to_string(DocumentFormat::Unsupported), "Unsupported");
    EXPECT_EQ(dx::to_string(ExtractionMethod::PlainCopy), "PlainCopy");
}

// No extension and an empty one are different results: "README" gives nullopt, "a." gives an empty
// string. A dot that starts the name does not count, so ".eml" has no extension, but in "..eml"
// the second dot does. An extension that is not valid UTF-8 comes back as an empty string.
TEST(DocumentFormat, PathExtension) {
    struct Case {
        const char* path;
        std::optional<std::string> ext;
    } cases[] = {
        {"Report.PDF", "PDF"}, {"dir.d/archive.tar.gz", "gz"}, {"README", std::nullopt},
        {".eml", std::nullopt}, {"..", std::nullopt},  {"..eml", "eml"},
        {"a.", ""},            {"/x/y/notes.markdown", "markdown"}, {"dir/", std::nullopt},
        {"bad.\xFF", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(dx::path_extension(c.path), c.ext) << c.path;
}

// A stand-in "pandoc" first in PATH. It records every call's arguments (one
// per line, a blank line after each call) and acts as the test says.
class ChainTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto d = mavo_base::fs::create_temp_dir("tarnel-chain-test-");
        ASSERT_TRUE(d);
        dir_ = *d;
        fs::create_directories(dir_ / "bin");
        fs::create_directories(dir_ / "docs");
        if (const char* p = std::getenv("PATH")) old_path_ = p;
        calls_ = dir_ / "calls.log";
    }
    // PATH belongs to the whole process. Left changed, it would point later tests at a deleted
    // folder, and the tests with the real Pandoc would not find it.
    void TearDown() override {
        ::setenv("PATH", old_path_.c_str(), 1);
        fs::remove_all(dir_);
    }
    // `version` and `convert` are shell snippets run for "--version" and for
    // a conversion.
    void stand_in(const std::string& convert, const std::string& version = "exit 0") {
        // The default version snippet exits, so a probe ends before the conversion snippet is
        // reached. A version snippet that did not exit would run on into the conversion. The
        // system folders stay in PATH behind bin/, because the snippets use commands such as
        // sleep, mkdir and stat.
        const fs::path script = dir_ / "bin" / "pandoc";
        // The stream is a temporary, so the script is flushed and closed at the end of this
        // statement, before it is made executable and can be started.
        std::ofstream(script) << "#!/bin/sh\n"
                              << "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << calls_.string() << "'; done\n"
                              << "echo >> '" << calls_.string() << "'\n"
                              << "if [ \"$1\" = --version ]; then " << version << "; fi\n"
                              << convert << "\n";
        // Without the execute permission the script could not be started as a program from PATH.
        fs::permissions(script, fs::perms::owner_all);
        ::setenv("PATH", ((dir_ / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
    }
    // PATH then holds just the test's own bin/, which is empty as long as stand_in() has not been
    // called, so an installed Pandoc is not found either.
    void no_pandoc() { ::setenv("PATH", (dir_ / "bin").c_str(), 1); }
    // The argument lists of the calls made so far.
    std::vector<std::vector<std::string>> calls() const {
        // Starts with one open list; a blank line closes it and opens the next. The log
        // "--version\n\n" gives {"--version"} and an empty list, and the empty one is dropped at
        // the end. With no log the single open list is dropped and the result is empty. This
        // relies on arguments that are not empty and hold no line break, since an empty one would
        // read as the end of a call.
        std::vector<std::vector<std::string>> out(1);
        for (const auto& l : lines_of(slurp(calls_))) {
            if (l.empty()) out.emplace_back();
            else out.back().push_back(l);
        }
        out.pop_back();
        return out;
    }
    // Writes the bytes unchanged, so tests can use invalid UTF-8 and exact line ends. A second
    // call with the same name replaces the file.
    fs::path doc(const std::string& name, const std::string& bytes) {
        const fs::path p = dir_ / "docs" / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    fs::path dir_, calls_;
    std::string old_path_;
};

TEST_F(ChainTest, UnsupportedFailsBeforeAnything) {
    stand_in("echo converted");
    tarnel_test::LogCapture log;
    struct Case {
        const char* name;
        const char* error;
    } cases[] = {
        {"archive.tar.gz", "Unsupported document format: .gz"},
        {"README", "Unsupported document format: ."},
        {".eml", "Unsupported document format: ."},
        {"Sheet.XLSX", "Unsupported document format: .XLSX"},
    };
    for (const auto& c : cases) {
        auto r = dx::extract_document(doc(c.name, "data"), std::nullopt);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error);
    }
    // Not even the "Extracting document" line is logged for a rejected format.
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(calls().empty());
}

TEST_F(ChainTest, PandocSuccessWithExactArguments) {
    stand_in("printf 'converted **text**\\n\\n'");
    const fs::path media = dir_ / "media" / "deep";
    const fs::path p = doc("Report.docx", "not really a docx");
    tarnel_test::LogCapture log;
    auto r = dx::extract_document(p, media);
    ASSERT_TRUE(r) << r.error();
    // Pandoc's output is passed on untrimmed, with both line breaks at its end.
    EXPECT_EQ(r->text, "converted **text**\n\n");
    EXPECT_EQ(r->method, ExtractionMethod::Pandoc);
    EXPECT_EQ(r->format, DocumentFormat::Docx);
    EXPECT_TRUE(fs::is_directory(media));
    auto c = calls();
    // One probe with "--version" and then one conversion.
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0], std::vector<std::string>{"--version"});
    // Pandoc writes into a private folder of its own, never into the media
    // folder itself.
    ASSERT_EQ(c[1].size(), 9u);
    ASSERT_THAT(c[1][6], StartsWith("--extract-media="));
    // "--extract-media=" is 16 characters long, so the rest is the folder name.
    const fs::path used = c[1][6].substr(16);
    EXPECT_EQ(used.parent_path(), mavo_base::fs::temp_dir());
    // The private folder is removed before extract_document returns, so no caller may rely on
    // paths inside it.
    EXPECT_FALSE(fs::exists(used));
    // The folder's name differs from run to run. It is cut off here so that the whole argument
    // list can be compared exactly. The "--" in that list ends the options, so that a document
    // path beginning with a dash would not be read as one.
    c[1][6] = "--extract-media=";
    EXPECT_EQ(c[1], (std::vector<std::string>{"-f", "docx", "-t", "markdown", "--wrap=none", "--sandbox",
                                              "--extract-media=", "--", p.string()}));
    EXPECT_EQ(log.count("Extracting document: " + p.string() + " (format: Docx)"), 1u);
    EXPECT_EQ(log.count("Extracting Docx with Pandoc from: " + p.string()), 1u);
    EXPECT_EQ(log.count("Successfully extracted with Pandoc"), 1u);
}

TEST_F(ChainTest, InputNamesPerFormat) {
    stand_in("exit 0");
    struct Case {
        const char* name;
        const char* input;
    } cases[] = {{"a.pdf", "pdf"}, {"a.doc", "doc"}, {"a.txt", "plain"}, {"a.md", "markdown"},
                 {"a.rtf", "rtf"}, {"a.htm", "html"}};
    for (const auto& c : cases) {
        // Starts a fresh log for this round; otherwise calls()[1] would still be the conversion of
        // the first case.
        fs::remove(calls_);
        auto r = dx::extract_document(doc(c.name, "x"), dir_ / "m");
        ASSERT_TRUE(r) << c.name;
        // Exit code 0 and nothing written: an empty text from Pandoc.
        EXPECT_EQ(r->text, "");
        EXPECT_EQ(r->method, ExtractionMethod::Pandoc);
        ASSERT_EQ(calls().size(), 2u);
        // Argument 0 is "-f", so argument 1 is the input format. PDF and DOC are handed to Pandoc
        // under their own names as well; it is left to Pandoc to refuse them.
        EXPECT_EQ(calls()[1][1], c.input);
    }
}

// A failed conversion: the error text carries Pandoc's standard error as it
// is (invalid UTF-8 replaced), the warning has the prefix twice, and the
// built-in reader answers.
TEST_F(ChainTest, PandocFailureFallsBackToBuiltInReader) {
    // The shell's printf turns \377 into the byte 0xFF, which cannot occur in UTF-8 and comes back
    // as U+FFFD. Exit code 3 is what marks the conversion as failed.
    stand_in("printf 'bad input\\377 here\\n' >&2; exit 3");
    const fs::path txt = doc("notes.txt", "plain notes\r\n");
    // Called directly, the Pandoc step returns its own error with one prefix. Inside the chain the
    // same error is logged behind the chain's prefix, which is why the line checked further down
    // has it twice.
    auto direct = dx::extract_with_pandoc(txt, DocumentFormat::Txt, dir_ / "m");
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error(), "Pandoc extraction failed: bad input\uFFFD here\n");

    tarnel_test::LogCapture log;
    auto r = dx::extract_document(txt, dir_ / "m");
    ASSERT_TRUE(r);
    // The carriage return is still there: the text reader does not change line ends.
    EXPECT_EQ(r->text, "plain notes\r\n");
    EXPECT_EQ(r->method, ExtractionMethod::Native);
    EXPECT_EQ(log.count("Pandoc extraction failed: Pandoc extraction failed: bad input"), 1u);

    // The page draws a line and shows no text. The expected text is then the page's drawing
    // instructions themselves, under the page heading.
    const fs::path pdf = doc("scan.pdf", tarnel_test::pdf_bytes({"0 0 m 100 100 l S"}));
    auto p = dx::extract_document(pdf, std::nullopt);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->method, ExtractionMethod::Native);
    EXPECT_EQ(p->format, DocumentFormat::Pdf);
    EXPECT_EQ(p->text, "# Extracted from PDF\n\n\n## Page 1\n\n\n0 0 m 100 100 l S\n");
}

// A conversion that hangs is ended after the time limit, with everything it
// started, and the chain goes on.
TEST_F(ChainTest, PandocHangIsEndedAfterTheTimeLimit) {
    const fs::path pidfile = dir_ / "child.pid";
    // The script starts a second process in the background, notes its id and waits for it. Ending
    // the shell alone would leave the sleep running, which is what the check at the end looks for.
    stand_in("sleep 300 & echo $! > '" + pidfile.string() + "'; wait");
    const fs::path md = doc("n.md", "# Notes\n");
    const auto start = std::chrono::steady_clock::now();
    tarnel_test::LogCapture log;
    // The limit of 1500 milliseconds appears in the warning as "1.5 seconds". The version probe
    // exits at once, so it is the conversion that runs into the limit.
    auto r = dx::extract_document(md, dir_ / "m", std::chrono::milliseconds(1500));
    // Sixty seconds leaves room for a slow machine but is far below the 300 seconds of the sleep,
    // so a chain that waited for the child would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, "# Notes\n");
    EXPECT_EQ(r->method, ExtractionMethod::Native);
    EXPECT_EQ(log.count("Pandoc extraction failed: Pandoc extraction failed: pandoc did not finish within 1.5 "
                        "seconds and was stopped"),
              1u);
    // The stand-in's own child went with it.
    const std::string pid = lines_of(slurp(pidfile)).at(0);
    // The process may disappear a moment after the kill, so this looks again for up to 100 times
    // 20 milliseconds, about two seconds.
    for (int i = 0; i < 100 && fs::exists("/proc/" + pid); ++i) ::usleep(20'000);
    // In /proc/<pid>/stat the state letter follows the process name in parentheses. ") Z" is a
    // zombie: the process has ended, but its parent has not collected it yet, which counts as
    // stopped.
    bool zombie_or_gone = !fs::exists("/proc/" + pid) || slurp("/proc/" + pid + "/stat").find(") Z") != std::string::npos;
    EXPECT_TRUE(zombie_or_gone) << pid;
}

TEST_F(ChainTest, VersionProbeFailureSkipsPandoc) {
    // The probe exits with 1 before the script reaches "echo converted", so a result with that
    // text could come only from a chain that ignored the probe.
    stand_in("echo converted", "exit 1");
    const fs::path md = doc("n.markdown", "text");
    tarnel_test::LogCapture log;
    auto r = dx::extract_document(md, dir_ / "m");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->method, ExtractionMethod::Native);
    EXPECT_EQ(r->format, DocumentFormat::Markdown);
    // The probe is the single call; no conversion follows it.
    EXPECT_EQ(calls().size(), 1u);
    EXPECT_EQ(log.count("Pandoc not available"), 1u);
    // The media folder is created in the Pandoc step, so a skipped step must not leave an empty
    // one behind.
    EXPECT_FALSE(fs::exists(dir_ / "m"));
}

TEST_F(ChainTest, MailNeverGoesToPandoc) {
    stand_in("echo converted");
    // The upper-case extension also checks that mail is recognised whatever the case.
    const fs::path eml = doc("mail.EML", "Subject: Hi\nFrom: a@b\n\nBody");
    tarnel_test::LogCapture log;
    auto r = dx::extract_document(eml, dir_ / "m");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, "# Email: Hi\n\n**From:** a@b\n\n---\n\nBody\n");
    EXPECT_EQ(r->method, ExtractionMethod::Native);
    EXPECT_EQ(r->format, DocumentFormat::Eml);
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(log.count("Pandoc not available"), 1u);
    auto direct = dx::extract_with_pandoc(eml, DocumentFormat::Eml, std::nullopt);
    EXPECT_EQ(direct.error(), "Pandoc extraction is not used for .eml files");
    // The format argument decides here, not the file name: the same .eml path now gives the error
    // for an unsupported format.
    auto unsupported = dx::extract_with_pandoc(eml, DocumentFormat::Unsupported, std::nullopt);
    EXPECT_EQ(unsupported.error(), "Unsupported format: Unsupported");
    EXPECT_TRUE(calls().empty());
}

TEST_F(ChainTest, WithoutPandoc) {
    no_pandoc();
    EXPECT_FALSE(dx::pandoc_available());
    // This calls the step directly, so the failed start itself is reported. The chain would have
    // stopped at the probe and gone on to its own readers.
    auto not_started = dx::extract_with_pandoc(doc("a.html", "x"), DocumentFormat::Html, std::nullopt);
    EXPECT_EQ(not_started.error(), "Failed to execute pandoc: No such file or directory (os error 2)");

    // What is left for a format once Pandoc is gone. HTML falls through to the plain copy and
    // keeps its tags and entities. RTF fails although its bytes are valid text, so the plain copy
    // does not serve every format. The lone byte 0xE9 is not valid UTF-8 and makes both the text
    // and the HTML case fail.
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<ExtractionMethod> method;  // none: the final failure
    } cases[] = {
        {"page.htm", "<p>Hello &amp; <b>bye</b></p>\r\n", ExtractionMethod::PlainCopy},
        {"old.doc", "\xD0\xCF\x11\xE0 binary", std::nullopt},
        {"styled.rtf", "{\\rtf1 Hello}", std::nullopt},
        {"notes.txt", "exact\r\n bytes \xE2\x9C\x93", ExtractionMethod::Native},
        {"latin1.txt", "caf\xE9", std::nullopt},
        {"latin1.html", "caf\xE9", std::nullopt},
        {"nozip.docx", "not a zip", std::nullopt},
        {"notpdf.pdf", "not a pdf", std::nullopt},
    };
    for (const auto& c : cases) {
        const fs::path p = doc(c.name, c.bytes);
        tarnel_test::LogCapture log;
        auto r = dx::extract_document(p, dir_ / "m");
        if (c.method) {
            ASSERT_TRUE(r) << c.name << ": " << r.error();
            // For both the built-in text reader and the plain copy the result must equal the file
            // byte for byte.
            EXPECT_EQ(r->text, c.bytes) << c.name;
            EXPECT_EQ(r->method, *c.method) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            // The final error names just the path. Why the steps failed can be read only in the
            // log.
            EXPECT_EQ(r.error(), "All extraction methods failed for: " + p.string());
        }
    }
    const fs::path missing = dir_ / "docs" / "gone.txt";
    tarnel_test::LogCapture log;
    // The format comes from the name alone, so a missing file gets past the format check and fails
    // in the readers. The built-in reader and the plain copy log one warning apiece, in different
    // words.
    auto r = dx::extract_document(missing, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "All extraction methods failed for: " + missing.string());
    EXPECT_EQ(log.count("Built-in extraction failed: Failed to read text file: No such file or directory"), 1u);
    EXPECT_EQ(log.count("Failed to read file: No such file or directory (os error 2)"), 1u);
    // Pandoc was never there to write media.
    EXPECT_FALSE(fs::exists(dir_ / "m"));
}

TEST_F(ChainTest, MediaFolderThatIsAFileFailsThePandocStep) {
    stand_in("echo converted");
    // A regular file where a folder is needed makes creating the folder fail, whatever rights the
    // test runs with. The direct call names the file itself, the chain a folder below it.
    const fs::path blocker = doc("blocker", "file");
    const fs::path txt = doc("t.txt", "kept text");
    auto direct = dx::extract_with_pandoc(txt, DocumentFormat::Txt, blocker);
    ASSERT_FALSE(direct);
    EXPECT_THAT(direct.error(), StartsWith("Failed to create media directory: "));
    tarnel_test::LogCapture log;
    auto r = dx::extract_document(txt, blocker / "sub");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, "kept text");
    EXPECT_EQ(r->method, ExtractionMethod::Native);
    // The prefix stands here once, because this error does not come from a Pandoc run and does not
    // bring a prefix of its own.
    EXPECT_EQ(log.count("Pandoc extraction failed: Failed to create media directory: "), 1u);
    // Only the version probes ran.
    for (const auto& c : calls()) EXPECT_EQ(c, std::vector<std::string>{"--version"});
}

// Without a media folder Pandoc gets a private temporary folder, never the
// working folder, and the folder is gone afterwards.
TEST_F(ChainTest, NoMediaFolderUsesAPrivateTemporaryFolder) {
    const fs::path seen = dir_ / "seen";
    // The script picks its folder out of the arguments by stripping the option name and leaves a
    // picture there, so the cleanup has to remove a folder with content. It writes the folder's
    // mode to a file outside, because the folder is gone when the test looks.
    stand_in("for a in \"$@\"; do case \"$a\" in --extract-media=*) d=\"${a#--extract-media=}\";; esac; done; "
             "mkdir -p \"$d/media\" && echo img > \"$d/media/image1.png\" && stat -c %a \"$d\" > '" +
             seen.string() + "'; echo ok");
    const fs::path work = dir_ / "work";
    fs::create_directories(work);
    const fs::path old_cwd = fs::current_path();
    // An empty working folder would show anything written to a relative path.
    fs::current_path(work);
    auto r = dx::extract_document(doc("w.docx", "x"), std::nullopt);
    // The working folder is shared by the whole process. It is put back before the assertions,
    // since a failing ASSERT leaves the test at once.
    fs::current_path(old_cwd);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->method, ExtractionMethod::Pandoc);
    EXPECT_TRUE(fs::is_empty(work));
    const auto c = calls();
    ASSERT_EQ(c.size(), 2u);
    const std::string arg = c[1][6];
    ASSERT_THAT(arg, StartsWith("--extract-media="));
    const fs::path used = arg.substr(16);
    EXPECT_EQ(used.parent_path(), mavo_base::fs::temp_dir());
    EXPECT_THAT(used.filename().string(), StartsWith("tarnel-pandoc-media-"));
    // Mode 700: no other user can list or enter the folder while Pandoc writes the document's
    // pictures there.
    EXPECT_EQ(lines_of(slurp(seen)).at(0), "700");
    EXPECT_FALSE(fs::exists(used));
}

// What Pandoc took out of a document is brought into the media folder, the
// text naming it there; a media folder that leads out of the folder it must
// stay in (a link on the way) is refused before Pandoc runs, and a file
// already there is never written over.
TEST_F(ChainTest, PicturesAreBroughtIntoTheMediaFolderInsideItsWiki) {
    // Acts like Pandoc with two pictures, one of them in a subfolder, and prints a text that links
    // them by their paths in the private folder. The commands are joined by &&, so a failed step
    // gives a failed conversion and not a half-made result.
    stand_in("for a in \"$@\"; do case \"$a\" in --extract-media=*) d=\"${a#--extract-media=}\";; esac; done; "
             "mkdir -p \"$d/media/sub\" && printf one > \"$d/media/image1.png\" && printf two > \"$d/media/sub/b.png\" "
             "&& printf '![](%s/media/image1.png) ![](%s/media/sub/b.png)\\n' \"$d\" \"$d\"");
    const fs::path wiki = dir_ / "wiki";
    const fs::path outside = dir_ / "outside";
    fs::create_directories(wiki / "raw");
    fs::create_directories(outside);
    const fs::path media = wiki / "raw" / "x.docx_media";
    // The last argument is the folder that the media folder must not lead out of.
    auto r = dx::extract_document(doc("x.docx", "x"), media, dx::kPandocTimeLimit, wiki);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->method, ExtractionMethod::Pandoc);
    // The private folder's path in the links is replaced by the media folder's, and the part below
    // it stays: "<private>/media/sub/b.png" becomes "<media>/media/sub/b.png".
    EXPECT_EQ(r->text, "![](" + media.string() + "/media/image1.png) ![](" + media.string() + "/media/sub/b.png)\n");
    EXPECT_EQ(slurp(media / "media" / "image1.png"), "one");
    EXPECT_EQ(slurp(media / "media" / "sub" / "b.png"), "two");

    // The same media folder again: what is there stays, and the extraction
    // fails rather than name pictures that are not its own.
    auto again = dx::extract_document(doc("y.docx", "y"), media, dx::kPandocTimeLimit, wiki);
    ASSERT_FALSE(again);
    EXPECT_THAT(again.error(), StartsWith("Failed to store the document's media: "));
    EXPECT_EQ(slurp(media / "media" / "image1.png"), "one");

    // raw/ is now a link out of the wiki.
    fs::rename(wiki / "raw", dir_ / "raw-was");
    // The string in media is unchanged, but it now resolves to a place under outside/. Comparing
    // path text alone would not notice this.
    fs::create_directory_symlink(outside, wiki / "raw");
    // A direct call, so that the step's own error can be checked rather than what the chain makes
    // of it.
    auto led = dx::extract_with_pandoc(doc("z.docx", "z"), DocumentFormat::Docx, media, dx::kPandocTimeLimit, wiki);
    ASSERT_FALSE(led);
    EXPECT_THAT(led.error(), StartsWith("Failed to create media directory: "));
    EXPECT_THAT(led.error(), HasSubstr("leads out of " + wiki.string()));
    // The refusal has to come before the folder is created: not even an empty x.docx_media may
    // appear behind the link.
    EXPECT_TRUE(fs::is_empty(outside));
}

// ---- The real Pandoc ----

class RealPandocTest : public ChainTest {
protected:
    // PATH is left as it was, so the installed Pandoc is used. A missing one fails the test
    // instead of skipping it.
    void SetUp() override {
        ChainTest::SetUp();
        ASSERT_TRUE(dx::pandoc_available()) << "pandoc is missing: scripts/setup.sh installs it";
    }
};

TEST_F(RealPandocTest, WordDocumentWithImage) {
    const fs::path png = doc("red.png", tarnel_test::png_bytes(4, 4));
    const fs::path md = doc("in.md", "---\ntitle: T\n---\n\nHello *world* 表.\n\n![dot](red.png)\n");
    // Pandoc itself builds the Word file from Markdown. The resource path is needed because the
    // picture is named relative to docs/, not to the working folder.
    mavo_base::process::Command make;
    make.argv = {"pandoc", md.string(), "--resource-path", (dir_ / "docs").string(), "-o",
                 (dir_ / "docs" / "in.docx").string()};
    auto made = mavo_base::process::run(make);
    ASSERT_TRUE(made && made->status.success());
    const fs::path media = dir_ / "media";
    auto r = dx::extract_document(dir_ / "docs" / "in.docx", media);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->method, ExtractionMethod::Pandoc);
    EXPECT_THAT(r->text, HasSubstr("Hello *world* 表."));
    EXPECT_THAT(r->text, HasSubstr("](" + media.string() + "/media/"));
    std::size_t images = 0;
    // The picture is recognised by its bytes, since its name inside the Word file need not be the
    // original one. Each match adds one, so a second copy would fail as well.
    for (const auto& e : fs::recursive_directory_iterator(media))
        if (e.is_regular_file()) images += slurp(e.path()) == slurp(png);
    EXPECT_EQ(images, 1u);
}

// A document that links a local file: with the sandbox Pandoc copies
// nothing of it into the media folder (and fetches no address).
TEST_F(RealPandocTest, LinkedLocalFilesStayOutside) {
    const fs::path secret = doc("secret.png", tarnel_test::png_bytes(2, 2));
    // One picture is an absolute local path, the other an address on this machine. Both are links,
    // so their content is not part of the document.
    const fs::path html = doc("page.html", "<p>look</p><img src=\"" + secret.string() +
                                               "\"><img src=\"http://127.0.0.1:9/x.png\">");
    const fs::path media = dir_ / "media";
    const auto start = std::chrono::steady_clock::now();
    auto r = dx::extract_document(html, media);
    // Guards against a conversion that hangs while trying to reach the address.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    ASSERT_TRUE(r) << r.error();
    EXPECT_THAT(r->text, HasSubstr("look"));
    // Either outcome is accepted, no media folder or one without the linked file's bytes.
    if (fs::exists(media))
        for (const auto& e : fs::recursive_directory_iterator(media))
            EXPECT_NE(slurp(e.path()), slurp(secret)) << e.path();
}

TEST_F(RealPandocTest, PdfGoesOnToTheBuiltInReader) {
    // Pandoc writes PDF but cannot read it, so with the real program a PDF reaches the built-in
    // reader through a failed conversion. Here the page does show text, and the reader returns the
    // words.
    const fs::path pdf = doc("r.pdf", tarnel_test::pdf_bytes({"BT /F1 12 Tf 72 700 Td (Real words) Tj ET"}));
    tarnel_test::LogCapture log;
    auto r = dx::extract_document(pdf, std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->method, ExtractionMethod::Native);
    EXPECT_THAT(r->text, HasSubstr("Real words"));
    EXPECT_EQ(log.count("Pandoc extraction failed: Pandoc extraction failed: "), 1u);
}

}  // namespace wiki_document_extractor_test

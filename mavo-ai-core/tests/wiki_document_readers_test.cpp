// The built-in PDF, Word and text readers: exact texts, bad input, and
// real-world files checked against pdftotext, qpdf and pandoc.

#include <chrono>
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
#include "wiki/document_extractor/common.hpp"

namespace dx = mavo_ai_core::wiki::document_extractor;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace tarnel_test;

namespace wiki_document_readers_test {

// Each test gets a temporary directory of its own, so fixed names such as bad.pdf can't collide
// between tests. A failed ASSERT in SetUp keeps the test body from running, so bodies may take
// dir_ as valid.
class ReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto d = mavo_base::fs::create_temp_dir("tarnel-reader-test-");
        ASSERT_TRUE(d);
        dir_ = *d;
    }
    void TearDown() override { fs::remove_all(dir_); }
    // The stream is a temporary that ends with its statement, so the bytes are flushed and the
    // file is closed before the path is returned. Writing a name again replaces the old content,
    // which the loops below rely on when they reuse one name for each case.
    fs::path write(const std::string& name, const std::string& bytes) {
        const fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    fs::path dir_;
};

// A tool that can't be run gives the runner's error text, and one that exits with a failure gives
// its standard error. Only a successful exit yields the output, so ASSERT_TRUE around a version
// call doubles as a check that the tool is installed.
std::expected<mavo_base::process::Output, std::string> run(std::vector<std::string> argv) {
    mavo_base::process::Command cmd;
    cmd.argv = std::move(argv);
    cmd.timeout = std::chrono::seconds(120);
    auto r = mavo_base::process::run(cmd);
    if (!r) return std::unexpected(r.error().text());
    if (!r->status.success()) return std::unexpected(r->err);
    return std::move(*r);
}

// Splits at any white space, so two texts compare equal whatever their line breaks, indentation or
// form feeds: "a  b\nc" gives a, b, c. The order and spelling of the words still count.
std::vector<std::string> words_of(std::string_view s) {
    std::vector<std::string> words;
    std::istringstream in{std::string(s)};
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// ---- PDF ----

TEST_F(ReaderTest, PdfTextLayerInPageOrder) {
    const auto p = write("t.pdf", pdf_bytes({"BT /F1 12 Tf 72 700 Td (First page words) Tj ET",
                                             "BT /F1 12 Tf 72 700 Td (Second page) Tj ET"},
                                            true));
    tarnel_test::LogCapture log;
    auto r = dx::extract_pdf(p);
    ASSERT_TRUE(r) << r.error();
    EXPECT_THAT(*r, StartsWith("# Extracted from PDF\n\n"));
    EXPECT_TRUE(r->ends_with("\n"));
    // The heading adds four words of its own, the lone # included, before the words of page one
    // and then page two.
    EXPECT_EQ(words_of(*r), (std::vector<std::string>{"#", "Extracted", "from", "PDF", "First", "page", "words",
                                                      "Second", "page"}));
    // The fallback logs this phrase when it starts, so a count of zero shows that the words came
    // from the text layer.
    EXPECT_EQ(log.count("trying the page streams"), 0u);
}

// No text layer (a scan): without a warning, the page streams' printable
// bytes with page headings; 10 bytes are too few, 11 are kept.
TEST_F(ReaderTest, PdfWithoutTextLayerReadsPageStreams) {
    // Both storage forms must give the same text, because the threshold is applied to the decoded
    // stream and not to the bytes in the file.
    for (const bool flate : {false, true}) {
        // Line feeds are not printable and vanish before counting. Page 3 becomes "q1 0 0 RGQ", 10
        // bytes, and is dropped; the extra space on page 4 gives "q1 0 0 RG Q", 11 bytes, which
        // stays. Page 2 has 3 bytes. A dropped page keeps its heading, so page numbers still match
        // the document.
        const auto p = write("scan.pdf", pdf_bytes({"0 0 m 100 100 l S", "q Q", "q\n1 0 0 RG\nQ", "q\n1 0 0 RG\n Q"},
                                                   flate));
        tarnel_test::LogCapture log;
        auto r = dx::extract_pdf(p);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r,
                  "# Extracted from PDF\n\n"
                  "\n## Page 1\n\n\n0 0 m 100 100 l S\n"
                  "\n## Page 2\n\n\n"
                  "\n## Page 3\n\n\n"
                  "\n## Page 4\n\n\nq1 0 0 RG Q\n")
            << (flate ? "flate" : "plain");
        EXPECT_EQ(log.count("trying the page streams"), 0u);
    }
}

// The second attempt on its own, with the example of a text page: exactly
// the printable bytes of the stream.
TEST(PdfPageStreams, ExactPieces) {
    auto r = dx::pdf_page_streams(pdf_bytes({"BT /F1 12 Tf (Hello) Tj ET", "q Q"}), "mem.pdf");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "# Extracted from PDF\n\n\n## Page 1\n\n\nBT /F1 12 Tf (Hello) Tj ET\n\n## Page 2\n\n\n");
    // With no pages there is not even a heading to write, and the result is an error instead of a
    // document holding only the title line.
    auto none = dx::pdf_page_streams(pdf_bytes({}), "empty.pdf");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "No text content extracted from PDF");
}

// The object reader is the second attempt, so its error is the one the caller sees, while the
// failure of the first attempt shows up only as one logged warning.
TEST_F(ReaderTest, PdfBadInput) {
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"not a pdf", "Just some text, no PDF at all.\n"},
        {"empty", ""},
        {"truncated header", "%PDF-1.4\n1 0 obj\n<<"},
    };
    for (const auto& c : cases) {
        // A new capture for each case, so the count of 1 below belongs to this file alone.
        tarnel_test::LogCapture log;
        auto r = dx::extract_pdf(write("bad.pdf", c.bytes));
        ASSERT_FALSE(r) << c.name;
        EXPECT_THAT(r.error(), StartsWith("Failed to load PDF with the object reader: ")) << c.name;
        EXPECT_EQ(log.count("trying the page streams"), 1u) << c.name;
    }
    // A missing file must come back as an error value with the system's reason, in the same form
    // as for unreadable content.
    auto missing = dx::extract_pdf(dir_ / "missing.pdf");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Failed to load PDF with the object reader: No such file or directory (os error 2)");
}

// A damaged text layer: the first attempt may fail or render, but the
// reader never crashes and answers with text or one of its error texts.
TEST_F(ReaderTest, PdfDamagedXrefStillReads) {
    std::string bytes = pdf_bytes({"BT /F1 12 Tf 72 700 Td (Recovered text) Tj ET"});
    // The closing "startxref" line contains the same letters, so this relies on find returning the
    // first match, the table itself. Ten bytes replace ten, which leaves the file size and the
    // position of everything after them unchanged.
    const auto xref = bytes.find("xref\n");
    bytes.replace(xref + 20, 10, "9999999999");
    auto r = dx::extract_pdf(write("damaged.pdf", bytes));
    ASSERT_TRUE(r) << r.error();
    // Holds for either attempt: the text layer gives the words, and the raw page stream contains
    // them inside its Tj operator.
    EXPECT_THAT(*r, HasSubstr("Recovered"));
}

// A compressed stream object of `bytes` bytes of spaces after `head`: a few
// kilobytes that inflate to as much as one likes.
std::string flate_stream(const std::string& dict, const std::string& head, std::size_t bytes) {
    const std::string plain = head + std::string(bytes, ' ');
    // compressBound is the worst-case size for this input. compress2 takes the capacity in len and
    // puts the real length there, so the buffer must be cut to len afterwards, or unused zero
    // bytes would follow the data.
    std::string z(compressBound(plain.size()), '\0');
    uLongf len = z.size();
    compress2(reinterpret_cast<Bytef*>(z.data()), &len, reinterpret_cast<const Bytef*>(plain.data()), plain.size(),
              9);
    z.resize(len);
    // The Length entry is the compressed size, as PDF requires. Nothing in the dictionary reveals
    // the inflated size, so a checker has to find it by decoding.
    return fmt::format("<< {} /Length {} /Filter /FlateDecode >>\nstream\n", dict, z.size()) + z + "\nendstream";
}

// Each stream a text reader may decode is bounded, and so is their sum;
// images, which they never decode, and unfiltered streams, no larger than
// the file, are not counted.
TEST(PdfInflation, BoundPerStreamAndPerDocument) {
    // 65536 bytes for each stream and 102400 for the document. These small bounds keep the cases
    // quick, and the refusal texts below spell out the same numbers.
    const dx::PdfInflationLimits small{64 * 1024, 100 * 1024};
    const std::string text = "BT /F1 12 Tf 72 700 Td (Words) Tj ET\n";
    // The text is 37 bytes, so page(30000) inflates to 30037: two of them make 60074 and pass both
    // bounds. Three of page(40000) make 120111, each within the stream bound but together over the
    // document bound. page(70000) exceeds the stream bound, yet passes when stored without a
    // filter.
    const auto page = [&](std::size_t spaces) { return text + std::string(spaces, ' '); };
    // One MiB of inflated data, sixteen times the stream bound; only its image subtype keeps it
    // from being refused. The font case below has the same size without that subtype and is
    // refused.
    const std::string image_bomb =
        flate_stream("/Type /XObject /Subtype /Image /Width 1 /Height 1 /BitsPerComponent 8", "", 1 << 20);
    struct Case {
        const char* name;
        std::string pdf;
        std::string refusal;  // empty: read
    } cases[] = {
        {"within", pdf_bytes({page(30000), page(30000)}, true), ""},
        {"one stream over", pdf_bytes({page(30000), page(1 << 20)}, true),
         "PDF not read: its object 7 0 inflates to more than 65536 bytes"},
        {"an unfiltered stream is as large as its file", pdf_bytes({page(70000)}, false), ""},
        {"sum over", pdf_bytes({page(40000), page(40000), page(40000)}, true),
         "PDF not read: its streams inflate to more than 102400 bytes in all"},
        {"an image bomb is never counted", pdf_bytes({page(30000)}, true, {image_bomb}), ""},
        {"a font bomb is", pdf_bytes({page(100)}, true, {flate_stream("/Length1 5", "", 1 << 20)}),
         "PDF not read: its object 6 0 inflates to more than 65536 bytes"},
    };
    for (const auto& c : cases) {
        // The object number in a refusal must name the stream at fault: 7 is the content of the
        // second page of two, 6 the extra stream added to a one-page file.
        auto r = dx::pdf_inflation_check(c.pdf, "mem.pdf", small);
        if (c.refusal.empty()) {
            EXPECT_TRUE(r) << c.name << ": " << r.error();
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), c.refusal) << c.name;
        }
    }
    // Not a PDF: the check passes it on to the readers, which say why.
    EXPECT_TRUE(dx::pdf_inflation_check("not a pdf", "x.pdf", small));
}

// A small file whose page inflates past the default bound is refused
// unread, and the import chain hands that reason to the user instead of
// its general failure. (Before, it was inflated and read whole: 2 MB of such
// a file took minutes and gigabytes.)
TEST_F(ReaderTest, PdfBombIsRefusedWithItsReason) {
    // Default limits, as extract_pdf is called without any. Taking per_stream from here lets the
    // test file grow with the default, but the refusal text below has 64 MiB written out and must
    // be changed along with it.
    const dx::PdfInflationLimits bounds;
    // The first page is harmless and readable, so a refusal also shows that no partial text is
    // returned for the pages before the oversized one.
    const std::string bomb = pdf_bytes(
        {"BT /F1 12 Tf 72 700 Td (Before) Tj ET",
         "BT /F1 12 Tf 72 700 Td (Bomb) Tj ET\n" + std::string(bounds.per_stream + 1024, ' ')},
        true);
    // Deflate shrinks a long run of spaces about a thousandfold, so 64 MiB ends up near 65 KB. The
    // assertion makes sure the file really is small, so that a limit on file size alone could not
    // explain the refusal.
    ASSERT_LT(bomb.size(), 200u * 1024);
    const auto p = write("bomb.pdf", bomb);
    const std::string refusal = "PDF not read: its object 7 0 inflates to more than 64 MiB";
    auto r = dx::extract_pdf(p);
    // Text streamed into an assertion is evaluated only when it fails, which here means r holds a
    // value. Printing its size avoids dumping many megabytes into the test log.
    ASSERT_FALSE(r) << r->size();
    EXPECT_EQ(r.error(), refusal);
    auto doc = dx::extract_document(p, std::nullopt);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error(), refusal);
}

// Gathers PDFs that system packages may have installed, unpacking the gzipped ones into scratch.
// The list can be empty and its order is not fixed, so callers must pair results with files by
// index and not by an expected name.
std::vector<fs::path> sample_pdfs(const fs::path& scratch) {
    std::vector<fs::path> found;
    for (const char* dir : {"/usr/share/doc/shared-mime-info", "/usr/share/doc/libtasn1-doc"}) {
        // With an error code, a missing directory gives an empty iteration instead of an
        // exception, so a machine without the package simply adds no files.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec))
            if (e.path().extension() == ".pdf") found.push_back(e.path());
    }
    for (const char* gz : {"/usr/share/doc/zlib1g-dev/crc-doc.1.0.pdf.gz", "/usr/share/doc/bzip2/manual.pdf.gz"}) {
        if (!fs::exists(gz)) continue;
        // stem removes only the last extension, so manual.pdf.gz is unpacked as manual.pdf.
        const fs::path out = scratch / fs::path(gz).stem();
        // The shell is needed for the redirection. A file joins the list only when gzip succeeds,
        // so a failed unpacking can't hand a cut-off PDF to the tests.
        if (run({"sh", "-c", std::string("gzip -dc '") + gz + "' > '" + out.string() + "'"})) found.push_back(out);
    }
    return found;
}

// The first attempt gives the same words in the same order as pdftotext.
TEST_F(ReaderTest, PdfMatchesPdftotextOnRealDocuments) {
    const auto pdfs = sample_pdfs(dir_);
    // A missing tool fails the test, whereas missing sample files only skip it: the tool is part
    // of the setup, the documents are not.
    ASSERT_TRUE(run({"pdftotext", "-v"})) << "pdftotext is missing: scripts/setup.sh installs it";
    if (pdfs.empty()) GTEST_SKIP() << "no sample PDFs on this machine";
    for (const auto& pdf : pdfs) {
        auto ours = dx::extract_pdf(pdf);
        ASSERT_TRUE(ours) << pdf << ": " << ours.error();
        // The final dash sends the text to standard output, where run collects it, and the
        // encoding is set so that words outside ASCII compare byte for byte with ours.
        auto ref = run({"pdftotext", "-enc", "UTF-8", pdf.string(), "-"});
        ASSERT_TRUE(ref) << ref.error();
        auto ws = words_of(*ours);
        // pdftotext writes no such heading, so its four words go first. This needs a result that
        // begins with the heading, or real words would be removed.
        ws.erase(ws.begin(), ws.begin() + 4);  // "# Extracted from PDF"
        // Compared through == so that a mismatch names the file instead of printing two complete
        // word lists.
        EXPECT_TRUE(ws == words_of(ref->out)) << pdf;
    }
}

// The second attempt's page streams are qpdf's decoded content streams.
TEST_F(ReaderTest, PdfPageStreamsMatchQpdf) {
    auto pdfs = sample_pdfs(dir_);
    // The generated file keeps the list from being empty, so this test needs no skip. Its second
    // page, "q Q", also covers a page whose text is too short to keep.
    pdfs.push_back(write("made.pdf", pdf_bytes({"BT /F1 12 Tf 72 700 Td (Made here) Tj ET", "q Q"}, true)));
    ASSERT_TRUE(run({"qpdf", "--version"})) << "qpdf is missing: scripts/setup.sh installs it";
    // qpdf's QDF form holds every content stream decoded, each introduced by
    // "%% Contents for page N"; the stream's length follows it as an object.
    const auto script = write("streams.py", R"PY(
import re, subprocess, sys
def page_streams(pdf, qdf):
    subprocess.run(['qpdf', '--qdf', '--normalize-content=n', '--object-streams=disable', pdf, qdf], check=False)
    data = open(qdf, 'rb').read()
    lengths = dict(re.findall(rb'\n(\d+) 0 obj\n(\d+)\nendobj', data))
    pages = {}
    head = re.compile(rb'%% Contents for page (\d+)\n%% Original object ID: [^\n]*\n\d+ 0 obj\n<<\s*/Length (\d+) 0 R\s*>>\nstream\n')
    for m in head.finditer(data):
        n = int(m.group(1))
        length = int(lengths[m.group(2)])
        pages.setdefault(n, b'')
        pages[n] += data[m.end():m.end() + length]
    count = max([int(x) for x in re.findall(rb'%% Page (\d+)\n', data)] or [0])
    pieces = []
    for n in range(1, count + 1):
        pieces.append('\n## Page %d\n\n' % n)
        kept = re.sub(rb'[^\x20-\x7e]', b'', pages.get(n, b''))
        if len(kept) > 10:
            pieces.append(kept.decode('ascii'))
    return '# Extracted from PDF\n\n' + '\n'.join(pieces) + '\n'
sys.stdout.write('\x01'.join(page_streams(p, sys.argv[1] + '.qdf') for p in sys.argv[2:]))
)PY");
    // The first argument is the stem of the scratch file, to which the script adds .qdf and which
    // it rewrites for each PDF. The PDFs follow in list order, so the pieces printed line up with
    // pdfs by index.
    std::vector<std::string> argv{"python3", script.string(), (dir_ / "qdf").string()};
    for (const auto& pdf : pdfs) argv.push_back(pdf.string());
    auto ref = run(argv);
    ASSERT_TRUE(ref) << ref.error();
    std::vector<std::string> expected;
    // The byte 0x01 can separate the documents because the script keeps only printable ASCII and
    // its own line feeds. There is no separator after the last document, so the last piece runs to
    // the end: three PDFs give two separators and three pieces.
    for (std::size_t pos = 0;;) {
        const auto sep = ref->out.find('\x01', pos);
        expected.push_back(ref->out.substr(pos, sep == std::string::npos ? std::string::npos : sep - pos));
        if (sep == std::string::npos) break;
        pos = sep + 1;
    }
    // Fatal, because the loop below uses one index for both lists.
    ASSERT_EQ(expected.size(), pdfs.size());
    for (std::size_t i = 0; i < pdfs.size(); ++i) {
        std::ifstream in(pdfs[i], std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        auto ours = dx::pdf_page_streams(bytes, pdfs[i].string());
        ASSERT_TRUE(ours) << pdfs[i] << ": " << ours.error();
        EXPECT_TRUE(*ours == expected[i]) << pdfs[i] << "\nours: " << ours->substr(0, 300)
                                          << "\nqpdf: " << expected[i].substr(0, 300);
    }
}

// ---- Word ----

TEST_F(ReaderTest, DocxTexts) {
    const std::string core_title_only = core_xml("<dc:title>Q3 &amp; Q4</dc:title>");
    // The cases pin the paragraph rules. Each text node is trimmed and joined without a space, so
    // "Hello " and "world" give Helloworld. An inner paragraph's end also ends the outer one, so
    // "after" is lost. An empty paragraph element lets loose text count, but that text is written
    // only if another paragraph follows. Title comes before author whatever their order in the
    // file, and keeps its entities unresolved, unlike body text.
    struct Case {
        const char* name;
        std::string body;
        std::string core;
        std::string out;
    } cases[] = {
        {"two paragraphs", word_paragraph({"First"}) + word_paragraph({"Second"}), "", "First\n\nSecond"},
        {"runs join directly", word_paragraph({"Hello ", "world"}), "", "Helloworld"},
        {"title with entity, no creator", word_paragraph({"x"}), core_title_only, "**Title:** Q3 &amp; Q4\n\nx"},
        {"empty title and an author", word_paragraph({"x"}),
         core_xml("<dc:creator>Ann Lee</dc:creator><dc:title></dc:title>"), "**Title:** \n\n**Author:** Ann Lee\n\nx"},
        {"heading is a plain paragraph",
         "<w:p><w:pPr><w:pStyle w:val=\"Heading1\"/></w:pPr><w:r><w:t>Chapter</w:t></w:r></w:p>" +
             word_paragraph({"text"}),
         "", "Chapter\n\ntext"},
        {"table cells", "<w:tbl><w:tr><w:tc>" + word_paragraph({"A"}) + "</w:tc><w:tc>" + word_paragraph({"B"}) +
                            "</w:tc></w:tr></w:tbl>",
         "", "A\n\nB"},
        {"nested paragraph",
         "<w:p><w:r><w:t>before</w:t></w:r><w:r><w:pict><w:txbxContent><w:p><w:r><w:t>inner</w:t></w:r></w:p>"
         "</w:txbxContent></w:pict></w:r><w:r><w:t>after</w:t></w:r></w:p>",
         "", "before\n\ninner"},
        {"empty paragraph element keeps the flag", "<w:p/><w:r><w:t>loose</w:t></w:r>" + word_paragraph({"x"}), "",
         "loose\n\nx"},
        {"text after the last paragraph is dropped", word_paragraph({"a"}) + "<w:p/><w:r><w:t>tail</w:t></w:r>", "",
         "a"},
        {"references resolved", word_paragraph({"a &lt; b &#x4E2D; &#20013; &quot;q&quot;"}), "",
         "a < b 中 中 \"q\""},
        {"text outside paragraphs ignored", "<w:r><w:t>outside</w:t></w:r>" + word_paragraph({"in"}), "", "in"},
        {"white space only runs", "<w:p><w:r><w:t xml:space=\"preserve\">  </w:t></w:r></w:p>" + word_paragraph({"z"}),
         "", "z"},
        {"cdata and comments ignored",
         "<w:p><w:r><w:t><![CDATA[cdata]]>x</w:t></w:r><!-- note --><?pi data?></w:p>", "", "x"},
        {"text with < and emoji", word_paragraph({"&lt;b&gt; 😀 表"}), "", "<b> 😀 表"},
        {"no paragraphs", "<w:sectPr/>", "", ""},
    };
    for (const auto& c : cases) {
        const auto p = write("t.docx", docx_bytes(word_document_xml(c.body), c.core));
        auto r = dx::extract_docx(p);
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        // Heading and final line feed are there even when the body is empty, so the case without
        // paragraphs reads as the heading, its blank line and one more line feed.
        EXPECT_EQ(*r, "# Extracted from Word Document\n\n" + c.out + "\n") << c.name;
    }
}

// Zstandard entries, which Debian's libzip cannot inflate, read like
// deflated and stored ones.
TEST_F(ReaderTest, DocxEntryMethods) {
    const std::string xml = word_document_xml(word_paragraph({"Same"}) + word_paragraph({"text"}));
    const std::string core = core_xml("<dc:title>T</dc:title>");
    // ZIP method numbers: 0 is stored, 8 deflate, 93 Zstandard.
    for (const int method : {0, 8, 93}) {
        auto r = dx::extract_docx(write("m.docx", docx_bytes(xml, core, method)));
        ASSERT_TRUE(r) << method << ": " << r.error();
        EXPECT_EQ(*r, "# Extracted from Word Document\n\n**Title:** T\n\nSame\n\ntext\n") << method;
    }
}

// The start of each error names the step that failed: opening the file, reading the archive,
// finding the entry, reading the entry or parsing its XML. A change that moves a check to another
// step shows up here as a different prefix.
TEST_F(ReaderTest, DocxBadInput) {
    const std::string good_xml = word_document_xml(word_paragraph({"ok"}));
    const std::string good = docx_bytes(good_xml);
    std::string bad_zstd = zip_archive({{"word/document.xml", good_xml, 93}});
    // The name is 17 characters long, so the changed byte lies just past it in the entry's data,
    // and the 6 also clears the four-byte Zstandard magic number. XOR with a nonzero value always
    // changes the byte and keeps the length, so the archive still opens and the fault appears only
    // on inflating.
    bad_zstd[bad_zstd.find("word/document.xml") + 17 + 6] ^= 0x5A;
    std::string bad_deflate = good;
    bad_deflate[good.find("word/document.xml") + 17 + 4] ^= 0x5A;
    struct Case {
        const char* name;
        std::string bytes;
        std::string error;  // the exact text, or its start when it ends in "..."
    } cases[] = {
        {"not a zip", "This is no archive at all, just text in a .docx file.", "Failed to read DOCX archive: Not a zip archive"},
        {"empty file", "", "Failed to read DOCX archive: ..."},
        {"truncated archive", good.substr(0, good.size() / 2), "Failed to read DOCX archive: ..."},
        {"no document.xml", zip_archive({{"word/other.xml", good_xml}}), "Failed to find word/document.xml: No such file"},
        {"document.xml not UTF-8", docx_bytes(word_document_xml(word_paragraph({"caf\xE9"}))),
         "Failed to read document.xml: stream did not contain valid UTF-8"},
        {"broken XML", docx_bytes(word_document_xml("<w:p><w:r><w:t>x</w:r></w:p>")), "XML parsing error: ..."},
        {"not XML at all", docx_bytes("no xml here"), "XML parsing error: ..."},
        {"undeclared entity", docx_bytes(word_document_xml(word_paragraph({"&nope;"}))), "XML parsing error: ..."},
        {"corrupt deflate data", bad_deflate, "Failed to read document.xml: ..."},
        {"corrupt zstd data", bad_zstd, "Failed to read document.xml: ..."},
    };
    for (const auto& c : cases) {
        auto r = dx::extract_docx(write("bad.docx", c.bytes));
        ASSERT_FALSE(r) << c.name << " read as: " << *r;
        const std::string_view want = c.error;
        // Three trailing dots are a marker in the table and not part of the message: they are cut
        // off and the rest is compared as a prefix. Without them the whole text must match.
        if (want.ends_with("..."))
            EXPECT_THAT(r.error(), StartsWith(std::string(want.substr(0, want.size() - 3)))) << c.name;
        else
            EXPECT_EQ(r.error(), want) << c.name;
    }
    auto missing = dx::extract_docx(dir_ / "missing.docx");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Failed to open DOCX file: No such file or directory (os error 2)");
    // A directory exists and so takes another path than a missing file, but it must still be
    // reported as a failure to open, not as a broken archive.
    fs::create_directory(dir_ / "folder.docx");
    auto folder = dx::extract_docx(dir_ / "folder.docx");
    ASSERT_FALSE(folder);
    EXPECT_THAT(folder.error(), StartsWith("Failed to open DOCX file: "));
}

// An entry that inflates far beyond any real document stops at the limit,
// whether its declared size tells the truth or not.
TEST_F(ReaderTest, DocxZipBombEntry) {
    // The limit is 134217728 bytes, 128 MiB, and the entry inflates to one MiB more.
    const std::uint64_t size = dx::kMaxDocxXmlBytes + (1 << 20);
    const std::string zeros = deflate_zeros(size);
    for (const bool honest : {true, false}) {
        // The last field is the declared size, either the true one or 4096. The data are the same
        // in both rounds, so the second shows that the declared size is not simply believed.
        RawZipEntry e{"word/document.xml", zeros, 8, 0, honest ? size : 4096};
        const auto p = write("bomb.docx", zip_archive_raw({e}));
        auto r = dx::extract_docx(p);
        ASSERT_FALSE(r) << honest;
        EXPECT_THAT(r.error(), StartsWith("Failed to read document.xml: ")) << honest;
        // Only the honest entry has a fixed message. The lying one may be stopped for another
        // reason, so for it just the failing step is checked.
        if (honest) {
            EXPECT_EQ(r.error(), "Failed to read document.xml: the entry is larger than 134217728 bytes");
        }
    }
}

TEST_F(ReaderTest, DocxZstdBombEntry) {
    // Declared beyond the limit: refused before anything is inflated.
    const std::string small = word_document_xml(word_paragraph({"x"}));
    std::string z(ZSTD_compressBound(small.size()), '\0');
    z.resize(ZSTD_compress(z.data(), z.size(), small.data(), small.size(), 1));
    // One byte over the limit, the smallest declared size to be refused. The data are a valid
    // small document with a matching checksum, so the declared size is all there is to object to.
    RawZipEntry declared{"word/document.xml", z, 93, crc_of(small), dx::kMaxDocxXmlBytes + 1};
    auto r = dx::extract_docx(write("zbig.docx", zip_archive_raw({declared})));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to read document.xml: the entry is larger than 134217728 bytes");
    // Declared small, inflating to 16 MB: stops at the declared size.
    const std::string big(16 << 20, 'a');
    z.assign(ZSTD_compressBound(big.size()), '\0');
    z.resize(ZSTD_compress(z.data(), z.size(), big.data(), big.size(), 1));
    // Declares 1000 bytes for data that inflate to 16777216. That is far below the general limit,
    // so the refusal must come from comparing with the declared size.
    RawZipEntry lying{"word/document.xml", z, 93, crc_of(big), 1000};
    r = dx::extract_docx(write("zbomb.docx", zip_archive_raw({lying})));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to read document.xml: Zstandard: wrong uncompressed size");
}

// Entities defined in the document's own type declaration are not expanded:
// the classic exponential entity stays small and fast.
TEST_F(ReaderTest, DocxEntityExpansionStaysBounded) {
    // a0 is ten characters and each later entity holds ten references to the one before, so a11
    // would expand to 10 to the power of 12 characters from a declaration of under a thousand
    // bytes.
    std::string dtd = "<!DOCTYPE w:document [<!ENTITY a0 \"xxxxxxxxxx\">";
    for (int i = 1; i < 12; ++i) {
        dtd += fmt::format("<!ENTITY a{} \"", i);
        for (int k = 0; k < 10; ++k) dtd += fmt::format("&a{};", i - 1);
        dtd += "\">";
    }
    dtd += "]>";
    const std::string xml = fmt::format(
        "<?xml version=\"1.0\"?>{}<w:document xmlns:w=\"{}\"><w:body><w:p><w:r><w:t>&a11;</w:t></w:r></w:p>"
        "<w:p><w:r><w:t>after</w:t></w:r></w:p></w:body></w:document>",
        dtd, kWordNs);
    const auto start = std::chrono::steady_clock::now();
    auto r = dx::extract_docx(write("laughs.docx", docx_bytes(xml)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // Two outcomes are accepted: the reference is left unexpanded and the next paragraph still
    // comes through, or the parser refuses the file. A large result or a slow answer is not.
    if (r) {
        EXPECT_LT(r->size(), 10'000u);
        EXPECT_THAT(*r, HasSubstr("after"));
    } else {
        EXPECT_THAT(r.error(), StartsWith("XML parsing error: "));
    }
}

TEST_F(ReaderTest, DocxDamagedCorePropertiesOnlyDropTitle) {
    const std::string xml = word_document_xml(word_paragraph({"body"}));
    // One core is not valid UTF-8, the other has an unclosed element. The same damage in
    // word/document.xml is an error, but here only the title is lost and the body is still
    // returned.
    for (const std::string& core : {std::string("<dc:title>caf\xE9</dc:title>"), std::string("<dc:title>open")}) {
        auto r = dx::extract_docx(write("c.docx", docx_bytes(xml, core)));
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, "# Extracted from Word Document\n\nbody\n");
    }
}

// Word files written by pandoc: title and author from the core properties,
// then every paragraph (title and author paragraphs, text, table cells,
// image caption) in document order. Pandoc puts the spaces between words into
// runs of their own, which the reader drops like every white-space-only text
// node; the raw HTML tag of the source never reaches the Word file.
TEST_F(ReaderTest, DocxMadeByPandoc) {
    ASSERT_TRUE(run({"pandoc", "--version"})) << "pandoc is missing: scripts/setup.sh installs it";
    write("red.png", png_bytes(4, 4));
    write("in.md",
          "---\ntitle: Quarterly Report\nauthor: Jane Roe\n---\n\nHello *world*, café & <tags>.\n\n"
          "![A red dot](red.png)\n\n| Name | Value |\n|------|-------|\n| one  | 1     |\n\n# Heading\n\n中文 😀\n");
    // The resource path lets pandoc find red.png, which the Markdown names without a directory
    // while the test runs from somewhere else.
    auto made = run({"pandoc", (dir_ / "in.md").string(), "--resource-path", dir_.string(), "-o",
                     (dir_ / "out.docx").string()});
    ASSERT_TRUE(made) << made.error();
    auto r = dx::extract_docx(dir_ / "out.docx");
    ASSERT_TRUE(r) << r.error();
    EXPECT_THAT(*r, StartsWith("# Extracted from Word Document\n\n**Title:** Quarterly Report\n\n"
                               "**Author:** Jane Roe\n\n"));
    // Spaces in runs of their own are lost, so the title paragraph reads QuarterlyReport, while
    // the title line above it comes from the core properties and keeps its space.
    const std::vector<std::string> order{"QuarterlyReport", "JaneRoe", "Helloworld, café &.",
                                         "A red dot", "Name", "Value", "one", "1", "Heading", "中文 😀"};
    // 22 is the length of the author line with its two line feeds, so the search begins after the
    // header. It starts one byte earlier each time because every piece is looked for with a line
    // feed on both sides, and one line feed may close a piece and open the next. Moving pos
    // forward is what enforces the order.
    std::size_t pos = r->find("**Author:** Jane Roe\n\n") + 22;
    for (const auto& piece : order) {
        const auto at = r->find("\n" + piece + "\n", pos - 1);
        ASSERT_NE(at, std::string::npos) << piece << " in\n" << *r;
        pos = at + piece.size() + 1;
    }
}

// ---- Plain text ----

TEST_F(ReaderTest, TextFiles) {
    // The text must come back byte for byte: carriage returns stay and no final line feed is
    // added, unlike the PDF and Word readers, which end their text with one.
    const std::string crlf = "# Title\r\n\r\nline with 表 and 😀\r\nno final line end";
    auto r = dx::read_text_file(write("w.md", crlf));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, crlf);
    // A lone 0xE9 at the end starts a UTF-8 sequence that never continues, so the file is refused
    // instead of being returned with a replacement character.
    auto bad = dx::read_text_file(write("b.txt", "caf\xE9"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "Failed to read text file: stream did not contain valid UTF-8");
    auto missing = dx::read_text_file(dir_ / "none.txt");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Failed to read text file: No such file or directory (os error 2)");
}

}  // namespace wiki_document_readers_test

// Random mutations of a mail message and a Word file, fed to their readers
// under AddressSanitizer. The seed is fixed, so a failure repeats. The test
// run makes a short pass; TARNEL_FUZZ_ITERATIONS asks for a longer one
// (scripts/fuzz-documents.sh).

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "document_fixtures.hpp"
#include "mavo_ai_core/wiki/document_extractor.hpp"
#include "mavo_base/fs/folders.hpp"

namespace dx = mavo_ai_core::wiki::document_extractor;
namespace fs = std::filesystem;

namespace {

// `atoll` gives 0 for text that is not a number, so such text, zero and negative values all end at
// `fallback`, as an unset variable does.
std::size_t iterations(std::size_t fallback) {
    if (const char* v = std::getenv("TARNEL_FUZZ_ITERATIONS")) {
        const long long n = std::atoll(v);
        if (n > 0) return static_cast<std::size_t>(n);
    }
    return fallback;
}

std::uint64_t seed() {
    // Unlike the iteration count, 0 is accepted here, and text without a leading number also reads
    // as 0.
    if (const char* v = std::getenv("TARNEL_FUZZ_SEED")) return std::strtoull(v, nullptr, 10);
    return 20250301;
}

// One to eight edits: flip a byte, insert a byte or a piece of the input,
// delete a range, or repeat a range.
std::string mutate(std::string s, std::mt19937_64& rng) {
    std::uniform_int_distribution<int> edits(1, 8);
    const int n = edits(rng);
    for (int e = 0; e < n; ++e) {
        // An earlier edit may have erased everything. The cases below use `s.size() - 1`, which
        // would wrap to a huge index on an empty string.
        if (s.empty()) s.push_back('x');
        // Both ends are included: `at(s.size() - 1)` picks an existing byte, `at(s.size())` also
        // allows the place after the last one.
        auto at = [&](std::size_t max) { return std::uniform_int_distribution<std::size_t>(0, max)(rng); };
        switch (std::uniform_int_distribution<int>(0, 4)(rng)) {
            case 0: s[at(s.size() - 1)] = static_cast<char>(at(255)); break;
            case 1: s.insert(s.begin() + static_cast<std::ptrdiff_t>(at(s.size())), static_cast<char>(at(255))); break;
            case 2: {
                const std::size_t from = at(s.size() - 1);
                // The length runs from 0 to what is left, at most 64: with 10 bytes and `from` 7,
                // up to 3 go.
                s.erase(from, at(std::min<std::size_t>(64, s.size() - from)));
                break;
            }
            case 3: {
                const std::size_t from = at(s.size() - 1);
                // `substr` stops at the end of the text, so the drawn length needs no bound. The
                // piece is a copy, so the insert does not read from the string it is changing.
                const std::string piece = s.substr(from, at(32));
                s.insert(at(s.size()), piece);
                break;
            }
            default: {
                const std::size_t from = at(s.size() - 1);
                const std::string piece = s.substr(from, at(16));
                std::string rep;
                // The count is drawn once, 0 to 20, so at most 320 bytes are added. They go in
                // front of the original piece: "ab" with a count of 3 becomes four "ab" in a row.
                for (std::size_t k = at(20); k > 0; --k) rep += piece;
                s.insert(from, rep);
                break;
            }
        }
    }
    return s;
}

// Gives each test its own temporary folder for the input files that the readers open by path.
class DocumentMutation : public ::testing::Test {
protected:
    void SetUp() override {
        auto d = mavo_base::fs::create_temp_dir("tarnel-fuzz-");
        // A failed assertion leaves SetUp and GoogleTest skips the test body, so no test writes
        // with an empty `dir_`.
        ASSERT_TRUE(d);
        dir_ = *d;
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Each round overwrites the same name, and the stream is closed before the path is returned.
    // When the sanitizer stops the process TearDown does not run, so the last input stays in the
    // folder.
    fs::path write(const std::string& name, const std::string& bytes) {
        const fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
        return p;
    }
    fs::path dir_;
};

// Starting point for the mail mutations: encoded words in both forms, an empty header, a multipart
// inside a multipart, one quoted and one bare boundary, a soft line break, and base64 parts as
// text and as attachment.
const char* const kMail =
    "Subject: =?UTF-8?B?SGVsbG8=?= and =?utf-8?Q?caf=C3=A9?=\r\n"
    "From: Ann <ann@example.org>\r\nTo: bob@example.org\r\nCc: \r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\n"
    "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
    "preamble\r\n--outer\r\nContent-Type: multipart/alternative; boundary=inner\r\n\r\n"
    "--inner\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
    "Caf=C3=A9 soft=\r\nbreak =3D done\r\n"
    "--inner\r\nContent-Type: text/html\r\nContent-Transfer-Encoding: base64\r\n\r\n"
    "PHA+SGVsbG8gPGI+d29ybGQ8L2I+PC9wPjx1bD48bGk+YTwvbGk+PC91bD4=\r\n--inner--\r\n"
    "--outer\r\nContent-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n"
    "--outer--\r\n";

TEST_F(DocumentMutation, MailReaderNeverBreaks) {
    std::mt19937_64 rng(seed());
    const std::size_t n = iterations(400);
    for (std::size_t i = 0; i < n; ++i) {
        // Each round edits the intact message, so damage does not pile up. The generator carries
        // on from round to round, so repeating round `i` means running the rounds before it too.
        const std::string input = mutate(kMail, rng);
        auto r = dx::extract_eml(write("m.eml", input));
        // Either outcome is fine for damaged input; what must hold is the shape of the answer, a
        // headed text ending in a newline or the one known error.
        if (r) {
            EXPECT_TRUE(r->starts_with("# Email: ")) << i;
            EXPECT_TRUE(r->ends_with("\n")) << i;
        } else {
            EXPECT_TRUE(r.error().starts_with("Failed to read EML file as UTF-8 text: ")) << i;
        }
        // The helpers straight on the mutated text (no UTF-8 check first).
        (void)dx::email_body(input, "multipart/mixed; boundary=outer");
        (void)dx::html_to_text(input);
        (void)dx::decode_quoted_printable(input);
        (void)dx::decode_encoded_words(input);
        (void)dx::extracted_markdown("m.eml", "raw", "Native", "Eml", input);
    }
}

TEST_F(DocumentMutation, WordReaderNeverBreaks) {
    using namespace tarnel_test;
    // Covers text split over runs, an entity, an empty paragraph, a table, and a paragraph nested
    // inside a run of another paragraph.
    const std::string xml = word_document_xml(
        word_paragraph({"Hello ", "world &amp; more"}) + "<w:p/>" +
        "<w:tbl><w:tr><w:tc>" + word_paragraph({"A"}) + "</w:tc><w:tc>" + word_paragraph({"B"}) +
        "</w:tc></w:tr></w:tbl><w:p><w:r><w:t>x</w:t><w:pict><w:p><w:r><w:t>in</w:t></w:r></w:p></w:pict></w:r></w:p>");
    const std::string core = core_xml("<dc:title>T</dc:title><dc:creator>C</dc:creator>");
    // The offset gives this test a different sequence from the mail test under the same seed.
    std::mt19937_64 rng(seed() + 1);
    const std::size_t n = iterations(300);
    // The openings an extraction error may have; an error text with a new opening has to be added
    // here or the test fails.
    const char* const prefixes[] = {"Failed to read DOCX archive: ", "Failed to find word/document.xml: ",
                                    "Failed to read document.xml: ", "XML parsing error: "};
    for (std::size_t i = 0; i < n; ++i) {
        // Mutate the archive bytes (stored, deflated, Zstandard entries) or
        // the XML inside a well-formed archive.
        std::string bytes;
        // The four forms take turns, so 300 rounds give 75 of each.
        switch (i % 4) {
            case 0: bytes = mutate(docx_bytes(xml, core, 0), rng); break;
            case 1: bytes = mutate(docx_bytes(xml, core, 8), rng); break;
            case 2: bytes = mutate(docx_bytes(xml, core, 93), rng); break;
            // Edited before packing, so the archive itself stays intact and the damage reaches the
            // XML parsing instead of being stopped at the archive.
            default: bytes = docx_bytes(mutate(xml, rng), mutate(core, rng), 8); break;
        }
        auto r = dx::extract_docx(write("w.docx", bytes));
        if (r) {
            EXPECT_TRUE(r->starts_with("# Extracted from Word Document\n\n")) << i;
        } else {
            bool known = false;
            for (const char* p : prefixes) known = known || r.error().starts_with(p);
            EXPECT_TRUE(known) << i << ": " << r.error();
        }
    }
}

}  // namespace

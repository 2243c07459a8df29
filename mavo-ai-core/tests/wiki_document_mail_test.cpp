// The mail reader: headers, encoded words, MIME parts, transfer encodings,
// HTML to text, and the whole message against python3's email package.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "mavo_ai_core/wiki/document_extractor.hpp"
#include "mavo_base/fs/folders.hpp"
#include "mavo_base/hash/base64.hpp"
#include "mavo_base/process/process.hpp"

namespace dx = mavo_ai_core::wiki::document_extractor;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Header = std::pair<std::string, std::string>;

namespace wiki_document_mail_test {

// Gives each test its own folder for mail files, since extract_eml takes a path and not the bytes.
class MailTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto d = mavo_base::fs::create_temp_dir("tarnel-mail-test-");
        ASSERT_TRUE(d);
        dir_ = *d;
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path write(const std::string& name, const std::string& bytes) {
        const fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    // Every call overwrites the same m.eml. EXPECT is used because ASSERT does not work in a
    // function that returns a value. A failed read is reported here, and the empty string then
    // normally fails the caller's comparison too.
    std::string read_mail(const std::string& bytes) {
        auto r = dx::extract_eml(write("m.eml", bytes));
        EXPECT_TRUE(r) << r.error();
        return r.value_or("");
    }
    fs::path dir_;
};

// An encoded word has the form =?charset?B or Q?text?=. One that cannot be decoded stays in the
// text exactly as it was, as with an unknown character set, an unknown encoding letter or missing
// Base64 padding. In the Q form "_" stands for a space, and a language after "*" is ignored.
TEST(MailHelpers, DecodeEncodedWords) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"=?UTF-8?B?SGVsbG8=?=", "Hello"},
        {"=?utf-8?Q?Caf=C3=A9_au_lait?=", "Café au lait"},
        // Any character set the system knows; white space between two
        // encoded words goes, each word decoded on its own.
        {"=?ISO-8859-1?Q?Caf=E9?=", "Café"},
        {"=?windows-1252?Q?=80_5?= and =?koi8-r?B?8NLJ18XU?=", "€ 5 and Привет"},
        {"=?UTF-8?B?SGVsbG8=?= =?UTF-8?B?V29ybGQ=?=", "HelloWorld"},
        {"=?UTF-8?B?SGVsbG8=?= plain =?UTF-8?B?V29ybGQ=?=", "Hello plain World"},
        {"=?utf-8*en?Q?lang?=", "lang"},
        {"=?no-such-charset?Q?x?=", "=?no-such-charset?Q?x?="},
        {"=?us-ascii?q?a_b?=", "a b"},
        {"Re: =?UTF-8?B?5pel5pys6Kqe?= done", "Re: 日本語 done"},
        // Not canonical Base64 (stray bits), not UTF-8, bad symbol: kept.
        {"=?UTF-8?B?SGVsbG9=?=", "Hello"},
        {"=?UTF-8?B?/w==?=", "=?UTF-8?B?/w==?="},
        {"=?UTF-8?B?SGV*bG8=?=", "=?UTF-8?B?SGV*bG8=?="},
        {"=?UTF-8?B?SGVsbG8?=", "=?UTF-8?B?SGVsbG8?="},
        {"=?UTF-8?X?abc?=", "=?UTF-8?X?abc?="},
        {"plain value", "plain value"},
        {"=?UTF-8?Q?" "?=", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(dx::decode_encoded_words(c.in), c.out) << c.in;
}

// A "=" that is followed by two characters which are not both hex digits stays as it is, and hex
// digits may be in either case. Decoding is done once: "a=3D=3Db" becomes "a==b", and the new "="
// signs do not start further escapes. Bytes that are not UTF-8 become U+FFFD, whereas an encoded
// word with such bytes is kept undecoded.
TEST(MailHelpers, QuotedPrintable) {
    struct Case {
        std::string in, out;
    } cases[] = {
        // A soft break joins two lines; an empty line after it stays.
        {"soft=\n\nbreak", "soft\nbreak"},
        {"soft=\r\nbreak", "softbreak"},
        {"100=25", "100%"},
        // An escape cut off by the end is dropped, as is a trailing "=" (a
        // soft break).
        {"end=4", "end"},
        {"end=", "end"},
        {"x=ZZy", "x=ZZy"},
        {"x=4g", "x=4g"},
        {"=C3=A9=c3=a9", "éé"},
        {"=FF bad", "\xEF\xBF\xBD bad"},
        {"a=3D=3Db", "a==b"},
    };
    for (const auto& c : cases) EXPECT_EQ(dx::decode_quoted_printable(c.in), c.out) << c.in;
}

TEST(MailHelpers, TransferEncodings) {
    const std::string b64 = mavo_base::hash::base64_encode("Grüße aus Köln\nzweite Zeile");
    // The cut after 10 characters falls inside a group of four (two whole groups and two
    // characters), so the white space has to be taken out before the groups are decoded.
    const std::string split = "  " + b64.substr(0, 10) + "  \n\t" + b64.substr(10) + " \n";
    // The encoding name is accepted with spaces around it and in any case, as header values may be
    // written that way.
    EXPECT_EQ(dx::decode_transfer_encoding(split, " BASE64 "), "Grüße aus Köln\nzweite Zeile");
    // Outside the alphabet, or not UTF-8: the body unchanged, untrimmed.
    EXPECT_EQ(dx::decode_transfer_encoding("  SGV*bG8=\n", "base64"), "  SGV*bG8=\n");
    EXPECT_EQ(dx::decode_transfer_encoding(" /w==\n", "base64"), " /w==\n");
    // Quoted-printable keeps the spaces around the body, while the 7bit and the unnamed encoding
    // below trim it.
    EXPECT_EQ(dx::decode_transfer_encoding("  a=3Db  ", "Quoted-Printable"), "  a=b  ");
    EXPECT_EQ(dx::decode_transfer_encoding("  body  \n", "7bit"), "body");
    EXPECT_EQ(dx::decode_transfer_encoding("  body  \n", ""), "body");
}

// The end of a paragraph or heading gives an empty line, "<br>" and the end of a div one line
// break, and a list item starts with "- ". "&amp;" is replaced before "&lt;", so "&amp;lt;" ends
// up as "<". Unknown entities such as "&copy;" stay. Spaces at line ends go, but empty lines and
// the indent of an inner line are kept.
TEST(MailHelpers, HtmlToText) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"<p>One</p><p>Two<br>Three</p>", "One\n\nTwo\nThree"},
        {"<ul><li>A</li><li>B</li></ul>", "- A\n- B"},
        {"a &amp;lt; b", "a < b"},
        {"<style>p { color: red }</style><script>var x = 1;</script>Hi", "p { color: red }var x = 1;Hi"},
        {"<link rel=\"stylesheet\">x", "- x"},
        {"<H1>Title</H1 >body", "Title\n\nbody"},
        {"<BR/>x<br />y<Br\n/>z", "x\ny\nz"},
        {"<div\nclass=\"a\">x</div>y", "x\ny"},
        {"&nbsp;&quot;q&quot; &#39;s&#39; &gt; &copy;", "\"q\" 's' > &copy;"},
        {"line   \n\n\n  next  ", "line\n\n\n  next"},
        {"<p>你好 😀 &lt;tag&gt;</p>", "你好 😀 <tag>"},
    };
    for (const auto& c : cases) EXPECT_EQ(dx::html_to_text(c.in), c.out) << c.in;
}

// The function appends to the string it is given and writes nothing for a blank value. That is how
// a message with an empty "To:" gets no line for it.
TEST(MailHelpers, WriteHeaderLine) {
    std::string out;
    dx::write_header_line(out, "From", "  a@b  ");
    dx::write_header_line(out, "To", "   ");
    dx::write_header_line(out, "Cc", "");
    EXPECT_EQ(out, "**From:** a@b\n");
}

// Plain text parts win and are joined by a "---" line; HTML is used when no plain part was found,
// converted to text. Nested multiparts are read the same way, and parts of other types are left
// out. If nothing readable remains, or the type names no boundary, the whole body is returned
// trimmed. Text before the first delimiter is dropped when parts are found.
TEST(MailHelpers, EmailBodyParts) {
    struct Case {
        const char* name;
        // The value of the Content-Type header. The boundary is taken from it, with the parameter
        // name in any case, spaces allowed around "=" and quotes removed.
        std::string type;
        std::string body;
        std::string out;
    } cases[] = {
        {"alternative prefers plain", "multipart/alternative; boundary=\"b1\"",
         "--b1\nContent-Type: text/plain\n\nplain text\n--b1\nContent-Type: text/html\n\n<p>html</p>\n--b1--\n",
         "plain text"},
        {"two plain parts", "multipart/mixed; boundary=b2",
         "preamble\n--b2\nContent-Type: text/plain\n\none\n--b2\nContent-Type: text/plain\n\ntwo\n--b2--",
         "one\n\n---\n\ntwo"},
        {"html only", "multipart/alternative; boundary=b3",
         "--b3\nContent-Type: text/html\nContent-Transfer-Encoding: quoted-printable\n\n<p>caf=C3=A9</p>\n--b3--",
         "café"},
        {"nested alternative and attachment", "multipart/mixed; boundary=outer",
         "--outer\nContent-Type: multipart/alternative; boundary=inner\n\n--inner\nContent-Type: text/plain\n\n"
         "nested plain\n--inner\nContent-Type: text/html\n\n<b>x</b>\n--inner--\n--outer\n"
         "Content-Type: application/pdf\nContent-Transfer-Encoding: base64\n\nJVBERi0=\n--outer--\n",
         "nested plain"},
        // Without a type a part is plain text.
        {"part without content type is plain", "multipart/mixed; boundary=b4",
         "--b4\n\nno headers here\n--b4\nContent-Type: text/plain\n\nkept\n--b4--", "no headers here\n\n---\n\nkept"},
        {"boundary with spaces and quotes", "multipart/mixed;  Boundary = \"sp\" ; x=1",
         "--sp\nContent-Type: text/plain\n\nfound\n--sp--", "found"},
        {"no boundary", "multipart/mixed", "\n  whole body  \n", "whole body"},
        {"no readable part", "multipart/mixed; boundary=b5",
         "--b5\nContent-Type: image/png\n\nxx\n--b5--\n", "--b5\nContent-Type: image/png\n\nxx\n--b5--"},
        {"base64 plain part", "multipart/mixed; boundary=b6",
         "--b6\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: base64\n\n5L2g5aW9\n--b6--",
         "你好"},
    };
    for (const auto& c : cases) EXPECT_EQ(dx::email_body(c.body, c.type), c.out) << c.name;
}

// A crafted message nests multiparts thousands deep: the reading stays
// bounded and still finds the text of the first levels.
TEST(MailHelpers, DeeplyNestedPartsAreBounded) {
    const int depth = 20000;
    std::string body;
    // Part i announces boundary i+1, so level i+1 lies entirely inside level i. The "z" after the
    // number keeps one delimiter from being the beginning of another, as "--b1" would be of
    // "--b10".
    for (int i = 0; i < depth; ++i)
        body += fmt::format("--b{}z\nContent-Type: multipart/mixed; boundary=b{}z\n\n", i, i + 1);
    body += fmt::format("--b{}z\nContent-Type: text/plain\n\ndeepest\n--b{}z--\n", depth, depth);
    // Closes the levels from the inside out; the innermost was closed with its text above.
    for (int i = depth - 1; i >= 0; --i) body += fmt::format("--b{}z--\n", i);
    const auto start = std::chrono::steady_clock::now();
    const std::string out = dx::email_body(body, "multipart/mixed; boundary=b0z");
    // A generous limit that is meant to catch work growing out of hand with the depth, not to
    // measure speed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    // The first levels are read part by part; below the bound the rest is a
    // plain body, delimiters and all.
    EXPECT_TRUE(out.starts_with(fmt::format("--b{}z\nContent-Type: multipart/mixed", dx::kMaxMimeDepth)))
        << out.substr(0, 200);
    // Levels 0 to kMaxMimeDepth - 1 were split, so their opening delimiters are gone, and the
    // first one left belongs to level kMaxMimeDepth.
    EXPECT_EQ(out.find(fmt::format("--b{}z\n", dx::kMaxMimeDepth - 1)), std::string::npos);
    EXPECT_THAT(out, HasSubstr("deepest"));

    // Ordinary nesting (a few levels) reads part by part.
    std::string shallow;
    // Makes six multiparts, s0 to s5, so the depth limit must not be set below six. Just s5 gets a
    // closing delimiter; the outer ones simply end with the body, which has to be accepted too.
    for (int i = 0; i < 5; ++i)
        shallow += fmt::format("--s{}\nContent-Type: multipart/mixed; boundary=s{}\n\n", i, i + 1);
    shallow += "--s5\nContent-Type: text/plain\n\nfive deep\n--s5--\n";
    EXPECT_EQ(dx::email_body(shallow, "multipart/mixed; boundary=s0"), "five deep");
}

// The layout is the title, an empty line, the header lines, an empty line, "---", an empty line
// and the trimmed body with one line break. Without header lines the two empty lines meet, hence
// the three line breaks before "---". A missing subject gives "Untitled email", an empty one stays
// empty. The transfer encoding is undone before the character set is converted and before HTML is
// turned into text.
TEST_F(MailTest, WholeMessages) {
    struct Case {
        const char* name;
        std::string mail;
        std::string out;
    } cases[] = {
        {"no subject", "From: a@b\n\nHi", "# Email: Untitled email\n\n**From:** a@b\n\n---\n\nHi\n"},
        {"empty subject", "Subject:\nFrom: a@b\n\nHi", "# Email: \n\n**From:** a@b\n\n---\n\nHi\n"},
        {"from and date only",
         "Subject: =?UTF-8?B?SGVsbG8=?=\nFrom: Ann <ann@x.org>\nTo:\nDate: Mon, 1 Jan 2024 10:00:00 +0000\n\n\n  body  \n\n",
         "# Email: Hello\n\n**From:** Ann <ann@x.org>\n**Date:** Mon, 1 Jan 2024 10:00:00 +0000\n\n---\n\nbody\n"},
        {"all headers", "Subject: S\nFrom: f\nTo: t\nCc: c\nDate: d\n\nb",
         "# Email: S\n\n**From:** f\n**To:** t\n**Cc:** c\n**Date:** d\n\n---\n\nb\n"},
        {"html quoted-printable",
         "Subject: H\nContent-Type: text/html; charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n\n"
         "<p>One=\n Two</p><p>caf=C3=A9</p>",
         "# Email: H\n\n\n---\n\nOne Two\n\ncafé\n"},
        {"no content type is plain text", "Subject: P\n\n<b>not html</b>", "# Email: P\n\n\n---\n\n<b>not html</b>\n"},
        {"multipart message",
         "Subject: M\nContent-Type: multipart/alternative; boundary=\"xx\"\n\n--xx\nContent-Type: text/plain\n\n"
         "plain\n--xx\nContent-Type: text/html\n\n<p>html</p>\n--xx--\n",
         "# Email: M\n\n\n---\n\nplain\n"},
        {"invalid base64 body stays", "Subject: B\nContent-Transfer-Encoding: base64\n\nnot*base64\n",
         "# Email: B\n\n\n---\n\nnot*base64\n"},
        {"encoded words in every header",
         "Subject: =?ISO-8859-1?Q?R=E9union?= =?UTF-8?B?w6AgMTBo?=\nFrom: =?utf-8?Q?J=C3=BCrgen?= <j@x.de>\n"
         "To: =?koi8-r?B?8NLJ18XU?= <p@x.ru>\n\nb",
         "# Email: Réunionà 10h\n\n**From:** Jürgen <j@x.de>\n**To:** Привет <p@x.ru>\n\n---\n\nb\n"},
        {"a body in another character set",
         "Subject: L\nContent-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: quoted-printable\n\n"
         "Caf=E9 cr=E8me, soft=\nly joined\n",
         "# Email: L\n\n\n---\n\nCafé crème, softly joined\n"},
        {"nested parts, an attachment and a Base64 part in another character set",
         "Subject: N\nContent-Type: multipart/mixed; boundary=o\n\n--o\n"
         "Content-Type: multipart/alternative; boundary=i\n\n--i\nContent-Type: multipart/related; boundary=r\n\n"
         "--r\nContent-Type: text/plain; charset=windows-1252\nContent-Transfer-Encoding: base64\n\nk0hplCCAMTA=\n"
         "--r--\n--i\nContent-Type: text/html\n\n<p>html</p>\n--i--\n--o\n"
         "Content-Type: application/pdf; name=a.pdf\nContent-Disposition: attachment; filename=a.pdf\n"
         "Content-Transfer-Encoding: base64\n\nJVBERi0xLjQ=\n--o--\n",
         "# Email: N\n\n\n---\n\n\u201cHi\u201d \u20ac10\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_mail(c.mail), c.out) << c.name;
}

TEST_F(MailTest, CarriageReturnsReadLikeLineFeeds) {
    const std::string lf =
        "Subject: Part one\n  part two\nContent-Type: multipart/mixed; boundary=q\n\n--q\nContent-Type: "
        "text/plain\n\nline 1\nline 2\n--q--\n";
    // Both variants come from the same text, so the line ends are the sole difference: CRLF in
    // one, a lone carriage return in the other.
    std::string crlf, cr;
    for (char c : lf) {
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        cr += c == '\n' ? '\r' : c;
    }
    // Unfolding takes the line break out and keeps the white space.
    const std::string expected = "# Email: Part one  part two\n\n\n---\n\nline 1\nline 2\n";
    // One expected text serves the three variants, so the line breaks within the body must also
    // come out as plain line feeds. The folded subject keeps the two spaces that began its second
    // line.
    EXPECT_EQ(read_mail(lf), expected);
    EXPECT_EQ(read_mail(crlf), expected);
    EXPECT_EQ(read_mail(cr), expected);
}

TEST_F(MailTest, UnreadableFiles) {
    // The file as a whole must be valid UTF-8, so a raw 0xE9 in the subject fails the message
    // before its headers are read. Other character sets work when they are carried in encoded
    // words or a transfer encoding, which are plain ASCII in the file.
    auto latin1 = dx::extract_eml(write("l.eml", "Subject: Caf\xE9\n\nbody"));
    ASSERT_FALSE(latin1);
    EXPECT_EQ(latin1.error(), "Failed to read EML file as UTF-8 text: stream did not contain valid UTF-8");
    auto missing = dx::extract_eml(dir_ / "none.eml");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Failed to read EML file as UTF-8 text: No such file or directory (os error 2)");
    // The capture starts here, so the two reads above are not in the count of one.
    tarnel_test::LogCapture log;
    (void)dx::extract_eml(dir_ / "none.eml");
    EXPECT_EQ(log.count("Extracting EML with native parser from: " + (dir_ / "none.eml").string()), 1u);
}

// The same messages read by python3's email package: subject through
// decode_header, bodies through the quopri and base64 decoders.
TEST_F(MailTest, AgreesWithPythonEmailPackage) {
    // Prints one record per file, separated by the byte 0x01, with the fields of a record
    // separated by 0x00: first the subject, then the plain text parts in order. The raw string
    // literal passes the backslashes on to Python as written. The strip() matches the trimming
    // done by the mail reader.
    const std::string script = R"PY(
import sys, email, email.header, email.policy
out = []
for path in sys.argv[1:]:
    msg = email.message_from_bytes(open(path, 'rb').read(), policy=email.policy.compat32)
    parts = email.header.decode_header(msg['Subject'])
    subject = ''.join(b.decode(c or 'ascii') if isinstance(b, bytes) else b for b, c in parts)
    texts = []
    for p in msg.walk():
        if p.get_content_type() == 'text/plain':
            texts.append(p.get_payload(decode=True).decode('utf-8').strip())
    out.append(subject + '\x00' + '\x00'.join(texts))
sys.stdout.write('\x01'.join(out))
)PY";
    const fs::path py = write("check.py", script);
    // Every message has two plain parts in UTF-8. The script decodes the parts as UTF-8 whatever
    // they declare, and the comparison below counts on three fields, so a new case has to keep to
    // both.
    struct Case {
        std::string subject_header;
        std::string part1_cte, part1_body;
        std::string part2_cte, part2_body;
    } cases[] = {
        {"=?UTF-8?Q?Caf=C3=A9_au_lait?=", "quoted-printable", "caf=C3=A9 =E2=82=AC 100=25 soft=\nbreak",
         "base64", mavo_base::hash::base64_encode("Grüße 😀\nzweite")},
        {"=?utf-8?B?5pel5pys6Kqe?=", "base64", mavo_base::hash::base64_encode("日本語のテキスト"), "7bit",
         "just ascii"},
        {"Plain subject", "quoted-printable", "a=3Db=3D=3Dc\nlong line=\n continues", "quoted-printable",
         "tab\there =C3=BC"},
    };
    std::vector<std::string> mails;
    mavo_base::process::Command cmd;
    cmd.argv = {"python3", py.string()};
    for (const auto& c : cases) {
        mails.push_back("Subject: " + c.subject_header +
                        "\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"zz\"\n\n"
                        "--zz\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: " +
                        c.part1_cte + "\n\n" + c.part1_body +
                        "\n--zz\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: " +
                        c.part2_cte + "\n\n" + c.part2_body + "\n--zz--\n");
        // The files are passed in the order of the cases, so record i belongs to mails[i]. The
        // number in the name is the size after the push, which starts the files at py1.eml.
        cmd.argv.push_back(write(fmt::format("py{}.eml", mails.size()), mails.back()).string());
    }
    auto ran = mavo_base::process::run(cmd);
    ASSERT_TRUE(ran && ran->status.success()) << (ran ? ran->err : ran.error().text());
    // Returns one piece more than there are separators and keeps empty ones, so that an empty
    // subject or part would still hold its place and the fields would not shift.
    auto split = [](const std::string& s, char sep) {
        std::vector<std::string> out;
        std::size_t pos = 0;
        for (;;) {
            const auto z = s.find(sep, pos);
            out.push_back(s.substr(pos, z == std::string::npos ? std::string::npos : z - pos));
            if (z == std::string::npos) break;
            pos = z + 1;
        }
        return out;
    };
    const auto records = split(ran->out, '\x01');
    // Has to stop the test on a mismatch, because the loop below indexes the records by mail.
    ASSERT_EQ(records.size(), mails.size());
    for (std::size_t i = 0; i < mails.size(); ++i) {
        // The separator is a NUL byte, which works because std::string searches by length and does
        // not stop at it.
        const auto fields = split(records[i], '\0');
        ASSERT_EQ(fields.size(), 3u);
        // The expected text is put together from Python's fields and the reader's own layout. The
        // messages have no From, To, Cc or Date, so no header lines stand between the title and
        // "---".
        EXPECT_EQ(read_mail(mails[i]),
                  "# Email: " + fields[0] + "\n\n\n---\n\n" + fields[1] + "\n\n---\n\n" + fields[2] + "\n")
            << cases[i].subject_header;
    }
}

}  // namespace wiki_document_mail_test

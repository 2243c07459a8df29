// The built-in Word reader: the paragraphs of word/document.xml and the title
// and author of docProps/core.xml.

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <libxml/xmlreader.h>
#include <zip.h>
#include <zlib.h>
#include <zstd.h>

#include "mavo_ai_core/wiki/document_extractor.hpp"
#include "mavo_base/error/os_error.hpp"
#include "mavo_base/log/log.hpp"
#include "mavo_base/regex/regex.hpp"
#include "mavo_base/text/utf8.hpp"
#include "wiki/document_extractor/common.hpp"

namespace mavo_ai_core::wiki::document_extractor {

namespace {

// Zstandard's method number in ZIP archives; Debian 12's libzip reads the
// directory of such archives but cannot inflate these entries.
constexpr zip_uint16_t kZipZstd = 93;

// Discards instead of calling zip_close: the archive is opened read-only, so there are no changes
// to write back.
struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileCloser>;

// zip_error_strerror returns text owned by err, so it is copied into a string before
// zip_error_fini frees it.
std::string zip_code_text(int code) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return text;
}

std::string too_large_text() {
    return fmt::format("the entry is larger than {} bytes", kMaxDocxXmlBytes);
}

// Reads at most `limit` + 1 bytes of an opened entry.
std::expected<std::string, std::string> read_limited(zip_file_t* f, std::uint64_t limit) {
    std::string out;
    char buf[65536];
    for (;;) {
        const zip_int64_t n = zip_fread(f, buf, sizeof buf);
        if (n < 0) return std::unexpected(std::string(zip_file_strerror(f)));
        if (n == 0) break;
        // Checked before the append, so out never grows past the limit, whatever size the
        // directory gives. An entry of exactly limit bytes passes; one byte more is refused.
        if (out.size() + static_cast<std::uint64_t>(n) > limit) return std::unexpected(too_large_text());
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Inflates a whole Zstandard entry chunk by chunk, then checks its size and CRC. Each of these two
// checks applies only when st marks the field as valid.
std::expected<std::string, std::string> inflate_zstd(const std::string& raw, const zip_stat_t& st) {
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
    if (!dctx) return std::unexpected(std::string("Zstandard: out of memory"));
    // The directory's size (already checked against the limit) bounds the
    // output: data that would inflate beyond it stops there.
    const bool declared = (st.valid & ZIP_STAT_SIZE) != 0;
    const std::uint64_t limit = declared ? st.size : kMaxDocxXmlBytes;
    std::string out;
    ZSTD_inBuffer in{raw.data(), raw.size(), 0};
    std::string chunk(ZSTD_DStreamOutSize(), '\0');
    // Any value but 0 gets the loop started, so empty input also reaches the decoder and ends in
    // the early-end error instead of passing as an empty entry.
    std::size_t last = 1;
    // ZSTD_decompressStream returns 0 once a frame is fully decoded and flushed. Input left after
    // that is a further frame, so the loop goes on.
    while (in.pos < in.size || last != 0) {
        ZSTD_outBuffer ob{chunk.data(), chunk.size(), 0};
        last = ZSTD_decompressStream(dctx.get(), &ob, &in);
        if (ZSTD_isError(last)) return std::unexpected(fmt::format("Zstandard: {}", ZSTD_getErrorName(last)));
        if (out.size() + ob.pos > limit)
            return std::unexpected(declared ? std::string("Zstandard: wrong uncompressed size") : too_large_text());
        out.append(chunk.data(), ob.pos);
        // With no input left and room to spare in the chunk, the decoder has nothing more to give,
        // so an unfinished frame means truncated data. A full chunk is no error yet: the next turn
        // drains the rest.
        if (in.pos == in.size && ob.pos < ob.size && last != 0)
            return std::unexpected(std::string("Zstandard: the compressed data ends early"));
    }
    if (declared && out.size() != st.size) return std::unexpected(std::string("Zstandard: wrong uncompressed size"));
    // An entry opened with ZIP_FL_COMPRESSED bypasses libzip's own checksum of the uncompressed
    // data, so it is compared here.
    if (st.valid & ZIP_STAT_CRC) {
        const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(out.data()),
                                static_cast<uInt>(out.size()));
        if (static_cast<zip_uint32_t>(crc) != st.crc) return std::unexpected(std::string("CRC error"));
    }
    return out;
}

// The whole entry at `index`, uncompressed.
std::expected<std::string, std::string> read_entry(zip_t* za, zip_uint64_t index) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, index, 0, &st) != 0) return std::unexpected(std::string(zip_strerror(za)));
    // Refuses by the declared size before anything is opened; read_limited still counts the real
    // bytes, since the size may be absent or untrue.
    if ((st.valid & ZIP_STAT_SIZE) && st.size > kMaxDocxXmlBytes) return std::unexpected(too_large_text());
    // True only when this libzip cannot inflate the method itself; the 0 asks about decompression.
    // Where libzip has the support, the entry takes the ordinary path.
    const bool zstd = (st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method == kZipZstd &&
                      !zip_compression_method_supported(kZipZstd, 0);
    if (zstd && (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
        return std::unexpected(std::string("Encryption method not supported"));
    ZipFilePtr f(zip_fopen_index(za, index, zstd ? ZIP_FL_COMPRESSED : 0));
    if (!f) return std::unexpected(std::string(zip_strerror(za)));
    if (!zstd) return read_limited(f.get(), kMaxDocxXmlBytes);
    // Zstandard's frames are far denser than any XML a Word file holds; the
    // raw data is bounded by the same limit.
    auto raw = read_limited(f.get(), kMaxDocxXmlBytes);
    if (!raw) return raw;
    return inflate_zstd(*raw, st);
}

// Flags of 0 ask for the exact name, case included. On a miss libzip leaves the reason in the
// archive, where extract_docx reads it with zip_strerror.
std::optional<zip_uint64_t> locate(zip_t* za, const char* name) {
    const zip_int64_t i = zip_name_locate(za, name, 0);
    if (i < 0) return std::nullopt;
    return static_cast<zip_uint64_t>(i);
}

std::optional<std::string> first_group(const mavo_base::regex::Regex& re, std::string_view text) {
    auto caps = re.captures(text);
    if (!caps || !*caps || !(**caps)[1]) return std::nullopt;
    const auto& g = *(**caps)[1];
    return std::string(text.substr(g.start, g.end - g.start));
}

struct CoreProperties {
    std::optional<std::string> title;
    std::optional<std::string> author;
};

// Title and author are extras: a missing, unreadable or non-UTF-8 entry leaves both unset and the
// document is still extracted. The patterns take the bare tags, without attributes, and the text
// between them as it stands in the XML.
CoreProperties core_properties(zip_t* za) {
    CoreProperties props;
    const auto index = locate(za, "docProps/core.xml");
    if (!index) return props;
    auto xml = read_entry(za, *index);
    if (!xml || !mavo_base::text::is_valid_utf8(*xml)) return props;
    static const auto title_re = mavo_base::regex::Regex::compile("<dc:title>([^<]*)</dc:title>");
    static const auto creator_re = mavo_base::regex::Regex::compile("<dc:creator>([^<]*)</dc:creator>");
    if (title_re) props.title = first_group(*title_re, *xml);
    if (creator_re) props.author = first_group(*creator_re, *xml);
    return props;
}

struct ReaderCloser {
    void operator()(xmlTextReader* r) const { xmlFreeTextReader(r); }
};

struct XmlErrorSink {
    std::string last;  // the fatal one when reading stops
};

// libxml2 calls this while xmlTextReaderRead runs, with arg the sink that paragraphs_of
// registered. Warnings are skipped and each error replaces the one before, so the sink holds the
// latest when reading stops. libxml2 ends its messages with a newline, hence the trim.
void on_xml_error(void* arg, xmlErrorPtr error) {
    auto* sink = static_cast<XmlErrorSink*>(arg);
    if (!error || error->level < XML_ERR_ERROR) return;
    std::string message(mavo_base::text::trim(error->message ? error->message : "unknown error"));
    sink->last = error->line > 0 ? fmt::format("{} at line {}", message, error->line) : message;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim_xml_space(std::string_view s) {
    while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

// The paragraphs of the body in document order, each the direct join of its
// trimmed text nodes.
std::expected<std::vector<std::string>, std::string> paragraphs_of(const std::string& xml) {
    static std::once_flag init;
    std::call_once(init, [] { xmlInitParser(); });
    // No entity substitution, no DTD loading and no network: the reader sees
    // exactly the bytes of the entry.
    std::unique_ptr<xmlTextReader, ReaderCloser> reader(xmlReaderForMemory(
        xml.data(), static_cast<int>(xml.size()), "word/document.xml", nullptr, XML_PARSE_NONET));
    if (!reader) return std::unexpected(std::string("XML parsing error: the XML reader could not start"));
    XmlErrorSink errors;
    xmlTextReaderSetStructuredErrorHandler(reader.get(), &on_xml_error, &errors);

    std::vector<std::string> paragraphs;
    std::string current;
    bool in_paragraph = false;
    for (;;) {
        const int rc = xmlTextReaderRead(reader.get());
        if (rc == 0) break;
        // Malformed XML fails the whole call, and the paragraphs already gathered are dropped
        // rather than returned as a partial document.
        if (rc < 0)
            return std::unexpected(fmt::format(
                "XML parsing error: {}", errors.last.empty() ? std::string("malformed XML") : errors.last));
        const int type = xmlTextReaderNodeType(reader.get());
        if (type == XML_READER_TYPE_ELEMENT || type == XML_READER_TYPE_END_ELEMENT) {
            const auto* name = reinterpret_cast<const char*>(xmlTextReaderConstName(reader.get()));
            if (!name || std::string_view(name) != "w:p") continue;
            if (type == XML_READER_TYPE_ELEMENT) {
                // An empty <w:p/> has no end tag: the flag stays set.
                in_paragraph = true;
                // Text still held when another paragraph starts, as with one nested inside it,
                // first becomes a paragraph of its own, so the two are not run together.
                if (!current.empty()) paragraphs.push_back(std::exchange(current, {}));
            } else {
                // t points into current, so it is copied into the list before current is cleared.
                // A paragraph without text adds nothing.
                const std::string_view t = mavo_base::text::trim(current);
                if (!t.empty()) {
                    paragraphs.emplace_back(t);
                    current.clear();
                }
                in_paragraph = false;
            }
        } else if (type == XML_READER_TYPE_TEXT && in_paragraph) {
            const auto* value = reinterpret_cast<const char*>(xmlTextReaderConstValue(reader.get()));
            if (value) current += trim_xml_space(value);
        }
    }
    // Errors the parser recovered from (an undeclared prefix, say) leave the
    // reading going; only a fatal one ends it above.
    return paragraphs;
}

}  // namespace

// Used by extract_document when Pandoc is missing or has failed. The archive, the body entry, its
// UTF-8 and its XML must all hold up or an error text comes back; the core properties may be
// absent.
std::expected<std::string, std::string> extract_docx(const std::filesystem::path& path) {
    MAVO_LOG_INFO(kTarget, "Extracting DOCX with the built-in reader from: {}", path.string());
    auto file = mavo_base::error::RegularFile::open(path);
    if (!file) return std::unexpected(fmt::format("Failed to open DOCX file: {}", file.error().text()));
    // libzip takes over the descriptor it opens, so it gets a duplicate and file keeps its own.
    // The close-on-exec flag keeps the duplicate out of programs started later.
    const int fd = ::fcntl(file->fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return std::unexpected(fmt::format("Failed to open DOCX file: {}",
                                           mavo_base::error::os_error_text(errno)));
    // libzip reads through stdio; the descriptor was opened without blocking
    // and regular files ignore that.
    int zip_err = 0;
    ZipPtr za(zip_fdopen(fd, ZIP_RDONLY, &zip_err));
    // On failure libzip has not taken the descriptor, so it is closed here; on success it belongs
    // to za and must not be closed again.
    if (!za) {
        ::close(fd);
        return std::unexpected(fmt::format("Failed to read DOCX archive: {}", zip_code_text(zip_err)));
    }

    const CoreProperties props = core_properties(za.get());

    const auto body_index = locate(za.get(), "word/document.xml");
    if (!body_index)
        return std::unexpected(fmt::format("Failed to find word/document.xml: {}", zip_strerror(za.get())));
    auto xml = read_entry(za.get(), *body_index);
    if (!xml) return std::unexpected(fmt::format("Failed to read document.xml: {}", xml.error()));
    if (!mavo_base::text::is_valid_utf8(*xml))
        return std::unexpected(
            fmt::format("Failed to read document.xml: {}", mavo_base::error::kInvalidUtf8Text));

    auto paragraphs = paragraphs_of(*xml);
    if (!paragraphs) return std::unexpected(paragraphs.error());

    // For the title Plan, no author and the paragraphs A and B, the result is the heading, the
    // title line, A and B, with a blank line between them and one newline at the end. A body
    // without text still succeeds.
    std::string out = "# Extracted from Word Document\n\n";
    if (props.title) out += fmt::format("**Title:** {}\n\n", *props.title);
    if (props.author) out += fmt::format("**Author:** {}\n\n", *props.author);
    for (std::size_t i = 0; i < paragraphs->size(); ++i) {
        if (i > 0) out += "\n\n";
        out += (*paragraphs)[i];
    }
    out.push_back('\n');
    return out;
}

}  // namespace mavo_ai_core::wiki::document_extractor

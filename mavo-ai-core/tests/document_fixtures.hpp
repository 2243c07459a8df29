/*
 * Builds test documents in memory as byte strings, with no files involved. zip_archive compresses
 * its entries and passes them to zip_archive_raw, which lays out the archive; docx_bytes puts Word
 * parts on top of that, while png_bytes and pdf_bytes write their formats directly. Offsets,
 * lengths and checksums are computed from the bytes as they are appended, so the order of the
 * appends is part of each format. Text put into XML or PDF is inserted as given, so callers escape
 * it themselves.
 */
#pragma once

// Small documents made by the tests themselves: ZIP archives (stored,
// deflated or Zstandard entries, sizes optionally misdeclared), Word files
// around a document.xml, and PDFs with given page content streams.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <zlib.h>
#include <zstd.h>

namespace tarnel_test {

struct ZipEntry {
    std::string name;
    std::string data;
    // Written into the headers as it stands. Just 0 and 93 are handled specially; data for any
    // other number is deflated.
    int method = 8;  // 0 stored, 8 deflate, 93 Zstandard
    // When set, the directory claims this uncompressed size instead.
    std::int64_t declared_size = -1;
};

// Negative window bits make zlib leave out its own header and trailer, which is the bare form ZIP
// entries hold. deflateBound gives room for the worst case, so the one Z_FINISH call can complete
// the stream.
inline std::string deflate_raw(std::string_view data, int level = 6) {
    z_stream zs{};
    deflateInit2(&zs, level, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&zs, data.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// `count` zero bytes deflated without holding them all at once.
inline std::string deflate_zeros(std::uint64_t count) {
    z_stream zs{};
    deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    const std::string chunk(1 << 20, '\0');
    std::string out;
    char buf[1 << 16];
    std::uint64_t left = count;
    int flush = Z_NO_FLUSH;
    do {
        const auto n = static_cast<uInt>(std::min<std::uint64_t>(left, chunk.size()));
        left -= n;
        flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
        zs.avail_in = n;
        // A full output buffer may mean that more is waiting, so deflate is called again until it
        // leaves room; only then is the input used up.
        do {
            zs.next_out = reinterpret_cast<Bytef*>(buf);
            zs.avail_out = sizeof buf;
            deflate(&zs, flush);
            out.append(buf, sizeof buf - zs.avail_out);
        } while (zs.avail_out == 0);
    } while (flush != Z_FINISH);
    deflateEnd(&zs);
    return out;
}

// Serves both ZIP entries and PNG chunks, which use the same CRC-32. The inner call with Z_NULL
// gives the start value.
inline std::uint32_t crc_of(std::string_view data) {
    return static_cast<std::uint32_t>(
        crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

namespace detail {
// Low byte first, as ZIP wants it: 0x4b50 becomes 50 4b. Bits above the sixteenth are dropped.
inline void put16(std::string& s, std::uint32_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void put32(std::string& s, std::uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}
}  // namespace detail

// An archive whose entries are already compressed: `compressed` with the
// method, CRC and uncompressed size given.
struct RawZipEntry {
    std::string name;
    std::string compressed;
    int method = 8;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
};

// Writes local header, name and data for each entry, and gathers the matching directory records in
// central for the end. Sizes and offsets are cut to 32 bits and no ZIP64 records are written, so
// real archives have to stay below 4 GiB and 65,536 entries.
inline std::string zip_archive_raw(const std::vector<RawZipEntry>& entries) {
    using detail::put16;
    using detail::put32;
    std::string out, central;
    for (const auto& e : entries) {
        // Taken before the header is appended, as the directory has to point at the header's first
        // byte.
        const auto offset = static_cast<std::uint32_t>(out.size());
        // The format version a reader needs, times ten: 6.3 for Zstandard, 2.0 otherwise.
        const std::uint16_t needed = e.method == 93 ? 63 : 20;
        put32(out, 0x04034b50);
        put16(out, needed);
        // No flags, so the CRC and sizes are in this header and not in a descriptor after the
        // data.
        put16(out, 0);
        put16(out, static_cast<std::uint32_t>(e.method));
        put16(out, 0);
        // The packed DOS date with month 1 and day 1; zero would mean month 0 and day 0.
        put16(out, 0x21);
        put32(out, e.crc);
        put32(out, static_cast<std::uint32_t>(e.compressed.size()));
        put32(out, static_cast<std::uint32_t>(e.size));
        put16(out, static_cast<std::uint32_t>(e.name.size()));
        put16(out, 0);
        out += e.name;
        out += e.compressed;

        put32(central, 0x02014b50);
        // The high byte 3 names Unix as the host, which gives the file mode in the external
        // attributes below its meaning.
        put16(central, 0x031e);
        put16(central, needed);
        put16(central, 0);
        put16(central, static_cast<std::uint32_t>(e.method));
        put16(central, 0);
        put16(central, 0x21);
        put32(central, e.crc);
        put32(central, static_cast<std::uint32_t>(e.compressed.size()));
        put32(central, static_cast<std::uint32_t>(e.size));
        put16(central, static_cast<std::uint32_t>(e.name.size()));
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        // The Unix mode sits in the upper half: a regular file with permissions 0644.
        put32(central, 0100644u << 16);
        put32(central, offset);
        central += e.name;
    }
    // Read before central is appended, so it is the offset where the directory starts.
    const auto cd_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put32(out, static_cast<std::uint32_t>(central.size()));
    put32(out, cd_offset);
    put16(out, 0);
    return out;
}

inline std::string zip_archive(const std::vector<ZipEntry>& entries) {
    std::vector<RawZipEntry> raw;
    for (const auto& e : entries) {
        RawZipEntry r{e.name, {}, e.method, crc_of(e.data),
                      e.declared_size >= 0 ? static_cast<std::uint64_t>(e.declared_size) : e.data.size()};
        if (e.method == 0) {
            r.compressed = e.data;
        } else if (e.method == 93) {
            // Sized for the worst case first, then cut to the length that ZSTD_compress returns.
            r.compressed.resize(ZSTD_compressBound(e.data.size()));
            r.compressed.resize(ZSTD_compress(r.compressed.data(), r.compressed.size(), e.data.data(),
                                              e.data.size(), 3));
        } else {
            r.compressed = deflate_raw(e.data);
        }
        raw.push_back(std::move(r));
    }
    return zip_archive_raw(raw);
}

inline constexpr std::string_view kWordNs =
    "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// A document.xml around `body` (the children of w:body).
inline std::string word_document_xml(std::string_view body) {
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<w:document xmlns:w=\"{}\"><w:body>{}</w:body></w:document>",
        kWordNs, body);
}

// A paragraph of plain runs.
inline std::string word_paragraph(const std::vector<std::string>& runs) {
    std::string p = "<w:p>";
    for (const auto& r : runs) p += "<w:r><w:t xml:space=\"preserve\">" + r + "</w:t></w:r>";
    return p + "</w:p>";
}

// Declares just the cp and dc prefixes; inner has to declare any other it uses.
inline std::string core_xml(std::string_view inner) {
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<cp:coreProperties xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\">{}</cp:coreProperties>",
        inner);
}

// A Word file: content types, the body and (when not empty) core properties.
inline std::string docx_bytes(std::string_view document_xml, std::string_view core = {}, int method = 8) {
    std::vector<ZipEntry> entries{
        {"[Content_Types].xml",
         "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>",
         method},
        {"word/document.xml", std::string(document_xml), method}};
    if (!core.empty()) entries.push_back({"docProps/core.xml", std::string(core), method});
    return zip_archive(entries);
}

// A red RGB image of w x h pixels.
inline std::string png_bytes(std::uint32_t w, std::uint32_t h) {
    auto be32 = [](std::string& s, std::uint32_t v) {
        for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    // The length counts the data alone, while the CRC covers the type and the data.
    auto chunk = [&](std::string& out, std::string_view type, const std::string& data) {
        be32(out, static_cast<std::uint32_t>(data.size()));
        const std::string td = std::string(type) + data;
        out += td;
        be32(out, crc_of(td));
    };
    std::string raw;
    for (std::uint32_t y = 0; y < h; ++y) {
        raw.push_back('\0');
        // The explicit length keeps the zero bytes, at which a plain C string would end.
        for (std::uint32_t x = 0; x < w; ++x) raw += std::string("\xFF\x00\x00", 3);
    }
    std::string z(compressBound(raw.size()), '\0');
    uLongf len = z.size();
    // IDAT needs the zlib wrapper, so this is compress and not deflate_raw.
    compress(reinterpret_cast<Bytef*>(z.data()), &len, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
    z.resize(len);
    std::string ihdr;
    be32(ihdr, w);
    be32(ihdr, h);
    // Eight bits per channel, colour type 2 for RGB, then the standard compression and filter
    // methods and no interlacing.
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);
    std::string out("\x89PNG\r\n\x1a\n", 8);
    chunk(out, "IHDR", ihdr);
    chunk(out, "IDAT", z);
    chunk(out, "IEND", "");
    return out;
}

// A PDF whose pages have the given content streams (Helvetica as /F1),
// flate-compressed when `flate`.
// `extra` objects follow the pages' as they are written (numbered on from
// 4 + 2 * pages); nothing refers to them unless a page's text does.
inline std::string pdf_bytes(const std::vector<std::string>& pages, bool flate = false,
                             const std::vector<std::string>& extra = {}) {
    std::vector<std::string> objects;  // object i+1
    const std::size_t n = pages.size();
    // 1 catalog, 2 pages, 3 font, then per page: page object, content object.
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    std::string kids;
    // Page i is object 4 + 2i and its content 5 + 2i: two pages take 4 to 7, and extra objects
    // start at 8. The pushes below have to keep this order, as the references are plain numbers.
    for (std::size_t i = 0; i < n; ++i) kids += fmt::format("{} 0 R ", 4 + 2 * i);
    objects.push_back(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, n));
    objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    for (std::size_t i = 0; i < n; ++i) {
        objects.push_back(fmt::format(
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
            "/Contents {} 0 R >>",
            5 + 2 * i));
        if (flate) {
            std::string z(compressBound(pages[i].size()), '\0');
            uLongf len = z.size();
            compress(reinterpret_cast<Bytef*>(z.data()), &len, reinterpret_cast<const Bytef*>(pages[i].data()),
                     pages[i].size());
            z.resize(len);
            // Length counts the compressed bytes alone, not the newline before endstream.
            objects.push_back(fmt::format("<< /Length {} /Filter /FlateDecode >>\nstream\n", z.size()) + z +
                              "\nendstream");
        } else {
            objects.push_back(fmt::format("<< /Length {} >>\nstream\n", pages[i].size()) + pages[i] +
                              "\nendstream");
        }
    }
    for (const auto& e : extra) objects.push_back(e);
    // The bytes above 127 in the second line tell other programs that the file is binary.
    std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // Recorded before the object is written, for the cross-reference table needs its first
        // byte.
        offsets.push_back(out.size());
        out += fmt::format("{} 0 obj\n", i + 1) + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = out.size();
    out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
    // Each entry is exactly 20 bytes with its line end, as the format demands, so the space before
    // the newline has to stay.
    for (const auto off : offsets) out += fmt::format("{:010} 00000 n \n", off);
    out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
    return out;
}

}  // namespace tarnel_test

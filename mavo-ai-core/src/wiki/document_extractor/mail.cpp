// The built-in mail reader: GMime reads the message (headers with encoded
// words in any character set, the MIME tree, transfer encodings); this file
// chooses the readable body among the parts, converts text to UTF-8 and makes
// plain text of HTML. Lenient: what it cannot decode it keeps as it stands.

#include <mutex>

#include <fmt/format.h>
#include <gmime/gmime.h>

#include "mavo_ai_core/wiki/document_extractor.hpp"
#include "mavo_base/text/ascii.hpp"
#include "mavo_base/text/join.hpp"
#include "mavo_base/log/log.hpp"
#include "mavo_base/regex/regex.hpp"
#include "mavo_base/text/utf8.hpp"
#include "wiki/document_extractor/common.hpp"

namespace mavo_ai_core::wiki::document_extractor {

namespace text = mavo_base::text;
using mavo_base::regex::Regex;

namespace {

// Patterns are constants of this file; one that did not compile would be a
// programming error caught by the tests, and then simply matches nothing.
struct Pattern {
    explicit Pattern(std::string_view p) {
        // The texts are UTF-8 already; checking the whole subject again at
        // every match would make a text with many matches quadratic.
        mavo_base::regex::RegexOptions options;
        options.allow_invalid_utf = true;
        auto r = Regex::compile(p, options);
        if (r) re.emplace(std::move(*r));
    }
    std::optional<Regex> re;
};

std::string replace_all_text(const Pattern& p, std::string_view subject, std::string_view by) {
    if (!p.re) return std::string(subject);
    std::string out;
    std::size_t pos = 0;
    std::size_t copied = 0;
    while (pos <= subject.size()) {
        auto m = p.re->find(subject, pos);
        if (!m || !*m) break;
        out.append(subject.substr(copied, (*m)->start - copied));
        out.append(by);
        copied = (*m)->end;
        pos = (*m)->end > (*m)->start ? (*m)->end : (*m)->end + 1;
    }
    out.append(subject.substr(std::min(copied, subject.size())));
    return out;
}

std::string replace_literal(std::string_view subject, std::string_view what, std::string_view by) {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        const auto hit = subject.find(what, pos);
        if (hit == std::string_view::npos) break;
        out.append(subject.substr(pos, hit - pos));
        out.append(by);
        pos = hit + what.size();
    }
    out.append(subject.substr(pos));
    return out;
}

using mavo_base::text::ascii_iequals;


std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

using mavo_base::text::join;

void init_gmime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

// Owns one GObject reference.
template <typename T>
struct Ref {
    T* p = nullptr;
    explicit Ref(T* o = nullptr) : p(o) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() {
        if (p) g_object_unref(p);
    }
    explicit operator bool() const { return p != nullptr; }
};

// The bytes as UTF-8: converted from `charset` when one is named and known,
// kept when they are UTF-8 already, else read leniently (a replacement
// character for each bad byte).
std::string to_utf8(std::string_view bytes, const char* charset) {
    if (charset && *charset && !ascii_iequals(charset, "utf-8") && !ascii_iequals(charset, "us-ascii") &&
        !ascii_iequals(charset, "utf8")) {
        const char* canon = g_mime_charset_iconv_name(charset);
        gsize written = 0;
        gchar* converted = g_convert(bytes.data(), static_cast<gssize>(bytes.size()), "UTF-8", canon ? canon : charset,
                                     nullptr, &written, nullptr);
        if (converted) {
            std::string out(converted, written);
            g_free(converted);
            if (text::is_valid_utf8(out)) return out;
        }
    }
    if (text::is_valid_utf8(bytes)) return std::string(bytes);
    return text::decode_utf8_lossy(bytes);
}

// A message (or one part) parsed from memory; null when GMime finds none.
GMimeObject* parse_part(std::string_view bytes, bool message) {
    init_gmime();
    Ref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
    Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.p));
    g_mime_parser_set_format(parser.p, GMIME_FORMAT_MESSAGE);
    if (message) return reinterpret_cast<GMimeObject*>(g_mime_parser_construct_message(parser.p, nullptr));
    return g_mime_parser_construct_part(parser.p, nullptr);
}

// What a writer put into a memory stream.
template <typename F>
std::string written(F&& write) {
    Ref<GMimeStream> mem(g_mime_stream_mem_new());
    write(mem.p);
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.p));
    return bytes ? std::string(reinterpret_cast<const char*>(bytes->data), bytes->len) : std::string();
}

bool is_utf8_name(const char* charset) {
    return !charset || !*charset || ascii_iequals(charset, "utf-8") || ascii_iequals(charset, "utf8") ||
           ascii_iequals(charset, "us-ascii");
}

// Only the Base64 alphabet, padding and white space.
bool base64_alphabet(std::string_view s) {
    for (const char c : s) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '/' || c == '=' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
        if (!ok) return false;
    }
    return true;
}

// A leaf part's text in UTF-8: its transfer encoding undone, its character
// set converted. Base64 that is not Base64, or does not decode to text of its
// character set, is kept as it stands (an attachment mislabelled as text).
std::string part_text(GMimePart* part) {
    GMimeObject* object = GMIME_OBJECT(part);
    const char* charset = g_mime_object_get_content_type_parameter(object, "charset");
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (!content) return {};
    GMimeStream* encoded = g_mime_data_wrapper_get_stream(content);
    const std::string raw = written([&](GMimeStream* s) { g_mime_stream_write_to_stream(encoded, s); });
    g_mime_stream_reset(encoded);
    const std::string decoded = written([&](GMimeStream* s) { g_mime_data_wrapper_write_to_stream(content, s); });
    if (g_mime_data_wrapper_get_encoding(content) == GMIME_CONTENT_ENCODING_BASE64) {
        if (!base64_alphabet(raw)) return raw;
        if (is_utf8_name(charset)) return text::is_valid_utf8(decoded) ? decoded : raw;
    }
    return to_utf8(decoded, charset);
}

std::string mime_type(GMimeObject* object) {
    GMimeContentType* type = g_mime_object_get_content_type(object);
    if (!type) return "text/plain";
    gchar* s = g_mime_content_type_get_mime_type(type);
    std::string out = s ? text::to_lower(s) : std::string("text/plain");
    g_free(s);
    return out;
}

// A multipart's body as it stands (delimiters and all), for a multipart past
// the depth bound or one without a readable part.
std::string raw_content(GMimeObject* object) {
    return trimmed(written([&](GMimeStream* s) { g_mime_object_write_content_to_stream(object, nullptr, s); }));
}

// The readable text of a multipart: its text/plain parts (those of nested
// multiparts included), else its text/html parts made plain text, joined by
// a rule; its body as it stands when it has neither. Nested multiparts are
// read as parts down to the depth bound, below it as their body.
std::string multipart_text(GMimeMultipart* multipart, int depth) {
    GMimeObject* object = GMIME_OBJECT(multipart);
    if (depth > kMaxMimeDepth) return raw_content(object);
    std::vector<std::string> plain, html;
    const int count = g_mime_multipart_get_count(multipart);
    for (int i = 0; i < count; ++i) {
        GMimeObject* child = g_mime_multipart_get_part(multipart, i);
        if (GMIME_IS_MULTIPART(child)) {
            std::string inner = multipart_text(GMIME_MULTIPART(child), depth + 1);
            if (!text::trim(inner).empty()) plain.push_back(std::move(inner));
            continue;
        }
        if (!GMIME_IS_PART(child)) continue;
        const std::string type = mime_type(child);
        if (type == "text/plain") {
            std::string t = trimmed(part_text(GMIME_PART(child)));
            if (!t.empty()) plain.push_back(std::move(t));
        } else if (type == "text/html") {
            html.push_back(html_to_text(part_text(GMIME_PART(child))));
        }
    }
    if (!plain.empty()) return join(plain, "\n\n---\n\n");
    if (!html.empty()) return join(html, "\n\n---\n\n");
    return raw_content(object);
}

// The readable text of a message's (or part's) body.
std::string body_text(GMimeObject* body, std::string_view raw_body) {
    if (!body) return trimmed(raw_body);
    if (GMIME_IS_MULTIPART(body)) {
        // A multipart GMime could not split (no boundary): its body as is.
        const char* boundary = g_mime_multipart_get_boundary(GMIME_MULTIPART(body));
        if (!boundary || !*boundary) return trimmed(raw_body);
        std::string out = multipart_text(GMIME_MULTIPART(body), 1);
        const int count = g_mime_multipart_get_count(GMIME_MULTIPART(body));
        bool readable = false;
        for (int i = 0; i < count && !readable; ++i) {
            GMimeObject* child = g_mime_multipart_get_part(GMIME_MULTIPART(body), i);
            const std::string type = mime_type(child);
            readable = GMIME_IS_MULTIPART(child) || type == "text/plain" || type == "text/html";
        }
        return readable ? out : trimmed(raw_body);
    }
    if (!GMIME_IS_PART(body)) return trimmed(raw_body);
    std::string t = part_text(GMIME_PART(body));
    return mime_type(body) == "text/html" ? html_to_text(t) : t;
}

// One encoded word's text in UTF-8; none when it does not decode: an unknown
// encoding, Base64 outside its alphabet or cut short, or bytes that are no
// text of the named character set.
std::optional<std::string> decode_word(std::string_view charset, char encoding, std::string_view payload) {
    GMimeEncoding state;
    std::string in(payload);
    if (encoding == 'B' || encoding == 'b') {
        if (payload.size() % 4 != 0 || !base64_alphabet(payload) ||
            payload.find_first_of(" \t\r\n") != std::string_view::npos)
            return std::nullopt;
        g_mime_encoding_init_decode(&state, GMIME_CONTENT_ENCODING_BASE64);
    } else if (encoding == 'Q' || encoding == 'q') {
        for (char& c : in)
            if (c == '_') c = ' ';
        g_mime_encoding_init_decode(&state, GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);
    } else {
        return std::nullopt;
    }
    std::string bytes(g_mime_encoding_outlen(&state, in.size()) + 4, '\0');
    bytes.resize(g_mime_encoding_flush(&state, in.data(), in.size(), bytes.data()));
    // RFC 2231 language suffix: "utf-8*en".
    std::string name(charset.substr(0, charset.find('*')));
    if (is_utf8_name(name.c_str())) {
        if (!text::is_valid_utf8(bytes)) return std::nullopt;
        return bytes;
    }
    const char* canon = g_mime_charset_iconv_name(name.c_str());
    gsize written_bytes = 0;
    gchar* converted = g_convert(bytes.data(), static_cast<gssize>(bytes.size()), "UTF-8", canon ? canon : name.c_str(),
                                 nullptr, &written_bytes, nullptr);
    if (!converted) return std::nullopt;
    std::string out(converted, written_bytes);
    g_free(converted);
    if (!text::is_valid_utf8(out)) return std::nullopt;
    return out;
}

// The headers and the body of a text, split at its first empty line.
std::string_view body_of(std::string_view s) {
    const auto at = s.find("\n\n");
    return at == std::string_view::npos ? std::string_view() : s.substr(at + 2);
}

}  // namespace

std::string decode_encoded_words(std::string_view value) {
    // Each encoded word on its own (decoding neighbours together loses the
    // text after a Base64 word's padding); white space between two encoded
    // words goes.
    init_gmime();
    std::string out;
    std::size_t pos = 0;
    bool after_word = false;
    while (pos < value.size()) {
        const auto start = value.find("=?", pos);
        if (start == std::string_view::npos) {
            out.append(value.substr(pos));
            break;
        }
        // =?charset?X?payload?=
        std::optional<std::string> decoded;
        std::size_t end = std::string_view::npos;
        const auto q1 = value.find('?', start + 2);
        if (q1 != std::string_view::npos && q1 + 2 < value.size() && value[q1 + 2] == '?') {
            const auto close = value.find("?=", q1 + 3);
            if (close != std::string_view::npos) {
                decoded = decode_word(value.substr(start + 2, q1 - start - 2), value[q1 + 1],
                                      value.substr(q1 + 3, close - q1 - 3));
                end = close + 2;
            }
        }
        if (!decoded) {
            out.append(value.substr(pos, start + 2 - pos));
            after_word = false;
            pos = start + 2;
            continue;
        }
        const std::string_view between = value.substr(pos, start - pos);
        if (!(after_word && text::trim(between).empty())) out.append(between);
        out += *decoded;
        after_word = true;
        pos = end;
    }
    return out;
}

std::string email_body(std::string_view body, std::string_view content_type) {
    const std::string part = "Content-Type: " + std::string(content_type) + "\n\n" + std::string(body);
    Ref<GMimeObject> parsed(parse_part(part, false));
    return body_text(parsed.p, body);
}

std::string decode_transfer_encoding(std::string_view body, std::string_view encoding) {
    const std::string enc = text::to_lower(text::trim(encoding));
    if (enc != "base64" && enc != "quoted-printable") return trimmed(body);
    const std::string part = "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: " + enc + "\n\n" +
                             std::string(body);
    Ref<GMimeObject> parsed(parse_part(part, false));
    if (!parsed || !GMIME_IS_PART(parsed.p)) return std::string(body);
    return part_text(GMIME_PART(parsed.p));
}

std::string decode_quoted_printable(std::string_view s) {
    init_gmime();
    GMimeEncoding state;
    g_mime_encoding_init_decode(&state, GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);
    std::string bytes(g_mime_encoding_outlen(&state, s.size()) + 4, '\0');
    const std::size_t n = g_mime_encoding_flush(&state, s.data(), s.size(), bytes.data());
    bytes.resize(n);
    return to_utf8(bytes, nullptr);
}

std::string html_to_text(std::string_view html) {
    static const Pattern br(R"((?i)<\s*br\s*/?\s*>)");
    static const Pattern p_end(R"((?i)</\s*p\s*>)");
    static const Pattern div_end(R"((?i)</\s*div\s*>)");
    static const Pattern li_end(R"((?i)</\s*li\s*>)");
    static const Pattern li_start(R"((?i)<\s*li[^>]*>)");
    static const Pattern h_end(R"((?i)</\s*h[1-6]\s*>)");
    static const Pattern tag(R"((?s)<[^>]+>)");

    std::string s = replace_all_text(br, html, "\n");
    s = replace_all_text(p_end, s, "\n\n");
    s = replace_all_text(div_end, s, "\n");
    s = replace_all_text(li_end, s, "\n");
    s = replace_all_text(li_start, s, "- ");
    s = replace_all_text(h_end, s, "\n\n");
    s = replace_all_text(tag, s, "");
    s = replace_literal(s, "&nbsp;", " ");
    s = replace_literal(s, "&amp;", "&");
    s = replace_literal(s, "&lt;", "<");
    s = replace_literal(s, "&gt;", ">");
    s = replace_literal(s, "&quot;", "\"");
    s = replace_literal(s, "&#39;", "'");

    std::string out;
    std::size_t pos = 0;
    for (;;) {
        const auto nl = s.find('\n', pos);
        const std::string_view line =
            std::string_view(s).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        out.append(text::trim_end(line));
        if (nl == std::string::npos) break;
        out.push_back('\n');
        pos = nl + 1;
    }
    return trimmed(out);
}

void write_header_line(std::string& out, std::string_view label, std::string_view value) {
    const std::string_view v = text::trim(value);
    if (v.empty()) return;
    out += fmt::format("**{}:** {}\n", label, v);
}

std::expected<std::string, std::string> extract_eml(const std::filesystem::path& path) {
    MAVO_LOG_INFO(kTarget, "Extracting EML with native parser from: {}", path.string());
    auto raw = read_whole_text(path);
    if (!raw) return std::unexpected(fmt::format("Failed to read EML file as UTF-8 text: {}", raw.error().text()));
    // Line ends of any kind read as line feeds.
    std::string content = replace_literal(*raw, "\r\n", "\n");
    for (char& c : content)
        if (c == '\r') c = '\n';

    Ref<GMimeObject> message(parse_part(content, true));
    // A header's value as written, unfolded, its encoded words decoded; none
    // when the message has no such header.
    auto header = [&](const char* name) -> std::optional<std::string> {
        if (!message) return std::nullopt;
        GMimeHeaderList* list = g_mime_object_get_header_list(message.p);
        GMimeHeader* h = list ? g_mime_header_list_get_header(list, name) : nullptr;
        if (!h) return std::nullopt;
        const char* raw_value = g_mime_header_get_raw_value(h);
        std::string unfolded = raw_value ? raw_value : "";
        std::erase(unfolded, '\n');
        return decode_encoded_words(text::trim(to_utf8(unfolded, nullptr)));
    };
    const std::string subject = header("Subject").value_or("Untitled email");
    std::string body_text_out;
    {
        GMimeObject* body = message ? g_mime_message_get_mime_part(GMIME_MESSAGE(message.p)) : nullptr;
        body_text_out = body_text(body, body_of(content));
    }

    std::string out = fmt::format("# Email: {}\n\n", text::trim(subject));
    for (const char* name : {"From", "To", "Cc", "Date"}) write_header_line(out, name, header(name).value_or(""));
    out += "\n---\n\n";
    out += text::trim(body_text_out);
    out += "\n";
    return out;
}

}  // namespace mavo_ai_core::wiki::document_extractor

// The built-in mail reader: headers with encoded words, the readable body
// chosen among the MIME parts, transfer encodings and a plain HTML-to-text
// pass. Lenient: what it cannot decode it keeps as it stands.

#include <fmt/format.h>

#include "mavo_ai_core/wiki/document_extractor.hpp"
#include "mavo_base/text/ascii.hpp"
#include "mavo_base/text/join.hpp"
#include "mavo_base/hash/base64.hpp"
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

// Replaces every match (leftmost first, not overlapping) by what `with` makes
// of its groups.
template <typename F>
std::string replace_all(const Pattern& p, std::string_view subject, F&& with) {
    if (!p.re) return std::string(subject);
    std::string out;
    std::size_t pos = 0;
    std::size_t copied = 0;
    while (pos <= subject.size()) {
        auto caps = p.re->captures(subject, pos);
        if (!caps || !*caps) break;
        const auto& groups = **caps;
        const auto whole = *groups[0];
        out.append(subject.substr(copied, whole.start - copied));
        out += with(subject, groups);
        copied = whole.end;
        pos = whole.end > whole.start ? whole.end : whole.end + 1;
    }
    out.append(subject.substr(std::min(copied, subject.size())));
    return out;
}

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

std::string_view group_text(std::string_view s, const std::optional<mavo_base::regex::Match>& m) {
    return m ? s.substr(m->start, m->end - m->start) : std::string_view();
}

// Standard Base64, strict, whose bytes must be UTF-8 text.
std::optional<std::string> base64_text(std::string_view encoded) {
    auto bytes = mavo_base::hash::base64_decode(encoded);
    if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
    return std::move(*bytes);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

std::string boundary_of(std::string_view content_type) {
    std::size_t start = content_type.find(';');
    while (start != std::string_view::npos) {
        const std::size_t next = content_type.find(';', start + 1);
        const std::string_view piece = text::trim(content_type.substr(
            start + 1, next == std::string_view::npos ? std::string_view::npos : next - start - 1));
        start = next;
        const auto eq = piece.find('=');
        if (eq == std::string_view::npos) continue;
        if (!ascii_iequals(text::trim(piece.substr(0, eq)), "boundary")) continue;
        std::string_view value = text::trim(piece.substr(eq + 1));
        while (!value.empty() && value.front() == '"') value.remove_prefix(1);
        while (!value.empty() && value.back() == '"') value.remove_suffix(1);
        return std::string(value);
    }
    return {};
}

using mavo_base::text::join;

std::string email_body_at(std::string_view body, std::string_view content_type, int depth) {
    const std::string boundary = boundary_of(content_type);
    // Past the depth bound a multipart part reads like one without a
    // boundary: its body as it stands.
    if (boundary.empty() || depth > kMaxMimeDepth) return trimmed(body);
    const std::string delimiter = "--" + boundary;

    std::vector<std::string> plain, html;
    auto take = [&](std::string_view piece) {
        while (!piece.empty() && piece.front() == '\n') piece.remove_prefix(1);
        piece = text::trim_end(piece);
        if (piece.starts_with("--") || text::trim(piece).empty()) return;
        const auto [head, part_body] = split_head_body(piece);
        const HeaderList headers = parse_headers(head);
        const std::string type = header_value(headers, "content-type");
        const std::string encoding = header_value(headers, "content-transfer-encoding");
        const std::string lowered = text::to_lower(type);
        if (lowered.starts_with("multipart/")) {
            std::string inner = email_body_at(part_body, type, depth + 1);
            if (!text::trim(inner).empty()) plain.push_back(std::move(inner));
            return;
        }
        std::string decoded = decode_transfer_encoding(part_body, encoding);
        if (lowered.find("text/plain") != std::string::npos)
            plain.push_back(std::move(decoded));
        else if (lowered.find("text/html") != std::string::npos)
            html.push_back(html_to_text(decoded));
    };
    std::size_t pos = 0;
    for (;;) {
        const auto hit = body.find(delimiter, pos);
        take(body.substr(pos, hit == std::string_view::npos ? std::string_view::npos : hit - pos));
        if (hit == std::string_view::npos) break;
        pos = hit + delimiter.size();
    }
    if (!plain.empty()) return join(plain, "\n\n---\n\n");
    if (!html.empty()) return join(html, "\n\n---\n\n");
    return trimmed(body);
}

}  // namespace

std::pair<std::string, std::string> split_head_body(std::string_view s) {
    const auto at = s.find("\n\n");
    if (at == std::string_view::npos) return {std::string(s), std::string()};
    return {std::string(s.substr(0, at)), std::string(s.substr(at + 2))};
}

HeaderList parse_headers(std::string_view head) {
    HeaderList headers;
    std::size_t pos = 0;
    while (pos <= head.size()) {
        const auto nl = head.find('\n', pos);
        const std::string_view line =
            head.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? head.size() + 1 : nl + 1;
        if (line.empty()) continue;
        if (line.front() == ' ' || line.front() == '\t') {
            if (headers.empty()) continue;
            auto& value = headers.back().second;
            value.push_back(' ');
            value.append(text::trim(line));
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        headers.emplace_back(text::to_lower(text::trim(line.substr(0, colon))),
                             decode_encoded_words(text::trim(line.substr(colon + 1))));
    }
    return headers;
}

std::optional<std::string> find_header(const HeaderList& headers, std::string_view name) {
    for (const auto& [k, v] : headers)
        if (ascii_iequals(k, name)) return v;
    return std::nullopt;
}

std::string header_value(const HeaderList& headers, std::string_view name) {
    return find_header(headers, name).value_or(std::string());
}

std::string decode_encoded_words(std::string_view value) {
    static const Pattern word(R"(=\?([^?]+)\?([bBqQ])\?([^?]*)\?=)");
    return replace_all(word, value, [](std::string_view s, const auto& g) -> std::string {
        const std::string_view whole = group_text(s, g[0]);
        const std::string_view charset = group_text(s, g[1]);
        const std::string_view encoding = group_text(s, g[2]);
        const std::string_view payload = group_text(s, g[3]);
        if (!ascii_iequals(charset, "utf-8") && !ascii_iequals(charset, "us-ascii"))
            return std::string(whole);
        if (encoding == "B" || encoding == "b") {
            auto decoded = base64_text(payload);
            return decoded ? *decoded : std::string(whole);
        }
        std::string q(payload);
        for (char& c : q)
            if (c == '_') c = ' ';
        return decode_quoted_printable(q);
    });
}

std::string email_body(std::string_view body, std::string_view content_type) {
    return email_body_at(body, content_type, 1);
}

std::string decode_transfer_encoding(std::string_view body, std::string_view encoding) {
    const std::string enc = text::to_lower(text::trim(encoding));
    if (enc == "base64") {
        std::string joined;
        std::size_t pos = 0;
        while (pos <= body.size()) {
            const auto nl = body.find('\n', pos);
            joined.append(text::trim(
                body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos)));
            if (nl == std::string_view::npos) break;
            pos = nl + 1;
        }
        auto decoded = base64_text(joined);
        return decoded ? *decoded : std::string(body);
    }
    if (enc == "quoted-printable") return decode_quoted_printable(body);
    return trimmed(body);
}

std::string decode_quoted_printable(std::string_view s) {
    std::string bytes;
    bytes.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c != '=') {
            bytes.push_back(c);
            ++i;
            continue;
        }
        if (i + 1 < s.size() && (s[i + 1] == '\r' || s[i + 1] == '\n')) {
            i += 1;
            while (i < s.size() && (s[i] == '\r' || s[i] == '\n')) ++i;
            continue;
        }
        if (i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
            i += 3;
            continue;
        }
        bytes.push_back('=');
        ++i;
    }
    return text::decode_utf8_lossy(bytes);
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
    std::string content = replace_literal(*raw, "\r\n", "\n");
    for (char& c : content)
        if (c == '\r') c = '\n';

    const auto [head, body] = split_head_body(content);
    const HeaderList headers = parse_headers(head);
    const std::string subject = find_header(headers, "subject").value_or("Untitled email");
    const std::string content_type = header_value(headers, "content-type");
    const std::string encoding = header_value(headers, "content-transfer-encoding");
    const std::string lowered = text::to_lower(content_type);

    std::string body_text;
    if (lowered.starts_with("multipart/")) {
        body_text = email_body(body, content_type);
    } else {
        body_text = decode_transfer_encoding(body, encoding);
        if (lowered.find("text/html") != std::string::npos) body_text = html_to_text(body_text);
    }

    std::string out = fmt::format("# Email: {}\n\n", text::trim(subject));
    write_header_line(out, "From", header_value(headers, "from"));
    write_header_line(out, "To", header_value(headers, "to"));
    write_header_line(out, "Cc", header_value(headers, "cc"));
    write_header_line(out, "Date", header_value(headers, "date"));
    out += "\n---\n\n";
    out += text::trim(body_text);
    out += "\n";
    return out;
}

}  // namespace mavo_ai_core::wiki::document_extractor

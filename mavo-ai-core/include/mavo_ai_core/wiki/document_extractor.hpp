#pragma once

// Turns one imported document (PDF, Word, plain text, Markdown, RTF, HTML,
// mail) into Markdown: Pandoc when it is installed, the built-in readers
// otherwise, and for text-like formats the file as it stands. Every function
// blocks its caller; failures are single error texts, never exceptions.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mavo_ai_core::wiki::document_extractor {

enum class DocumentFormat { Pdf, Docx, Doc, Txt, Markdown, Rtf, Html, Eml, Unsupported };
enum class ExtractionMethod { Pandoc, Native, PlainCopy };

// "Pdf", "Docx", ..., "Unsupported" and "Pandoc", "Native", "PlainCopy".
std::string_view to_string(DocumentFormat format) noexcept;
std::string_view to_string(ExtractionMethod method) noexcept;

struct ExtractedDocument {
    std::string text;
    ExtractionMethod method = ExtractionMethod::Native;
    DocumentFormat format = DocumentFormat::Unsupported;  // never Unsupported on success
};

// Pandoc reads untrusted documents: a conversion that runs longer than this
// is ended and counts as a failed conversion.
inline constexpr std::chrono::milliseconds kPandocTimeLimit{120'000};
// The "--version" probe gets far less.
inline constexpr std::chrono::milliseconds kPandocProbeTimeLimit{30'000};

// The format of a file extension given without its dot (any letter case).
DocumentFormat detect_format(std::string_view extension);

// The extension of a path's file name as extract_document sees it: the text
// after the last "." of the last component; none for "README", ".eml", "..".
std::optional<std::string> path_extension(const std::filesystem::path& path);

// The whole chain: Pandoc (never for mail), the built-in reader, the plain
// text. Pandoc writes only into a private temporary folder that is removed
// again; the pictures it extracted are then copied into `media_dir`
// (created when missing) through each folder's handle, kept inside `within`
// when given (the wiki holding it), never over a file, and the text names
// them there.
std::expected<ExtractedDocument, std::string> extract_document(
    const std::filesystem::path& path, const std::optional<std::filesystem::path>& media_dir,
    std::chrono::milliseconds pandoc_time_limit = kPandocTimeLimit, const std::filesystem::path& within = {});

// Whether "pandoc --version" (found on PATH) ends with exit code 0. Asked
// anew at every call.
bool pandoc_available();

// Runs "pandoc -f <input> -t markdown --wrap=none --sandbox
// --extract-media=<private temporary folder> -- <path>" without a shell, and
// brings the pictures into `media_dir` as extract_document says; Markdown on
// success.
std::expected<std::string, std::string> extract_with_pandoc(
    const std::filesystem::path& path, DocumentFormat format,
    const std::optional<std::filesystem::path>& media_dir,
    std::chrono::milliseconds time_limit = kPandocTimeLimit, const std::filesystem::path& within = {});

// Removes the private temporary folders ("tarnel-pandoc-media-*" in the
// temporary folder) that conversions of this user's, cut short by the end
// of their process, left behind. A folder in use is held locked by its
// conversion and left alone, whichever process it runs in. The number
// removed.
std::size_t sweep_stale_scratch();

// ---- Built-in readers ----

std::expected<std::string, std::string> extract_pdf(const std::filesystem::path& path);
std::expected<std::string, std::string> extract_docx(const std::filesystem::path& path);
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path);

// An XML entry of a Word file larger than this (uncompressed) is not read:
// a small archive may hold an entry that inflates to gigabytes.
inline constexpr std::uint64_t kMaxDocxXmlBytes = 128ull << 20;

// ---- Mail ----

// Nested multipart levels read as parts; a deeper multipart part is read as
// its plain body, so a crafted message cannot exhaust the stack.
inline constexpr int kMaxMimeDepth = 32;

std::expected<std::string, std::string> extract_eml(const std::filesystem::path& path);
// A header value with its encoded words (any character set) decoded to UTF-8;
// a word that does not decode is kept as it stands.
std::string decode_encoded_words(std::string_view value);
std::string email_body(std::string_view body, std::string_view content_type);
std::string decode_transfer_encoding(std::string_view body, std::string_view encoding);
std::string decode_quoted_printable(std::string_view text);
std::string html_to_text(std::string_view html);
void write_header_line(std::string& out, std::string_view label, std::string_view value);

// ---- The extracted page ----

// The page written beside an imported document's raw copy: a header naming
// the document, its raw copy, the method and the format, then the converter's
// text with stray JSON put into fenced json blocks.
std::string extracted_markdown(std::string_view document_name, std::string_view source,
                               std::string_view method, std::string_view format,
                               std::string_view markdown);
bool looks_like_json(const std::vector<std::string>& lines);

}  // namespace mavo_ai_core::wiki::document_extractor

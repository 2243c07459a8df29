// Format detection, the extraction chain and the Pandoc step.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "mavo_ai_core/wiki/document_extractor.hpp"
#include "mavo_base/error/os_error.hpp"
#include "mavo_base/fs/folders.hpp"
#include "mavo_base/fs/user_file.hpp"
#include "mavo_base/log/log.hpp"
#include "mavo_base/process/process.hpp"
#include "mavo_base/text/utf8.hpp"
#include "wiki/document_extractor/common.hpp"

namespace mavo_ai_core::wiki::document_extractor {

namespace fs = std::filesystem;

std::string_view to_string(DocumentFormat format) noexcept {
    switch (format) {
        case DocumentFormat::Pdf: return "Pdf";
        case DocumentFormat::Docx: return "Docx";
        case DocumentFormat::Doc: return "Doc";
        case DocumentFormat::Txt: return "Txt";
        case DocumentFormat::Markdown: return "Markdown";
        case DocumentFormat::Rtf: return "Rtf";
        case DocumentFormat::Html: return "Html";
        case DocumentFormat::Eml: return "Eml";
        case DocumentFormat::Unsupported: return "Unsupported";
    }
    return "Unsupported";
}

std::string_view to_string(ExtractionMethod method) noexcept {
    switch (method) {
        case ExtractionMethod::Pandoc: return "Pandoc";
        case ExtractionMethod::Native: return "Native";
        case ExtractionMethod::PlainCopy: return "PlainCopy";
    }
    return "Native";
}

DocumentFormat detect_format(std::string_view extension) {
    const std::string ext = mavo_base::text::to_lower(extension);
    if (ext == "pdf") return DocumentFormat::Pdf;
    if (ext == "docx") return DocumentFormat::Docx;
    if (ext == "doc") return DocumentFormat::Doc;
    if (ext == "txt") return DocumentFormat::Txt;
    if (ext == "md" || ext == "markdown") return DocumentFormat::Markdown;
    if (ext == "rtf") return DocumentFormat::Rtf;
    if (ext == "html" || ext == "htm") return DocumentFormat::Html;
    if (ext == "eml") return DocumentFormat::Eml;
    return DocumentFormat::Unsupported;
}

std::optional<std::string> path_extension(const fs::path& path) {
    const std::string name = path.filename().string();
    if (name.empty() || name == "..") return std::nullopt;
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    std::string ext = name.substr(dot + 1);
    if (!mavo_base::text::is_valid_utf8(ext)) return std::string();
    return ext;
}

namespace {

std::optional<std::string_view> pandoc_input_name(DocumentFormat format) {
    switch (format) {
        case DocumentFormat::Pdf: return "pdf";
        case DocumentFormat::Docx: return "docx";
        case DocumentFormat::Doc: return "doc";
        case DocumentFormat::Txt: return "plain";
        case DocumentFormat::Markdown: return "markdown";
        case DocumentFormat::Rtf: return "rtf";
        case DocumentFormat::Html: return "html";
        case DocumentFormat::Eml:
        case DocumentFormat::Unsupported: return std::nullopt;
    }
    return std::nullopt;
}

constexpr std::string_view kScratchPrefix = "tarnel-pandoc-media-";

// A private folder that lives as long as the conversion. It is held locked
// while it lives, so a sweep at another window's start leaves it alone;
// once its process is gone, so is the lock.
struct ScratchDir {
    fs::path path;
    int fd = -1;
    ScratchDir() = default;
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir() {
        if (!path.empty()) {
            if (auto r = mavo_base::fs::remove_tree_within(path, {.within = mavo_base::fs::temp_dir()}); !r)
                MAVO_LOG_WARN(kTarget, "Could not remove the temporary media folder {}: {}", path.string(),
                              r.error().text());
        }
        if (fd >= 0) ::close(fd);
    }
};

// Makes `scratch` a fresh private folder, locked. A sweep that took the
// folder between its making and its lock makes it again.
std::expected<void, mavo_base::error::IoError> make_scratch(ScratchDir& scratch) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto tmp = mavo_base::fs::create_temp_dir(kScratchPrefix);
        if (!tmp) return std::unexpected(tmp.error());
        const int fd = ::open(tmp->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        int r;
        do r = ::flock(fd, LOCK_EX);
        while (r != 0 && errno == EINTR);
        struct stat held {}, named {};
        if (r == 0 && ::fstat(fd, &held) == 0 && ::lstat(tmp->c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            scratch.path = *tmp;
            scratch.fd = fd;
            return {};
        }
        ::close(fd);
    }
    return std::unexpected(mavo_base::error::IoError::from_errno(EEXIST));
}

// The start of the failure to bring extracted pictures into the media
// folder: a definite answer (the text would name pictures that are not
// there), not one more failed step of the chain.
constexpr std::string_view kMediaStoreFailure = "Failed to store the document's media: ";

// Copies every file Pandoc left under `from` into `to`, keeping the folders
// between: each folder made and each file written through its folder's
// handle, inside `within` when given, never over a file.
std::expected<void, std::string> store_media(const fs::path& from, const fs::path& to, const fs::path& within) {
    std::error_code ec;
    fs::recursive_directory_iterator it(from, ec);
    if (ec) return std::unexpected(mavo_base::error::os_error_text(ec));
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(mavo_base::error::os_error_text(ec));
        const fs::path target = to / it->path().lexically_relative(from);
        const auto st = it->symlink_status(ec);
        if (ec) return std::unexpected(mavo_base::error::os_error_text(ec));
        if (st.type() == fs::file_type::directory) {
            if (auto made = mavo_base::fs::make_folders(target, {.within = within, .folder_mode = 0777}); !made)
                return std::unexpected(made.error().text());
            continue;
        }
        if (st.type() != fs::file_type::regular) continue;
        auto bytes = mavo_base::error::read_regular_file(it->path(), UINT64_MAX);
        if (!bytes) return std::unexpected(bytes.error().text());
        mavo_base::fs::UserFileOptions o;
        o.atomic = mavo_base::fs::AtomicWriteOptions{.mode = 0666, .within = within, .folder_mode = 0777};
        auto w = mavo_base::fs::write_user_file(target, mavo_base::fs::UserFileText{}, *bytes, o);
        if (!w) {
            if (w.error().kind == mavo_base::fs::UserFileFailure::Kind::Changed)
                return std::unexpected(fmt::format("{}: {}", target.string(),
                                                   mavo_base::error::IoError::from_errno(EEXIST).text()));
            return std::unexpected(w.error().message());
        }
    }
    return {};
}

}  // namespace

std::size_t sweep_stale_scratch() {
    const fs::path dir = mavo_base::fs::temp_dir();
    const int top = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) return 0;
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(kScratchPrefix)) continue;
        // Only a private folder of this user's: never a link, never another
        // user's folder, never a file someone named like one.
        const int fd = ::openat(top, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            struct stat named {};
            // Still the folder that was locked, then removed under the lock.
            if (::fstatat(top, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == st.st_dev &&
                named.st_ino == st.st_ino) {
                if (auto r = mavo_base::fs::remove_tree_at(top, name); r && *r) {
                    ++removed;
                    MAVO_LOG_INFO(kTarget, "Removed a temporary media folder left by a conversion cut short: {}",
                                  (dir / name).string());
                }
            }
        }
        ::close(fd);
    }
    ::close(top);
    return removed;
}

bool pandoc_available() {
    mavo_base::process::Command cmd;
    cmd.argv = {"pandoc", "--version"};
    cmd.timeout = kPandocProbeTimeLimit;
    auto out = mavo_base::process::run(cmd);
    return out && !out->timed_out && out->status.success();
}

std::expected<std::string, std::string> extract_with_pandoc(
    const fs::path& path, DocumentFormat format, const std::optional<fs::path>& media_dir,
    std::chrono::milliseconds time_limit, const fs::path& within) {
    if (format == DocumentFormat::Eml)
        return std::unexpected(std::string("Pandoc extraction is not used for .eml files"));
    const auto input = pandoc_input_name(format);
    if (!input) return std::unexpected(fmt::format("Unsupported format: {}", to_string(format)));

    MAVO_LOG_INFO(kTarget, "Extracting {} with Pandoc from: {}", to_string(format), path.string());

    if (media_dir) {
        if (auto made = mavo_base::fs::make_folders(*media_dir, {.within = within, .folder_mode = 0777}); !made)
            return std::unexpected(fmt::format("Failed to create media directory: {}", made.error().text()));
    }
    // Pandoc writes the document's pictures by path, following whatever
    // links lie on it, so it never writes where anyone else can reach: into
    // a private folder of its own that goes away with the conversion (and
    // not into this process's working folder).
    ScratchDir scratch;
    if (auto made = make_scratch(scratch); !made)
        return std::unexpected(fmt::format("Failed to create media directory: {}", made.error().text()));

    // "--sandbox" keeps Pandoc from reading files or fetching addresses that
    // an untrusted document links to; "--" keeps a path that begins with a
    // dash from being read as an option.
    mavo_base::process::Command cmd;
    cmd.argv = {"pandoc",      "-f",        std::string(*input),
                "-t",          "markdown",  "--wrap=none",
                "--sandbox",   "--extract-media=" + scratch.path.string(),
                "--",          path.string()};
    cmd.timeout = time_limit;
    auto out = mavo_base::process::run(cmd);
    if (!out) return std::unexpected(fmt::format("Failed to execute pandoc: {}", out.error().text()));
    if (out->timed_out)
        return std::unexpected(fmt::format(
            "Pandoc extraction failed: pandoc did not finish within {} seconds and was stopped",
            std::chrono::duration<double>(time_limit).count()));
    if (!out->status.success())
        return std::unexpected(fmt::format("Pandoc extraction failed: {}",
                                           mavo_base::text::decode_utf8_lossy(out->err)));
    std::string text = mavo_base::text::decode_utf8_lossy(out->out);
    if (!media_dir) return text;
    if (auto stored = store_media(scratch.path, *media_dir, within); !stored)
        return std::unexpected(std::string(kMediaStoreFailure) + stored.error());
    // The text names each picture where Pandoc put it; it names it where it
    // now lies. The private folder's name is a fresh random one that no
    // document can hold beforehand.
    const std::string from = scratch.path.string() + "/";
    const std::string to = media_dir->string() + "/";
    std::string named;
    std::size_t at = 0;
    for (std::size_t hit; (hit = text.find(from, at)) != std::string::npos; at = hit + from.size())
        named.append(text, at, hit - at).append(to);
    named.append(text, at);
    return named;
}

std::expected<ExtractedDocument, std::string> extract_document(
    const fs::path& path, const std::optional<fs::path>& media_dir,
    std::chrono::milliseconds pandoc_time_limit, const fs::path& within) {
    const auto ext = path_extension(path);
    const DocumentFormat format = detect_format(ext.value_or(""));
    if (format == DocumentFormat::Unsupported)
        return std::unexpected(fmt::format("Unsupported document format: .{}", ext.value_or("")));

    MAVO_LOG_INFO(kTarget, "Extracting document: {} (format: {})", path.string(), to_string(format));

    if (format != DocumentFormat::Eml && pandoc_available()) {
        auto md = extract_with_pandoc(path, format, media_dir, pandoc_time_limit, within);
        if (md) {
            MAVO_LOG_INFO(kTarget, "Successfully extracted with Pandoc");
            return ExtractedDocument{std::move(*md), ExtractionMethod::Pandoc, format};
        }
        if (md.error().starts_with(kMediaStoreFailure)) return std::unexpected(md.error());
        MAVO_LOG_WARN(kTarget, "Pandoc extraction failed: {}", md.error());
    } else {
        MAVO_LOG_INFO(kTarget, "Pandoc not available, using the built-in readers");
    }

    std::optional<std::expected<std::string, std::string>> native;
    switch (format) {
        case DocumentFormat::Pdf: native = extract_pdf(path); break;
        case DocumentFormat::Docx: native = extract_docx(path); break;
        case DocumentFormat::Txt:
        case DocumentFormat::Markdown: native = read_text_file(path); break;
        case DocumentFormat::Eml: native = extract_eml(path); break;
        default: break;
    }
    if (native) {
        if (*native) {
            MAVO_LOG_INFO(kTarget, "Built-in extraction succeeded");
            return ExtractedDocument{std::move(**native), ExtractionMethod::Native, format};
        }
        MAVO_LOG_WARN(kTarget, "Built-in extraction failed: {}", native->error());
        // A document refused for what its streams would inflate to is a
        // definite answer the user should read, not one more failed step.
        if (native->error().starts_with(kPdfInflationRefusal)) return std::unexpected(native->error());
    }

    if (format == DocumentFormat::Txt || format == DocumentFormat::Markdown ||
        format == DocumentFormat::Html) {
        auto text = read_whole_text(path);
        if (text) {
            MAVO_LOG_INFO(kTarget, "Read as plain text file");
            return ExtractedDocument{std::move(*text), ExtractionMethod::PlainCopy, format};
        }
        MAVO_LOG_ERROR(kTarget, "Failed to read file: {}", text.error().text());
    }
    return std::unexpected(fmt::format("All extraction methods failed for: {}", path.string()));
}

std::expected<std::string, std::string> read_text_file(const fs::path& path) {
    auto text = read_whole_text(path);
    if (!text) return std::unexpected(fmt::format("Failed to read text file: {}", text.error().text()));
    return std::move(*text);
}

}  // namespace mavo_ai_core::wiki::document_extractor

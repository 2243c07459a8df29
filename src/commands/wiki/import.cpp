/*
 * Runs document imports, attachment work and the metadata backup against the shared index, on the
 * blocking pool through on_index. Most of the library calls here already fail with plain text,
 * which answer_text passes on unchanged; deleting an attachment fails with a wiki error instead
 * and so uses answer(). Empty media bytes and a bad attachment path are refused before any pool
 * work starts.
 */
#include "src/commands/wiki/import.hpp"

#include <string_view>

#include "mavo_base/error/os_error.hpp"
#include "mavo_base/hash/base64.hpp"

namespace mavo_agent_lib::commands::wiki {

namespace core = mavo_ai_core::wiki;
namespace imports = mavo_ai_core::wiki::imports;

namespace {

// A result as its JSON value, a failure's text as it stands.
template <class T>
std::expected<Value, std::string> answer_text(std::expected<T, std::string> r) {
    // Unlike answer(), this has no branch for a void result, so T must be a type that to_value can
    // turn into JSON.
    if (!r) return std::unexpected(std::move(r.error()));
    return mavo_base::json::to_value(*r);
}

}  // namespace

Task<std::expected<Value, std::string>> wiki_import(CommandContext, std::string source_path) {
    auto f = [source_path](core::WikiIndex& ix) -> std::expected<Value, std::string> {
        auto r = import_source_file(ix, source_path);
        if (!r) return std::unexpected(r.error());
        return mavo_base::json::to_value(*r);
    };
    co_return co_await on_index(std::move(f));
}

Task<std::expected<Value, std::string>> wiki_attach_media(CommandContext, std::string page, std::string source_path) {
    auto f = [page, source_path](core::WikiIndex& ix) { return answer_text(attach_media(ix, page, source_path)); };
    co_return co_await on_index(std::move(f));
}

Task<std::expected<Value, std::string>> wiki_attach_media_bytes(CommandContext, std::string page,
                                                                std::string file_name,
                                                                std::vector<std::uint8_t> bytes) {
    // Zero bytes are refused here, so neither the index nor the library sees an empty attachment.
    if (bytes.empty()) co_return std::unexpected("media content is empty");
    auto f = [page, file_name, bytes = std::move(bytes)](core::WikiIndex& ix) {
        // The view borrows the vector held by the lambda, so it is valid only while this call runs
        // and must not be kept. The size is passed explicitly because media may contain zero
        // bytes, which would cut a C-style string short.
        const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return answer_text(imports::attach_media_bytes(ix, page, file_name, view));
    };
    co_return co_await on_index(std::move(f));
}

Task<std::expected<Value, std::string>> wiki_rename_attachment(CommandContext, std::string page,
                                                               std::string relative_path, std::string new_name) {
    auto f = [page, relative_path, new_name](core::WikiIndex& ix) {
        return answer_text(rename_attachment(ix, page, relative_path, new_name));
    };
    co_return co_await on_index(std::move(f));
}

Task<std::expected<Value, std::string>> wiki_delete_attachment(CommandContext, std::string page,
                                                               std::string relative_path) {
    // This check fails with a WikiError, so its display text is taken by hand; answer() does the
    // same for the delete itself.
    if (auto r = core::validate_attachment_path(page, relative_path); !r)
        co_return std::unexpected(r.error().display());
    auto f = [page, relative_path](core::WikiIndex& ix) { return answer(ix.delete_attachment(page, relative_path)); };
    co_return co_await on_index(std::move(f));
}

Task<std::expected<Value, std::string>> wiki_media_data_url(CommandContext, std::string page, std::string path) {
    // The index is not used, but on_index still serves to keep the file read off the worker
    // threads. As a result, a failure to open the index also fails this command.
    auto f = [page, path](core::WikiIndex&) -> std::expected<Value, std::string> {
        auto m = imports::resolve_media_path(page, path);
        if (!m) return std::unexpected(m.error());
        auto mime = media_mime_type(m->absolute_path);
        // The type is settled before the file is read, so an unsupported file is never loaded. The
        // message shows the path as the caller gave it, not the resolved absolute one.
        if (!mime) return std::unexpected("unsupported image type: " + path);
        // path-check: resolved inside the page's folder by resolve_media_path
        auto bytes = mavo_base::error::read_regular_file(m->absolute_path, UINT64_MAX);
        if (!bytes) return std::unexpected(bytes.error().text());
        // Base64 turns every 3 bytes into 4 characters, so a 3,000,000 byte image gives 4,000,000
        // characters after the prefix, all held in memory along with the file's bytes. The reply
        // carries the relative path, so the absolute one stays out of it.
        imports::MediaDataUrl out{m->relative_path, "data:" + *mime + ";base64," + mavo_base::hash::base64_encode(*bytes)};
        return mavo_base::json::to_value(out);
    };
    co_return co_await on_index(std::move(f));
}

// ---------------------------------------------------------------------------
// Metadata backup

// The window's commands take an absolute path anywhere (the user picked it);
// the agent's tool keeps it inside the wiki root.
Task<std::expected<Value, std::string>> wiki_export_metadata(CommandContext, std::optional<std::string> path) {
    auto f = [path](core::WikiIndex& ix) { return answer_text(export_metadata(ix, path, false)); };
    co_return co_await on_index(std::move(f));
}

Task<std::expected<Value, std::string>> wiki_import_metadata(CommandContext, std::optional<std::string> path,
                                                             std::optional<bool> replace,
                                                             std::optional<bool> dry_run) {
    // Absent flags become false, so a call without dry_run is a real import. With replace absent
    // and dry_run true, the library gets false, true, false. These are three booleans in a row, so
    // a swapped order would still compile.
    auto f = [path, replace = replace.value_or(false), dry = dry_run.value_or(false)](core::WikiIndex& ix) {
        return answer_text(import_metadata(ix, path, replace, dry, false));
    };
    co_return co_await on_index(std::move(f));
}

}  // namespace mavo_agent_lib::commands::wiki

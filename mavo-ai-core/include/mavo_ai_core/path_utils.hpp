#pragma once

// Resolution of the path texts that the file tools receive, and the test that
// decides whether a writing tool may touch a path.
//
// The rules are those of a POSIX system: "/" is the only separator, letter case
// counts, and "~" or "~/..." stands for the home folder. Paths are cleaned
// lexically ("." dropped, ".." removes the component before it, never above the
// root); the file system is consulted only by `resolve_links_fully` and
// `is_within_roots_on_disk`.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mavo_ai_core::path_utils {

// The error a writing tool gives when `is_within_roots` refuses a path.
inline constexpr std::string_view kOutsideRootsText =
    "Path must be within the user home directory or current directory's parent directory";

// "~" gives the home folder, "~/rest" the home folder joined with rest; any
// other text (including "~name") is returned unchanged, as is every text when
// there is no home folder.
std::filesystem::path expand_tilde(std::string_view text);

// Lexical cleaning of a path: "." components and repeated separators are
// dropped, ".." removes the component before it (at the root it is dropped; in
// a relative path with nothing left to remove it is kept), and a trailing
// separator is removed. An empty relative result is ".".
std::filesystem::path clean(const std::filesystem::path& path);

// The path a tool works on: the tilde expanded, a relative path joined to
// `base` (and a relative base made absolute against the current working
// folder), and the result cleaned lexically. Absolute paths are cleaned too,
// so the path a tool uses is exactly the path that `is_within_roots` checked.
std::filesystem::path resolve_path(std::string_view text, const std::filesystem::path& base);

// The text two paths are compared by: the tilde expanded and the path cleaned.
std::string normalize_for_compare(std::string_view text);

// True when `path` equals `root` or lies below it, compared by whole
// components of the cleaned paths: a root /home/bob admits /home/bob and
// /home/bob/x but not /home/bobby.
bool starts_with_normalized(std::string_view root, std::string_view path);

// True when `path` lies under `second_root` (when given) or under the parent
// of `working_dir` (the working folder itself when it has no parent).
bool is_within_roots(std::string_view path, const std::filesystem::path& working_dir,
                     const std::optional<std::filesystem::path>& second_root);

// Where an absolute path really leads: every component that is a symbolic
// link is replaced by its target, component by component, as the system does
// when it opens the path (a ".." inside a link's target climbs from the
// link's real folder). A link is followed even when its target does not
// exist; from the first component that does not exist on, the rest is
// appended as it stands, so a file still to be created resolves through its
// deepest existing ancestor. nullopt when the links loop.
std::optional<std::filesystem::path> resolve_links_fully(const std::filesystem::path& path);

// The folder rule of the writing tools as the file system will apply it:
// `is_within_roots` on the path as given, and the same rule again on the path
// with its links resolved against the roots with their links resolved, so a
// link inside the allowed folders that leads out of them is refused however
// deep in the path it stands. A path whose links loop is refused.
bool is_within_roots_on_disk(const std::filesystem::path& path, const std::filesystem::path& working_dir,
                             const std::optional<std::filesystem::path>& second_root);

}  // namespace mavo_ai_core::path_utils

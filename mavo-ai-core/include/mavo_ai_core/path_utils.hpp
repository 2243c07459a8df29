#pragma once

// Resolution of the path texts that the file tools receive, and the test that
// decides whether a writing tool may touch a path.
//
// The rules are those of a POSIX system: "/" is the only separator, letter case
// counts, and "~" or "~/..." stands for the home folder. Paths are cleaned
// lexically ("." dropped, ".." removes the component before it, never above the
// root); the file system is consulted only by `resolve_links_fully` and
// `is_within_roots_on_disk`.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mavo_base/error/os_error.hpp"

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

// ---------------------------------------------------------------------------
// The one check every path argument of every tool and command passes before
// the file system sees it, and the ways a checked path is then used as
// checked.

// True when the text holds a NUL or another control character (below U+0020,
// or U+007F). A NUL would end the name the system sees short of the name that
// was checked ("a.txt\0.png" opens a.txt and is taken for an image).
bool has_control_char(std::string_view text);

// The text with each control character written as "\xNN", for messages.
std::string printable_path(std::string_view text);

// The text rules alone: no NUL or other control character, and, where the
// caller forbids it, no ".." component. The error names the path printably.
std::expected<void, std::string> check_path_text(std::string_view text, bool allow_parent_refs = true);

// True for the agent folder's own JSON files (settings with the proxy and
// Feishu passwords, the model registry with its keys, identities), judged by
// what the file is as well as where it lies:
// - ".tarnel/agent/*.json", under the home or the configuration folder, and
//   every copy kept beside one of them under a name that adds to its own (a
//   damaged file set aside as "*.json.corrupt-<time>", a write's temporary
//   ".*.json.<random>.tmp");
// - the very file of the home's settings, models or identities file however
//   it is reached (same device and inode: a link, a hard link, the dotfiles
//   folder the agent folder's link leads to), and, for one kept as a link,
//   every file beside where it really is whose name adds to that file's own
//   (an editor's backup or swap file, a save's temporary file);
// - every file in the agent folder's tree whose name holds one of those
//   names ("settings.json~", "#models.json#", "backup/settings.json"), except
//   inside an identity's "workdir", where the model works on projects.
// Takes the path with its links resolved.
bool is_private_config_file(const std::filesystem::path& real);

// True for a process's environment under /proc ("/proc/<pid>/environ",
// "/proc/<pid>/task/<tid>/environ"), which carries the keys it was started
// with. Takes the path with its links resolved ("/proc/self" is one).
bool is_process_environment(const std::filesystem::path& real);

// Why the model's tools may not read the file a resolved path leads to, or
// nullopt when they may.
std::optional<std::string> secret_refusal(const std::filesystem::path& real);

// The same for a file already open: judged by where the descriptor really
// leads, so a link swapped in between the check and the open changes nothing.
std::optional<std::string> secret_refusal_of_open_file(int fd);

// What a path argument is used for.
enum class PathUse {
    // Read by the model's tools: the program's secret-holding files and the
    // processes' environments are refused.
    ModelRead,
    // Read, or named, by a command the user gave (the editor's dialogs and
    // save): only the text rules and the kind of file apply.
    UserRead,
    // Written or created by the model's tools: the path and where its links
    // lead must lie within the working folder's parent or the second root,
    // and the secret files are refused (a write shows the text it replaces).
    Write,
};

struct PathRule {
    PathUse use = PathUse::ModelRead;
    // ".." components in the text, where the tool forbids them.
    bool allow_parent_refs = true;
    // A folder is an answer too (grep and glob search one); otherwise an
    // existing target must be a regular file.
    bool folder_allowed = false;
    // For PathUse::Write.
    std::filesystem::path working_dir;
    std::optional<std::filesystem::path> second_root;
};

// A path that passed `check_path`: `path` is the resolved path the tool
// shows, `real` where it led when it was checked (every link resolved).
struct CheckedPath {
    std::filesystem::path path;
    std::filesystem::path real;
};

// The one path check: the text rules, the path resolved against `base`
// (`resolve_path`), links that loop refused, for writes the folder rule on
// the path and on where its links lead (`is_within_roots_on_disk`), for the
// model's reads and writes the secret files refused, and an existing target that is a
// named pipe, a device or a socket refused (it would wait or never end).
std::expected<CheckedPath, std::string> check_path(std::string_view text, const std::filesystem::path& base,
                                                   const PathRule& rule);

// Opens a checked path for reading: a regular file only, and for the model's
// reads the opened file is judged again by where its descriptor leads.
std::expected<mavo_base::error::RegularFile, std::string> open_checked(const CheckedPath& checked, PathUse use);

// `open_checked`, then the whole file of at most `max_bytes`, which must be
// UTF-8 text.
std::expected<std::string, std::string> read_checked_text(const CheckedPath& checked, PathUse use,
                                                          std::uint64_t max_bytes);

// A folder held open by its handle: whatever happens to the links of the path
// it was found by afterwards, operations through `entry` stay in it.
class CheckedFolder {
public:
    CheckedFolder(CheckedFolder&& other) noexcept;
    CheckedFolder& operator=(CheckedFolder&& other) noexcept;
    CheckedFolder(const CheckedFolder&) = delete;
    CheckedFolder& operator=(const CheckedFolder&) = delete;
    ~CheckedFolder();

    int fd() const noexcept { return fd_; }
    // Where the folder was when it was opened, for messages.
    const std::filesystem::path& real() const noexcept { return real_; }
    // A path naming `name` in this folder through its handle
    // ("/proc/self/fd/N/name"): the system resolves it from the open folder,
    // not by walking the folder's path again.
    std::filesystem::path entry(const std::filesystem::path& name) const;
    // The folder itself through its handle.
    std::filesystem::path handle_path() const;

private:
    friend std::expected<CheckedFolder, std::string> open_checked_folder(const std::filesystem::path&, bool);
    CheckedFolder(int fd, std::filesystem::path real) : fd_(fd), real_(std::move(real)) {}
    int fd_ = -1;
    std::filesystem::path real_;
};

// Opens the folder at `real` (an absolute path with its links resolved, as
// `check_path` gives it) component by component from the root, never
// following a link (a link put in the way after the check fails the open),
// creating missing folders when asked.
std::expected<CheckedFolder, std::string> open_checked_folder(const std::filesystem::path& real,
                                                              bool create_missing);

// A file the model's tools write or edit: `path` checked for writing (within
// the working folder's parent or the home folder, links included) and its
// folder held open, so the file is reached only as `folder.entry(name)`.
struct CheckedWriteTarget {
    std::filesystem::path path;
    CheckedFolder folder;
    std::filesystem::path name;
};

// `check_path` for writing, then `open_checked_folder` on the folder it led
// to; missing folders are made when `create_missing_folders` (a new file may
// need them; an edit's file must exist already).
std::expected<CheckedWriteTarget, std::string> open_write_target(std::string_view text,
                                                                 const std::filesystem::path& working_dir,
                                                                 bool create_missing_folders);

}  // namespace mavo_ai_core::path_utils

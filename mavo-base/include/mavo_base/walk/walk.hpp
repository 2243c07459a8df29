#pragma once

// A depth-first walk of a folder tree with the ignore rules of source trees:
//
// - names beginning with "." are neither listed nor entered;
// - ".ignore" files are honoured everywhere; ".gitignore" files, the
//   repository's "info/exclude" and the user's global excludes file only
//   inside a git work tree (a folder holding a ".git" entry, or below one);
// - the rules of such files in the parent folders of the root apply too;
// - ".ignore" rules take precedence over git rules, deeper files over
//   shallower ones, and within a file the last matching line decides;
// - symbolic links are listed as links and never followed (the root itself
//   is followed when it is a link);
// - the root comes first; a folder's contents come right after it, before
//   its next sibling, in the order the file system lists them (or by name,
//   with `sort_by_name`).
//
// With more than one thread, helper threads list folders (and apply the
// rules) ahead of the walk, taking the folders the walk will reach soonest
// first; the entries and errors still come in exactly the order above.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mavo_base::walk {

struct WalkOptions {
    bool skip_hidden = true;
    bool ignore_files = true;  // ".ignore"
    bool git_ignore = true;    // ".gitignore", "info/exclude", the global excludes file
    bool parents = true;       // rules from the parent folders of the root
    std::optional<std::size_t> max_depth;  // the root is depth 0
    // A folder holding ".jj" also marks a repository.
    bool jj_marks_repo = false;
    // One more ignore file whose patterns are anchored at its own folder and
    // rank below every other rule; a missing or unreadable file is no error.
    std::optional<std::filesystem::path> extra_ignore_file;
    // A pattern that does not parse in an ignore file of the root's parent
    // folders is reported as an error before the first entry.
    bool strict_parent_rules = false;
    // Each folder's entries in byte order of their names instead of the
    // file system's order, so what comes first is the same on every machine.
    bool sort_by_name = false;
    // Threads that list folders, the caller's own included: 1 lists each
    // folder when the walk reaches it; 0 picks one per processor.
    std::size_t threads = 1;
};

enum class EntryType { File, Dir, Symlink, Other };

struct Entry {
    std::filesystem::path path;  // the root as given, joined with the names below it
    std::size_t depth = 0;
    EntryType type = EntryType::Other;

    bool is_file() const noexcept { return type == EntryType::File; }
    bool is_dir() const noexcept { return type == EntryType::Dir; }
    bool is_symlink() const noexcept { return type == EntryType::Symlink; }
};

// A folder that cannot be listed, or a root that cannot be read. The text
// names the path and the system's error: "{path}: {system text} (os error N)".
struct WalkError {
    std::filesystem::path path;
    int code = 0;
    std::string message;
    const std::string& to_string() const noexcept { return message; }
};

class Walker {
public:
    explicit Walker(std::filesystem::path root, WalkOptions options = {});
    ~Walker();
    Walker(Walker&&) noexcept;
    Walker& operator=(Walker&&) noexcept;

    // The next entry or error, nullopt at the end. After an error the walk
    // goes on with the next entry.
    std::optional<std::expected<Entry, WalkError>> next();

    // Do not enter the folder that `next` returned last.
    void skip_current_dir();

    // Destroying the walker stops its helper threads: each finishes the
    // folder it is listing and lists no other.

private:
    struct State;
    std::unique_ptr<State> s_;
};

// The global excludes file git would use: core.excludesFile from the user's
// git configuration, else $XDG_CONFIG_HOME/git/ignore (~/.config/git/ignore).
std::optional<std::filesystem::path> global_excludes_file();

}  // namespace mavo_base::walk

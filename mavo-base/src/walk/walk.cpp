/*
 * Walks a folder tree depth first and hands out one entry per next() call, leaving out what the
 * ignore rules reject. Each listing reads a whole folder, builds its rules on top of those of the
 * folder above, and keeps the surviving entries with a node for each subfolder to enter. A
 * returned folder stays pending until the following next(), which is the caller's chance to call
 * skip_current_dir(). Helper threads may list folders early; a node's state, guarded by one mutex,
 * decides who lists it, so the order of entries does not depend on the threads.
 */
#include "mavo_base/walk/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "mavo_base/error/os_error.hpp"
#include "mavo_base/fs/folders.hpp"
#include "mavo_base/text/ascii.hpp"
#include "mavo_base/text/lines.hpp"
#include "mavo_base/walk/ignore.hpp"

namespace mavo_base::walk {

namespace {

// Rules of one repository that apply below its root.
struct RepoRules {
    // Copied from DirRules::dir, so it is empty for a repository at "/", as rel_to() needs.
    std::string root;  // absolute
    std::optional<IgnoreRules> exclude;
    // One object shared by all repositories of a walk; the inner optional is empty when no global
    // rules were loaded.
    std::shared_ptr<const std::optional<IgnoreRules>> global;
};

// The rules that apply to the entries of one folder, linked to the folder
// above it.
struct DirRules {
    // Shared ownership, because sibling folders listed on different threads hang off the same
    // chain and may outlive the listing that made it.
    std::shared_ptr<const DirRules> parent;
    std::string dir;  // absolute, no trailing "/" (empty for "/")
    std::optional<IgnoreRules> dot_ignore;
    std::optional<IgnoreRules> git_ignore;
    bool repo_root = false;
    // Inherited downwards: true for a repository's root and for each folder below it.
    bool in_repo = false;
    std::shared_ptr<const RepoRules> repo;
};

// The extra 1 skips the slash: "/a/b/c" below "/a" gives "b/c", and "/c" below the empty dir gives
// "c". The result is a view into `path` and lives no longer than it.
std::string_view rel_to(std::string_view path, std::string_view dir) {
    // `path` always lies below `dir`.
    if (path.size() <= dir.size() + 1) return {};
    return path.substr(dir.size() + 1);
}

// The extra ignore file: patterns anchored at its own folder, lowest rank.
struct ExtraRules {
    std::string dir;  // absolute, no trailing "/" (empty for "/")
    IgnoreRules rules;
};

Verdict matched_repo(const DirRules* node, std::string_view abs, bool is_dir);

// The extra file is asked only when no other rule has an opinion. Any verdict but None ends the
// search, not just Ignore.
Verdict matched(const DirRules* node, std::string_view abs, bool is_dir, const ExtraRules* extra) {
    const Verdict v = matched_repo(node, abs, is_dir);
    if (v != Verdict::None || !extra) return v;
    // The walk may start outside the extra file's folder, so `abs` must be proved to lie below it.
    // With dir "/a/b", the path "/a/bcd" shares the prefix but has "c" where the slash should be,
    // and gets None.
    if (abs.size() <= extra->dir.size() + 1 || abs.compare(0, extra->dir.size(), extra->dir) != 0 ||
        abs[extra->dir.size()] != '/')
        return Verdict::None;
    return extra->rules.match(rel_to(abs, extra->dir), is_dir);
}

// The first verdict other than None wins, so the order of the steps is the ranking: ".ignore"
// files from the nearest folder outwards, then ".gitignore" files, then the repository's exclude
// file, then the global rules.
Verdict matched_repo(const DirRules* node, std::string_view abs, bool is_dir) {
    for (const DirRules* n = node; n; n = n->parent.get()) {
        if (n->dot_ignore) {
            const Verdict v = n->dot_ignore->match(rel_to(abs, n->dir), is_dir);
            if (v != Verdict::None) return v;
        }
    }
    // ".ignore" files apply anywhere, but the git rules below count only inside a repository.
    if (!node || !node->in_repo) return Verdict::None;
    for (const DirRules* n = node; n; n = n->parent.get()) {
        if (n->git_ignore) {
            const Verdict v = n->git_ignore->match(rel_to(abs, n->dir), is_dir);
            if (v != Verdict::None) return v;
        }
        // The root's own ".gitignore" has been asked by now; those of an enclosing repository must
        // not reach into this one.
        if (n->repo_root) break;
    }
    if (const RepoRules* r = node->repo.get()) {
        const auto rel = rel_to(abs, r->root);
        if (r->exclude) {
            const Verdict v = r->exclude->match(rel, is_dir);
            if (v != Verdict::None) return v;
        }
        if (r->global && *r->global) {
            const Verdict v = (*r->global)->match(rel, is_dir);
            if (v != Verdict::None) return v;
        }
    }
    return Verdict::None;
}

std::string os_text(int code) { return error::os_error_text(code); }

EntryType from_mode(mode_t m) {
    if (S_ISREG(m)) return EntryType::File;
    if (S_ISDIR(m)) return EntryType::Dir;
    if (S_ISLNK(m)) return EntryType::Symlink;
    return EntryType::Other;
}

// Works on the text alone, apart from asking for the current folder: links are not resolved, so
// "/x/link/../y" becomes "/x/y" wherever the link leads. Normalising keeps a trailing slash, which
// the loop removes, except for "/" itself.
std::string lexically_absolute(const std::filesystem::path& p) {
    std::filesystem::path a = p.is_absolute() ? p : std::filesystem::current_path() / p;
    std::string s = a.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// The folder that holds a repository's files: ".git" itself, or the folder
// named by a ".git" file's "gitdir:" line (the common folder of a linked
// work tree).
std::optional<std::filesystem::path> git_dir_of(const std::string& repo_root) {
    const std::filesystem::path dotgit = std::filesystem::path(repo_root) / ".git";
    struct stat st{};
    if (::stat(dotgit.c_str(), &st) != 0) return std::nullopt;
    if (S_ISDIR(st.st_mode)) return dotgit;
    auto text = read_small_file(dotgit);
    if (!text) return std::nullopt;
    std::string_view t = *text;
    if (t.rfind("gitdir:", 0) != 0) return std::nullopt;
    // 7 is the length of "gitdir:".
    t.remove_prefix(7);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.remove_suffix(1);
    std::filesystem::path gd(t);
    // A relative "gitdir:" is meant from the folder that holds the ".git" file, not from the
    // process's current folder.
    if (gd.is_relative()) gd = std::filesystem::path(repo_root) / gd;
    // A linked work tree's own folder holds "commondir", a path usually relative to that folder.
    // With "../.." in "/r/.git/worktrees/w" the result is "/r/.git/worktrees/w/../..", which is
    // "/r/.git", where "info/exclude" is found.
    if (auto common = read_small_file(gd / "commondir")) {
        std::string c = *common;
        while (!c.empty() && (c.back() == '\n' || c.back() == '\r')) c.pop_back();
        std::filesystem::path cd(c);
        return cd.is_relative() ? gd / cd : cd;
    }
    return gd;
}

// `type` is the raw d_type of the directory entry; list() translates it once the whole folder has
// been read.
struct Child {
    std::string name;
    unsigned char type;
};

}  // namespace

// Reads git's two per-user config files for core.excludesFile. The home file is scanned second and
// each hit overwrites the one before, so it wins over the XDG one. Without a setting the answer is
// the default path, which need not exist.
std::optional<std::filesystem::path> global_excludes_file() {
    const auto home = fs::home_dir();
    std::optional<std::filesystem::path> xdg;
    // An empty variable counts as unset and falls back to "~/.config".
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) xdg = std::filesystem::path(x);
    else if (home) xdg = *home / ".config";

    auto expand = [&](std::string v) -> std::filesystem::path {
        // "~/x" drops two characters and "~" drops one; "~user/x" is left as written.
        if (home && (v == "~" || v.rfind("~/", 0) == 0)) return *home / v.substr(v.size() > 1 ? 2 : 1);
        return std::filesystem::path(v);
    };
    std::optional<std::filesystem::path> configured;
    auto scan = [&](const std::filesystem::path& file) {
        auto text = read_small_file(file);
        if (!text) return;
        bool in_core = false;
        std::size_t pos = 0;
        const std::string& s = *text;
        while (pos < s.size()) {
            auto nl = s.find('\n', pos);
            if (nl == std::string::npos) nl = s.size();
            std::string line = s.substr(pos, nl - pos);
            // On a last line without a newline this steps past the end, which ends the loop.
            pos = nl + 1;
            auto trim = [](std::string& x) { x = std::string(text::trim_of(x, " \t\r")); };
            trim(line);
            if (line.empty() || line[0] == '#' || line[0] == ';') continue;
            if (line[0] == '[') {
                auto close = line.find(']');
                // For "[core]" the bracket is at 5, so 4 characters from 1 give "core". A section
                // with a subsection, such as [core "x"], keeps the quoted part and does not match.
                std::string sec = line.substr(1, close == std::string::npos ? std::string::npos : close - 1);
                trim(sec);
                in_core = text::ascii_lower(sec) == "core";
                continue;
            }
            if (!in_core) continue;
            auto eq = line.find('=');
            if (eq == std::string::npos) continue;
            std::string key = line.substr(0, eq);
            std::string value = line.substr(eq + 1);
            trim(key);
            trim(value);
            if (text::ascii_lower(key) != "excludesfile") continue;
            // Quotes come off only as a pair; the size check keeps a lone quote from counting as
            // both ends.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
            configured = expand(value);
        }
    };
    if (xdg) scan(*xdg / "git" / "config");
    if (home) scan(*home / ".gitconfig");
    if (configured) return configured;
    if (xdg) return *xdg / "git" / "ignore";
    return std::nullopt;
}

// One folder to list: where it is, the rules above it, and once listed its
// entries that passed the rules (or the error that stopped the listing).
// With helper threads, folders are listed ahead of the walk; the entries are
// still handed out in the order of a one-thread walk.
struct Walker::State {
    // Set when the walk will not enter a folder: helpers list nothing below
    // it.
    struct Gate {
        std::shared_ptr<const Gate> parent;
        // Atomic because the walk sets it without taking `mu`. Relaxed order is enough: a helper
        // that sees it late only lists a folder nobody will enter.
        std::atomic<bool> skipped{false};
        // Looks at every gate up to the root, so one flag cuts off a whole subtree without
        // visiting its nodes.
        bool cut() const {
            for (const Gate* g = this; g; g = g->parent.get())
                if (g->skipped.load(std::memory_order_relaxed)) return true;
            return false;
        }
    };
    struct Node;
    struct Item {
        std::string shown;
        EntryType type = EntryType::Other;
        // Null for anything but a folder, and for folders at the depth limit, which are handed out
        // but not entered.
        std::shared_ptr<Node> sub;  // the folder to enter right after this entry
    };
    struct Node {
        // `abs` serves system calls and rule matching, while `shown` grows from the root as the
        // caller wrote it and appears in entries and errors.
        std::string abs;    // no trailing "/" (empty for "/")
        std::string shown;  // likewise
        std::size_t depth = 0;
        std::shared_ptr<const DirRules> parent_rules;
        std::shared_ptr<Gate> gate;
        // 0 waiting, 1 being listed, 2 listed; guarded by `mu` once helpers
        // run.
        int state = 0;
        bool counted = false;  // its items count towards `ahead`
        std::optional<WalkError> error;
        std::vector<Item> items;
    };
    struct Frame {
        std::shared_ptr<Node> node;
        std::size_t index = 0;
    };

    std::filesystem::path root;
    WalkOptions options;
    bool started = false;
    std::vector<Frame> stack;
    // The folder handed out last, not yet entered. The following next() enters it unless
    // skip_current_dir() drops it first.
    std::shared_ptr<Node> pending;
    // Separate from `mu`, since list() runs without `mu` and several threads may ask for the
    // global rules at once.
    std::mutex global_mu;
    // Null means not looked up yet; a pointer to an empty optional means looked up and none found,
    // so the search is not repeated.
    std::shared_ptr<const std::optional<IgnoreRules>> global;
    // Set in the first next(), before any helper exists, and not changed afterwards, so list()
    // reads it without a lock.
    std::optional<ExtraRules> extra;
    std::optional<Entry> root_after_error;

    // Helper threads and what they share.
    std::size_t helper_count = 0;
    std::vector<std::thread> helpers;
    std::mutex mu;
    std::condition_variable cv_work;  // helpers wait for folders (or room)
    std::condition_variable cv_done;  // the walk waits for a folder being listed
    std::vector<std::shared_ptr<Node>> work;  // a stack: the walk's next folders come last
    std::size_t ahead = 0;                    // items listed by helpers, not yet reached by the walk
    std::size_t idle = 0;
    bool stopping = false;
    bool walk_waiting = false;
    // Helpers stop listing when this many entries wait for the walk, so
    // memory stays bounded on any tree; the walk then lists folders itself.
    static constexpr std::size_t kMaxAhead = 1u << 18;

    // The helpers use the members of this object, so they must have ended before any member is
    // destroyed.
    ~State() { stop_helpers(); }

    void stop_helpers() {
        {
            // Changing the flag under `mu` means a helper cannot check it, miss the change and
            // then sleep through the notification. A helper in the middle of a listing finishes
            // that folder before join() returns.
            std::lock_guard lk(mu);
            stopping = true;
        }
        cv_work.notify_all();
        for (auto& t : helpers) t.join();
        helpers.clear();
    }

    std::shared_ptr<const std::optional<IgnoreRules>> global_rules() {
        std::lock_guard lk(global_mu);
        if (!global) {
            std::optional<IgnoreRules> g;
            if (auto f = global_excludes_file()) g = IgnoreRules::load(*f);
            global = std::make_shared<const std::optional<IgnoreRules>>(std::move(g));
        }
        return global;
    }

    // The rules of one folder, given whether it holds ".ignore", ".gitignore"
    // and ".git".
    std::shared_ptr<const DirRules> make_rules(std::shared_ptr<const DirRules> parent, const std::string& abs,
                                               bool has_ignore, bool has_gitignore, bool has_git,
                                               std::vector<std::string>* bad_lines = nullptr) {
        auto r = std::make_shared<DirRules>();
        // Stored empty for "/", so that dir plus "/" plus a name holds for all folders.
        r->dir = abs == "/" ? std::string() : abs;
        r->repo_root = has_git && options.git_ignore;
        r->in_repo = r->repo_root || (parent && parent->in_repo);
        if (options.ignore_files && has_ignore) r->dot_ignore = IgnoreRules::load(abs + "/.ignore", bad_lines);
        if (options.git_ignore && r->in_repo && has_gitignore)
            r->git_ignore = IgnoreRules::load(abs + "/.gitignore", bad_lines);
        if (r->repo_root) {
            // A nested repository gets its own RepoRules, so the exclude file of the outer one
            // stops applying from here down.
            auto repo = std::make_shared<RepoRules>();
            repo->root = r->dir;
            if (auto gd = git_dir_of(abs)) repo->exclude = IgnoreRules::load(*gd / "info" / "exclude");
            repo->global = global_rules();
            r->repo = std::move(repo);
        } else if (parent) {
            r->repo = parent->repo;
        }
        // Files without patterns are dropped so that matching, done for each entry, need not ask
        // them.
        if (r->dot_ignore && r->dot_ignore->empty()) r->dot_ignore.reset();
        if (r->git_ignore && r->git_ignore->empty()) r->git_ignore.reset();
        // Moved last because the lines above still read `parent`.
        r->parent = std::move(parent);
        return r;
    }

    // lstat, so a link counts as present even when its target is missing.
    static bool exists_no_follow(const std::string& p) {
        struct stat st{};
        return ::lstat(p.c_str(), &st) == 0;
    }

    // The rules of the root's parent folders, outermost first.
    std::shared_ptr<const DirRules> parent_chain(const std::string& root_abs, std::vector<std::string>* bad_lines) {
        // For the root "/a/b/c" it collects "/a/b", "/a" and "/", then builds from "/" inwards so
        // that each folder can link to its parent. The root itself is left out, as list() makes
        // its rules.
        if (!options.parents || root_abs == "/") return nullptr;
        std::vector<std::string> dirs;
        std::string d = root_abs;
        while (true) {
            const auto slash = d.rfind('/');
            if (slash == std::string::npos) break;
            d = slash == 0 ? std::string("/") : d.substr(0, slash);
            dirs.push_back(d);
            if (d == "/") break;
        }
        std::shared_ptr<const DirRules> chain;
        for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
            const std::string base = *it == "/" ? std::string() : *it;
            const bool repo = exists_no_follow(base + "/.git") ||
                              (options.jj_marks_repo && exists_no_follow(base + "/.jj"));
            chain = make_rules(chain, *it, exists_no_follow(base + "/.ignore"),
                               exists_no_follow(base + "/.gitignore"), repo, bad_lines);
        }
        return chain;
    }

    // Lists one folder: its entries in the order the file system gives them
    // (or by name), those the rules leave out already dropped. Safe on any
    // thread.
    void list(Node& node) {
        const char* at = node.abs.empty() ? "/" : node.abs.c_str();
        DIR* dir = ::opendir(at);
        if (!dir) {
            // Saved at once, since building the message may change errno.
            const int e = errno;
            node.error = WalkError{node.shown, e, fmt::format("{}: {}", node.shown, os_text(e))};
            return;
        }
        std::vector<Child> children;
        bool has_ignore = false, has_gitignore = false, has_git = false;
        // readdir() returns null both at the end and on failure. Only errno tells them apart, so
        // it has to be zero beforehand.
        errno = 0;
        while (dirent* d = ::readdir(dir)) {
            const char* n = d->d_name;
            if (n[0] == '.') {
                if (n[1] == 0 || (n[1] == '.' && n[2] == 0)) continue;
                // Rule files are noted before the hidden check below, so they take effect even
                // when hidden entries are not handed out.
                if (std::strcmp(n, ".ignore") == 0) has_ignore = true;
                else if (std::strcmp(n, ".gitignore") == 0) has_gitignore = true;
                else if (std::strcmp(n, ".git") == 0) has_git = true;
                else if (options.jj_marks_repo && std::strcmp(n, ".jj") == 0) has_git = true;
                if (options.skip_hidden) continue;
            }
            children.push_back(Child{n, d->d_type});
        }
        // Taken before closedir(), which may set errno itself.
        const int read_err = errno;
        ::closedir(dir);
        if (read_err != 0) {
            node.error = WalkError{node.shown, read_err, fmt::format("{}: {}", node.shown, os_text(read_err))};
            return;
        }
        if (options.sort_by_name)
            std::sort(children.begin(), children.end(), [](const Child& a, const Child& b) { return a.name < b.name; });
        // Possible only after the whole folder has been read: ".gitignore" may come last and still
        // applies to the names before it.
        auto rules = make_rules(node.parent_rules, node.abs.empty() ? "/" : node.abs, has_ignore, has_gitignore,
                                has_git);
        const ExtraRules* extra_rules = extra ? &*extra : nullptr;
        const std::size_t depth = node.depth + 1;
        // With max_depth 1 the root's children have depth 1 and are returned, but 1 < 1 is false,
        // so none is entered.
        const bool enter = !options.max_depth || depth < *options.max_depth;
        node.items.reserve(children.size());
        std::string abs;
        for (const Child& c : children) {
            abs.assign(node.abs).append("/").append(c.name);
            EntryType type;
            switch (c.type) {
                case DT_REG: type = EntryType::File; break;
                case DT_DIR: type = EntryType::Dir; break;
                case DT_LNK: type = EntryType::Symlink; break;
                // Some file systems do not report types. lstat keeps a link a link instead of
                // taking its target's type; if it fails, the entry is still listed, as Other.
                case DT_UNKNOWN: {
                    struct stat st{};
                    type = ::lstat(abs.c_str(), &st) == 0 ? from_mode(st.st_mode) : EntryType::Other;
                    break;
                }
                default: type = EntryType::Other;
            }
            const bool is_dir = type == EntryType::Dir;
            // A rejected folder gets no node, so nothing below it is read.
            if (matched(rules.get(), abs, is_dir, extra_rules) == Verdict::Ignore) continue;
            Item item{node.shown + "/" + c.name, type, nullptr};
            if (is_dir && enter) {
                auto sub = std::make_shared<Node>();
                sub->abs = abs;
                sub->shown = item.shown;
                sub->depth = depth;
                sub->parent_rules = rules;
                sub->gate = std::make_shared<Gate>();
                // Linking to this folder's gate lets a skip higher up reach folders already
                // offered to the helpers.
                sub->gate->parent = node.gate;
                item.sub = std::move(sub);
            }
            node.items.push_back(std::move(item));
        }
    }

    // Hands the folders of a listed node to the helpers, the walk's next one
    // last (on top). Called with `mu` held.
    void offer_children(const Node& node) {
        std::size_t added = 0;
        for (auto it = node.items.rbegin(); it != node.items.rend(); ++it) {
            if (it->sub) {
                work.push_back(it->sub);
                ++added;
            }
        }
        if (added == 0) return;
        if (helpers.empty()) {
            // Only the walk's own thread gets here first. Without threads to
            // spare (a process at its limit) it walks on alone.
            for (std::size_t i = 0; i < helper_count; ++i) {
                try {
                    // Threads start with the first folders to share, so a walk without subfolders
                    // starts none. A new helper blocks on `mu` until the caller lets go and then
                    // finds the work, which is why no notification is sent here.
                    helpers.emplace_back([this] { helper(); });
                } catch (const std::system_error&) {
                    break;
                }
            }
            if (helpers.empty()) {
                // From now on reach() lists directly and nothing is offered again.
                helper_count = 0;
                work.clear();
            }
        } else if (idle > 0) {
            if (added >= idle) cv_work.notify_all();
            else for (std::size_t i = 0; i < added; ++i) cv_work.notify_one();
        }
    }

    // Holds `mu` all the time except while listing, so states, counters and the work stack change
    // only under the lock.
    void helper() {
        std::unique_lock lk(mu);
        for (;;) {
            // The loop rechecks after each wake-up, since another helper may have taken the
            // folder. `ahead` is tested before a folder is taken, so listings already under way
            // can push it past the limit.
            while (!stopping && (work.empty() || ahead >= kMaxAhead)) {
                ++idle;
                cv_work.wait(lk);
                --idle;
            }
            if (stopping) return;
            std::shared_ptr<Node> node = std::move(work.back());
            work.pop_back();
            // The walk does not remove nodes from the stack, so one it has already taken turns up
            // here and is passed over.
            if (node->state != 0 || node->gate->cut()) continue;
            node->state = 1;
            lk.unlock();
            bool listed = true;
            try {
                list(*node);
            } catch (...) {
                // Out of memory and the like: the walk lists this folder
                // itself when it gets there, and meets the failure on its
                // own thread.
                listed = false;
            }
            lk.lock();
            if (!listed) {
                // list() appends to the items, so a partial listing must go before the folder is
                // listed again.
                node->items.clear();
                node->error.reset();
                node->state = 0;
                if (walk_waiting) cv_done.notify_all();
                continue;
            }
            node->state = 2;
            node->counted = true;
            ahead += node->items.size();
            offer_children(*node);
            if (walk_waiting) cv_done.notify_all();
        }
    }

    // The walk reaches a folder: its listing, made here unless a helper has
    // made it or is making it.
    void reach(Node& node) {
        // Read without `mu`: only the walk's own thread changes it, and only while no helper
        // exists.
        if (helper_count == 0) {
            list(node);
            return;
        }
        std::unique_lock lk(mu);
        if (node.state == 1) {
            walk_waiting = true;
            cv_done.wait(lk, [&] { return node.state != 1; });
            walk_waiting = false;
        }
        if (node.state == 0) {  // not taken, or given back by a helper that failed
            // Claims the folder, so a helper that pops it while the lock is released leaves it
            // alone. Its items are never added to `ahead`, as the walk starts on them straight
            // away.
            node.state = 1;
            lk.unlock();
            list(node);
            lk.lock();
            node.state = 2;
            offer_children(node);
            return;
        }
        if (node.counted) {
            ahead -= node.items.size();
            node.counted = false;
            // Helpers may be asleep for lack of room rather than lack of work; taking these items
            // off the count can make room.
            if (ahead < kMaxAhead && idle > 0 && !work.empty()) cv_work.notify_all();
        }
    }
};

Walker::Walker(std::filesystem::path root, WalkOptions options) : s_(std::make_unique<State>()) {
    s_->root = std::move(root);
    s_->options = options;
    // hardware_concurrency() may return 0, hence the minimum of 1. The walk's thread counts as
    // one, so 8 threads mean 7 helpers and 1 means none.
    std::size_t threads = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
    s_->helper_count = threads > 1 ? threads - 1 : 0;
}
Walker::~Walker() = default;
// Moving hands over the State pointer only. The State stays at its address, so running helpers
// keep a valid `this`.
Walker::Walker(Walker&&) noexcept = default;
Walker& Walker::operator=(Walker&&) noexcept = default;

// Acts only directly after next() returned a folder that would be entered; otherwise it does
// nothing. After the root entry it ends the walk. The gate also stops helpers from starting on
// folders below.
void Walker::skip_current_dir() {
    if (s_->pending) {
        s_->pending->gate->skipped.store(true, std::memory_order_relaxed);
        s_->pending.reset();
    }
}

// The first call answers for the root, later ones go down the stack, and nullopt marks the end. An
// error for one folder does not end the walk: calling again goes on with what follows it.
std::optional<std::expected<Entry, WalkError>> Walker::next() {
    State& s = *s_;
    if (s.root_after_error) {
        Entry root = std::move(*s.root_after_error);
        s.root_after_error.reset();
        return root;
    }
    if (!s.started) {
        s.started = true;
        const std::string shown = s.root.string();
        struct stat st{};
        // stat follows links, so a root that is a link to a folder is walked, while links met
        // further down are returned as links and not entered.
        if (::stat(shown.c_str(), &st) != 0) {
            const int e = errno;
            return std::unexpected(WalkError{s.root, e, fmt::format("{}: {}", shown, os_text(e))});
        }
        Entry root{s.root, 0, from_mode(st.st_mode)};
        if (root.type == EntryType::Dir && (!s.options.max_depth || *s.options.max_depth > 0)) {
            std::string abs = lexically_absolute(s.root);
            // Trimmed so that the root "src/" gives "src/a" and not "src//a".
            std::string shown_prefix = shown;
            while (shown_prefix.size() > 1 && shown_prefix.back() == '/') shown_prefix.pop_back();
            std::vector<std::string> bad;
            // Bad lines are collected only in strict mode; without a list to fill, the walk has
            // nothing to report.
            auto chain = s.parent_chain(abs, s.options.strict_parent_rules ? &bad : nullptr);
            auto node = std::make_shared<State::Node>();
            node->abs = abs == "/" ? std::string() : abs;
            node->shown = shown_prefix == "/" ? std::string() : shown_prefix;
            node->parent_rules = std::move(chain);
            node->gate = std::make_shared<State::Gate>();
            s.pending = std::move(node);
            if (s.options.extra_ignore_file) {
                const std::string file = lexically_absolute(*s.options.extra_ignore_file);
                if (auto rules = IgnoreRules::load(file)) {
                    const auto slash = file.rfind('/');
                    // For "/x" the slash is at 0, which gives the empty dir that stands for "/".
                    s.extra = ExtraRules{slash == std::string::npos ? std::string() : file.substr(0, slash),
                                         std::move(*rules)};
                }
            }
            // The error comes first and the root entry is kept for the next call. `pending` is
            // already set, so the walk then carries on as usual.
            if (!bad.empty()) {
                s.root_after_error = root;
                return std::unexpected(WalkError{s.root, 0,
                                                 fmt::format("error parsing ignore pattern '{}' above {}", bad.front(), shown)});
            }
        }
        return root;
    }
    for (;;) {
        if (s.pending) {
            std::shared_ptr<State::Node> node = std::move(s.pending);
            s.pending.reset();
            s.reach(*node);
            // The failed folder is not pushed, so the next call continues with its parent's
            // remaining entries.
            if (node->error) return std::unexpected(std::move(*node->error));
            s.stack.push_back(State::Frame{std::move(node), 0});
        }
        if (s.stack.empty()) return std::nullopt;
        State::Frame& f = s.stack.back();
        if (f.index >= f.node->items.size()) {
            s.stack.pop_back();
            continue;
        }
        // The index moves on before returning and each item is visited once, so its text and node
        // can be moved out.
        State::Item& item = f.node->items[f.index++];
        if (item.sub) s.pending = std::move(item.sub);
        return Entry{std::filesystem::path(std::move(item.shown)), f.node->depth + 1, item.type};
    }
}

}  // namespace mavo_base::walk

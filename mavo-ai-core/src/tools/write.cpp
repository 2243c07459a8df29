/*
 * Writes a text to a file through the handle of a checked folder and reports what changed. A call
 * is checked and its folder opened, the old content is read, and the line listing and hashes are
 * made from both texts before the file is replaced. The write then reads the file back and
 * compares its hash, so a success result is built only after that step. The listing numbers equal
 * lines alike, lets Differ turn the two number lists into equal, delete and insert steps, and
 * prints those as marked lines.
 */
#include "mavo_ai_core/tools/write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "common.hpp"
#include "mavo_ai_core/path_utils.hpp"
#include "mavo_base/error/os_error.hpp"
#include "mavo_base/fs/folders.hpp"
#include "mavo_base/hash/sha256.hpp"
#include "mavo_base/log/log.hpp"

namespace mavo_ai_core::tools {

namespace {

// ---------------------------------------------------------------------------
// Line listing: Myers' algorithm in linear space (middle snakes), over line
// numbers that stand for byte-equal lines.

std::vector<std::string_view> split_lines_keep_endings(std::string_view s) {
    // Each piece keeps its ending, so the pieces joined together give the input again, and two
    // lines that differ only in their ending count as different. An empty text gives no lines.
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\n') {
            out.push_back(s.substr(start, i + 1 - start));
            start = i + 1;
        } else if (s[i] == '\r') {
            // "\r\n" is one ending: "a\r\nb" gives "a\r\n" and "b". A carriage return alone also
            // ends a line.
            if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
            out.push_back(s.substr(start, i + 1 - start));
            start = i + 1;
        }
    }
    if (start < s.size()) out.push_back(s.substr(start));
    return out;
}

enum class Op : unsigned char { Equal, Delete, Insert };

// Work units (diagonals visited and lines compared) the comparison may spend.
constexpr std::uint64_t kDiffBaseBudget = 50'000'000;
// The allowance grows with the input: 10,000 old and new lines together give 50,000,000 +
// 1,000,000 units.
constexpr std::uint64_t kDiffBudgetPerLine = 100;

// The comparison gives up on a minimal listing once it has spent its budget
// (about a second of work): the region it is working on is then listed as its
// old lines removed and its new lines added, which is a correct listing, if
// not a minimal one. Regions already compared keep their minimal listing.
struct Differ {
    // Both lists are held by reference and must outlive the Differ.
    const std::vector<int>& a;
    const std::vector<int>& b;
    // Equal and Delete carry an index into a, Insert one into b. The steps are appended in text
    // order, which the printing relies on.
    std::vector<std::pair<Op, int>> ops;  // (op, index into a or b)
    // For each diagonal k = x - y, the furthest x reached from the start (vf) and, counted
    // backwards, from the end (vb). Recursive calls share them, which works because a search is
    // finished with them before run recurses.
    std::vector<long> vf, vb;
    std::uint64_t budget;
    std::uint64_t work = 0;

    Differ(const std::vector<int>& a_, const std::vector<int>& b_) : a(a_), b(b_) {
        // A search uses 2 * max + 3 slots, where max is half the region's lines rounded up, so
        // this is enough for the whole input and for the smaller regions inside it.
        const std::size_t size = 2 * (a.size() + b.size()) + 3;
        vf.assign(size, 0);
        vb.assign(size, 0);
        budget = kDiffBaseBudget + kDiffBudgetPerLine * static_cast<std::uint64_t>(a.size() + b.size());
    }

    bool exhausted() const { return work > budget; }

    // A run of equal lines from (x, y) to (u, v), as positions in a and b; it may be empty. With
    // found false the positions mean nothing and the caller must list the region without them.
    struct Snake {
        long x, y, u, v;
        bool found = true;
    };

    Snake middle_snake(long a0, long a1, long b0, long b1) {
        const long n = a1 - a0, m = b1 - b0;
        const long delta = n - m;
        // The length of a shortest edit has the same parity as delta. An odd one is therefore
        // noticed in the forward pass and an even one in the backward pass.
        const bool odd = (delta & 1) != 0;
        const long max = (n + m + 1) / 2;
        // One slot more than max on either side, so that reading k - 1 and k + 1 stays inside the
        // array at the outermost diagonals.
        const long off = max + 1;
        // Clears just the slots this region uses. The zeros also seed round 0, which reads
        // diagonal 1 and so starts at x = 0.
        std::fill(vf.begin(), vf.begin() + 2 * off + 1, 0);
        std::fill(vb.begin(), vb.begin() + 2 * off + 1, 0);
        for (long d = 0; d <= max; ++d) {
            // Each of the two passes of round d visits d + 1 diagonals; matched lines are added to
            // the count as they are compared.
            work += 2 * static_cast<std::uint64_t>(d) + 2;
            if (exhausted()) return {a0, b0, a0, b0, false};
            for (long k = -d; k <= d; k += 2) {
                // Reaches diagonal k either from k + 1 by inserting a line (x stays) or from k - 1
                // by deleting one (x grows by one), whichever gets further. At k == -d and k == d
                // only one neighbour belongs to the previous round.
                long x = (k == -d || (k != d && vf[off + k - 1] < vf[off + k + 1])) ? vf[off + k + 1]
                                                                                     : vf[off + k - 1] + 1;
                long y = x - k;
                const long xs = x, ys = y;
                while (x < n && y < m && a[a0 + x] == b[b0 + y]) ++x, ++y;
                work += static_cast<std::uint64_t>(x - xs);
                vf[off + k] = x;
                const long kr = delta - k;
                // The backward front still holds round d - 1 here, hence the narrower range. The
                // fronts overlap once the lines of a covered from both ends add up to at least n.
                if (odd && kr >= -(d - 1) && kr <= d - 1 && vf[off + k] + vb[off + kr] >= n) {
                    return {a0 + xs, b0 + ys, a0 + x, b0 + y};
                }
            }
            for (long k = -d; k <= d; k += 2) {
                long x = (k == -d || (k != d && vb[off + k - 1] < vb[off + k + 1])) ? vb[off + k + 1]
                                                                                     : vb[off + k - 1] + 1;
                long y = x - k;
                const long xs = x, ys = y;
                while (x < n && y < m && a[a1 - x - 1] == b[b1 - y - 1]) ++x, ++y;
                work += static_cast<std::uint64_t>(x - xs);
                vb[off + k] = x;
                const long kf = delta - k;
                // The forward pass of this round is done, so its diagonals up to d count too.
                if (!odd && kf >= -d && kf <= d && vb[off + k] + vf[off + kf] >= n) {
                    // Backward distances are turned into positions from the start, which swaps the
                    // ends: the point reached last is where the snake begins.
                    return {a1 - x, b1 - y, a1 - xs, b1 - ys};
                }
            }
        }
        return {a0, b0, a0, b0, false};  // not reached for differing inputs
    }

    // Appends the steps for a[a0, a1) against b[b0, b1): the common start, then the differing
    // middle, then the common end. Taking off both ends first means middle_snake gets two
    // non-empty regions whose first and last lines differ.
    void run(long a0, long a1, long b0, long b1) {
        while (a0 < a1 && b0 < b1 && a[a0] == b[b0]) ops.emplace_back(Op::Equal, a0++), ++b0;
        // Counts only lines the common start has not taken. For old "A A" and new "A" the start
        // takes one A, s stays 0 and the second A is deleted.
        long s = 0;
        while (a1 - s > a0 && b1 - s > b0 && a[a1 - s - 1] == b[b1 - s - 1]) ++s;
        const long ae = a1 - s, be = b1 - s;
        if (a0 == ae) {
            for (long j = b0; j < be; ++j) ops.emplace_back(Op::Insert, j);
        } else if (b0 == be) {
            for (long i = a0; i < ae; ++i) ops.emplace_back(Op::Delete, i);
        } else {
            // The work count is not reset between regions, so once the budget is spent the regions
            // still to come skip the search as well.
            const Snake sn = exhausted() ? Snake{a0, b0, a0, b0, false} : middle_snake(a0, ae, b0, be);
            if (!sn.found) {
                for (long i = a0; i < ae; ++i) ops.emplace_back(Op::Delete, i);
                for (long j = b0; j < be; ++j) ops.emplace_back(Op::Insert, j);
            } else {
                run(a0, sn.x, b0, sn.y);
                // Inside the snake the lines of a and b match one to one, so the index into a is
                // enough.
                for (long i = sn.x; i < sn.u; ++i) ops.emplace_back(Op::Equal, i);
                run(sn.u, ae, sn.v, be);
            }
        }
        for (long i = ae; i < a1; ++i) ops.emplace_back(Op::Equal, i);
    }
};

// Escapes backslashes and double quotes only; other characters, line breaks included, go in as
// they are.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// A name passes when its display text has the very same bytes.
bool valid_utf8(std::string_view s) { return detail::path_text(std::filesystem::path(std::string(s))) == s; }

}  // namespace

std::string sha256_hex(std::string_view bytes) { return mavo_base::hash::sha256_hex(bytes); }

// Counts line feeds, plus one for a last line without one: "a\nb" and "a\nb\n" both give 2. Unlike
// the splitting above, a lone carriage return does not end a line here.
std::size_t count_lines(std::string_view text) {
    if (text.empty()) return 0;
    std::size_t n = 0;
    for (char c : text) n += c == '\n';
    return text.back() == '\n' ? n : n + 1;
}

// Lists both texts in full, with no headers or shortened context: ' ' marks a kept line, '-' a
// removed one, '+' an added one. Old "a\nb\n" and new "a\nc\n" become {0, 1} and {0, 2}, and give
// " a\n-b\n+c\n".
std::string format_line_diff(std::string_view old_text, std::string_view new_text) {
    const auto old_lines = split_lines_keep_endings(old_text);
    const auto new_lines = split_lines_keep_endings(new_text);
    std::unordered_map<std::string_view, int> ids;
    std::vector<int> a, b;
    a.reserve(old_lines.size());
    b.reserve(new_lines.size());
    // A new line gets the map's size before it is inserted as its number; a known line keeps its
    // own. The keys are views into the two arguments, so no text is copied.
    for (auto l : old_lines) a.push_back(ids.try_emplace(l, static_cast<int>(ids.size())).first->second);
    for (auto l : new_lines) b.push_back(ids.try_emplace(l, static_cast<int>(ids.size())).first->second);
    Differ d(a, b);
    d.run(0, static_cast<long>(a.size()), 0, static_cast<long>(b.size()));

    std::string out;
    // Room for both texts and one marker per line, which the listing cannot exceed.
    out.reserve(old_text.size() + new_text.size() + old_lines.size() + new_lines.size());
    std::size_t i = 0;
    while (i < d.ops.size()) {
        if (d.ops[i].first == Op::Equal) {
            out += ' ';
            out += old_lines[static_cast<std::size_t>(d.ops[i].second)];
            ++i;
            continue;
        }
        // The search may mix deletes and inserts between two kept lines. The whole stretch is
        // gathered so that its removed lines print before its added ones, which leaves the order
        // within either side as it was.
        std::size_t j = i;
        while (j < d.ops.size() && d.ops[j].first != Op::Equal) ++j;
        for (std::size_t k = i; k < j; ++k) {
            if (d.ops[k].first == Op::Delete) {
                out += '-';
                out += old_lines[static_cast<std::size_t>(d.ops[k].second)];
            }
        }
        for (std::size_t k = i; k < j; ++k) {
            if (d.ops[k].first == Op::Insert) {
                out += '+';
                out += new_lines[static_cast<std::size_t>(d.ops[k].second)];
            }
        }
        i = j;
    }
    return out;
}

// expected_hash must be the SHA-256 hex of bytes. With previous null the file is written without
// comparison; otherwise the guarded write decides, and a refusal comes back as a value with placed
// false, not as an error. A caller that passes previous must therefore look at placed.
std::expected<VerifiedWrite, std::string> write_atomic_verified(const path_utils::CheckedFolder& folder,
                                                                const std::filesystem::path& name,
                                                                const std::filesystem::path& shown,
                                                                std::string_view bytes, std::string_view expected_hash,
                                                                const std::optional<std::string>* previous) {
    const std::string name_text = name.native();
    // The name is joined to the folder's handle, so it must be a single entry: a slash or ".."
    // would reach outside that folder.
    if (name_text.empty() || name_text == "." || name_text == ".." || name_text.find('/') != std::string::npos ||
        !valid_utf8(name_text)) {
        return std::unexpected(fmt::format("Invalid file name: {}", detail::path_text(shown)));
    }
    // Every step goes through the folder's handle: the temporary file, the
    // rename and the reading back stay in the folder that was checked,
    // whatever link is put in the way of its path meanwhile.
    const std::filesystem::path real = folder.entry(name);
    const std::filesystem::path real_folder = folder.real();
    // Messages name the folder, not its handle.
    const std::string handle = folder.handle_path().native();
    auto named = [&](std::string text) {
        for (std::size_t at; (at = text.find(handle)) != std::string::npos;)
            text.replace(at, handle.size(), real_folder.native());
        return text;
    };

    // A new file gets what open(2) gives (0666 less the umask); a replaced
    // file keeps its mode and, where allowed, its owner.
    const mavo_base::fs::AtomicWriteOptions options{.mode = 0666, .keep_owner = true};
    std::expected<mavo_base::fs::GuardedWrite, mavo_base::fs::AtomicWriteFailure> written;
    if (previous) {
        // path-check: the checked folder's handle
        written = mavo_base::fs::write_file_atomic_if_unchanged(real, bytes, *previous, options);
    } else if (auto w = mavo_base::fs::write_file_atomic_steps(real, bytes, options)) {
        // An unguarded write that succeeds counts as placed, so both ways continue with the same
        // type.
        written = mavo_base::fs::GuardedWrite{.placed = true};
    } else {
        written = std::unexpected(std::move(w.error()));
    }
    if (!written) {
        using Step = mavo_base::fs::AtomicWriteFailure::Step;
        const auto& f = written.error();
        switch (f.step) {
            case Step::Rename: return std::unexpected(named("failed to persist temporary file: " + f.error.text()));
            case Step::CreateTemp:
                if (f.error.code == EEXIST) {
                    return std::unexpected(fmt::format("too many temporary files exist at path {}",
                                                       quoted(detail::path_text(real_folder))));
                }
                return std::unexpected(
                    fmt::format("{} at path {}", f.error.text(), quoted(detail::path_text(real_folder))));
            case Step::Prepare:
                return std::unexpected(fmt::format("{} at path {}", f.error.text(), quoted(detail::path_text(shown))));
            // Leaves the switch for the message below, which names the temporary file.
            case Step::WriteTemp: break;
        }
        return std::unexpected(
            named(fmt::format("{} at path {}", f.error.text(), quoted(detail::path_text(f.temp)))));
    }

    if (!written->placed) return VerifiedWrite{.placed = false};
    // Lines another program appended to the old file after the comparison
    // follow too.
    if (written->replaced) mavo_base::fs::carry_late_appends(*written->replaced, real);

    // path-check: the checked folder's handle
    auto back = mavo_base::error::read_file_bytes(real);
    // From here on an error no longer means the old file is still there: the new one is already in
    // place.
    if (!back) return std::unexpected(named(back.error().text()));
    // Carried-over lines may follow the new content, so only the part that was written is hashed.
    const std::string_view mine = std::string_view(*back).substr(0, bytes.size());
    const std::string actual = sha256_hex(mine);
    // The hash is tested first on purpose. If the file came back shorter than bytes, the hashes
    // differ and the second test is skipped, where substr would throw for a start past the end.
    if (actual != expected_hash ||
        !std::string_view(*back).substr(bytes.size()).starts_with(written->appended)) {
        return std::unexpected(fmt::format("Hash verification failed after writing {}: expected {}, got {}",
                                           detail::path_text(shown), expected_hash, actual));
    }
    return VerifiedWrite{.placed = true, .appended = std::move(written->appended)};
}

// ---------------------------------------------------------------------------

std::string WriteTool::description() const {
    return "Write content to a file. Creates the file if it doesn't exist, overwrites if it does. Creates parent "
           "directories as needed.";
}

Value WriteTool::parameters() const {
    return Value{{"type", "object"},
                 {"properties",
                  {{"path", {{"type", "string"}, {"description", "Absolute or relative path to the file"}}},
                   {"content", {{"type", "string"}, {"description", "Content to write to the file"}}}}},
                 {"required", Value::array({"path", "content"})}};
}

namespace {

// Names the type along with the value for the error text: a content of 5 is shown as
// "Some(Number(5))", a null as "Some(Null)" and a missing one as "None".
std::string debug_json(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null: return "Null";
        case Value::value_t::boolean: return fmt::format("Bool({})", v.get<bool>());
        case Value::value_t::number_integer:
        case Value::value_t::number_unsigned:
        case Value::value_t::number_float: return fmt::format("Number({})", v.dump());
        case Value::value_t::string: return fmt::format("String({})", v.dump());
        case Value::value_t::array: return fmt::format("Array({})", v.dump());
        default: return fmt::format("Object({})", v.dump());
    }
}

}  // namespace

// Runs synchronously and does file work, so execute hands it to run_tool_blocking. Bad arguments
// and failed steps come back as failed results.
ToolResult WriteTool::run(const Value& args) const {
    const auto path_arg = detail::string_arg(args, "path");
    if (!path_arg) return fail("path must be a string");
    const auto content = detail::string_arg(args, "content");
    if (!content) {
        std::string shown = "None";
        if (args.is_object()) {
            if (auto it = args.find("content"); it != args.end()) shown = "Some(" + debug_json(*it) + ")";
        }
        return fail("content must be a string. content value: " + shown);
    }
    // Logs the size of the content, not the content itself.
    MAVO_LOG_INFO("mavo_ai_core::tools::write", "WriteTool execute: path={}, content_bytes={}", *path_arg,
                  content->size());

    // The one path check (a link anywhere in the path that leads out of the
    // allowed folders is refused as well, since writing goes through it); the
    // folder is opened along the path the check found, creating what is
    // missing, and from here on the file is reached through it.
    auto opened = path_utils::open_write_target(*path_arg, cwd_, true);
    if (!opened) return fail(opened.error());
    const std::filesystem::path& target = opened->path;
    const path_utils::CheckedFolder& folder = opened->folder;
    const std::filesystem::path& name = opened->name;
    const std::filesystem::path entry = folder.entry(name);
    struct stat st{};
    // lstat looks at the entry itself, so a symbolic link there counts as existing and is refused
    // below as not a regular file.
    const bool existed = ::lstat(entry.c_str(), &st) == 0;
    // A folder is left to the rename, which says so.
    if (existed && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        return fail(mavo_base::error::not_regular_file_text(target, st.st_mode));
    // A previous content that cannot be read counts as none: so does one too
    // large to be held and compared.
    std::optional<std::string> previous;
    if (existed) {
        // path-check: the checked folder's handle
        if (auto text = mavo_base::error::read_regular_text_file(entry, kWriteMaxPreviousBytes))
            previous = std::move(*text);
    }

    // The listing and the old hash are made before the write, since afterwards the old content can
    // no longer be read from this path.
    const std::string diff = format_line_diff(previous ? *previous : std::string_view(), *content);
    const std::string new_hash = sha256_hex(*content);
    std::optional<std::string> original_hash;
    if (previous) original_hash = sha256_hex(*previous);

    if (auto w = write_atomic_verified(folder, name, target, *content, new_hash); !w) return fail(w.error());

    const std::string shown = detail::path_text(target);
    std::string message =
        previous ? fmt::format("Overwrote file: {}\nPrevious content: {} bytes\nNew content: {} bytes", shown,
                               previous->size(), content->size())
                 : fmt::format("Created new file: {} ({} bytes)", shown, content->size());
    Value details = Value::object();
    details["atomic"] = true;
    // True as well when there was no readable previous content, even if existed is true.
    details["changed"] = !previous || *previous != *content;
    details["diff"] = diff;
    details["diff_bytes"] = diff.size();
    details["diff_lines"] = count_lines(diff);
    details["existed"] = existed;
    details["hash_verified"] = true;
    details["lines"] = count_lines(*content);
    details["new_hash"] = new_hash;
    // Null means no previous content was read; an existing empty file still gets the hash of the
    // empty text.
    details["original_hash"] = original_hash ? Value(*original_hash) : Value(nullptr);
    details["path"] = shown;
    details["size_bytes"] = content->size();
    ToolOutput out;
    out.content.push_back(text_block(std::move(message)));
    out.details = std::move(details);
    return out;
}

mavo_base::runtime::Task<ToolResult> WriteTool::execute(Value arguments) const {
    // The work holds its own copy of the tool and takes over the arguments, so it does not depend
    // on how long the caller keeps either.
    auto self = *this;
    auto fn = [self, args = std::move(arguments)]() { return self.run(args); };
    ToolResult r = co_await run_tool_blocking(fn);
    co_return r;
}

}  // namespace mavo_ai_core::tools

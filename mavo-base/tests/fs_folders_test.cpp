#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <optional>
#include <fcntl.h>
#include <pwd.h>
#include <set>
#include <vector>
#include <csignal>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mavo_base/error/os_error.hpp"
#include "mavo_base/fs/folders.hpp"

namespace fs_folders_test {

using namespace mavo_base::fs;
namespace stdfs = std::filesystem;

// Saves and restores the variables a test changes.
class Folders : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* v : {"HOME", "XDG_DATA_HOME", "TMPDIR"}) {
            const char* cur = std::getenv(v);
            saved_[v] = cur ? std::optional<std::string>(cur) : std::nullopt;
        }
        // Tests may run in parallel processes: one folder per test and process.
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = stdfs::path(::testing::TempDir()) /
               ("mavo_folders_" + std::string(info->name()) + "_" + std::to_string(::getpid()));
        stdfs::remove_all(dir_);
        stdfs::create_directories(dir_);
    }
    void TearDown() override {
        for (const auto& [k, v] : saved_) {
            if (v)
                ::setenv(k.c_str(), v->c_str(), 1);
            else
                ::unsetenv(k.c_str());
        }
        stdfs::remove_all(dir_);
    }
    static unsigned mode_of(const stdfs::path& p) {
        struct stat st{};
        ::stat(p.c_str(), &st);
        return st.st_mode & 07777;
    }
    std::map<std::string, std::optional<std::string>> saved_;
    stdfs::path dir_;
};

// Sets the process umask for one scope.
class Umask {
public:
    explicit Umask(mode_t m) : old_(::umask(m)) {}
    ~Umask() { ::umask(old_); }

private:
    mode_t old_;
};

TEST_F(Folders, HomeFromEnvironmentElsePasswordDatabase) {
    ::setenv("HOME", "/some/home", 1);
    EXPECT_EQ(home_dir(), stdfs::path("/some/home"));
    ::unsetenv("HOME");
    const passwd* pw = ::getpwuid(::getuid());
    ASSERT_TRUE(pw && pw->pw_dir && *pw->pw_dir) << "no password entry for this user";
    const stdfs::path expected(pw->pw_dir);
    EXPECT_EQ(home_dir(), expected);
    ::setenv("HOME", "", 1);
    EXPECT_EQ(home_dir(), expected);
}

TEST_F(Folders, LocalDataFollowsXdgOnlyWhenAbsolute) {
    ::setenv("HOME", "/h", 1);
    ::setenv("XDG_DATA_HOME", "/xdg/data", 1);
    EXPECT_EQ(local_data_dir(), stdfs::path("/xdg/data"));
    ::setenv("XDG_DATA_HOME", "relative/data", 1);
    EXPECT_EQ(local_data_dir(), stdfs::path("/h/.local/share"));
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(local_data_dir(), stdfs::path("/h/.local/share"));
}

TEST_F(Folders, TempDirFromTmpdirElseTmp) {
    ::setenv("TMPDIR", dir_.c_str(), 1);
    EXPECT_EQ(temp_dir(), dir_);
    ::unsetenv("TMPDIR");
    EXPECT_EQ(temp_dir(), stdfs::path("/tmp"));
    ::setenv("TMPDIR", "", 1);
    EXPECT_EQ(temp_dir(), stdfs::path("/tmp"));
}

TEST_F(Folders, TempFilesArePrivateAndUnique) {
    ::setenv("TMPDIR", dir_.c_str(), 1);
    std::set<stdfs::path> names;
    for (int i = 0; i < 20; ++i) {
        auto f = create_temp_file("mavo-", ".txt");
        ASSERT_TRUE(f.has_value()) << f.error().message;
        EXPECT_EQ(f->path.parent_path(), dir_);
        EXPECT_TRUE(f->path.filename().string().starts_with("mavo-"));
        EXPECT_TRUE(f->path.filename().string().ends_with(".txt"));
        EXPECT_EQ(mode_of(f->path), 0600u);
        EXPECT_EQ(::write(f->fd, "x", 1), 1);
        ::close(f->fd);
        names.insert(f->path);
    }
    EXPECT_EQ(names.size(), 20u);

    auto d = create_temp_dir("mavo-dir-");
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(mode_of(*d), 0700u);

    auto missing = create_temp_file_in(dir_ / "no" / "such");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

TEST_F(Folders, AtomicWriteCreatesReplacesAndKeepsMode) {
    // A new file's mode is the asked one less the umask, as for any creation.
    Umask mask(022);
    const auto file = dir_ / "settings.json";
    ASSERT_TRUE(write_file_atomic(file, "one").has_value());
    EXPECT_EQ(mavo_base::error::read_text_file(file).value(), "one");
    EXPECT_EQ(mode_of(file), 0644u);

    ::chmod(file.c_str(), 0640);
    ASSERT_TRUE(write_file_atomic(file, "two, longer").has_value());
    EXPECT_EQ(mavo_base::error::read_text_file(file).value(), "two, longer");
    EXPECT_EQ(mode_of(file), 0640u);

    // Nothing but the target is left in the folder.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(dir_)) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST_F(Folders, AtomicWriteOfSecretsIsPrivate) {
    const auto fresh = dir_ / "keys.json";
    ASSERT_TRUE(write_file_atomic(fresh, "secret", {.secret = true}).has_value());
    EXPECT_EQ(mode_of(fresh), 0600u);

    const auto old = dir_ / "old-keys.json";
    std::ofstream(old) << "x";
    ::chmod(old.c_str(), 0644);
    ASSERT_TRUE(write_file_atomic(old, "secret", {.secret = true}).has_value());
    EXPECT_EQ(mode_of(old), 0600u);
}

TEST_F(Folders, AtomicWriteIntoMissingFolderFails) {
    auto r = write_file_atomic(dir_ / "missing" / "f.txt", "x");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");
}

TEST_F(Folders, AtomicWriteNamesTheStepThatFailed) {
    using Step = AtomicWriteFailure::Step;
    auto missing = write_file_atomic_steps(dir_ / "missing" / "f.txt", "x");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().step, Step::CreateTemp);
    EXPECT_TRUE(missing.error().temp.empty());

    // A folder in the way: the rename fails, its temporary file is named and gone.
    stdfs::create_directories(dir_ / "folder");
    auto folder = write_file_atomic_steps(dir_ / "folder", "x");
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().step, Step::Rename);
    EXPECT_EQ(folder.error().error.code, EISDIR);
    EXPECT_EQ(folder.error().temp.parent_path(), dir_);
    EXPECT_FALSE(stdfs::exists(folder.error().temp));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(dir_)) ++entries;
    EXPECT_EQ(entries, 1u) << "only the folder: no temporary file is left";
}

TEST_F(Folders, StreamedAtomicWriteTakesTheTextInPiecesAndGivesUpCleanly) {
    const auto file = dir_ / "cache.json";
    auto entries = [&] {
        std::vector<std::string> names;
        for (const auto& e : stdfs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
        return names;
    };
    auto pieces = [](std::vector<std::string> parts) {
        return [parts](const AtomicWritePut& put) {
            for (const auto& p : parts)
                if (int e = put(p)) return e;
            return 0;
        };
    };
    ASSERT_TRUE(write_file_atomic_streamed(file, pieces({"{\"a\": ", "", "[1, 2]", "}"})).has_value());
    EXPECT_EQ(mavo_base::error::read_text_file(file).value(), "{\"a\": [1, 2]}");
    ::chmod(file.c_str(), 0640);

    // The producer gives up half-way: its own errno comes back, the old file
    // is whole and its temporary gone.
    auto stopped = write_file_atomic_streamed(file, [](const AtomicWritePut& put) {
        if (int e = put("half of a new text")) return e;
        return ECANCELED;
    });
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().code, ECANCELED);
    EXPECT_EQ(mavo_base::error::read_text_file(file).value(), "{\"a\": [1, 2]}");
    EXPECT_EQ(entries(), std::vector<std::string>{"cache.json"});

    // The disk refuses a piece (the file-size limit, in a child): the put's
    // errno is the answer, and again nothing is left behind.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{4096, 4096};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
        int seen = 0;
        auto r = write_file_atomic_streamed(file, [&](const AtomicWritePut& put) {
            const std::string piece(1000, 'x');
            for (int i = 0; i < 100; ++i)
                if ((seen = put(piece))) return seen;
            return 0;
        });
        if (r.has_value()) ::_exit(11);
        if (seen != EFBIG || r.error().code != EFBIG) ::_exit(12);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(mavo_base::error::read_text_file(file).value(), "{\"a\": [1, 2]}");
    EXPECT_EQ(mode_of(file), 0640u);
    EXPECT_EQ(entries(), std::vector<std::string>{"cache.json"});

    // A streamed write replaces the file as the one-piece write does: its mode stays.
    ASSERT_TRUE(write_file_atomic_streamed(file, pieces({"new"})).has_value());
    EXPECT_EQ(mavo_base::error::read_text_file(file).value(), "new");
    EXPECT_EQ(mode_of(file), 0640u);
}

TEST_F(Folders, GuardedWriteReplacesOnlyTheTextItWasMadeFrom) {
    struct Case {
        const char* name;
        std::optional<std::string> on_disk;   // nullopt: no file
        std::optional<std::string> expected;  // what the writer read
        bool placed;
        std::optional<std::string> after;
        std::string appended;
    };
    const std::vector<Case> cases = {
        {"unchanged", "a\n", "a\n", true, "new\n", ""},
        {"saved over meanwhile", "b\n", "a\n", false, "b\n", ""},
        {"only added to", "a\nlog 1\n", "a\n", true, "new\nlog 1\n", "log 1\n"},
        {"cut short meanwhile", "a", "a\n", false, "a", ""},
        {"new file, still none", std::nullopt, std::nullopt, true, "new\n", ""},
        {"new file, made meanwhile", "theirs", std::nullopt, false, "theirs", ""},
        {"removed meanwhile", std::nullopt, "a\n", false, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const auto file = dir_ / "page.md";
        stdfs::remove(file);
        if (c.on_disk) std::ofstream(file, std::ios::binary) << *c.on_disk;
        auto r = write_file_atomic_if_unchanged(file, "new\n", c.expected);
        ASSERT_TRUE(r.has_value()) << c.name;
        EXPECT_EQ(r->placed, c.placed) << c.name;
        EXPECT_EQ(r->appended, c.appended) << c.name;
        std::optional<std::string> now;
        if (auto f = mavo_base::error::read_regular_file(file, 1 << 20)) now = *f;
        EXPECT_EQ(now, c.after) << c.name;
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(dir_)) ++entries;
        EXPECT_EQ(entries, c.after ? 1u : 0u) << c.name << ": no temporary file is left";
    }
}

TEST_F(Folders, LinesAppendedThroughTheReplacedFileAreCarriedOver) {
    // A logger that opened the file before the replacement keeps writing into
    // the old one; what it wrote after the comparison reaches the new file.
    const auto file = dir_ / "notes.txt";
    std::ofstream(file, std::ios::binary) << "one\n";
    const int logger = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(logger, 0);
    auto r = write_file_atomic_if_unchanged(file, "ONE\n", std::string("one\n"));
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->placed);
    ASSERT_TRUE(r->replaced.has_value());
    ASSERT_EQ(write_all(logger, "two\n"), 0);
    ::close(logger);
    EXPECT_TRUE(carry_late_appends(*r->replaced, file));
    EXPECT_EQ(*mavo_base::error::read_regular_file(file, 1 << 20), "ONE\ntwo\n");
    EXPECT_FALSE(carry_late_appends(*r->replaced, file)) << "nothing more was written";
}

TEST_F(Folders, WriteAllWritesEveryByteAndNamesAFailure) {
    // A megabyte in one call; a descriptor not open for writing gives its errno.
    const std::string big(1 << 20, 'z');
    const auto file = dir_ / "big";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write_all(fd, big), 0);
    ::close(fd);
    EXPECT_EQ(mavo_base::error::read_text_file(file).value(), big);

    const int ro = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ro, 0);
    EXPECT_EQ(write_all(ro, "x"), EBADF);
    ::close(ro);
}


TEST_F(Folders, PrivateFoldersAndFilesWhateverTheUmask) {
    // 0277 would even take the owner's write bit from a plain 0700 mkdir.
    for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0277}, mode_t{0}}) {
        SCOPED_TRACE(mask);
        const auto base = dir_ / ("m" + std::to_string(mask));
        stdfs::create_directories(base);
        ::chmod(base.c_str(), 0755);
        {
            Umask um(mask);
            ASSERT_TRUE(create_private_dirs(base / "a" / "b" / "c").has_value());
            auto fd = open_private_file(base / "a" / "log", O_WRONLY | O_TRUNC);
            ASSERT_TRUE(fd.has_value()) << fd.error().text();
            ::close(*fd);
        }
        EXPECT_EQ(mode_of(base), 0755u) << "a folder that existed keeps its mode";
        for (const char* rel : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode_of(base / rel), 0700u) << rel;
        EXPECT_EQ(mode_of(base / "a" / "log"), 0600u);
    }
}

TEST_F(Folders, AtomicWriteOfANewFileHonoursTheUmask) {
    for (auto [mask, want] : {std::pair{mode_t{022}, 0644u}, {mode_t{077}, 0600u}, {mode_t{027}, 0640u}}) {
        const auto file = dir_ / ("page-" + std::to_string(mask) + ".html");
        {
            Umask um(mask);
            ASSERT_TRUE(write_file_atomic(file, "x").has_value());
        }
        EXPECT_EQ(mode_of(file), want) << mask;
        // A file that exists keeps its mode whatever the umask.
        ::chmod(file.c_str(), 0664);
        {
            Umask um(077);
            ASSERT_TRUE(write_file_atomic(file, "y").has_value());
        }
        EXPECT_EQ(mode_of(file), 0664u);
    }
}

TEST_F(Folders, ExclusiveCreateGivesTheExactModeAndNeverReplacesAnything) {
    const auto file = dir_ / "identities.toml";
    {
        Umask um(077);
        ASSERT_EQ(create_file_exclusive(file, std::string("a\0b", 3), 0644), 0);
    }
    EXPECT_EQ(mode_of(file), 0644u) << "the umask takes nothing away";
    auto bytes = mavo_base::error::read_file_bytes(file);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, std::string("a\0b", 3));

    EXPECT_EQ(create_file_exclusive(file, "other", 0600), EEXIST);
    EXPECT_EQ(*mavo_base::error::read_file_bytes(file), std::string("a\0b", 3));
    // A dangling link is something there too: nothing is made where it points.
    const auto link = dir_ / "link";
    stdfs::create_symlink(dir_ / "target", link);
    EXPECT_EQ(create_file_exclusive(link, "x", 0600), EEXIST);
    EXPECT_FALSE(stdfs::exists(dir_ / "target"));
    EXPECT_EQ(create_file_exclusive(dir_ / "missing" / "f", "x", 0600), ENOENT);
}

TEST_F(Folders, PrivateFolderCreationReportsWhatBlocksIt) {
    std::ofstream(dir_ / "file") << "x";
    auto r = create_private_dirs(dir_ / "file" / "sub");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, ENOTDIR);
    EXPECT_TRUE(create_private_dirs(dir_).has_value()) << "an existing folder is fine";
}

TEST_F(Folders, OpeningAnExistingFileTightensItOnlyWhenAsked) {
    const auto session = dir_ / "session.jsonl";
    std::ofstream(session) << "line\n";
    ::chmod(session.c_str(), 0644);
    auto fd = open_private_file(session, O_WRONLY | O_APPEND);
    ASSERT_TRUE(fd.has_value());
    ::close(*fd);
    EXPECT_EQ(mode_of(session), 0644u);
    EXPECT_EQ(mavo_base::error::read_text_file(session).value(), "line\n") << "no O_TRUNC, no truncation";

    fd = open_private_file(session, O_WRONLY | O_TRUNC, /*tighten_existing=*/true);
    ASSERT_TRUE(fd.has_value());
    ::close(*fd);
    EXPECT_EQ(mode_of(session), 0600u);
    EXPECT_EQ(stdfs::file_size(session), 0u);

    EXPECT_EQ(make_private(dir_ / "missing"), false);
    ::chmod(dir_.c_str(), 0751);
    EXPECT_EQ(make_private(dir_), true);
    EXPECT_EQ(mode_of(dir_), 0700u);
    EXPECT_EQ(make_private(dir_), false);
}

TEST_F(Folders, KeptCopiesHoldTheExactBytesAndNeverReplaceAnything) {
    const auto file = dir_ / "settings.json";
    const std::string bytes = std::string("{\"theme\": \"da\xff\0\r\n", 16);
    std::ofstream(file, std::ios::binary) << bytes;
    ::chmod(file.c_str(), 0644);

    auto first = keep_copy(file, ".corrupt-");
    auto second = keep_copy(file, ".corrupt-");
    ASSERT_TRUE(first.has_value()) << first.error().text();
    ASSERT_TRUE(second.has_value()) << second.error().text();
    EXPECT_NE(*first, *second);
    for (const auto& kept : {*first, *second}) {
        EXPECT_EQ(kept.parent_path(), dir_);
        EXPECT_TRUE(kept.filename().string().starts_with("settings.json.corrupt-")) << kept;
        EXPECT_EQ(mavo_base::error::read_file_bytes(kept).value(), bytes);
        EXPECT_EQ(mode_of(kept), 0600u);
    }
    // Same second: the second name gets "-2" (or the clock moved on).
    const std::string a = first->filename().string(), b = second->filename().string();
    EXPECT_TRUE(b == a + "-2" || b.size() == a.size()) << a << " / " << b;
    EXPECT_EQ(mavo_base::error::read_file_bytes(file).value(), bytes) << "the original stays in place";

    // Moving aside keeps the very file (mode and bytes); the path is then free.
    auto moved = keep_aside(file, ".corrupt-");
    ASSERT_TRUE(moved.has_value()) << moved.error().text();
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(file)));
    EXPECT_EQ(mavo_base::error::read_file_bytes(*moved).value(), bytes);
    EXPECT_EQ(mode_of(*moved), 0644u);
    std::set<std::string> names;
    for (const auto& e : stdfs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    EXPECT_EQ(names.size(), 3u) << "three distinct kept files, nothing replaced";

    // Nothing to keep: the system's error.
    auto none = keep_copy(dir_ / "absent.json", ".corrupt-");
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().code, ENOENT);
}

// The lock of a folder is held by one process at a time, and a holder that
// is killed leaves it free: no process waits for ever on a dead one.
TEST_F(Folders, FolderLockIsExclusiveAcrossProcessesAndFreedWhenItsHolderIsKilled) {
    int held[2];
    ASSERT_EQ(::pipe(held), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto lock = FileLock::acquire_folder(dir_);
        if (!lock || ::write(held[1], "h", 1) != 1) _exit(1);
        for (;;) ::pause();
    }
    ::close(held[1]);
    char c = 0;
    ASSERT_EQ(::read(held[0], &c, 1), 1);
    ::close(held[0]);
    // While the other process holds it, a try from here finds it taken.
    const int probe = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    // The kernel released it with the process: taking it again returns.
    auto lock = FileLock::acquire_folder(dir_);
    ASSERT_TRUE(lock) << lock.error().message;
    EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0);
    ::close(probe);
    // A folder that is not there is an error, not a wait.
    EXPECT_FALSE(FileLock::acquire_folder(dir_ / "missing"));
    // Nothing was added to the folder.
    EXPECT_TRUE(stdfs::is_empty(dir_));
}

namespace {

void put_text(const stdfs::path& p, const std::string& text) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Every entry under `dir` at any depth with its text ("(folder)", "-> to"
// for a link), so a test sees anything removed, moved or added there.
std::map<std::string, std::string> tree_of(const stdfs::path& dir) {
    std::map<std::string, std::string> out;
    for (auto it = stdfs::recursive_directory_iterator(dir); it != stdfs::recursive_directory_iterator(); ++it) {
        const std::string rel = stdfs::relative(it->path(), dir).string();
        if (it->is_symlink()) out[rel] = "-> " + stdfs::read_symlink(it->path()).string();
        else if (it->is_directory()) out[rel] = "(folder)";
        else {
            std::ifstream in(it->path(), std::ios::binary);
            out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    return out;
}

}  // namespace

// Removals and renames inside a folder: the main paths, and every way out
// (a folder link, "..", a link at the name itself) refused or taken as the
// link it is, nothing outside changed.
TEST_F(Folders, RemovalsAndRenamesStayInsideTheirFolder) {
    const stdfs::path root = dir_ / "wiki", outside = dir_ / "outside";
    put_text(outside / "keep.md", "theirs");
    put_text(outside / "deep" / "keep.md", "theirs too");
    const auto outside_was = tree_of(outside);
    stdfs::create_directories(root);
    stdfs::create_directory_symlink(outside, root / "out");
    const WritePlace::Options within{.within = root};
    const auto refused = [](const auto& r) { return !r && r.error().text().find("leads out of") != std::string::npos; };

    // A file, nothing there, a folder (refused: that is a tree's removal).
    put_text(root / "p.md", "mine");
    EXPECT_EQ(remove_file_within(root / "p.md", within), true);
    EXPECT_FALSE(stdfs::exists(root / "p.md"));
    EXPECT_EQ(remove_file_within(root / "p.md", within), false);
    stdfs::create_directories(root / "f");
    auto dir_refused = remove_file_within(root / "f", within);
    ASSERT_FALSE(dir_refused);
    EXPECT_TRUE(stdfs::is_directory(root / "f"));
    // A link at the name goes as a link; what it leads to stays.
    stdfs::create_symlink(outside / "keep.md", root / "l.md");
    EXPECT_EQ(remove_file_within(root / "l.md", within), true);
    EXPECT_FALSE(stdfs::is_symlink(root / "l.md"));

    // A tree: nested folders, a link inside to the outside folder, a FIFO.
    put_text(root / "album.assets" / "a.png", "a");
    put_text(root / "album.assets" / "sub" / "b.png", "b");
    stdfs::create_directory_symlink(outside, root / "album.assets" / "sub" / "away");
    ASSERT_EQ(::mkfifo((root / "album.assets" / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(remove_tree_within(root / "album.assets", within), true);
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(root / "album.assets")));
    EXPECT_EQ(remove_tree_within(root / "album.assets", within), false);
    // A tree's name that is a link is removed as the link.
    stdfs::create_directory_symlink(outside / "deep", root / "linked.assets");
    EXPECT_EQ(remove_tree_within(root / "linked.assets", within), true);
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(root / "linked.assets")));

    // Renames and second names: both ends, folders made on the way when
    // asked, never over anything.
    put_text(root / "a.md", "a");
    ASSERT_TRUE(rename_within(root / "a.md", root / "x" / "y" / "b.md", {.within = root, .create_folders = true}));
    EXPECT_FALSE(stdfs::exists(root / "a.md"));
    ASSERT_TRUE(link_within(root / "x" / "y" / "b.md", root / "c.md", within));
    EXPECT_EQ(tree_of(root).at("c.md"), "a");
    auto over = rename_within(root / "c.md", root / "x" / "y" / "b.md", within);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().code, EEXIST);
    EXPECT_FALSE(link_within(root / "c.md", root / "x" / "y" / "b.md", within));
    ASSERT_TRUE(rename_within(root / "x", root / "z", within));
    EXPECT_TRUE(stdfs::is_regular_file(root / "z" / "y" / "b.md"));
    auto missing = rename_within(root / "nothing.md", root / "n.md", within);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);

    // Every way out, for each call: through the folder link, and by "..".
    const stdfs::path ways_out[] = {root / "out" / "keep.md", root / ".." / "outside" / "keep.md",
                                    root / "out" / "deep", root / "z" / ".." / ".." / "outside" / "deep"};
    for (const auto& p : ways_out) {
        SCOPED_TRACE(p.string());
        EXPECT_TRUE(refused(remove_file_within(p, within)));
        EXPECT_TRUE(refused(remove_tree_within(p, within)));
        EXPECT_TRUE(refused(rename_within(p, root / "taken.md", within)));
        EXPECT_TRUE(refused(rename_within(root / "c.md", p.parent_path() / "new.md", within)));
        EXPECT_TRUE(refused(link_within(p, root / "taken.md", within)));
        EXPECT_TRUE(refused(link_within(root / "c.md", p.parent_path() / "new.md", within)));
        EXPECT_TRUE(refused(make_folders(p.parent_path() / "made", within)));
    }
    // The root itself is not inside itself.
    EXPECT_TRUE(refused(remove_tree_within(root, within)));
    EXPECT_EQ(tree_of(outside), outside_was);
    EXPECT_FALSE(stdfs::exists(root / "taken.md"));
}

// A folder traded for a link to an outside folder (which holds the same
// names) every millisecond, while each call removes, moves or links in it
// again and again: nothing outside is ever touched.
TEST_F(Folders, AFolderTradedForALinkEveryMillisecondNeverTakesARemovalOrARenameOutside) {
    const stdfs::path root = dir_ / "wiki", sub = root / "sub", traded = root / "sub.traded",
                      outside = dir_ / "outside";
    const auto fill = [](const stdfs::path& d) {
        put_text(d / "p.md", "page");
        put_text(d / "p.assets" / "a.png", "a");
        put_text(d / "p.assets" / "in" / "b.png", "b");
    };
    fill(outside);
    stdfs::create_directories(sub);
    stdfs::create_directory_symlink(outside, traded);
    const auto outside_was = tree_of(outside);
    const WritePlace::Options within{.within = root, .create_folders = true};
    struct Call {
        const char* name;
        std::function<bool()> act;
    };
    const Call calls[] = {
        {"remove_file_within", [&] { return remove_file_within(sub / "p.md", within).has_value(); }},
        {"remove_tree_within", [&] { return remove_tree_within(sub / "p.assets", within).has_value(); }},
        {"rename_within into", [&] { return rename_within(root / "p.md", sub / "q" / "p.md", within).has_value(); }},
        {"rename_within out of", [&] { return rename_within(sub / "p.md", root / "moved.md", within).has_value(); }},
        {"rename_within a folder", [&] { return rename_within(sub / "p.assets", root / "moved.assets", within).has_value(); }},
        {"link_within", [&] { return link_within(sub / "p.md", root / "linked.md", within).has_value(); }},
        {"make_folders", [&] { return make_folders(sub / "made" / "deeper", within).has_value(); }},
    };
    std::mutex hold;  // held while a round is set up: the folder stays itself
    std::atomic<bool> stop = false;
    const auto exchange = [&] { ::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, traded.c_str(), RENAME_EXCHANGE); };
    std::thread trader([&] {
        while (!stop) {
            {
                std::lock_guard<std::mutex> g(hold);
                exchange();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (const auto& c : calls) {
        int answered = 0;
        for (int round = 0; round < 40; ++round) {
            {
                std::lock_guard<std::mutex> g(hold);
                if (stdfs::is_symlink(sub)) exchange();
                for (const auto& e : stdfs::directory_iterator(root))
                    if (e.path() != sub && e.path() != traded) stdfs::remove_all(e.path());
                stdfs::remove_all(sub);
                stdfs::create_directories(sub);
                fill(sub);
                put_text(root / "p.md", "inside");
            }
            answered += c.act();
        }
        std::cout << "[   race   ] " << c.name << ": " << answered << " of 40 answered ok" << std::endl;
        EXPECT_EQ(tree_of(outside), outside_was) << c.name << " acted outside the folder it was checked in";
    }
    stop = true;
    trader.join();
    if (stdfs::is_symlink(sub)) exchange();
}

}  // namespace fs_folders_test

// A test's own folder, made where the user's programs make theirs.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <vector>
#include <system_error>
#include <string>
#include <string_view>

#include "mavo_base/fs/folders.hpp"

namespace tarnel_testsupport {

// A fresh private folder in the temporary folder ($TMPDIR, else /tmp). A
// user's /tmp may be closed to them and their TMPDIR elsewhere; when no
// folder can be made this throws, naming the place and the cause, so the
// test fails there instead of going on with no folder.
inline std::filesystem::path temp_folder(std::string_view prefix) {
    auto made = mavo_base::fs::create_temp_dir(prefix);
    if (!made) {
        throw std::runtime_error("cannot make a folder in " + mavo_base::fs::temp_dir().string() + ": " +
                                 made.error().message);
    }
    return *made;
}

// Opens every folder under `folder` (itself included) to its owner: a test
// that closed one (mode 0) to see a permission error must not leave it
// behind for want of a way in. Links are not followed.
inline void open_folders_to_owner(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (it->symlink_status(type_ec).type() == std::filesystem::file_type::directory) open_folders_to_owner(it->path());
    }
}

// Removes `folder` and all it holds, the folders closed within it included.
// True when nothing of it is left.
inline bool remove_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    if (std::filesystem::symlink_status(folder, ec).type() == std::filesystem::file_type::directory)
        open_folders_to_owner(folder);
    std::filesystem::remove_all(folder, ec);
    return !std::filesystem::exists(std::filesystem::symlink_status(folder, ec));
}

// The processes (of those this user may read) whose HOME is `folder`: a
// program a test started with that home, and what the program started (its
// web processes outlive it by a moment and still write there).
inline std::vector<pid_t> processes_with_home(const std::filesystem::path& folder) {
    const std::string wanted = "HOME=" + folder.string();
    std::vector<pid_t> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid == ::getpid()) continue;
        std::ifstream environ(it->path() / "environ", std::ios::binary);
        const std::string all{std::istreambuf_iterator<char>(environ), std::istreambuf_iterator<char>()};
        for (std::size_t at = 0; at < all.size();) {
            const std::size_t stop = all.find('\0', at);
            const std::size_t len = (stop == std::string::npos ? all.size() : stop) - at;
            if (all.compare(at, len, wanted) == 0) {
                out.push_back(pid);
                break;
            }
            at += len + 1;
        }
    }
    return out;
}

// Removes a folder a started program used as its home: waits up to
// `patience` for every process with that home to end and kills what is left,
// so that none writes into the folder while it goes. True when nothing of it
// is left.
inline bool remove_home_folder(const std::filesystem::path& folder,
                               std::chrono::milliseconds patience = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (!processes_with_home(folder).empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (const pid_t pid : processes_with_home(folder)) ::kill(pid, SIGKILL);
    for (int i = 0; i < 40; ++i) {
        if (remove_folder(folder)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// A test's scratch folder: made fresh by temp_folder (a name no other run
// holds), removed with everything in it when the object goes.
class ScratchFolder {
public:
    explicit ScratchFolder(std::string_view prefix) : path_(temp_folder(prefix)) {}
    ~ScratchFolder() { remove_folder(path_); }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }
    operator const std::filesystem::path&() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace tarnel_testsupport

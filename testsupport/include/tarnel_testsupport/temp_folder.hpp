// A test's own folder, made where the user's programs make theirs.
#pragma once

#include <filesystem>
#include <stdexcept>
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

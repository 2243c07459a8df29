// A test's own folder, made where the user's programs make theirs.
#pragma once

#include <filesystem>
#include <stdexcept>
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

}  // namespace tarnel_testsupport

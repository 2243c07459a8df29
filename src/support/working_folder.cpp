/*
 * Finds the current folder through the error_code overload, so a deleted or unreadable one leads
 * to the temporary folder, not an exception.
 */
#include "src/support/working_folder.hpp"

#include "mavo_base/fs/folders.hpp"

#include <system_error>

namespace mavo_agent_lib {

std::filesystem::path working_folder() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return mavo_base::fs::temp_dir();
    return cwd;
}

}  // namespace mavo_agent_lib

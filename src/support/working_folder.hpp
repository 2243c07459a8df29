#pragma once
// The folder the program's tools and its shell work in.

#include <filesystem>

namespace mavo_agent_lib {

// The current folder, else the temporary one.
std::filesystem::path working_folder();

}  // namespace mavo_agent_lib

#pragma once
// The import statement reader shared by the JavaScript and TypeScript
// walkers: module from the quoted text after " from " (or after "import "),
// names from the braces, else the default binding.

#include <string>
#include <string_view>
#include <vector>

#include "code_analyzer/analyzer/model.hpp"

namespace code_analyzer::ts {

std::vector<ImportEdge> parse_import_text(std::string_view statement, const std::string& file);

}  // namespace code_analyzer::ts

#pragma once
// The page-API global scripts the framework injects into the main view, in
// their order: the page-API object (window.__TARNEL__) and its clipboard
// ("clipboardManager"), dialog ("dialog") and shell ("shell") add-ons. Each
// add-on does nothing when the object is missing.

#include <string>
#include <string_view>
#include <vector>

namespace mavo_agent_lib::platform {

std::vector<std::string> page_api_scripts(std::string_view product_name, std::string_view version,
                                          std::string_view identifier);

}  // namespace mavo_agent_lib::platform

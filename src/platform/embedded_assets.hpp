#pragma once
// The page's files as the build embedded them (generated from ui/dist; linked
// into the executable only, so the library's tests do not depend on the page).

#include "src/platform/assets.hpp"

namespace mavo_agent_lib::platform {
const AssetTable& embedded_assets();
}

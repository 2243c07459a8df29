#pragma once
// The default window icon: 256 x 256 pixels, RGBA (not premultiplied), rows
// of 1,024 bytes; rendered at build time from resources/icons/tarnel.svg.

#include <span>

namespace mavo_agent_lib::platform {

inline constexpr int kWindowIconSize = 256;

std::span<const unsigned char> default_window_icon();

}  // namespace mavo_agent_lib::platform

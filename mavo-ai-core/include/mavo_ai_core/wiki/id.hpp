#pragma once

#include <string>

namespace mavo_ai_core::wiki::id {

// "b-" and 8 characters drawn uniformly from the 62 ASCII letters and digits
// by a per-thread generator seeded from the operating system.
std::string new_block_id();

}  // namespace mavo_ai_core::wiki::id

#pragma once

// Finding a literal in a large text quickly: the positions where both the
// literal's first and last bytes stand in place are found sixteen at a time,
// and only those are compared in full. The answer is the one memmem gives.

#include <cstddef>
#include <string_view>

namespace mavo_base::text {

// The first position of `needle` in `hay`, or npos. An empty needle is found
// at 0.
std::size_t find_literal(std::string_view hay, std::string_view needle) noexcept;

}  // namespace mavo_base::text

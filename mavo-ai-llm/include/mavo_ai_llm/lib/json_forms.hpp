// JSON forms of the provider-neutral types.
#pragma once

#include <string>

#include "mavo_ai_llm/lib/types.hpp"

namespace mavo_ai_llm {

// A JSON value as compact text (members in byte order of their names).
std::string write_value_compact(const Value& value);

}  // namespace mavo_ai_llm

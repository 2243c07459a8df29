#pragma once

#include "mavo_base/json/value.hpp"

namespace mavo_ai_core::config::detail {

// A 32-bit float as a JSON value whose double is the one nearest to the
// float's shortest decimal text, so that any writer shows 0.8f as 0.8.
mavo_base::json::Value f32_as_value(float f);

}  // namespace mavo_ai_core::config::detail

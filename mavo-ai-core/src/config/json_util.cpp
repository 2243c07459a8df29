/*
 * Turns a 32-bit float into a JSON number through its decimal text; NaN and the infinities, which
 * JSON cannot express, become null.
 */
#include "config/json_util.hpp"

#include <cmath>
#include <cstdlib>

#include "mavo_base/json/writer.hpp"

namespace mavo_ai_core::config::detail {

mavo_base::json::Value f32_as_value(float f) {
    if (!std::isfinite(f)) return nullptr;
    const std::string text = mavo_base::json::format_f32(f);
    return std::strtod(text.c_str(), nullptr);
}

}  // namespace mavo_ai_core::config::detail

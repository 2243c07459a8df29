#include "mavo_ai_llm/lib/json_forms.hpp"

namespace mavo_ai_llm {

std::string write_value_compact(const Value& value) { return value.dump(); }

}  // namespace mavo_ai_llm

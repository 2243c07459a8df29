#pragma once
// Keeping what a newer version of the program wrote: a file the program
// reads, changes and writes back keeps every member it does not know, at
// every depth, so that an older window never drops a newer one's fields.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mavo_base/json/value.hpp"

namespace mavo_base::json {

// What tells an element of an array apart from the others (a task's "id", a
// model's id and API type): the same text in both documents means the same
// element. Nullopt for an element that has no such identity.
using ElementIdentity = std::function<std::optional<std::string>(const Value& element)>;

// `written` is the text the program made from its own record of the file
// (its key order, its layout); `as_read` is the whole document the file held
// before. Gives `written` again, laid out the same way (`pretty` as it was
// written), with every member of `as_read` that `written` lacks put back
// after the known ones: in every object present in both, and in every
// element of an array that `identity` matches in both. What `written` holds
// wins; an element `written` no longer has stays removed. Fails only when
// `written` is not JSON.
Result<std::string> keep_unknown_members(std::string_view written, const Value& as_read,
                                         const ElementIdentity& identity, bool pretty);

}  // namespace mavo_base::json

// The variable a ModSecurity rule message says its rule matched, in the
// target syntax of ModSecurity's rule exclusions
// (ctl:ruleRemoveTargetById=<rule>;<target>).
#pragma once

#include <string>
#include <string_view>

namespace qv {

// The variable named by a rule message's details.match and details.data:
// the X of "against variable `X' (Value: `" in `match` (X runs from the
// first "against variable `" to the last "' (Value: `" after it), else of
// "found within X: " in `data` (from the first "found within " to the first
// ": " after it), else nothing. A match that names a variable wins over the
// data even when that variable is not a target.
// X is a target when it is a collection name ([A-Z][A-Z0-9_]*) alone or
// followed by ":" and an element name; a *_NAMES collection (ARGS_NAMES,
// REQUEST_HEADERS_NAMES, ...) gives the collection alone, since its element
// is the matched name itself. Anything else gives "". The element name is
// kept byte for byte, whatever it holds and however long it is: the result is
// as hostile as the log line and must be checked before it is written
// anywhere.
std::string ruleTarget(std::string_view match, std::string_view data);

// ruleTarget as a part of `match` or `data`, without a copy.
std::string_view ruleTargetOf(std::string_view match, std::string_view data);

}  // namespace qv

// Files that choose what the agent runs (its settings) must be changeable
// only by root and by the user the agent runs as.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qv {

// Refuses `path` when a user other than root and the agent's effective user
// could change it: the file (links followed) or the directory holding it
// (that of the path as given and, for a link, that of its target) is owned
// by another user, or is writable by group or others; a directory with the
// sticky bit (such as /tmp) may be writable by all. Errors read
// "<what> <path>: " and why ("settings file /etc/q.yaml: writable by group
// or others (mode 0666)").
Error checkFileSafety(const std::string& path, std::string_view what);

}  // namespace qv

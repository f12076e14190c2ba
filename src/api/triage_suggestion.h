// The narrowest WAF exclusion a triage row suggests: its rule stopped for its
// matched target only, below the path every request of the row started with.
#pragma once

#include "base/error.h"
#include "nginx/waf_exclusions.h"
#include "telemetry/triage_table.h"

namespace qv {

// The exclusion `row` suggests (ID 0: applying it gives it one), with a note
// of the row's evidence; an error saying why there is none: a target cut
// short, or a target or rule a rule file cannot hold. A rule is only removed
// whole for the path when the row names no target.
Result<WAFExclusion> suggestExclusion(const TriageRow& row);

// The start of `path` that an exclusion may hold: up to the first character
// outside letters, digits and "/._~-", and at most the longest path an
// exclusion takes; "/" when that leaves nothing after a leading "/".
std::string exclusionPathOf(std::string_view path);

}  // namespace qv

// Build constants of the agent.
#pragma once

#include <string_view>

namespace qv {

inline constexpr std::string_view kAgentVersion = "0.7.0";
inline constexpr std::string_view kAgentBuild = "1.palvexd13";

}  // namespace qv

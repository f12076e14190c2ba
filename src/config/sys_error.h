// Operating-system error texts in the agent's lower-case style.
#pragma once

#include <string>

namespace qv {

// The system's message for an errno value with its first letter in lower case
// ("no such file or directory", "permission denied").
std::string systemMessage(int errnum);

}  // namespace qv

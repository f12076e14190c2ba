// The command line: sub-command selection, flags, usage text, version line
// and exit statuses (0 success, 1 settings or run errors, 2 usage errors).
#pragma once

#include <string>
#include <vector>

namespace qv {

// Runs the command line and returns the process exit status.
int runCommandLine(int argc, char** argv);

// The same over an argument list without the program name.
int runCommandLine(const std::vector<std::string>& args);

}  // namespace qv

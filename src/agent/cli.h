// The command line: sub-command selection, flags and exit statuses.
#pragma once

namespace qv {

// Runs the command line and returns the process exit status.
int runCommandLine(int argc, char** argv);

}  // namespace qv

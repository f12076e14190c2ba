// Process entry of quorvantil-agent.
#include "agent/cli.h"

int main(int argc, char** argv) { return qv::runCommandLine(argc, argv); }

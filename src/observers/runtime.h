// Runtime observers: the generated configuration fingerprint, the file-system
// view of the tailed logs and the host facts, scanned at a fixed interval.
#pragma once

#include <cstdint>
#include <map>
#include <stop_token>
#include <string>

#include "base/time.h"
#include "config/config.h"
#include "telemetry/runtime_records.h"

namespace qv {


// Master process id and worker count of the running nginx (0 and 0 when none).
struct NginxProcesses {
  int64_t MasterPID = 0;
  int64_t WorkerCount = 0;
};

// The worker: one pass at once, then one per PollIntervalSeconds (5 when not
// positive), until `ctx` is stopped. Each record is stored as soon as it is made.
void startRuntimeObservers(std::stop_token ctx, RuntimeRecords& state, Config cfg);

// One pass of the worker (generated directory, both logs, host).
void runRuntimePass(RuntimeRecords& state, const Config& cfg);

// Counts, sizes and fingerprints the regular files under `dir` without
// following links; a missing `dir` gives zero files and the digest of nothing.
GeneratedConfigSummary scanGeneratedDir(const std::string& dir);

// The file-system status of one log and the age of its last recorded event.
LogFileRuntime scanLogFile(const std::string& path, Time lastEventAt);

// Host name, /etc/os-release, `nginx -v` and the nginx processes.
HostSummary scanHostSummary(const Config& cfg);

// The key/value pairs of an os-release file; empty when it cannot be read.
std::map<std::string, std::string> readOSRelease(const std::string& path);

// Scans the process table under `procDir` for nginx master and worker titles.
NginxProcesses scanNginxProcesses(const std::string& procDir = "/proc");

}  // namespace qv

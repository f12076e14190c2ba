// Supervision of the nginx-prometheus-exporter child process.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "telemetry/runtime_records.h"

namespace qv {


// Longest pause between two starts; pauses double from 1 s while below 30 s.
inline constexpr std::chrono::seconds kExporterFirstPause{1};

// Waits `pause` or until `ctx` is stopped; true when the whole pause passed.
using ExporterPauseFn = std::function<bool(const std::stop_token& ctx, std::chrono::seconds pause)>;

// The worker: starts ExporterBinary with the arguments of ExporterArgsFile,
// waits for it and restarts it after 1, 2, 4, ... 32, 32 ... seconds, storing
// each change with SetExporterStatus, until `ctx` is stopped (the child is then
// killed). Returns at once when the exporter is disabled or its program missing.
void manageExporter(std::stop_token ctx, RuntimeRecords& state, Config cfg);

// The same with the pause between starts supplied by the caller.
void manageExporterWith(std::stop_token ctx, RuntimeRecords& state, const Config& cfg, const ExporterPauseFn& pause);

// The arguments listed in an argument file: one or more per line, split at
// white space; blank lines and lines starting with "#" skipped. An empty path
// gives none. On a read failure the arguments read so far come with the error.
Result<std::vector<std::string>> readArgsFile(const std::string& path);

// The next pause after `pause`: doubled while below 30 seconds.
std::chrono::seconds nextExporterPause(std::chrono::seconds pause);

}  // namespace qv

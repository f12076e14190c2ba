// Upstream inventory read from definition files, with active HTTP health
// checks of every peer.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "telemetry/runtime_records.h"

namespace qv {


// The worker: returns at once when HealthChecksEnabled is off; otherwise one
// pass at once and one per HealthCheckIntervalSeconds (10 when not positive)
// until `ctx` is stopped. A pass loads, checks and stores the inventory.
void startUpstreamHealth(std::stop_token ctx, RuntimeRecords& state, Config cfg);

// One pass: the inventory of UpstreamsDir, checked. False when `ctx` was
// stopped during the checks (the list is then incomplete and not stored).
bool runUpstreamPass(const std::stop_token& ctx, RuntimeRecords& state, const Config& cfg);

// One record per definition file (".yaml"/".yml", not directories) of `dir`
// in name order; empty when the directory cannot be read.
std::vector<UpstreamInventory> loadUpstreamInventory(const std::string& dir);

// Reads one definition file; an unopenable file yields the defaults.
UpstreamInventory parseUpstreamFile(const std::string& path);

// The line's value: text after the first ":", trimmed of white space and
// then of surrounding quote characters; "" without ":".
std::string yamlVal(std::string_view line);

// The line cut at the first "#" outside single or double quotes.
std::string stripComment(std::string_view line);

// The URL checked for `peer`: "http://" added unless a scheme is given; the
// health path appended when the peer carries no path of its own.
std::string peerHealthURL(std::string_view peer, std::string_view healthPath);

// Checks every peer of every upstream in order, one at a time, updating the
// records in place. Stops early (leaving the rest unchecked) once `ctx` is stopped.
void runHealthChecks(const std::stop_token& ctx, std::vector<UpstreamInventory>& inventory, const Config& cfg);

}  // namespace qv

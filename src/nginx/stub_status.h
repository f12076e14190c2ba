// The nginx stub_status page: parser and polling worker.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "telemetry/runtime_records.h"

namespace qv {


// Largest part of the page that is read; the rest is ignored.
inline constexpr size_t kStubStatusBodyLimit = 65536;

// Parses the page into a record with Up true and UpdatedAt now. On a missing
// part ("missing Active connections", "missing accepts/handled/requests",
// "missing reading/writing/waiting") the record keeps the numbers found before.
Result<NginxStubStatus> ParseNginxStubStatus(std::string_view text);

// An unsigned 64-bit decimal; 0 when the text is not a number that fits.
uint64_t parseU64(std::string_view text);

// One poll of `url` within 3 seconds (and `stop`): the record to store.
NginxStubStatus fetchNginxStatus(const std::stop_token& stop, const std::string& url);

// The worker: polls NginxStatusURL at once and then every PollIntervalSeconds
// (5 when not positive), storing each record with SetNginxStatus, until `ctx`
// is stopped.
void pollNginxStatus(const std::stop_token& ctx, RuntimeRecords& state, const Config& cfg);

}  // namespace qv

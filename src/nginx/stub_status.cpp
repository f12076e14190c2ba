/*
 * Polls the nginx status page and stores what it finds as a record. pollNginxStatus calls
 * fetchNginxStatus at each interval, which fetches the page and passes its body to
 * ParseNginxStubStatus, where three patterns pick out the numbers. Fetch, status and parse
 * failures become a record with LastError set, so the poller has one kind of result to store.
 */
#include "nginx/stub_status.h"

#include <re2/re2.h>

#include <chrono>

#include "base/http_client.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/worker.h"

namespace qv {

namespace {

const RE2& activePattern() {
  static const RE2 re(R"(Active connections:\s+([0-9]+))");
  return re;
}
const RE2& countersPattern() {
  // With (?m), ^ and $ match at line ends, so the three numbers may have only white space around
  // them: " 10 10 25 " gives Accepts 10, Handled 10 and Requests 25.
  static const RE2 re(R"((?m)^\s*([0-9]+)\s+([0-9]+)\s+([0-9]+)\s*$)");
  return re;
}
const RE2& statesPattern() {
  static const RE2 re(R"(Reading:\s+([0-9]+)\s+Writing:\s+([0-9]+)\s+Waiting:\s+([0-9]+))");
  return re;
}

// Compiled when the program starts, not on the first poll.
[[maybe_unused]] const bool kPatternsReady = activePattern().ok() && countersPattern().ok() && statesPattern().ok();

}  // namespace

// The patterns capture digits only, so for their text a 0 means either zero or a number too large
// for 64 bits.
uint64_t parseU64(std::string_view text) { return parseUint64(text).value_or(0); }

Result<NginxStubStatus> ParseNginxStubStatus(std::string_view text) {
  NginxStubStatus s;
  s.Up = true;
  s.UpdatedAt = now();
  const re2::StringPiece input(text.data(), text.size());
  std::string a, b, c;
  if (!RE2::PartialMatch(input, activePattern(), &a)) return {s, Error::make("missing Active connections")};
  s.Active = parseU64(a);
  if (!RE2::PartialMatch(input, countersPattern(), &a, &b, &c)) {
    return {s, Error::make("missing accepts/handled/requests")};
  }
  s.Accepts = parseU64(a);
  s.Handled = parseU64(b);
  s.Requests = parseU64(c);
  if (!RE2::PartialMatch(input, statesPattern(), &a, &b, &c)) {
    return {s, Error::make("missing reading/writing/waiting")};
  }
  s.Reading = parseU64(a);
  s.Writing = parseU64(b);
  s.Waiting = parseU64(c);
  return {s, {}};
}

NginxStubStatus fetchNginxStatus(const std::stop_token& stop, const std::string& url) {
  HTTPGetOptions opt;
  opt.timeout = std::chrono::seconds(3);
  opt.stop = stop;
  opt.maxBody = kStubStatusBodyLimit;
  auto [resp, err] = httpGet(url, opt);
  NginxStubStatus failed;
  if (!err.ok()) {
    failed.LastError = err.message();
    failed.UpdatedAt = now();
    return failed;
  }
  if (resp.statusCode < 200 || resp.statusCode > 299) {
    failed.LastError = resp.status;
    failed.UpdatedAt = now();
    return failed;
  }
  auto [rec, parseErr] = ParseNginxStubStatus(resp.body);
  if (!parseErr.ok()) {
    // The parser sets Up before it looks at the text, so an incomplete page has to be marked down
    // here; the numbers found so far stay in the record.
    rec.Up = false;
    rec.LastError = parseErr.message();
  }
  return rec;
}

void pollNginxStatus(const std::stop_token& ctx, RuntimeRecords& state, const Config& cfg) {
  const std::string url = cfg.NginxStatusURL;
  runEvery(intervalOr(cfg.PollIntervalSeconds, 5), ctx, [&] {
    NginxStubStatus rec = fetchNginxStatus(ctx, url);
    // A poll cut short by shutdown says nothing about nginx; keep the last record.
    if (ctx.stop_requested()) return;
    state.SetNginxStatus(rec);
  });
}

}  // namespace qv

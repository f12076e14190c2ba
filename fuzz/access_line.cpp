// Access-log lines: the fast decoder must agree with the tree decoder on
// every input, a reused event must agree with a fresh one, a line read in
// place must agree with a copied one, copies and moves of an event must keep
// its texts (a line read in place included), and the label helpers must
// accept whatever was decoded.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ingest/access_event.h"
#include "ingest/labels.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto fast = qv::decodeAccessEvent(line);
  auto ref = qv::decodeAccessEventReference(line);
  if (fast.error.message() != ref.error.message()) std::abort();
  if (fast.error.ok() && !(fast.value == ref.value)) std::abort();

  auto [ev, err] = qv::ParseAccessLine(line, qv::kAccessLogSchemaV2);

  // One event reused across every input, as a reader loop keeps it: after
  // whatever the inputs before left in it, it must match the fresh decode.
  static qv::AccessEvent reused;
  qv::Error reusedErr = qv::ParseAccessLineInto(line, qv::kAccessLogSchemaV2, reused);
  if (reusedErr.message() != err.message()) std::abort();
  if (err.ok() && !(reused == ev)) std::abort();
  // A copy keeps its texts when the event it came from is reused below.
  const qv::AccessEvent kept = reused;

  // Read where it lies: the whole input, and its first part followed by the
  // rest of it, each with padding after; both must agree with the tree.
  // The event then borrows the input's bytes; a copy of it owns its texts,
  // so it still matches once those bytes are overwritten.
  for (size_t n : {size, size / 2}) {
    std::string padded(line);
    padded.append(qv::kLinePadding, '"');
    const std::string_view part = std::string_view(padded).substr(0, n);
    auto partRef = qv::decodeAccessEventReference(part);
    qv::Error partErr = qv::ParseAccessLineInto(qv::PaddedLine{part}, "", reused);
    if (partErr.message() != partRef.error.message()) std::abort();
    if (partErr.ok() && !(reused == partRef.value)) std::abort();
    const qv::AccessEvent copy = reused;
    std::fill(padded.begin(), padded.end(), 'x');
    if (partErr.ok() && !(copy == partRef.value)) std::abort();
  }

  if (err.ok()) {
    if (!(kept == ev)) std::abort();
    qv::AccessEvent moved = std::move(ev);
    if (!(moved == kept)) std::abort();
    ev = std::move(moved);
  }

  qv::normalizeMethod(ev.Method);
  qv::normalizeHost(ev.Host);
  qv::normalizeScheme(ev.Scheme);
  qv::normalizeProtocol(ev.Protocol);
  qv::normalizeUpstreamStatus(ev.UpstreamStatus);
  if (qv::normalizeLabel(ev.LocationName).size() > 96) std::abort();
  qv::parseNginxTime(ev.UpstreamResponseTime);
  qv::normalizeHost(line);
  qv::parseNginxTime(line);
  return 0;
}

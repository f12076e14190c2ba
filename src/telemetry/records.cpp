#include "telemetry/records.h"

namespace qv {

AccessSummary newAccessSummary() {
  AccessSummary s;
  s.RequestTime = newHistogram();
  s.UpstreamTime = newHistogram();
  s.RequestLengthHist = newSizeHistogram();
  s.BytesSentHist = newSizeHistogram();
  s.BodyBytesHist = newSizeHistogram();
  return s;
}

WAFSummary newWAFSummary() {
  WAFSummary s;
  s.AnomalyScoreHist = newScoreHistogram();
  return s;
}

}  // namespace qv

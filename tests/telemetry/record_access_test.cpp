/*
 * Checks what recording one access event does to the store: the labelled counts, sums and
 * histograms of the summary, the metrics series, the log status and the sample kept in the recent
 * list. An event goes in through RecordAccess, or through PrepareAccess followed by
 * RecordPrepared, and the results are read back with HTTPSummary, Metrics, AccessEvents and
 * Snapshot. Tests start from either fullEvent, with its fields filled in, or bareEvent, which
 * leaves nearly everything empty, and change only the fields they are about. A recurring rule is
 * that counts use cleaned labels, while samples keep several fields as they were logged.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support.h"
#include "telemetry/packed_sample.h"
#include "telemetry/state.h"

namespace qv {
namespace {

using testing::bareEvent;
using testing::bareState;
using testing::expectNewestAsFresh;
using testing::fullEvent;
using testing::sorted;
using Counts = std::map<std::string, uint64_t>;

// One event must add exactly one count to each breakdown that applies, under its cleaned label:
// the logged host "Shop.Example.Test:8443", for example, is counted as "shop.example.test".
TEST(RecordAccess, FullEventLabelsEveryBreakdown) {
  auto st = bareState();
  st->RecordAccess(fullEvent());
  AccessSummary s = st->HTTPSummary();
  EXPECT_EQ(s.TotalEvents, 1u);
  EXPECT_EQ(sorted(s.ByStatus), (Counts{{"200", 1}}));
  EXPECT_EQ(sorted(s.ByStatusClass), (Counts{{"2xx", 1}}));
  EXPECT_EQ(sorted(s.ByMethod), (Counts{{"GET", 1}}));
  EXPECT_EQ(sorted(s.ByServer), (Counts{{"shop.example.test", 1}}));
  EXPECT_EQ(sorted(s.ByHost), (Counts{{"shop.example.test", 1}}));
  EXPECT_EQ(sorted(s.ByScheme), (Counts{{"https", 1}}));
  EXPECT_EQ(sorted(s.ByProtocol), (Counts{{"HTTP_2.0", 1}}));
  EXPECT_EQ(sorted(s.ByTLSProtocol), (Counts{{"TLSV1_3", 1}}));
  EXPECT_EQ(sorted(s.ByTLSCipher), (Counts{{"TLS_AES_256_GCM_SHA384", 1}}));
  EXPECT_EQ(sorted(s.ByTLSReused), (Counts{{"reused", 1}}));
  EXPECT_EQ(sorted(s.ByServerPort), (Counts{{"8443", 1}}));
  EXPECT_EQ(sorted(s.ByLocation), (Counts{{"cart", 1}}));
  EXPECT_EQ(sorted(s.ByPolicy), (Counts{{"strict", 1}}));
  EXPECT_EQ(sorted(s.ByUpstreamName), (Counts{{"shop_pool", 1}}));
  EXPECT_EQ(sorted(s.BySite), (Counts{{"shop", 1}}));
  EXPECT_EQ(sorted(s.ByRoute), (Counts{{"cart_route", 1}}));
  EXPECT_EQ(sorted(s.ByCacheStatus), (Counts{{"HIT", 1}}));
  EXPECT_EQ(sorted(s.ByUpstreamStatus), (Counts{{"200", 1}}));
  // Without a resolver: country and network "unknown", ASN and region not counted.
  EXPECT_EQ(sorted(s.ByCountry), (Counts{{"unknown", 1}}));
  EXPECT_EQ(sorted(s.ByNetwork), (Counts{{"unknown", 1}}));
  EXPECT_TRUE(s.ByASN.empty());
  EXPECT_TRUE(s.ByRegion.empty());
  EXPECT_EQ(s.BytesSent, 2000u);
  EXPECT_EQ(s.BodyBytesSent, 1500u);
  EXPECT_EQ(s.RequestLength, 600u);
  EXPECT_EQ(s.RequestTime.Count, 1u);
  // Buckets are cumulative and named by their upper bound. A request time of 0.3 is therefore
  // counted in "0.5" but not in "0.25", and a length of 600 in "1024" but not in "512".
  EXPECT_EQ(s.RequestTime.Buckets.get("0.5"), 1u);
  EXPECT_EQ(s.RequestTime.Buckets.get("0.25"), 0u);
  EXPECT_EQ(s.UpstreamTime.Buckets.get("0.25"), 1u);
  EXPECT_EQ(s.RequestLengthHist.Buckets.get("1024"), 1u);
  EXPECT_EQ(s.RequestLengthHist.Buckets.get("512"), 0u);
  EXPECT_EQ(s.BytesSentHist.Buckets.get("4096"), 1u);
  EXPECT_EQ(s.BodyBytesHist.Buckets.get("1024"), 0u);
  EXPECT_EQ(s.BodyBytesHist.Buckets.get("4096"), 1u);
  EXPECT_FALSE(s.LastEventAt.isZero());
}

// Each breakdown has its own word for a missing value: "_" for the server, "none" for the host,
// "UNKNOWN" in capitals for the method. Readers of the counts see these words, so changing one
// renames a label. Cache and upstream status have no such word here and are not counted at all.
TEST(RecordAccess, FallbackLabelsForEmptyEvent) {
  auto st = bareState();
  st->RecordAccess(bareEvent(0));
  AccessSummary s = st->HTTPSummary();
  EXPECT_EQ(sorted(s.ByStatus), (Counts{{"0", 1}}));
  EXPECT_EQ(sorted(s.ByStatusClass), (Counts{{"unknown", 1}}));
  EXPECT_EQ(sorted(s.ByMethod), (Counts{{"UNKNOWN", 1}}));
  EXPECT_EQ(sorted(s.ByServer), (Counts{{"_", 1}}));
  EXPECT_EQ(sorted(s.ByHost), (Counts{{"none", 1}}));
  EXPECT_EQ(sorted(s.ByScheme), (Counts{{"unknown", 1}}));
  EXPECT_EQ(sorted(s.ByProtocol), (Counts{{"unknown", 1}}));
  EXPECT_EQ(sorted(s.ByTLSProtocol), (Counts{{"none", 1}}));
  EXPECT_EQ(sorted(s.ByTLSCipher), (Counts{{"none", 1}}));
  EXPECT_EQ(sorted(s.ByTLSReused), (Counts{{"not_reused", 1}}));
  EXPECT_EQ(sorted(s.ByServerPort), (Counts{{"unknown", 1}}));
  EXPECT_EQ(sorted(s.ByLocation), (Counts{{"unknown", 1}}));
  EXPECT_EQ(sorted(s.ByPolicy), (Counts{{"none", 1}}));
  EXPECT_EQ(sorted(s.ByUpstreamName), (Counts{{"none", 1}}));
  EXPECT_EQ(sorted(s.BySite), (Counts{{"unknown", 1}}));
  EXPECT_EQ(sorted(s.ByRoute), (Counts{{"unknown", 1}}));
  EXPECT_TRUE(s.ByCacheStatus.empty());
  EXPECT_TRUE(s.ByUpstreamStatus.empty());
  EXPECT_EQ(s.ErrorEvents, 0u);
  EXPECT_EQ(s.UpstreamTime.Count, 0u);
  // A request time of 0 is an observation.
  EXPECT_EQ(s.RequestTime.Count, 1u);
  EXPECT_EQ(s.RequestTime.Buckets.get("0.001"), 1u);
  MetricsSnapshot m = st->Metrics();
  // Without an upstream address no upstream series is created, while the HTTP series is still made
  // under the fallback server name.
  EXPECT_TRUE(m.UpstreamSeries.empty());
  ASSERT_EQ(m.HTTPSeries.size(), 1u);
  EXPECT_EQ(m.HTTPSeries[0].ServerName, "_");
}

// Any status from 400 up is an error, with no upper end, so 1000 counts too; only 403 also counts
// as blocked. The class is the status divided by 100 plus "xx", which turns 99 into "0xx" and 1000
// into "10xx", while zero and negative values are "unknown". The status breakdown keeps the number
// as logged, even -7.
TEST(RecordAccess, ErrorAndBlockedCounting) {
  struct Case {
    int64_t status;
    uint64_t errors;
    uint64_t blocked;
    const char* klass;
  };
  for (const auto& c : std::vector<Case>{{403, 1, 1, "4xx"},
                                         {404, 1, 0, "4xx"},
                                         {399, 0, 0, "3xx"},
                                         {400, 1, 0, "4xx"},
                                         {502, 1, 0, "5xx"},
                                         {99, 0, 0, "0xx"},
                                         {-7, 0, 0, "unknown"},
                                         {1000, 1, 0, "10xx"}}) {
    SCOPED_TRACE(c.status);
    auto st = bareState();
    st->RecordAccess(bareEvent(c.status));
    AccessSummary s = st->HTTPSummary();
    EXPECT_EQ(s.ErrorEvents, c.errors);
    EXPECT_EQ(s.BlockedByWAF, c.blocked);
    EXPECT_EQ(sorted(s.ByStatusClass), (Counts{{c.klass, 1}}));
    EXPECT_EQ(sorted(s.ByStatus), (Counts{{std::to_string(c.status), 1}}));
  }
}

// The server label is the trimmed server name; if that is empty or "-", the trimmed host takes its
// place with case and port kept, and "_" is the last resort. The host label is derived separately,
// in lower case and without the port. So "Alpha:8443" with no server name gives server
// "Alpha:8443" but host "alpha".
TEST(RecordAccess, ServerLabelFallsBackToHostAsLogged) {
  struct Case {
    const char* serverName;
    const char* host;
    const char* server;
    const char* hostLabel;
  };
  for (const auto& c : std::vector<Case>{{"", "", "_", "none"},
                                         {"", "Alpha:8443", "Alpha:8443", "alpha"},
                                         {"-", " Beta ", "Beta", "beta"},
                                         {" api ", "x", "api", "x"}}) {
    SCOPED_TRACE(c.host);
    auto st = bareState();
    AccessEvent e = bareEvent(200);
    e.ServerName = c.serverName;
    e.Host = c.host;
    st->RecordAccess(e);
    AccessSummary s = st->HTTPSummary();
    EXPECT_EQ(sorted(s.ByServer), (Counts{{c.server, 1}}));
    EXPECT_EQ(sorted(s.ByHost), (Counts{{c.hostLabel, 1}}));
    auto samples = st->AccessEvents(10, "", "", "");
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].ServerName, c.server);
    EXPECT_EQ(samples[0].Host, c.host);  // as logged
  }
}

// The cut bounds the size of the keys in the count maps. Two longer names that agree in their
// first 96 bytes therefore share one count.
TEST(RecordAccess, LongLabelsAreCutTo96Bytes) {
  auto st = bareState();
  AccessEvent e = bareEvent(200);
  e.LocationName = std::string(200, 'L');
  e.ServerName = std::string(150, 's');
  st->RecordAccess(e);
  AccessSummary s = st->HTTPSummary();
  EXPECT_EQ(sorted(s.ByLocation), (Counts{{std::string(96, 'L'), 1}}));
  EXPECT_EQ(sorted(s.ByServer), (Counts{{std::string(96, 's'), 1}}));
}

TEST(RecordAccess, UpstreamSeriesAndTimes) {
  auto st = bareState();
  AccessEvent e = bareEvent(502);
  e.UpstreamAddr = "10.0.0.5:8080";
  // Both upstream fields hold a list, one entry per upstream tried. Only the first entry is used,
  // so the status becomes "502" and the time 0.010, not the sum of 0.030.
  e.UpstreamStatus = "502, 200";
  e.UpstreamResponseTime = "0.010, 0.020";
  st->RecordAccess(e);
  AccessEvent dash = bareEvent(200);
  // An address of "-" means that no upstream was involved, so this event's time of 0.5 must not
  // reach any upstream histogram.
  dash.UpstreamAddr = "-";
  dash.UpstreamResponseTime = "0.5";
  st->RecordAccess(dash);

  MetricsSnapshot m = st->Metrics();
  ASSERT_EQ(m.UpstreamSeries.size(), 1u);
  const UpstreamSeries& u = m.UpstreamSeries[0];
  EXPECT_EQ(u.UpstreamAddr, "10.0.0.5:8080");
  EXPECT_EQ(u.UpstreamStatus, "502");
  EXPECT_EQ(u.StatusClass, "5xx");
  EXPECT_EQ(u.Requests, 1u);
  EXPECT_EQ(u.UpstreamResponseTime.Count, 1u);
  EXPECT_DOUBLE_EQ(u.UpstreamResponseTime.Sum, 0.010);
  // A bucket's upper bound belongs to the bucket: 0.010 is counted in "0.01" and not in "0.005".
  EXPECT_EQ(u.UpstreamResponseTime.Buckets.get("0.01"), 1u);
  EXPECT_EQ(u.UpstreamResponseTime.Buckets.get("0.005"), 0u);
  // Only the event with an upstream address feeds the summary's upstream time.
  EXPECT_EQ(m.HTTP.UpstreamTime.Count, 1u);
  EXPECT_DOUBLE_EQ(m.HTTP.UpstreamTime.Sum, 0.010);
  EXPECT_EQ(sorted(m.HTTP.ByUpstreamStatus), (Counts{{"502", 1}}));
}

// The request still counts when its upstream time can't be read; only the time observation is
// dropped. All four events share address, status and class, so they land in one series with 4
// requests and no times.
TEST(RecordAccess, UpstreamWithoutParsableTimeCountsRequestOnly) {
  auto st = bareState();
  for (const char* t : {"-", "", "- : -", "abc"}) {
    AccessEvent e = bareEvent(200);
    e.UpstreamAddr = "10.0.0.9:80";
    e.UpstreamResponseTime = t;
    st->RecordAccess(e);
  }
  MetricsSnapshot m = st->Metrics();
  ASSERT_EQ(m.UpstreamSeries.size(), 1u);
  EXPECT_EQ(m.UpstreamSeries[0].UpstreamStatus, "none");
  EXPECT_EQ(m.UpstreamSeries[0].Requests, 4u);
  EXPECT_EQ(m.UpstreamSeries[0].UpstreamResponseTime.Count, 0u);
  EXPECT_EQ(m.HTTP.UpstreamTime.Count, 0u);
}

// JSON has no way to write infinity or NaN, so a sum that became non-finite would spoil the status
// document. The two values of 1e308 matter as much as "inf": each is finite, but their sum exceeds
// the largest double.
TEST(RecordAccess, NonFiniteUpstreamTimesKeepDocumentsWritable) {
  auto st = bareState();
  for (const char* t : {"nan", "inf", "-inf", "1e308", "1e308"}) {
    AccessEvent e = bareEvent(200);
    e.UpstreamAddr = "10.0.0.9:80";
    e.UpstreamResponseTime = t;
    st->RecordAccess(e);
  }
  AccessEvent e = bareEvent(200);
  e.RequestTime = std::numeric_limits<double>::quiet_NaN();
  st->RecordAccess(e);
  AccessSummary s = st->HTTPSummary();
  EXPECT_TRUE(std::isfinite(s.UpstreamTime.Sum));
  // The "+Inf" bucket must equal the count even for such values, as cumulative buckets require.
  EXPECT_EQ(s.UpstreamTime.Buckets.get("+Inf"), s.UpstreamTime.Count);
  EXPECT_EQ(s.UpstreamTime.Count, 3u);  // inf and the two large values; nan and -inf dropped
  EXPECT_EQ(s.RequestTime.Count, 5u);   // the NaN request time is not observed
  EXPECT_FALSE(json::encode(st->Snapshot("v", "b", testing::testConfig())).empty());
}

// Negative values are treated differently by kind. A negative size adds 0 to the sums and is
// observed as 0 in its histogram, while a negative request time is not observed at all. The sample
// still shows the numbers as logged.
TEST(RecordAccess, NegativeSizesAndTimes) {
  auto st = bareState();
  AccessEvent e = bareEvent(200);
  e.BytesSent = -1;
  e.BodyBytesSent = -5;
  e.RequestLength = -3;
  e.RequestTime = -1;
  st->RecordAccess(e);
  AccessSummary s = st->HTTPSummary();
  EXPECT_EQ(s.BytesSent, 0u);
  EXPECT_EQ(s.BodyBytesSent, 0u);
  EXPECT_EQ(s.RequestLength, 0u);
  EXPECT_EQ(s.BytesSentHist.Count, 1u);
  EXPECT_EQ(s.BytesSentHist.Buckets.get("128"), 1u);  // observed as 0
  EXPECT_EQ(s.RequestTime.Count, 0u);
  MetricsSnapshot m = st->Metrics();
  // The HTTP, location and policy series must follow the same rules as the summary: the request is
  // counted, but without a time and without bytes.
  for (const auto* list : {&m.HTTPSeries, &m.LocationSeries, &m.PolicySeries}) {
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].Requests, 1u);
    EXPECT_EQ((*list)[0].RequestTime.Count, 0u);
    EXPECT_EQ((*list)[0].BytesSent, 0u);
  }
  auto samples = st->AccessEvents(1, "", "", "");
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].BytesSent, -1);
  EXPECT_EQ(samples[0].RequestLength, -3);
  EXPECT_EQ(samples[0].RequestTime, -1);
}

TEST(RecordAccess, HugeSizesSaturateInsteadOfWrapping) {
  auto st = bareState();
  AccessEvent e = bareEvent(200);
  e.BytesSent = std::numeric_limits<int64_t>::max();
  st->RecordAccess(e);
  st->RecordAccess(e);
  // Two events add up to 2^64 - 2, which still fits in 64 bits. This third one would wrap the sum
  // around to 2^63 - 3, so the total must stop at the maximum.
  st->RecordAccess(e);
  EXPECT_EQ(st->HTTPSummary().BytesSent, std::numeric_limits<uint64_t>::max());
}

// A sample mixes logged text with cleaned labels. Host keeps its capitals and port, while
// ServerName, SSLProtocol and SSLReused hold the same labels that the breakdowns use.
TEST(RecordAccess, SampleCopiesLoggedFieldsAndLabels) {
  auto st = bareState();
  AccessEvent e = fullEvent();
  st->RecordAccess(e);
  auto samples = st->AccessEvents(1, "", "", "");
  ASSERT_EQ(samples.size(), 1u);
  const AccessSample& a = samples[0];
  EXPECT_EQ(a.Timestamp, e.TS);
  EXPECT_EQ(a.RequestID, e.RequestID);
  EXPECT_EQ(a.ServerName, "shop.example.test");
  EXPECT_EQ(a.Host, "Shop.Example.Test:8443");
  EXPECT_EQ(a.RemoteAddr, "127.0.0.1");
  EXPECT_EQ(a.Method, "GET");
  EXPECT_EQ(a.URI, "/cart");
  EXPECT_EQ(a.RequestURI, "/cart?id=1");
  EXPECT_EQ(a.Args, "id=1");
  EXPECT_EQ(a.Status, 200);
  EXPECT_EQ(a.StatusClass, "2xx");
  EXPECT_DOUBLE_EQ(a.RequestTime, 0.3);
  EXPECT_EQ(a.BytesSent, 2000);
  EXPECT_EQ(a.RequestLength, 600);
  EXPECT_EQ(a.UpstreamAddr, "10.0.0.5:8080");
  EXPECT_EQ(a.UpstreamStatus, "200");
  EXPECT_EQ(a.CacheStatus, "HIT");
  EXPECT_EQ(a.UserAgent, "curl/8.0");
  EXPECT_EQ(a.SSLProtocol, "TLSV1_3");
  EXPECT_EQ(a.SSLCipher, "TLS_AES_256_GCM_SHA384");
  EXPECT_EQ(a.SSLReused, "reused");
  EXPECT_EQ(a.ServerPort, "8443");
  EXPECT_EQ(a.LocationName, "cart");
  EXPECT_EQ(a.PolicyName, "strict");
  EXPECT_EQ(a.UpstreamName, "shop_pool");
  EXPECT_EQ(a.SiteName, "shop");
  EXPECT_EQ(a.RouteName, "cart_route");
  EXPECT_EQ(a.Geo.CountryCode, "unknown");
  EXPECT_EQ(a.Geo.NetworkType, "unknown");
}

// The free texts of a recent entry share kSampleTextBytes, taken in order
// and cut at a character boundary; the time text keeps kSampleTimeBytes.
// What was cut is said; an ordinary entry is written as before.
TEST(RecordAccess, SampleTextsKeptWithinTheirBounds) {
  // Every size below is computed from this event, so the cases stay on the exact edges of the
  // bound if fullEvent changes its texts.
  const AccessEvent base = fullEvent();
  // Bytes the free texts before the URI take (the URI may take the rest of
  // the bound), and those after it.
  const size_t before = base.RequestID.size() + base.Host.size() + base.RemoteAddr.size();
  const size_t after = base.RequestURI.size() + base.Args.size() + base.UpstreamAddr.size() +
                       base.UpstreamStatus.size() + base.UpstreamCacheStatus.size() + base.UserAgent.size();
  // The most a URI can take: what is left of the bound after the request id, host and remote
  // address. Labels such as the server or location name are not part of this sum.
  const size_t room = kSampleTextBytes - before;
  const size_t fits = room - after;  // a URI of this size leaves every text whole
  const std::string ts(base.TS.view());
  // Each case gives the URI and time text to record, the URI bytes that must survive, the two
  // later texts as they should be kept, and the total number of bytes dropped from all texts. With
  // a URI of fits + 1 bytes, the user agent, last in order, loses its final byte: "curl/8."
  // remains and 1 byte is omitted. In the case ending in a two-byte character, one byte of room is
  // left; the character can't be split, so both bytes go, and the later texts don't get the free
  // byte either.
  struct Case {
    std::string uri;
    std::string ts;
    size_t keptURI;
    std::string userAgent, requestURI;
    uint64_t omitted;
  } cases[] = {
      {std::string(fits - 1, 'u'), ts, fits - 1, "curl/8.0", "/cart?id=1", 0},
      {std::string(fits, 'u'), ts, fits, "curl/8.0", "/cart?id=1", 0},
      {std::string(fits + 1, 'u'), ts, fits + 1, "curl/8.", "/cart?id=1", 1},
      {std::string(room, 'u'), ts, room, "", "", after},
      {std::string(room + 1, 'u'), ts, room, "", "", 1 + after},
      {std::string(room - 1, 'u') + "\xc3\xa9", "", room - 1, "", "", 2 + after},
      {"/cart", std::string(kSampleTimeBytes, 't'), 5, "curl/8.0", "/cart?id=1", 0},
      {"/cart", std::string(kSampleTimeBytes + 1, 't'), 5, "curl/8.0", "/cart?id=1", 1},
      {std::string(1 << 20, 'u'), std::string(1 << 20, 't'), room, "", "",
       (1 << 20) - room + after + (1 << 20) - kSampleTimeBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.uri.size()) + " / " + std::to_string(c.ts.size()));
    auto st = bareState();
    AccessEvent e = fullEvent();
    e.URI = c.uri;
    e.TS = c.ts;
    st->RecordAccess(e);
    const AccessSample a = st->AccessEvents(1, "", "", "")[0];
    EXPECT_EQ(a.URI.size(), c.keptURI);
    // EXPECT_TRUE on the comparison keeps a failure from printing both strings, which can be a
    // megabyte long here.
    EXPECT_TRUE(a.URI == c.uri.substr(0, c.keptURI));
    EXPECT_EQ(a.RequestID, base.RequestID);
    EXPECT_EQ(a.UserAgent, c.userAgent);
    EXPECT_EQ(a.RequestURI, c.requestURI);
    // An empty time text is replaced by the time of recording, so there is no expected text to
    // compare with.
    if (!c.ts.empty()) {
      EXPECT_TRUE(a.Timestamp == c.ts.substr(0, kSampleTimeBytes));
    }
    EXPECT_EQ(a.TextBytesOmitted, c.omitted);
    // The JSON names the omitted bytes only when there are some, so an entry that was kept whole
    // has no such field.
    EXPECT_EQ(json::encode(a).find("text_bytes_omitted") != std::string::npos, c.omitted > 0);
  }
}

// The generated time has whole seconds, so it is compared in seconds with clock readings taken
// before and after. A finer comparison would fail, because the dropped fraction can put the text
// earlier than the first reading.
TEST(RecordAccess, EmptyTimestampBecomesRecordingTime) {
  auto st = bareState();
  Time before = now();
  st->RecordAccess(bareEvent(200));
  auto samples = st->AccessEvents(1, "", "", "");
  ASSERT_EQ(samples.size(), 1u);
  auto parsed = parseRFC3339(samples[0].Timestamp);
  ASSERT_TRUE(parsed.has_value()) << samples[0].Timestamp;
  EXPECT_EQ(samples[0].Timestamp.size(), std::string("2026-01-31T12:00:00Z").size());
  EXPECT_GE(parsed->unixSec, before.unixSec);
  EXPECT_LE(parsed->unixSec, now().unixSec);
  // Whole-second form of the same instant as the log status.
  EXPECT_EQ(samples[0].Timestamp, formatRFC3339(st->LogLastEventAt("access")));
}

// Recording through one reused event and one reused preparation, with a full
// recent list whose entries' storage circulates back to the caller: every
// sample equals the one a fresh store makes of the same event, so no text of
// one event leaks into another's sample.
TEST(RecordAccess, ReusedEventAndPreparationLeakNothingBetweenSamples) {
  AccessEvent full = fullEvent();
  full.URI = std::string(300, 'u');  // long texts outgrow a recycled entry's storage
  full.UserAgent = std::string(200, 'a');
  AccessEvent bare = bareEvent(404);
  // A fixed time is needed here: an empty one would be filled from the clock, and the two stores
  // being compared could then differ by a second.
  bare.TS = "2026-12-15T11:03:44+00:00";
  AccessEvent other = fullEvent();
  other.Host = "x";
  // With no server name, the label must come from this event's own host "x"; a label left over
  // from the full event would show at once.
  other.ServerName = "";
  other.URI = "/o";
  other.SSLProtocol = "";
  // Short events follow long ones and missing fields follow filled ones, since leftovers of an
  // earlier text would show there. The repeated bare event covers reuse after an equally empty
  // one.
  const std::vector<AccessEvent> events = {full, bare, other, full, bare, bare, other, full};

  // Room for two entries means that the list is full after the second event, so each of the
  // remaining six pushes out an older entry.
  auto reused = bareState(2);
  PreparedAccess prepared;
  expectNewestAsFresh(
      events, *reused,
      [&](AccessEvent& slot, const AccessEvent&) {
        // PrepareAccess has to run first on the same event: it fills the preparation that
        // RecordPrepared then stores together with that event. Both objects live on across all
        // events, which is the reuse being tested.
        reused->PrepareAccess(slot, prepared);
        reused->RecordPrepared(slot, prepared);
      },
      [](State& st, const AccessEvent& e) { st.RecordAccess(e); },
      [](State& st) { return st.AccessEvents(1, "", "", ""); });
}

// Recording has no check for duplicates: the same request id twice counts twice and gives two
// samples. The series are keyed by labels, so there is still one upstream series, now with 2
// requests.
TEST(RecordAccess, SameEventTwiceDoublesEverything) {
  auto once = bareState();
  auto twice = bareState();
  once->RecordAccess(fullEvent());
  twice->RecordAccess(fullEvent());
  twice->RecordAccess(fullEvent());
  AccessSummary a = once->HTTPSummary();
  AccessSummary b = twice->HTTPSummary();
  EXPECT_EQ(b.TotalEvents, 2 * a.TotalEvents);
  EXPECT_EQ(b.BytesSent, 2 * a.BytesSent);
  for (const auto& [k, v] : a.ByLocation) EXPECT_EQ(countOf(b.ByLocation, k), 2 * v);
  for (const auto& [k, v] : a.RequestTime.Buckets) EXPECT_EQ(b.RequestTime.Buckets.get(k), 2 * v) << k;
  EXPECT_EQ(twice->AccessEvents(10, "", "", "").size(), 2u);
  MetricsSnapshot m = twice->Metrics();
  ASSERT_EQ(m.UpstreamSeries.size(), 1u);
  EXPECT_EQ(m.UpstreamSeries[0].Requests, 2u);
}

// The three families split requests by method and status class and differ in their first key part:
// server, location or policy. The events differ in method, class or location, so each family ends
// up with three series. The HTTP series come out in key order, which the index checks rely on.
TEST(RecordAccess, SeriesFamiliesKeyedByTheirFirstPart) {
  auto st = bareState();
  AccessEvent a = fullEvent();
  AccessEvent b = fullEvent();
  b.LocationName = "search";
  b.Method = "POST";
  AccessEvent c = fullEvent();
  c.Status = 404;
  st->RecordAccess(a);
  st->RecordAccess(b);
  st->RecordAccess(c);
  MetricsSnapshot m = st->Metrics();
  ASSERT_EQ(m.HTTPSeries.size(), 3u);  // (GET,2xx) (GET,4xx) (POST,2xx)
  EXPECT_EQ(m.HTTPSeries[0].Method, "GET");
  EXPECT_EQ(m.HTTPSeries[0].StatusClass, "2xx");
  EXPECT_EQ(m.HTTPSeries[1].StatusClass, "4xx");
  EXPECT_EQ(m.HTTPSeries[2].Method, "POST");
  EXPECT_EQ(m.LocationSeries.size(), 3u);
  EXPECT_EQ(m.PolicySeries.size(), 3u);
  uint64_t searchRequests = 0;
  for (const auto& s : m.LocationSeries) {
    // In the location family the ServerName field holds the location name, and in the policy
    // family it holds the policy name.
    if (s.ServerName == "search") searchRequests += s.Requests;
    EXPECT_EQ(s.BytesSent, 2000u);
    EXPECT_EQ(s.RequestLength, 600u);
    EXPECT_EQ(s.BodyBytesSent, 1500u);
  }
  EXPECT_EQ(searchRequests, 1u);
  for (const auto& s : m.PolicySeries) EXPECT_EQ(s.ServerName, "strict");
}

// Parse errors and events are counted apart, and each log has its own status. An Error without a
// message raises the count but leaves the last message in place. A later good event clears the
// message, yet the count of 2 stays.
TEST(RecordAccess, ParseErrorsCountAndSuccessClearsLastError) {
  auto st = bareState();
  st->RecordAccessParseError(Error::make("unexpected end of JSON input"));
  st->RecordAccessParseError(Error());
  StatusResponse r = st->Snapshot("v", "b", testing::testConfig());
  // This reference points into the map inside r. Once r is assigned a new snapshot below, the
  // entries are looked up again and the reference is no longer used.
  const LogStatus& acc = r.Logs.at("access");
  EXPECT_EQ(acc.ParseErrors, 2u);
  EXPECT_EQ(acc.Events, 0u);
  EXPECT_EQ(acc.LastError, "unexpected end of JSON input");
  EXPECT_TRUE(acc.LastEventAt.isZero());
  EXPECT_EQ(r.Logs.at("modsecurity_audit").ParseErrors, 0u);
  st->RecordAccess(bareEvent(200));
  r = st->Snapshot("v", "b", testing::testConfig());
  EXPECT_EQ(r.Logs.at("access").LastError, "");
  EXPECT_EQ(r.Logs.at("access").ParseErrors, 2u);
  EXPECT_EQ(r.Logs.at("access").Events, 1u);
}

// The address to look up is the real client IP if one was logged, otherwise the remote address. A
// private address gets "private" as both country and network, and adds nothing to the ASN and
// region counts, which hold only two entries for four events.
TEST(RecordAccess, GeoLabelsFromResolver) {
  Config cfg = testing::testConfig();
  auto st = NewState(cfg);
  struct Case {
    const char* realip;
    const char* remote;
  };
  // realip wins over remote_addr; a "-" realip falls back.
  for (const auto& c : std::vector<Case>{{"203.0.113.7", "127.0.0.1"},
                                         {"-", "198.51.100.20"},
                                         {"", "10.1.2.3"},
                                         {"192.0.2.44", ""}}) {
    AccessEvent e = bareEvent(200);
    e.RealIP = c.realip;
    e.RemoteAddr = c.remote;
    st->RecordAccess(e);
  }
  AccessSummary s = st->HTTPSummary();
  EXPECT_EQ(sorted(s.ByCountry), (Counts{{"de", 1}, {"private", 1}, {"unknown", 1}, {"us", 1}}));
  EXPECT_EQ(sorted(s.ByNetwork), (Counts{{"private", 1}, {"public", 3}}));
  EXPECT_EQ(sorted(s.ByASN), (Counts{{"64496", 1}, {"64497", 1}}));
  EXPECT_EQ(sorted(s.ByRegion), (Counts{{"by", 1}, {"il", 1}}));
  auto samples = st->AccessEvents(10, "", "", "");
  ASSERT_EQ(samples.size(), 4u);
  // Samples are listed newest first, so index 3 is the first event recorded. Its sample keeps the
  // country code "US" while the breakdown counts it as "us".
  EXPECT_EQ(samples[3].Geo.CountryCode, "US");  // as the resolver returned it
  EXPECT_EQ(samples[3].Geo.City, "Chicago");
  GeoSummary g = st->Snapshot("v", "b", cfg).Geo;
  // One lookup is counted for each event, including those with a private address or no known
  // country.
  EXPECT_EQ(g.Lookups, 4u);
  EXPECT_EQ(g.ByCountry, (GeoCounts{{"de", 1}, {"private", 1}, {"unknown", 1}, {"us", 1}}));
}

}  // namespace
}  // namespace qv

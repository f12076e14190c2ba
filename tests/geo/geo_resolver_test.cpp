#include "geo/geo_resolver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "config/config.h"
#include "base/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kFixtures = QV_FIXTURES_DIR;
const std::string kCityDB = kFixtures + "/geo/test-city.mmdb";
const std::string kASNDB = kFixtures + "/geo/test-asn.mmdb";
const std::string kMMDBLookup = "/usr/bin/mmdblookup";

using qv::testing::TempDir;

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::trunc) << text;
  chmod(path.c_str(), mode);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A lookup program written by the test: appends its arguments to `log`, one
// run per line, then runs `body`.
std::string fakeProgram(const TempDir& dir, const std::string& body) {
  std::string path = dir.str("fake-mmdblookup");
  writeFile(path, "#!/bin/sh\necho \"$@\" >> " + dir.str("calls.log") + "\n" + body + "\n", 0755);
  return path;
}

std::vector<std::string> calls(const TempDir& dir) {
  std::vector<std::string> lines;
  std::istringstream in(readFile(dir.str("calls.log")));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

GeoResolverOptions options(const std::string& binary, const std::string& db, const std::string& asnDB,
                           GeoReader reader = GeoReader::Program) {
  GeoResolverOptions o;
  o.enabled = true;
  o.database = db;
  o.asnDatabase = asnDB;
  o.lookupBinary = binary;
  o.cacheSize = 4096;
  o.reader = reader;
  return o;
}

struct Counters {
  uint64_t lookups, hits, misses, errors;
  bool operator==(const Counters&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Counters& c) {
  return os << "{lookups " << c.lookups << ", hits " << c.hits << ", misses " << c.misses << ", errors " << c.errors
            << "}";
}
Counters counters(const GeoResolver& r) {
  auto s = r.Summary();
  return {s.Lookups, s.CacheHits, s.CacheMisses, s.Errors};
}

std::string show(const GeoInfo& g) { return json::encodeCompact(g); }
}  // namespace

// Readable failure messages.
void PrintTo(const GeoInfo& g, std::ostream* os) { *os << json::encodeCompact(g); }

namespace {

bool haveMMDBLookup() { return access(kMMDBLookup.c_str(), X_OK) == 0; }

// Expected answers over the test databases, and the failed runs each costs.
struct Expected {
  std::string address;
  GeoInfo info;
  uint64_t errors;
};
const std::vector<Expected>& expectedOverTestDatabases() {
  static const std::vector<Expected> cases{
      {"203.0.113.7:51544", {"US", "United States", "IL", "Chicago", "64496", "Example Documentation Net", "public"}, 0},
      {"203.0.113.200", {"US", "United States", "IL", "Chicago", "64499", "Quote \"Test\" Org", "public"}, 0},
      {"198.51.100.20", {"DE", "Germany", "BY", "M\xc3\xbcnchen", "64497", "Beispiel Netz GmbH", "public"}, 0},
      {"198.51.100.200", {"DE", "Germany", "BE", "Berlin", "64497", "Beispiel Netz GmbH", "public"}, 0},
      {"2001:db8::5", {"JP", "Japan", "13", "Tokyo", "64498", "Example IPv6 Networks", "public"}, 0},
      {"[2001:db8:1::9]", {"JP", "Japan", "27", "Osaka", "4200000001", "Private 32-bit ASN Example", "public"}, 0},
      {"::ffff:1.1.1.1", {"AU", "Australia", "NSW", "Sydney", "13335", "CLOUDFLARENET", "public"}, 0},
      // No city and no subdivisions: those two runs fail.
      {"8.8.8.8", {"US", "United States", "", "", "15169", "GOOGLE", "public"}, 2},
      // In neither database: all six runs fail.
      {"192.0.2.44", {"unknown", "", "", "", "", "", "public"}, 6},
      {" 10.9.8.7:443 ", {"private", "private", "", "", "", "", "private"}, 0},
      {"not-an-ip", {"invalid", "", "", "", "", "", "invalid"}, 0},
  };
  return cases;
}

class BothReaders : public ::testing::TestWithParam<GeoReader> {};

TEST_P(BothReaders, ResolvesTheTestDatabases) {
  if (GetParam() == GeoReader::Program && !haveMMDBLookup()) GTEST_SKIP() << "mmdblookup not installed";
  GeoResolver r(options(kMMDBLookup, kCityDB, kASNDB, GetParam()));
  uint64_t wantErrors = 0, n = 0;
  for (const auto& c : expectedOverTestDatabases()) {
    GeoInfo got = r.Lookup(c.address);
    EXPECT_EQ(got, c.info) << c.address << " gave " << show(got);
    wantErrors += c.errors;
    ++n;
    EXPECT_EQ(counters(r), (Counters{n, 0, n, wantErrors})) << c.address;
  }
  // Every result is cached under the text with the port removed.
  for (const auto& c : expectedOverTestDatabases()) EXPECT_EQ(r.Lookup(c.address), c.info) << c.address;
  EXPECT_EQ(r.Lookup("203.0.113.7"), expectedOverTestDatabases()[0].info);
  EXPECT_EQ(counters(r), (Counters{2 * n + 1, n + 1, n, wantErrors}));
}

// One record written over again and again, as recording does, ends up each
// time exactly as a fresh lookup, whether the answer is slow, cached, empty
// or decided by the text alone.
TEST_P(BothReaders, ReusedRecordMatchesFreshLookups) {
  if (GetParam() == GeoReader::Program && !haveMMDBLookup()) GTEST_SKIP() << "mmdblookup not installed";
  GeoResolver r(options(kMMDBLookup, kCityDB, kASNDB, GetParam()));
  std::vector<std::pair<std::string, GeoInfo>> order;
  for (const auto& c : expectedOverTestDatabases()) order.emplace_back(c.address, c.info);
  order.emplace_back("-", GeoInfo{"unknown", "", "", "", "", "", "unknown"});
  GeoInfo reused;
  for (int pass = 0; pass < 2; ++pass) {  // slow answers, then cached ones
    for (const auto& [address, want] : order) {
      r.LookupInto(address, reused);
      EXPECT_EQ(reused, want) << address << " pass " << pass;
    }
    std::reverse(order.begin(), order.end());
  }
}

// A lookup split in two halves, with several queries prepared ahead of their
// second halves as a batch of events is, answers, counts and evicts exactly
// as whole lookups in the order of the second halves: with lookups on and
// off, through a cache small enough to turn over.
TEST_P(BothReaders, TwoHalvesMatchWholeLookups) {
  if (GetParam() == GeoReader::Program && !haveMMDBLookup()) GTEST_SKIP() << "mmdblookup not installed";
  std::vector<std::string> addresses;
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : expectedOverTestDatabases()) addresses.push_back(c.address);
    addresses.insert(addresses.end(), {"-", "", "203.0.113.7", "127.0.0.1", "203.0.113.7:1"});
  }
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled ? "lookups on" : "lookups off");
    auto o = options(kMMDBLookup, kCityDB, kASNDB, GetParam());
    o.enabled = enabled;
    o.cacheSize = 3;
    GeoResolver whole(o), halves(o);
    constexpr size_t kAhead = 4;
    std::vector<GeoQuery> queries(kAhead);
    std::vector<GeoInfo> records(kAhead);
    for (size_t i = 0; i < addresses.size(); ++i) {
      if (i % kAhead == 0) {
        for (size_t j = i; j < std::min(i + kAhead, addresses.size()); ++j) {
          halves.PrepareLookup(addresses[j], queries[j - i], records[j - i]);
        }
      }
      const GeoResolver::Finish one{&queries[i % kAhead], &records[i % kAhead]};
      halves.FinishLookups({&one, 1});
      EXPECT_EQ(records[i % kAhead], whole.Lookup(addresses[i])) << "#" << i << " " << addresses[i];
      EXPECT_EQ(counters(halves), counters(whole)) << "#" << i << " " << addresses[i];
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Readers, BothReaders, ::testing::Values(GeoReader::Program, GeoReader::Library),
                         [](const auto& info) { return info.param == GeoReader::Program ? "Program" : "Library"; });

TEST(GeoReaders, LibraryAgreesWithTheProgramFieldForField) {
  if (!haveMMDBLookup()) GTEST_SKIP() << "mmdblookup not installed";
  GeoResolver program(options(kMMDBLookup, kCityDB, kASNDB, GeoReader::Program));
  GeoResolver library(options(kMMDBLookup, kCityDB, kASNDB, GeoReader::Library));
  std::vector<std::string> addresses{"203.0.113.1",   "203.0.113.127", "203.0.113.128",  "203.0.113.255",
                                     "198.51.100.0",  "198.51.100.127", "198.51.100.128", "2001:db8:ffff::1",
                                     "2001:db8:1:2::3", "2001:db9::1",  "8.8.8.255",      "1.1.1.0",
                                     "1.1.2.0",       "::ffff:8.8.8.8", "9.9.9.9",        "203.0.113.7",
                                     "[203.0.113.9]", "2001:db8::1",    "fe80::1",        "garbage"};
  for (const auto& a : addresses) {
    GeoInfo p = program.Lookup(a);
    GeoInfo l = library.Lookup(a);
    EXPECT_EQ(p, l) << a << ": program " << show(p) << " library " << show(l);
    EXPECT_EQ(counters(program), counters(library)) << a;
  }
}

TEST(GeoResolver, NonPublicInvalidAndEmptyAddressesRunNoProgram) {
  TempDir dir;
  std::string prog = fakeProgram(dir, "echo '\"XX\" <utf8_string>'");
  GeoResolver r(options(prog, kCityDB, kASNDB));

  EXPECT_EQ(r.Lookup("10.1.2.3"), (GeoInfo{"private", "private", "", "", "", "", "private"}));
  EXPECT_EQ(r.Lookup("127.0.0.1:8080"), (GeoInfo{"loopback", "loopback", "", "", "", "", "loopback"}));
  EXPECT_EQ(r.Lookup("fe80::1"), (GeoInfo{"linklocal", "linklocal", "", "", "", "", "linklocal"}));
  EXPECT_EQ(r.Lookup("::"), (GeoInfo{"unspecified", "unspecified", "", "", "", "", "unspecified"}));
  EXPECT_EQ(counters(r), (Counters{4, 0, 4, 0}));

  // Not an address: counted as a lookup and a miss, then cached.
  EXPECT_EQ(r.Lookup("not-an-ip"), (GeoInfo{"invalid", "", "", "", "", "", "invalid"}));
  EXPECT_EQ(counters(r), (Counters{5, 0, 5, 0}));
  EXPECT_EQ(r.Lookup("not-an-ip"), (GeoInfo{"invalid", "", "", "", "", "", "invalid"}));
  EXPECT_EQ(counters(r), (Counters{6, 1, 5, 0}));
  // A bracketed address followed by a port keeps its colons and does not parse.
  EXPECT_EQ(r.Lookup("[2001:db8::1]:443").NetworkType, "invalid");

  // Empty and "-" change nothing.
  Counters before = counters(r);
  for (std::string empty : {"", "-", "   ", " - ", "\t"}) {
    EXPECT_EQ(r.Lookup(empty), (GeoInfo{"unknown", "", "", "", "", "", "unknown"})) << "[" << empty << "]";
  }
  EXPECT_EQ(counters(r), before);
  EXPECT_TRUE(calls(dir).empty());
}

// An address text may be as long as a log line; what the resolver keeps of
// it (cache key and eviction entry, a prepared query's key) stays within
// kMaxAddressText + 1 bytes, and a text over kMaxAddressText is no address.
TEST(GeoResolver, AddressTextsBeyondTheLimitAreInvalidAndKeptShort) {
  TempDir dir;
  std::string prog = fakeProgram(dir, "echo '\"V\" <utf8_string>'");
  const std::string addr = "10.1.2.3";
  const auto padded = [&](size_t size) {
    const size_t brackets = size - addr.size();
    return std::string(brackets / 2, '[') + addr + std::string(brackets - brackets / 2, ']');
  };
  const GeoInfo priv{"private", "private", "", "", "", "", "private"};
  const GeoInfo invalid{"invalid", "", "", "", "", "", "invalid"};
  struct Case {
    std::string text;
    GeoInfo want;
    size_t keyBytes;
  } cases[] = {
      {padded(kMaxAddressText - 1), priv, kMaxAddressText - 1},
      {padded(kMaxAddressText), priv, kMaxAddressText},
      {padded(kMaxAddressText + 1), invalid, kMaxAddressText + 1},
      {padded(1 << 20), invalid, kMaxAddressText + 1},
      {" " + padded(kMaxAddressText) + " ", priv, kMaxAddressText},
      {std::string(1 << 20, 'x') + ":80", invalid, kMaxAddressText + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size());
    GeoResolver r(options(prog, kCityDB, kASNDB));
    EXPECT_EQ(r.Lookup(c.text), c.want);
    GeoQuery q;
    GeoInfo prepared;
    r.PrepareLookup(c.text, q, prepared);
    EXPECT_EQ(q.key.size(), c.keyBytes);
    const GeoResolver::Finish one{&q, &prepared};
    r.FinishLookups({&one, 1});
    EXPECT_EQ(prepared, c.want);
    EXPECT_EQ(counters(r), (Counters{2, 1, 1, 0}));
  }
  // Long texts that agree in their first kMaxAddressText + 1 bytes share one
  // cache entry: a million of them would still cost one.
  GeoResolver r(options(prog, kCityDB, kASNDB));
  for (char last : {'a', 'b', 'c'}) EXPECT_EQ(r.Lookup(std::string(1000, 'x') + last), invalid);
  EXPECT_EQ(counters(r), (Counters{3, 2, 1, 0}));
  EXPECT_TRUE(calls(dir).empty());
}

TEST(GeoResolver, RunsSixLookupsWithTheDocumentedArguments) {
  TempDir dir;
  std::string prog = fakeProgram(dir, "echo '\"V\" <utf8_string>'");
  GeoResolver r(options(prog, kCityDB, kASNDB));
  EXPECT_EQ(r.Lookup("203.0.113.7:51544"), (GeoInfo{"V", "V", "V", "V", "V", "V", "public"}));
  std::string ip = "--ip 203.0.113.7 ";
  EXPECT_EQ(calls(dir), (std::vector<std::string>{
                            "--file " + kCityDB + " " + ip + "country iso_code",
                            "--file " + kCityDB + " " + ip + "country names en",
                            "--file " + kCityDB + " " + ip + "city names en",
                            "--file " + kCityDB + " " + ip + "subdivisions 0 iso_code",
                            "--file " + kASNDB + " " + ip + "autonomous_system_number",
                            "--file " + kASNDB + " " + ip + "autonomous_system_organization",
                        }));
  EXPECT_EQ(counters(r), (Counters{1, 0, 1, 0}));
}

TEST(GeoResolver, IPv6KeepsItsColonsAndLosesItsBrackets) {
  TempDir dir;
  std::string prog = fakeProgram(dir, "echo '\"V\" <utf8_string>'");
  GeoResolver r(options(prog, "", kASNDB));
  r.Lookup("2001:db8::1");
  r.Lookup("[2001:db8::2]");
  auto c = calls(dir);
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0], "--file " + kASNDB + " --ip 2001:db8::1 autonomous_system_number");
  EXPECT_EQ(c[2], "--file " + kASNDB + " --ip 2001:db8::2 autonomous_system_number");
  // Cached under the text as given (brackets kept).
  r.Lookup("[2001:db8::2]");
  EXPECT_EQ(counters(r), (Counters{3, 1, 2, 0}));
}

TEST(GeoResolver, MissingDatabasesAreSkippedWithoutError) {
  TempDir dir;
  std::string prog = fakeProgram(dir, "echo '\"V\" <utf8_string>'");
  struct Case {
    std::string db, asnDB;
    size_t runs;
    GeoInfo want;
  } cases[] = {
      {dir.str("absent.mmdb"), kASNDB, 2, {"unknown", "", "", "", "V", "V", "public"}},
      {kCityDB, "", 4, {"V", "V", "V", "V", "", "", "public"}},
      {dir.str(), dir.str(), 0, {"unknown", "", "", "", "", "", "public"}},  // directories
      {"", "", 0, {"unknown", "", "", "", "", "", "public"}},
  };
  for (const auto& c : cases) {
    fs::remove(dir.str("calls.log"));
    GeoResolver r(options(prog, c.db, c.asnDB));
    EXPECT_EQ(r.Lookup("203.0.113.7"), c.want) << c.db << " / " << c.asnDB;
    EXPECT_EQ(calls(dir).size(), c.runs) << c.db << " / " << c.asnDB;
    EXPECT_EQ(r.Summary().Errors, 0u);
  }
}

TEST(GeoResolver, MissingProgramCountsOneErrorPerSlowLookup) {
  TempDir dir;
  for (std::string binary : {dir.str("no-such-program"), dir.str()}) {
    GeoResolver r(options(binary, kCityDB, kASNDB));
    EXPECT_EQ(r.Lookup("203.0.113.7"), (GeoInfo{"unknown", "", "", "", "", "", "public"})) << binary;
    EXPECT_EQ(r.Lookup("203.0.113.8").CountryCode, "unknown");
    EXPECT_EQ(r.Lookup("203.0.113.7").CountryCode, "unknown");  // hit: no new error
    EXPECT_EQ(counters(r), (Counters{3, 1, 2, 2})) << binary;
    // Private addresses need no program.
    EXPECT_EQ(r.Lookup("192.168.1.1").CountryCode, "private");
    EXPECT_EQ(r.Summary().Errors, 2u);
  }
}

TEST(GeoResolver, DisabledAnswersDisabledForPublicAddressesOnly) {
  TempDir dir;
  std::string prog = fakeProgram(dir, "echo '\"V\" <utf8_string>'");
  auto o = options(prog, kCityDB, kASNDB);
  o.enabled = false;
  for (auto reader : {GeoReader::Program, GeoReader::Library}) {
    o.reader = reader;
    GeoResolver r(o);
    EXPECT_EQ(r.Lookup("203.0.113.7"), (GeoInfo{"disabled", "", "", "", "", "", "public"}));
    EXPECT_EQ(r.Lookup("10.0.0.1").CountryCode, "private");
    EXPECT_EQ(counters(r), (Counters{2, 0, 2, 0}));
    EXPECT_FALSE(r.Summary().Enabled);
  }
  EXPECT_TRUE(calls(dir).empty());
}

TEST(GeoResolver, FailingSlowAndOddProgramsPerRun) {
  struct Case {
    std::string name;
    std::string body;
    GeoInfo want;
    uint64_t errors;
  } cases[] = {
      // Non-zero exit: its output is not used and each run counts an error.
      {"exit 1", "echo '\"XX\" <utf8_string>'; exit 1", {"unknown", "", "", "", "", "", "public"}, 6},
      // Killed at the 250 ms limit.
      {"slow", "echo '\"XX\" <utf8_string>'; exec sleep 5", {"unknown", "", "", "", "", "", "public"}, 6},
      // Killed by a signal of its own.
      {"signalled", "kill -SEGV $$", {"unknown", "", "", "", "", "", "public"}, 6},
      // Garbage: the first word.
      {"garbage", "echo 'hello world'", {"hello", "hello", "hello", "hello", "hello", "hello", "public"}, 0},
      // "not found" with exit 0: empty results, no error.
      {"not found", "echo 'Entry NOT FOUND \"XX\"'", {"unknown", "", "", "", "", "", "public"}, 0},
      // Silent success: members stay as they were.
      {"silent", "true", {"unknown", "", "", "", "", "", "public"}, 0},
      // Output on standard error is read too.
      {"stderr", "echo '\"EE\" <utf8_string>' >&2", {"EE", "EE", "EE", "EE", "EE", "EE", "public"}, 0},
      // Only some runs fail: the others still fill their members.
      {"mixed",
       "case \"$*\" in *'city names en'|*subdivisions*) exit 5;; *number) echo '  64496 <uint32>';; "
       "*) echo '\"Val\" <utf8_string>';; esac",
       {"Val", "Val", "", "", "64496", "Val", "public"},
       2},
  };
  for (const auto& c : cases) {
    TempDir dir;
    GeoResolver r(options(fakeProgram(dir, c.body), kCityDB, kASNDB));
    GeoInfo got = r.Lookup("198.51.100.7");
    EXPECT_EQ(got, c.want) << c.name << ": " << show(got);
    EXPECT_EQ(r.Summary().Errors, c.errors) << c.name;
    EXPECT_EQ(calls(dir).size(), 6u) << c.name;
  }
}

TEST(GeoResolver, CacheEvictsFirstInFirstOut) {
  TempDir dir;
  std::string prog = fakeProgram(dir, "echo '\"V\" <utf8_string>'");
  auto o = options(prog, "", "");
  o.cacheSize = 2;
  GeoResolver r(o);
  // A, B, A (hit), C: A was inserted first and goes first despite its hit.
  r.Lookup("10.0.0.1");
  r.Lookup("10.0.0.2");
  r.Lookup("10.0.0.1");
  r.Lookup("10.0.0.3");
  EXPECT_EQ(counters(r), (Counters{4, 1, 3, 0}));
  r.Lookup("10.0.0.2");
  r.Lookup("10.0.0.3");
  EXPECT_EQ(counters(r), (Counters{6, 3, 3, 0}));  // B and C were cached
  r.Lookup("10.0.0.1");
  EXPECT_EQ(counters(r), (Counters{7, 3, 4, 0}));  // A was not
  // A evicted B (the oldest): C and A are cached now.
  r.Lookup("10.0.0.3");
  r.Lookup("10.0.0.1");
  r.Lookup("10.0.0.2");
  EXPECT_EQ(counters(r), (Counters{10, 5, 5, 0}));
}

TEST(GeoResolver, SettingsAndDefaults) {
  struct Case {
    std::string binary, want;
  } cases[] = {
      {"", "/usr/bin/mmdblookup"},
      {"-", "/usr/bin/mmdblookup"},
      {"  /opt/bin/mmdblookup \t", "/opt/bin/mmdblookup"},
  };
  for (const auto& c : cases) {
    auto o = options(c.binary, "/x/city.mmdb", "/x/asn.mmdb");
    GeoResolver r(o);
    GeoSummary s = r.Summary();
    EXPECT_EQ(s.LookupBinary, c.want);
    EXPECT_TRUE(s.Enabled);
    EXPECT_EQ(s.Database, "/x/city.mmdb");
    EXPECT_EQ(s.ASNDatabase, "/x/asn.mmdb");
    EXPECT_TRUE(s.ByCountry.empty() && s.ByNetwork.empty() && s.ByASN.empty() && s.ByRegion.empty());
  }
  // A cache bound below 1 means 4096: many distinct entries all stay cached.
  auto o = options("", "", "");
  o.cacheSize = 0;
  GeoResolver r(o);
  auto address = [](int i) { return "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256); };
  for (int i = 0; i < 300; ++i) r.Lookup(address(i));
  for (int i = 0; i < 300; ++i) r.Lookup(address(i));
  EXPECT_EQ(counters(r), (Counters{600, 300, 300, 0}));
}

TEST(GeoResolver, NewGeoResolverTakesTheSettings) {
  Config cfg;
  cfg.GeoIPEnabled = false;
  cfg.GeoIPDatabasePath = "/c.mmdb";
  cfg.GeoIPASNDatabasePath = "/a.mmdb";
  cfg.GeoIPLookupBinary = " - ";
  cfg.GeoIPCacheSize = -3;
  cfg.GeoIPReader = "library";
  auto r = NewGeoResolver(cfg);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Reader(), GeoReader::Library);
  GeoSummary s = r->Summary();
  EXPECT_FALSE(s.Enabled);
  EXPECT_EQ(s.Database, "/c.mmdb");
  EXPECT_EQ(s.ASNDatabase, "/a.mmdb");
  EXPECT_EQ(s.LookupBinary, "/usr/bin/mmdblookup");
  cfg.GeoIPReader = "program";
  EXPECT_EQ(NewGeoResolver(cfg)->Reader(), GeoReader::Program);
}

TEST(GeoResolver, HitsAreNotBlockedWhileAProgramRuns) {
  TempDir dir;
  // The first run announces itself and waits (within its limit) for the test
  // to look up another address; the lookup lock must not be held meanwhile.
  // Shell built-ins only, so that no process start eats into the limit.
  std::string body = ": > " + dir.str("started") + "\nwhile [ ! -e " + dir.str("go") + " ]; do :; done\n" +
                     "echo '\"OK\" <utf8_string>'";
  GeoResolver r(options(fakeProgram(dir, body), kCityDB, ""));
  r.Lookup("10.0.0.1");
  std::thread slow([&] { EXPECT_EQ(r.Lookup("203.0.113.7").CountryCode, "OK"); });
  while (!fs::exists(dir.str("started"))) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(r.Lookup("10.0.0.1").CountryCode, "private");  // a hit, under the lock
  writeFile(dir.str("go"), "");
  slow.join();
  EXPECT_EQ(counters(r), (Counters{3, 1, 2, 0}));
}

TEST(GeoResolver, ConcurrentLookupsKeepCountersConsistent) {
  GeoResolver r(options("", "", ""));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&r] {
      for (int i = 0; i < 500; ++i) r.Lookup("10.0.0." + std::to_string(i % 50));
    });
  }
  for (auto& t : threads) t.join();
  Counters c = counters(r);
  EXPECT_EQ(c.lookups, 2000u);
  EXPECT_EQ(c.hits + c.misses, 2000u);
  EXPECT_GE(c.misses, 50u);
  EXPECT_LE(c.misses, 200u);  // each address misses at most once per thread
}

TEST(LibraryReader, ReopensADatabaseThatWasReplaced) {
  TempDir dir;
  std::string city = dir.str("city.mmdb");
  fs::copy_file(kCityDB, city);
  GeoResolverOptions opt = options("", city, "", GeoReader::Library);
  opt.fileRecheck = std::chrono::milliseconds(0);  // look at the file before every slow lookup
  GeoResolver r(opt);
  EXPECT_EQ(r.Lookup("203.0.113.7").CountryCode, "US");

  // Replaced by a database without country data: the next slow lookup sees it.
  fs::copy_file(kASNDB, dir.str("next.mmdb"));
  fs::rename(dir.str("next.mmdb"), city);
  EXPECT_EQ(r.Lookup("203.0.113.8"), (GeoInfo{"unknown", "", "", "", "", "", "public"}));
  EXPECT_EQ(r.Summary().Errors, 4u);

  // Replaced by something that is not a database: one error per slow lookup.
  writeFile(dir.str("bad.mmdb"), "this is not a MaxMind database");
  fs::rename(dir.str("bad.mmdb"), city);
  EXPECT_EQ(r.Lookup("203.0.113.9").CountryCode, "unknown");
  EXPECT_EQ(r.Summary().Errors, 5u);

  // And back: the real database is read again.
  fs::copy_file(kCityDB, dir.str("again.mmdb"));
  fs::rename(dir.str("again.mmdb"), city);
  EXPECT_EQ(r.Lookup("203.0.113.10").City, "Chicago");
  EXPECT_EQ(r.Summary().Errors, 5u);

  // Removed: no error, nothing looked up.
  fs::remove(city);
  EXPECT_EQ(r.Lookup("203.0.113.11").CountryCode, "unknown");
  EXPECT_EQ(r.Summary().Errors, 5u);
}

}  // namespace
}  // namespace qv

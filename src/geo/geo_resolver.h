// GeoIP enrichment: network class of a client address and, for public
// addresses, country, region, city and autonomous system from MaxMind
// databases, with a bounded first-in-first-out cache and lookup counters.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "base/json.h"
#include "base/packed_texts.h"
#include "base/text_map.h"
#include "geo/ip_address.h"

namespace qv {

struct Config;
class MMDBReader;

// What the resolver knows about one client address.
struct GeoInfo {
  std::string CountryCode;
  std::string CountryName;
  std::string Region;
  std::string City;
  std::string ASN;
  std::string Org;
  std::string NetworkType;

  friend bool operator==(const GeoInfo&, const GeoInfo&) = default;
};

// The texts of a GeoInfo, in the order its packed forms keep them.
inline constexpr std::array<std::string GeoInfo::*, 7> kGeoTexts = {
    &GeoInfo::CountryCode, &GeoInfo::CountryName, &GeoInfo::Region,     &GeoInfo::City,
    &GeoInfo::ASN,         &GeoInfo::Org,         &GeoInfo::NetworkType};
static_assert(sizeof(GeoInfo) == kGeoTexts.size() * sizeof(std::string), "kGeoTexts names every text");

// A GeoInfo as the resolver's cache keeps it: the seven texts back to back
// in one buffer, a quarter of the memory of seven strings; a record of up to
// 16 bytes (an invalid address's, a public one's while lookups are off)
// needs no allocation.
using PackedGeo = PackedTexts<kGeoTexts.size(), 16>;

constexpr auto jsonMembers(const GeoInfo*) {
  using json::Empty;
  return std::tuple{json::member("country_code", &GeoInfo::CountryCode),
                    json::member("country_name", &GeoInfo::CountryName, Empty::Omit),
                    json::member("region", &GeoInfo::Region, Empty::Omit),
                    json::member("city", &GeoInfo::City, Empty::Omit),
                    json::member("asn", &GeoInfo::ASN, Empty::Omit),
                    json::member("org", &GeoInfo::Org, Empty::Omit),
                    json::member("network_type", &GeoInfo::NetworkType)};
}

// Counts by label, as the status document shows them.
using GeoCounts = std::map<std::string, uint64_t>;

// The resolver's settings and counters; the four maps are filled by the state.
struct GeoSummary {
  bool Enabled = false;
  std::string Database;
  std::string ASNDatabase;
  std::string LookupBinary;
  uint64_t Lookups = 0;
  uint64_t CacheHits = 0;
  uint64_t CacheMisses = 0;
  uint64_t Errors = 0;
  GeoCounts ByCountry;
  GeoCounts ByNetwork;
  GeoCounts ByASN;
  GeoCounts ByRegion;

  friend bool operator==(const GeoSummary&, const GeoSummary&) = default;
};

constexpr auto jsonMembers(const GeoSummary*) {
  return std::tuple{json::member("enabled", &GeoSummary::Enabled),
                    json::member("database", &GeoSummary::Database),
                    json::member("asn_database", &GeoSummary::ASNDatabase),
                    json::member("lookup_binary", &GeoSummary::LookupBinary),
                    json::member("lookups", &GeoSummary::Lookups),
                    json::member("cache_hits", &GeoSummary::CacheHits),
                    json::member("cache_misses", &GeoSummary::CacheMisses),
                    json::member("errors", &GeoSummary::Errors),
                    json::member("by_country", &GeoSummary::ByCountry),
                    json::member("by_network", &GeoSummary::ByNetwork),
                    json::member("by_asn", &GeoSummary::ByASN),
                    json::member("by_region", &GeoSummary::ByRegion)};
}

// The longest address text looked up (brackets around it included); a
// longer one is invalid, and the resolver keeps at most this many bytes
// of it, plus one.
inline constexpr size_t kMaxAddressText = 64;

// How slow lookups read the databases.
enum class GeoReader {
  Program,  // run the lookup program once per value (default)
  Library,  // read the databases in process with libmaxminddb
};

// "program" or "library" (any letter case, surrounding blanks ignored);
// anything else is the program reader.
GeoReader parseGeoReader(std::string_view text);

// The resolver's settings, taken from Config by NewGeoResolver.
struct GeoResolverOptions {
  bool enabled = true;
  std::string database;      // city database
  std::string asnDatabase;   // ASN database
  std::string lookupBinary;  // lookup program; empty or "-" = /usr/bin/mmdblookup
  int64_t cacheSize = 4096;  // below 1 = 4096
  GeoReader reader = GeoReader::Program;
  // The in-process reader looks at its database files (for a replaced or
  // removed file) at most this often.
  std::chrono::milliseconds fileRecheck{1000};
};

// A lookup worked out as far as the address text alone allows, before the
// resolver is consulted (GeoResolver::PrepareLookup). Reused from lookup to
// lookup.
struct GeoQuery {
  std::string key;       // the cache key; empty when nothing is looked up
  size_t hash = 0;       // the key's hash code
  bool decided = false;  // the text alone gave the answer (lookups off)
};

// Resolves client addresses; safe for concurrent use. Neither copyable nor movable.
class GeoResolver {
 public:
  explicit GeoResolver(const GeoResolverOptions& opt);
  ~GeoResolver();
  GeoResolver(const GeoResolver&) = delete;
  GeoResolver& operator=(const GeoResolver&) = delete;

  // The GeoInfo of an address text (port of an IPv4 address ignored); slow
  // lookups run without the resolver's lock held.
  GeoInfo Lookup(std::string_view address);
  // Lookup writing into `out`, whose string storage is reused.
  void LookupInto(std::string_view address, GeoInfo& out);

  // LookupInto in two halves, for callers that derive what they can on other
  // threads first. PrepareLookup takes no lock and changes nothing: it
  // works out the cache key and, while lookups are off (when the text alone
  // decides every answer), writes the whole answer into `out` and sets
  // q.decided. FinishLookups, given the same queries and records, counts,
  // consults and fills the cache for each exactly as LookupInto, and
  // completes each record the text did not decide; the resolver's counters
  // and cache then follow the order in which queries are finished.
  void PrepareLookup(std::string_view address, GeoQuery& q, GeoInfo& out) const;
  // One query of a run for FinishLookups, with the record it completes.
  struct Finish {
    const GeoQuery* query;
    GeoInfo* out;
  };
  // The second half of each query of a run, in order, under one hold of the
  // lock (released, as ever, while a lookup reads a database or runs the
  // program).
  void FinishLookups(std::span<const Finish> run);

  // Settings and counters, with four empty maps.
  GeoSummary Summary() const;

  // The reader in use.
  GeoReader Reader() const { return reader_; }

 private:
  // Sets the seven texts of `out`: the given three, the rest empty.
  static void setGeo(GeoInfo& out, std::string_view country, std::string_view countryName,
                     std::string_view network);
  // Writes what the address text alone decides (invalid, a non-public class,
  // or public with lookups off) into `out`; true when, instead, `out` holds
  // the start of a public address's record that the databases complete.
  bool classify(std::string_view text, GeoInfo& out) const;
  // Completes a public address's record from the databases; runs without `mu`.
  void resolve(std::string_view bare, GeoInfo& info);
  // Counts a lookup of a text (with its hash code) as a hit or a miss; the
  // cached answer on a hit, else null (the caller holds `mu`).
  const PackedGeo* countLookupLocked(std::string_view text, size_t hash);
  // Caches a result under the text and its hash code (the caller holds `mu`);
  // `mayBeCached` when the lock was released since the text was found absent.
  void storeLocked(std::string_view text, size_t hash, const GeoInfo& info, bool mayBeCached);
  // Resolves a public address whose text was not in the cache: the lock is
  // released for the lookup and taken again to store the result.
  void resolveAndStore(std::unique_lock<std::mutex>& lock, std::string_view text, size_t hash, GeoInfo& out);
  void lookupProgram(const std::string& ip, GeoInfo& info);
  void lookupLibrary(const std::string& ip, GeoInfo& info);
  // One run of the lookup program: its parsed output, or "" after an error.
  std::string mmdb(const std::string& database, const std::string& ip, std::initializer_list<const char*> path);
  void incErr();

  mutable std::mutex mu;
  bool enabled;
  std::string db;
  std::string asnDB;
  std::string binary;
  int64_t max;
  // A cached address in eviction order, with its hash code.
  struct Queued {
    std::string text;
    size_t hash;
  };
  TextMap<PackedGeo> cache;
  std::deque<Queued> order;
  uint64_t lookups = 0;
  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t errors = 0;

  GeoReader reader_;
  std::unique_ptr<MMDBReader> cityReader_;
  std::unique_ptr<MMDBReader> asnReader_;
};

// A resolver with the settings' GeoIP members (GeoIPReader selects the engine).
std::unique_ptr<GeoResolver> NewGeoResolver(const Config& cfg);

// Reads the value out of the lookup program's text output ("" when there is none).
std::string parseMMDBLookup(std::string_view output);


}  // namespace qv

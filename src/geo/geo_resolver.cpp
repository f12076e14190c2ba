#include "geo/geo_resolver.h"

#include <re2/re2.h>

#include <chrono>

#include "base/paths.h"
#include "base/process.h"
#include "base/string_hash.h"
#include "base/strings.h"
#include "config/config.h"
#include "geo/mmdb_reader.h"

namespace qv {
namespace {

constexpr std::string_view kDefaultLookupBinary = "/usr/bin/mmdblookup";
constexpr int64_t kDefaultCacheSize = 4096;
// Limit of one run of the lookup program.
constexpr std::chrono::milliseconds kLookupTimeout{250};
// The program prints one short value; anything beyond this is not a value.
constexpr size_t kLookupOutputLimit = 64 * 1024;

// Removes every '[' and ']' at either end.
std::string_view trimBrackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return s;
}

// Step one of a lookup: the address text trimmed, and cut at its colon when
// it holds exactly one that is not its first byte (an IPv4 address's port);
// a text longer than any address is then cut to kMaxAddressText + 1 bytes,
// which still make no address.
std::string_view lookupText(std::string_view address) {
  std::string_view text = trimSpace(address);
  size_t colon = text.find(':');
  if (colon != std::string_view::npos && colon != 0 && text.find(':', colon + 1) == std::string_view::npos) {
    text = text.substr(0, colon);
  }
  return text.substr(0, kMaxAddressText + 1);
}

// True when nothing is looked up for the text: the answer is "unknown".
bool noAddress(std::string_view text) { return text.empty() || text == "-"; }

// `s` with every `from` replaced by `to`.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = s.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(s.substr(pos, hit - pos));
    out.append(to);
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace

GeoReader parseGeoReader(std::string_view text) {
  return toLowerASCII(trimSpace(text)) == "library" ? GeoReader::Library : GeoReader::Program;
}

std::string parseMMDBLookup(std::string_view output) {
  // The program's own form: one double-quoted value followed by its type word
  // ("Quote "Test" Org" <utf8_string>). It does not escape quotes inside the
  // value, so the value runs to the last quote before the type word.
  static const RE2 valueLine(R"re(^"(.*)"[ \t]*<[A-Za-z0-9_]+>$)re");
  // Any double-quoted string in which a backslash escapes the next character.
  static const RE2 quoted(R"re("([^"\\]*(?:\\.[^"\\]*)*)")re");
  // A number followed by an unsigned-integer type word, such as the ASN.
  static const RE2 unsignedValue(R"re((?m)^\s*([0-9]+)\s+<uint[0-9]+>)re");

  std::string_view text = trimSpace(output);
  if (text.empty()) return "";
  if (toLowerASCII(text).find("not found") != std::string::npos) return "";

  re2::StringPiece in(text.data(), text.size());
  std::string value;
  if (RE2::FullMatch(in, valueLine, &value) || RE2::PartialMatch(in, quoted, &value)) {
    return replaceAll(value, "\\\"", "\"");
  }
  if (RE2::PartialMatch(in, unsignedValue, &value)) return value;

  size_t end = 0;
  while (end < text.size() && !isSpaceRune(static_cast<unsigned char>(text[end]))) ++end;
  std::string_view word = text.substr(0, end);
  while (!word.empty() && word.front() == '"') word.remove_prefix(1);
  while (!word.empty() && word.back() == '"') word.remove_suffix(1);
  return std::string(word);
}

namespace {

PackedGeo packGeo(const GeoInfo& g) {
  PackedGeo packed;
  packed.addMembers(0, g, kGeoTexts);
  return packed;
}

// Every cache hit runs this: its string copies are kept inline.
[[gnu::flatten]] void unpackGeo(const PackedGeo& packed, GeoInfo& out) { packed.unpackMembers(0, out, kGeoTexts); }

}  // namespace

GeoResolver::GeoResolver(const GeoResolverOptions& opt)
    : enabled(opt.enabled),
      db(opt.database),
      asnDB(opt.asnDatabase),
      max(opt.cacheSize < 1 ? kDefaultCacheSize : opt.cacheSize),
      reader_(opt.reader) {
  std::string_view bin = trimSpace(opt.lookupBinary);
  binary = (bin.empty() || bin == "-") ? std::string(kDefaultLookupBinary) : std::string(bin);
  if (reader_ == GeoReader::Library) {
    cityReader_ = std::make_unique<MMDBReader>(db, opt.fileRecheck);
    asnReader_ = std::make_unique<MMDBReader>(asnDB, opt.fileRecheck);
  }
}

GeoResolver::~GeoResolver() = default;

std::unique_ptr<GeoResolver> NewGeoResolver(const Config& cfg) {
  GeoResolverOptions opt;
  opt.enabled = cfg.GeoIPEnabled;
  opt.database = cfg.GeoIPDatabasePath;
  opt.asnDatabase = cfg.GeoIPASNDatabasePath;
  opt.lookupBinary = cfg.GeoIPLookupBinary;
  opt.cacheSize = cfg.GeoIPCacheSize;
  opt.reader = parseGeoReader(cfg.GeoIPReader);
  return std::make_unique<GeoResolver>(opt);
}

GeoInfo GeoResolver::Lookup(std::string_view address) {
  GeoInfo info;
  LookupInto(address, info);
  return info;
}

void GeoResolver::LookupInto(std::string_view address, GeoInfo& out) {
  const std::string_view text = lookupText(address);
  if (noAddress(text)) {
    setGeo(out, "unknown", "", "unknown");
    return;
  }
  const size_t hash = cache.hash(text);
  std::unique_lock lock(mu);
  if (const PackedGeo* hit = countLookupLocked(text, hash)) {
    unpackGeo(*hit, out);
    return;
  }
  // Invalid and non-public addresses, and every address while lookups are
  // off, are answered from the text alone: no database is read and no
  // program runs, so the answer is stored in the same hold of the lock.
  if (!classify(text, out)) {
    storeLocked(text, hash, out, false);
    return;
  }
  resolveAndStore(lock, text, hash, out);
}

void GeoResolver::PrepareLookup(std::string_view address, GeoQuery& q, GeoInfo& out) const {
  const std::string_view text = lookupText(address);
  if (noAddress(text)) {
    q.key.clear();
    q.hash = 0;
    q.decided = true;
    setGeo(out, "unknown", "", "unknown");
    return;
  }
  q.key.assign(text);
  q.hash = cache.hash(text);
  // With lookups off the text decides every answer, and what it decides
  // never changes for this resolver, so a cached answer for it is this same
  // answer. With lookups on, most addresses are public ones already cached:
  // the finish classifies only after the cache missed.
  q.decided = !enabled && !classify(text, out);
}

void GeoResolver::FinishLookups(std::span<const Finish> run) {
  std::unique_lock lock(mu);
  // The cache is large and looked up at random: the next query's entry and
  // the control bytes of the one after are fetched while this one finishes.
  auto queryAt = [&](size_t i) -> const GeoQuery* {
    return i < run.size() && !run[i].query->key.empty() ? run[i].query : nullptr;
  };
  for (size_t i = 0; i < run.size(); ++i) {
    if (const GeoQuery* next = queryAt(i + 1)) cache.prefetchEntry(next->hash);
    if (const GeoQuery* after = queryAt(i + 2)) cache.prefetch(after->hash);
    const GeoQuery& q = *run[i].query;
    if (q.key.empty()) continue;
    GeoInfo& out = *run[i].out;
    if (const PackedGeo* hit = countLookupLocked(q.key, q.hash)) {
      if (!q.decided) unpackGeo(*hit, out);
    } else if (q.decided || !classify(q.key, out)) {
      storeLocked(q.key, q.hash, out, false);
    } else {
      resolveAndStore(lock, q.key, q.hash, out);
    }
  }
}

const PackedGeo* GeoResolver::countLookupLocked(std::string_view text, size_t hash) {
  ++lookups;
  if (auto it = cache.find(text, hash); it != cache.end()) {
    ++hits;
    return &it->second;
  }
  ++misses;
  return nullptr;
}

void GeoResolver::resolveAndStore(std::unique_lock<std::mutex>& lock, std::string_view text, size_t hash,
                                  GeoInfo& out) {
  // `text` may be the caller's, which stays put while the lock is released.
  lock.unlock();
  resolve(trimBrackets(text), out);
  lock.lock();
  storeLocked(text, hash, out, true);
}

void GeoResolver::storeLocked(std::string_view text, size_t hash, const GeoInfo& info, bool mayBeCached) {
  if (mayBeCached) {
    if (auto it = cache.find(text, hash); it != cache.end()) {
      // Another thread resolved the same address meanwhile: it already holds
      // a place in the eviction order.
      it->second = packGeo(info);
      return;
    }
  }
  if (static_cast<int64_t>(cache.size()) >= max && !order.empty()) {
    const Queued& oldest = order.front();
    if (auto it = cache.find(oldest.text, oldest.hash); it != cache.end()) cache.erase(it);
    order.pop_front();
    // A full cache evicts at every store, the oldest entries in turn, and
    // they lie anywhere in the table: the next one is fetched now, and the
    // control bytes of the one after it.
    if (!order.empty()) cache.prefetchEntry(order[0].hash);
    if (order.size() > 1) cache.prefetch(order[1].hash);
  }
  cache.emplace(std::string(text), packGeo(info));
  order.push_back(Queued{std::string(text), hash});
}

GeoSummary GeoResolver::Summary() const {
  std::lock_guard lock(mu);
  GeoSummary s;
  s.Enabled = enabled;
  s.Database = db;
  s.ASNDatabase = asnDB;
  s.LookupBinary = binary;
  s.Lookups = lookups;
  s.CacheHits = hits;
  s.CacheMisses = misses;
  s.Errors = errors;
  return s;
}

void GeoResolver::incErr() {
  std::lock_guard lock(mu);
  ++errors;
}

void GeoResolver::setGeo(GeoInfo& out, std::string_view country, std::string_view countryName,
                         std::string_view network) {
  setText(out.CountryCode, country);
  setText(out.CountryName, countryName);
  out.Region.clear();
  out.City.clear();
  out.ASN.clear();
  out.Org.clear();
  setText(out.NetworkType, network);
}

bool GeoResolver::classify(std::string_view text, GeoInfo& out) const {
  // The address without brackets is what is classified (and what the lookup
  // program is handed: it does not accept "[2001:db8::1]").
  auto ip = text.size() <= kMaxAddressText ? parseIP(trimBrackets(text)) : std::nullopt;
  if (!ip) {
    setGeo(out, "invalid", "", "invalid");
    return false;
  }
  const std::string cls = networkType(*ip);
  if (cls != "public") {
    setGeo(out, cls, cls, cls);
    return false;
  }
  setGeo(out, enabled ? "unknown" : "disabled", "", "public");
  return enabled;
}

void GeoResolver::resolve(std::string_view bare, GeoInfo& info) {
  if (reader_ == GeoReader::Library) {
    lookupLibrary(std::string(bare), info);
    return;
  }
  if (!fileExists(binary)) {
    incErr();
    return;
  }
  lookupProgram(std::string(bare), info);
}

std::string GeoResolver::mmdb(const std::string& database, const std::string& ip,
                              std::initializer_list<const char*> path) {
  std::vector<std::string> argv{binary, "--file", database, "--ip", ip};
  for (const char* p : path) argv.emplace_back(p);
  ProcessOptions opt;
  opt.timeout = kLookupTimeout;
  opt.combineOutput = true;
  opt.outputLimit = kLookupOutputLimit;
  ProcessResult res = runProcess(argv, opt);
  if (!res.error.ok()) {
    incErr();
    return "";
  }
  return parseMMDBLookup(res.output);
}

namespace {
void setIfNotEmpty(std::string& member, std::string value) {
  if (!value.empty()) member = std::move(value);
}
}  // namespace

void GeoResolver::lookupProgram(const std::string& ip, GeoInfo& info) {
  if (fileExists(db)) {
    setIfNotEmpty(info.CountryCode, mmdb(db, ip, {"country", "iso_code"}));
    setIfNotEmpty(info.CountryName, mmdb(db, ip, {"country", "names", "en"}));
    setIfNotEmpty(info.City, mmdb(db, ip, {"city", "names", "en"}));
    setIfNotEmpty(info.Region, mmdb(db, ip, {"subdivisions", "0", "iso_code"}));
  }
  if (fileExists(asnDB)) {
    setIfNotEmpty(info.ASN, mmdb(asnDB, ip, {"autonomous_system_number"}));
    setIfNotEmpty(info.Org, mmdb(asnDB, ip, {"autonomous_system_organization"}));
  }
}

void GeoResolver::lookupLibrary(const std::string& ip, GeoInfo& info) {
  // Same values, same order and same error rule as the program runs: every
  // value that cannot be read counts one error; a database that cannot be
  // opened counts one error for the lookup.
  auto readAll = [&](MMDBReader& reader, const std::vector<MMDBReader::DataPath>& paths,
                     std::initializer_list<std::string*> members) {
    auto [values, err] = reader.lookup(ip, paths);
    if (!err.ok()) {
      incErr();
      return;
    }
    auto member = members.begin();
    for (auto& v : values) {
      if (!v.error.ok()) {
        incErr();
      } else {
        setIfNotEmpty(**member, std::move(v.value));
      }
      ++member;
    }
  };
  if (cityReader_->exists()) {
    static const std::vector<MMDBReader::DataPath> cityPaths{
        {"country", "iso_code"}, {"country", "names", "en"}, {"city", "names", "en"}, {"subdivisions", "0", "iso_code"}};
    readAll(*cityReader_, cityPaths, {&info.CountryCode, &info.CountryName, &info.City, &info.Region});
  }
  if (asnReader_->exists()) {
    static const std::vector<MMDBReader::DataPath> asnPaths{{"autonomous_system_number"},
                                                            {"autonomous_system_organization"}};
    readAll(*asnReader_, asnPaths, {&info.ASN, &info.Org});
  }
}

}  // namespace qv

/*
 * Turns a directory of definition files into a list of upstreams and probes their peers over HTTP.
 * Each pass started by startUpstreamHealth reads the files anew, builds one record per file with a
 * small line-based parser, and lets runHealthChecks fill in the peer results in place. The list
 * lives in the pass until the checks are done and only then goes to RuntimeRecords, so a stop in
 * between discards it. The parser knows a few line prefixes and ignores indentation and nesting.
 */
#include "observers/upstreams.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "base/http_client.h"
#include "base/strings.h"
#include "base/worker.h"
#include "observers/line_scan.h"

namespace qv {

namespace {

bool isQuote(char c) { return c == '"' || c == '\''; }

std::string_view trimQuotes(std::string_view s) {
  while (!s.empty() && isQuote(s.front())) s.remove_prefix(1);
  while (!s.empty() && isQuote(s.back())) s.remove_suffix(1);
  return s;
}

// The file name without its extension (from the last ".").
std::string stemOf(std::string_view fileName) {
  // Cuts at the last dot only: "web.eu.yaml" gives "web.eu", and ".yaml" gives an empty stem.
  size_t dot = fileName.rfind('.');
  return std::string(dot == std::string_view::npos ? fileName : fileName.substr(0, dot));
}

std::string baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

// A quote character of one kind inside the other kind is plain text, and an unclosed quote
// protects the rest of the line. The line path: "/a#b" # note keeps everything up to the second
// "#".
std::string stripComment(std::string_view line) {
  bool inDouble = false;
  bool inSingle = false;
  for (size_t i = 0; i < line.size(); i++) {
    char c = line[i];
    if (c == '"' && !inSingle) {
      inDouble = !inDouble;
    } else if (c == '\'' && !inDouble) {
      inSingle = !inSingle;
    } else if (c == '#' && !inDouble && !inSingle) {
      return std::string(line.substr(0, i));
    }
  }
  return std::string(line);
}

std::string yamlVal(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return {};
  // Only the first colon splits, so a value may hold more of them. The result is a copy and does
  // not depend on the buffer behind `line`.
  return std::string(trimQuotes(trimSpace(line.substr(colon + 1))));
}

UpstreamInventory parseUpstreamFile(const std::string& path) {
  UpstreamInventory rec;
  rec.Name = stemOf(baseName(path));
  rec.Path = path;
  rec.HealthPath = "/healthz";
  bool peerMode = false;
  // Open failures and over-long lines end the reading silently: the record
  // keeps its defaults and whatever was read before.
  scanLines(path, [&](std::string_view raw) {
    std::string cut = stripComment(raw);
    std::string_view line = trimSpace(cut);
    if (line.empty()) return;
    if (startsWith(line, "name:")) {
      // The file name wins; this line counts only when the stem is empty, as for a file called
      // ".yaml".
      if (rec.Name.empty()) rec.Name = yamlVal(line);
    } else if (startsWith(line, "enabled:")) {
      if (toLowerASCII(line).find("true") != std::string::npos) rec.HealthEnabled = true;
    } else if (startsWith(line, "path:")) {
      rec.HealthPath = yamlVal(line);
    } else if (startsWith(line, "peers:")) {
      peerMode = true;
    } else if (peerMode && startsWith(line, "-")) {
      std::string_view item = trimQuotes(trimSpace(line.substr(1)));
      // An item left empty after trimming, or an empty list written as an item, names no peer.
      if (item.empty() || item == "[]") return;
      UpstreamPeerHealth peer;
      peer.Upstream = rec.Name;
      peer.Peer = std::string(item);
      rec.Peers.push_back(std::move(peer));
    }
  });
  // Having at least one peer sets the flag, whatever the "enabled:" line says.
  if (!rec.Peers.empty()) rec.HealthEnabled = true;
  return rec;
}

std::vector<UpstreamInventory> loadUpstreamInventory(const std::string& dir) {
  std::vector<UpstreamInventory> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  std::vector<std::string> names;
  while (struct dirent* ent = ::readdir(d)) {
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    if (!endsWith(name, ".yaml") && !endsWith(name, ".yml")) continue;
    // The entry's own type, links not followed (a link to a directory is no directory).
    bool isDir = ent->d_type == DT_DIR;
    // Some file systems do not report the entry type, so lstat has to tell. If it fails, the name
    // is kept and parsing yields the defaults.
    if (ent->d_type == DT_UNKNOWN) {
      struct stat st {};
      std::string full = dir + "/" + name;
      isDir = ::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (!isDir) names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string path = (!dir.empty() && dir.back() == '/') ? dir + name : dir + "/" + name;
    UpstreamInventory rec = parseUpstreamFile(path);
    // Without a name from either the file name or its content, the record is dropped.
    if (rec.Name.empty()) continue;
    out.push_back(std::move(rec));
  }
  return out;
}

std::string peerHealthURL(std::string_view peer, std::string_view healthPath) {
  std::string url(peer);
  size_t prefix = 0;
  if (startsWith(url, "http://")) {
    prefix = 7;
  } else if (startsWith(url, "https://")) {
    prefix = 8;
  } else {
    url = "http://" + url;
    prefix = 7;
  }
  if (!healthPath.empty() && url.find('/', prefix) == std::string::npos) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    url += healthPath;
  }
  return url;
}

// Checks run one after another, so slow peers add up: with the default timeout of 2 seconds, ten
// that do not answer can hold a pass for about 20 seconds.
void runHealthChecks(const std::stop_token& ctx, std::vector<UpstreamInventory>& inventory, const Config& cfg) {
  auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(intervalOr(cfg.HealthCheckTimeoutSeconds, 2));
  HTTPGetOptions opts;
  opts.timeout = timeout;
  opts.stop = ctx;
  opts.maxBody = 0;  // the status is all a check reads
  for (auto& upstream : inventory) {
    for (auto& peer : upstream.Peers) {
      if (ctx.stop_requested()) return;
      peer.URL = peerHealthURL(peer.Peer, upstream.HealthPath);
      auto start = std::chrono::steady_clock::now();
      // A URL that fails this test is not requested; only LastError is set, and the counters and
      // CheckedAt stay as they were.
      if (Error err = checkHTTPURL(peer.URL); !err.ok()) {
        peer.LastError = err.message();
        continue;
      }
      auto [resp, err] = httpGet(peer.URL, opts);
      peer.CheckedAt = now();
      // Measured on the steady clock, so a change of the system time cannot distort the latency.
      peer.Latency = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (!err.ok()) {
        peer.Up = false;
        peer.ConsecutiveFail++;
        peer.ConsecutiveOK = 0;
        peer.LastError = err.message();
        continue;
      }
      peer.Status = resp.statusCode;
      // Client errors count as up: a 404 shows that the server answers. A 503 counts as down.
      if (resp.statusCode >= 200 && resp.statusCode <= 499) {
        peer.Up = true;
        peer.ConsecutiveOK++;
        peer.ConsecutiveFail = 0;
        peer.LastError.clear();
      } else {
        peer.Up = false;
        peer.ConsecutiveFail++;
        peer.ConsecutiveOK = 0;
        peer.LastError = fmt::format("http {}", resp.statusCode);
      }
    }
  }
}

// Files are read again in each pass, so added, changed or removed definitions take effect with the
// next one.
bool runUpstreamPass(const std::stop_token& ctx, RuntimeRecords& state, const Config& cfg) {
  std::vector<UpstreamInventory> inventory = loadUpstreamInventory(cfg.UpstreamsDir);
  runHealthChecks(ctx, inventory, cfg);
  // A pass cut short by shutdown would report peers down that were never
  // asked; the last complete list stays.
  if (ctx.stop_requested()) return false;
  state.SetUpstreams(inventory);
  return true;
}

void startUpstreamHealth(std::stop_token ctx, RuntimeRecords& state, Config cfg) {
  if (!cfg.HealthChecksEnabled) return;
  runEvery(intervalOr(cfg.HealthCheckIntervalSeconds, 10), ctx, [&] { runUpstreamPass(ctx, state, cfg); });
}

}  // namespace qv

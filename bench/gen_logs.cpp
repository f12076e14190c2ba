/*
 * Builds synthetic log lines as JSON text, with one generator's 64-bit state deciding each random
 * choice. A line is drawn first and written second only in part: values that several fields must
 * agree on are drawn into locals, and the rest are drawn while the JSON is being appended. The
 * order and number of draws are therefore part of the output, and adding or moving one changes
 * what follows it. Clock and line counter also carry over from line to line, so a line depends on
 * those made before it by the same generator.
 */
#include "gen_logs.h"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace qv::bench {

namespace {

// host() has this table's length, 20, written out as a literal, so adding or removing a word means
// changing the arithmetic there too.
constexpr std::string_view kWords[] = {
    "shop",  "api",    "static", "auth",  "admin", "cdn",    "media", "search", "pay",   "docs",
    "blog",  "status", "mail",   "files", "app",   "portal", "m",     "img",    "video", "chat"};
// Fifteen entries, one for each value of r / 20 in host(), where r stays below 300.
constexpr std::string_view kDomains[] = {"example.test", "example.com", "example.org", "palvex.test",
                                         "intranet.lan", "shop.example", "eu.example.net", "us.example.net",
                                         "corp.example", "staging.example.test", "acme.test", "widgets.example",
                                         "cloud.example", "internal.test", "edge.example.com"};
constexpr std::string_view kAgents[] = {
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.1 Safari/605.1.15",
    "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.1 Mobile/15E148 Safari/604.1",
    "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.6099.43 Mobile Safari/537.36",
    "curl/7.88.1",
    "Wget/1.21.3",
    "python-requests/2.31.0",
    "Go-http-client/2.0",
    "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
    "Mozilla/5.00 (Nikto/2.1.6) (Evasions:None) (Test:000001)",
    "sqlmap/1.7.2#stable (https://sqlmap.org)",
    "Prometheus/2.45.0",
    "kube-probe/1.28"};
// A "{}" is a slot for one number, put in by fill(), which replaces the first slot only.
constexpr std::string_view kPaths[] = {
    "/",  "/index.html", "/api/v1/items", "/api/v1/items/{}", "/api/v2/orders/{}/lines", "/login", "/logout",
    "/static/js/app.{}.js", "/static/css/site.css", "/images/products/{}.jpg", "/search", "/cart", "/checkout",
    "/healthz", "/metrics", "/wp-login.php", "/.env", "/admin/config", "/docs/guide/{}", "/feed.xml"};
// Three of the ten entries are empty, so about three requests in ten have no query string.
constexpr std::string_view kQueries[] = {"", "", "", "q=shoes&page={}", "id={}", "sort=price&dir=asc",
                                         "utm_source=newsletter&utm_campaign=w{}", "lang=de", "id=1%27%20OR%201=1--",
                                         "file=../../etc/passwd"};
// Repeated entries act as weights: GET fills 5 of 12 places, so it comes up about 42% of the time.
constexpr std::string_view kMethods[] = {"GET", "GET", "GET", "GET", "GET", "POST", "POST", "HEAD", "PUT",
                                         "DELETE", "OPTIONS", "PATCH"};
constexpr int kStatuses[] = {200, 200, 200, 200, 200, 200, 200, 204, 301, 302, 304, 304,
                             400, 401, 403, 403, 404, 404, 429, 500, 502, 503, 504};
constexpr std::string_view kCache[] = {"", "", "-", "HIT", "HIT", "MISS", "MISS", "BYPASS", "EXPIRED",
                                       "STALE", "UPDATING", "REVALIDATED"};
// The empty entry stands for a plain HTTP request; accessLine() derives scheme, port and cipher
// from it.
constexpr std::string_view kTLS[] = {"", "TLSv1.2", "TLSv1.3", "TLSv1.3", "TLSv1.3"};
constexpr std::string_view kCiphers[] = {"TLS_AES_256_GCM_SHA384", "TLS_AES_128_GCM_SHA256",
                                         "TLS_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-AES128-GCM-SHA256",
                                         "ECDHE-ECDSA-AES256-GCM-SHA384"};
constexpr std::string_view kProtocols[] = {"HTTP/1.1", "HTTP/1.1", "HTTP/2.0", "HTTP/2.0", "HTTP/1.0", "HTTP/3.0"};
constexpr std::string_view kPolicies[] = {"waf-block", "waf-detect", "open", "rate-limited"};
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Starts at Thu because day 0 of the Unix clock was a Thursday, so the day number modulo 7 gives
// the weekday: 20802 % 7 = 5 is Tue.
constexpr std::string_view kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};

// The array length is deduced from the argument, so the index follows the table's size and the
// modulo never divides by zero.
template <typename T, size_t N>
const T& pick(const T (&a)[N], uint64_t r) {
  return a[r % N];
}

// Appends `s` as a JSON string the way nginx's escape=json writes it.
void appendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      // UTF-8 bytes of 0x80 and above also land here; without the cast to unsigned char above,
      // they could compare as negative and be taken for control bytes.
      out.push_back(c);
    }
  }
  out.push_back('"');
}

// Writes one JSON object straight into a string shared with its parent, with no tree in between.
// To nest, call key() on the parent, construct a child on the same string, and close the child
// before touching the parent again. There is no destructor to add the closing brace, so close()
// has to be called, and the string must outlive the writer.
struct Obj {
  std::string& out;
  // Kept per object, so a nested object starts its own comma count.
  bool first = true;
  explicit Obj(std::string& o) : out(o) { out.push_back('{'); }
  // Puts the comma before each key but the first, which avoids a trailing comma. Exactly one value
  // must be appended after it.
  void key(std::string_view k) {
    if (!first) out.push_back(',');
    first = false;
    appendJSONString(out, k);
    out.push_back(':');
  }
  void str(std::string_view k, std::string_view v) {
    key(k);
    appendJSONString(out, v);
  }
  // Appends the value unquoted and unescaped, for numbers and ready-made arrays; it must already
  // be valid JSON.
  void raw(std::string_view k, std::string_view v) {
    key(k);
    out += v;
  }
  void close() { out.push_back('}'); }
};

// Puts r % 100000 in the pattern's slot: "/docs/guide/{}" with r = 1234567 gives
// "/docs/guide/34567".
std::string fill(std::string_view pattern, uint64_t r) {
  std::string out;
  size_t pos = pattern.find("{}");
  // The caller has already drawn r, so a pattern without a slot uses up as many draws as one with
  // it.
  if (pos == std::string_view::npos) return std::string(pattern);
  out.append(pattern.substr(0, pos));
  out += std::to_string(r % 100000);
  out.append(pattern.substr(pos + 2));
  return out;
}

}  // namespace

// Unsigned arithmetic wraps, so any seed is valid; seed 0 starts from state 1.
LogGenerator::LogGenerator(uint64_t seed, Traffic traffic)
    : state_(seed * 0x9E3779B97F4A7C15ULL + 1), traffic_(traffic) {}

// Source of all randomness here. The state moves by a fixed odd step, so it passes through all
// 2^64 values before repeating.
uint64_t LogGenerator::next() {
  // splitmix64
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
  // The shift folds high bits down and the multiplication carries low bits up. Callers rely on
  // this, as they take low bits by modulo and cut several values from one draw.
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// One draw serves the whole address: its low four bits choose the kind and bits from 8 up fill the
// parts. Six kinds get one chance in 16 each, and the pool gets the other ten.
std::string LogGenerator::clientAddress() {
  uint64_t r = next();
  switch (r % 16) {
    case 0: return fmt::format("203.0.113.{}", (r >> 8) % 256);
    case 1: return fmt::format("198.51.100.{}", (r >> 8) % 256);
    // Four networks of 1,024 hosts each, so parsers also meet compressed IPv6 text.
    case 2: return fmt::format("2001:db8:{:x}::{:x}", (r >> 8) % 4, (r >> 16) % 1024);
    case 3: return fmt::format("8.8.8.{}", (r >> 8) % 256);
    case 4: return fmt::format("1.1.1.{}", (r >> 8) % 256);
    case 5: return fmt::format("10.{}.{}.{}", (r >> 8) % 4, (r >> 16) % 4, (r >> 24) % 256);
    default: {
      // Public-looking IPv4 from a pool of 25 000 addresses.
      uint64_t n = (r >> 8) % 25000;
      static constexpr int kFirstOctets[] = {23, 31, 45, 62, 77, 81, 91, 104, 142, 151, 176, 185, 193, 212};
      // Each n gives a different address. The first two octets repeat after 14 * 200 = 2,800
      // numbers, but the last two have moved on by then: n = 0 gives octets 23, 16, 0, 1 and n =
      // 2800 gives 23, 16, 144, 7.
      return fmt::format("{}.{}.{}.{}", kFirstOctets[n % 14], 16 + (n / 14) % 200, (n * 7) % 256, 1 + n % 254);
    }
  }
}

// Maps a number below 300 to one of 300 distinct names: the remainder by 20 picks the word, the
// quotient picks both numeral and domain. 45 gives word 5 and quotient 2, so cdn2.example.org;
// below 20 the numeral is left out.
std::string LogGenerator::host() {
  uint64_t r = below(300);
  return fmt::format("{}{}.{}", pick(kWords, r), r / 20 == 0 ? std::string() : std::to_string(r / 20),
                     pick(kDomains, r / 20));
}

std::string LogGenerator::newHost() { return fmt::format("{:x}-{}.attacker.test", below(1u << 20), lines_); }

std::string LogGenerator::randomAddress() {
  const uint64_t r = next();
  // The first octet stays within 1 to 223, below the multicast range, and the last within 1 to
  // 254.
  return fmt::format("{}.{}.{}.{}", 1 + r % 223, (r >> 8) & 255, (r >> 16) & 255, 1 + (r >> 24) % 254);
}

// Zero padding keeps the id at 32 digits even when a draw has leading zeros.
std::string LogGenerator::hexID() { return fmt::format("{:016x}{:016x}", next(), next()); }

// Moves the clock on by 0 to 39 ms before formatting it, so time never runs backwards and about 50
// lines share a second.
std::string LogGenerator::timestamp() {
  millis_ += static_cast<int32_t>(below(40));
  // Carries whole seconds over: 985 ms plus 30 ms gives one more second and 15 ms.
  if (millis_ >= 1000) {
    clock_ += millis_ / 1000;
    millis_ %= 1000;
  }
  int64_t days = clock_ / 86400, secs = clock_ % 86400;
  // Civil date from days since 1970-01-01.
  int64_t z = days + 719468, era = z / 146097, doe = z - era * 146097;
  // Years are counted from 1 March within a 400-year era of 146,097 days, which puts the leap day
  // last. Day 0 gives era 4, doe 135080 and yoe 369.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  // doy is the day within that March-based year and mp its month, with March as 0; day 0 gives doy
  // 306 and mp 10.
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
  // mp 10 and 11 are January and February, which belong to the next calendar year, hence the added
  // one: day 0 ends as day 1, month 1, year 369 + 1600 + 1 = 1970.
  int64_t d = doy - (153 * mp + 2) / 5 + 1, m = mp < 10 ? mp + 3 : mp - 9, y = yoe + era * 400 + (m <= 2);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", y, m, d, secs / 3600, secs / 60 % 60, secs % 60);
}

std::string LogGenerator::uri() { return fill(pick(kPaths, next()), next()); }

// Host, path, status, TLS version and pool are fixed before writing starts, because several fields
// repeat or derive from them and have to agree.
std::string LogGenerator::accessLine() {
  std::string out;
  out.reserve(1100);
  const bool hostile = traffic_ == Traffic::Hostile;
  // Must come before newHost(), which prints the counter.
  ++lines_;
  std::string h = hostile ? newHost() : host();
  std::string path = uri();
  std::string query = fill(pick(kQueries, next()), next());
  std::string ts = timestamp();
  int status = pick(kStatuses, next());
  std::string_view tls = pick(kTLS, next());
  bool https = !tls.empty();
  // Four requests in five go upstream; the others leave the upstream fields as empty strings, but
  // the keys are still written.
  bool upstream = below(5) != 0;
  // A scanner's random Host names all reach the default server: one site, its
  // locations and its one upstream pool. Only the host, the server label and
  // the client address are the scanner's to choose.
  uint64_t pool = hostile ? 0 : below(40);
  std::string upAddr, upStatus, upTime, upConnect, upHeader;
  if (upstream) {
    upAddr = fmt::format("10.0.{}.{}:8080", pool, 1 + below(8));
    upStatus = std::to_string(status);
    // Seconds, below 0.25. Connect is a tenth of it and header nine tenths, so the three times
    // stay in the order a real exchange has.
    double t = static_cast<double>(below(250000)) / 1e6;
    upTime = fmt::format("{:.3f}", t);
    upConnect = fmt::format("{:.3f}", t / 10);
    upHeader = fmt::format("{:.3f}", t * 0.9);
    // Half of the upstream lines with status 502 or above show two attempts in one comma-separated
    // field. With t = 0.12 the times read "0.120, 0.060" and the connect times "-, 0.012", the
    // dash marking a time the first attempt does not have.
    if (status >= 502 && below(2) == 0) {
      upAddr = fmt::format("10.0.{}.1:8080, 10.0.{}.2:8080", pool, pool);
      upStatus = fmt::format("{}, 200", status);
      upTime = fmt::format("{:.3f}, {:.3f}", t, t / 2);
      upConnect = fmt::format("-, {:.3f}", t / 10);
      upHeader = fmt::format("-, {:.3f}", t / 3);
    }
  }
  int64_t body = static_cast<int64_t>(below(200000));
  Obj o(out);
  o.str("schema", "palvex.quorvantil.access.v2");
  o.str("ts", ts);
  // Reads the clock that timestamp() has just moved, so it matches ts and adds the milliseconds ts
  // drops. Padding matters: 7 ms must read .007.
  o.str("msec", fmt::format("{}.{:03}", clock_, millis_));
  o.str("request_id", hexID());
  o.str("server_name", h);
  // One line in ten carries a port in host but not in server_name, so the two fields can differ.
  o.str("host", below(10) == 0 ? h + ":8443" : h);
  o.str("remote_addr", "127.0.0.1");
  o.str("realip", hostile ? randomAddress() : clientAddress());
  o.str("method", pick(kMethods, next()));
  o.str("scheme", https ? "https" : "http");
  o.str("protocol", pick(kProtocols, next()));
  o.str("uri", path);
  // The question mark appears only with a query, so request_uri equals uri when args is empty.
  o.str("request_uri", query.empty() ? path : path + "?" + query);
  o.str("args", query);
  o.raw("status", std::to_string(status));
  o.raw("request_length", std::to_string(80 + below(2000)));
  o.raw("bytes_sent", std::to_string(body + 200 + static_cast<int64_t>(below(300))));
  o.raw("body_bytes_sent", std::to_string(body));
  o.raw("request_time", fmt::format("{:.3f}", static_cast<double>(below(300000)) / 1e6));
  o.str("upstream_addr", upAddr);
  o.str("upstream_status", upStatus);
  o.str("upstream_connect_time", upConnect);
  o.str("upstream_header_time", upHeader);
  o.str("upstream_response_time", upTime);
  o.str("upstream_cache_status", pick(kCache, next()));
  o.str("user_agent", pick(kAgents, next()));
  o.str("referer", below(3) == 0 ? "https://" + h + "/" : std::string());
  o.str("ssl_protocol", tls);
  o.str("ssl_cipher", https ? pick(kCiphers, next()) : std::string_view());
  // Drawn only for HTTPS, so the number of draws varies from line to line.
  o.str("ssl_session_reused", https ? (below(3) == 0 ? "r" : ".") : "");
  o.str("server_port", https ? "443" : "80");
  // Location, upstream, site and route all take their word from pool. There are 40 pools but 20
  // words, so pools 3 and 23 are both named auth while their upstream addresses differ.
  o.str("location_name", fmt::format("{}-{}", pick(kWords, pool), below(4) == 0 ? "api" : "root"));
  o.str("policy_name", pick(kPolicies, next()));
  o.str("upstream_name", upstream ? fmt::format("{}_pool", pick(kWords, pool)) : std::string());
  o.str("site_name", pick(kWords, pool));
  o.str("route_name", fmt::format("{}-route-{}", pick(kWords, pool), below(6)));
  o.str("request_body_sampled", below(20) == 0 ? "1" : "0");
  o.close();
  return out;
}

namespace {

// The views point at string literals, so copying or keeping a rule costs nothing. Tags come
// without the brackets, which the writers add; an empty value becomes [].
struct Rule {
  std::string_view id;
  std::string_view file;
  std::string_view message;
  std::string_view tags;  // JSON array elements
};

constexpr Rule kRules[] = {
    {"913100", "REQUEST-913-SCANNER-DETECTION", "Found User-Agent associated with security scanner",
     R"("application-multi","language-multi","platform-multi","attack-reputation-scanner","paranoia-level/1","OWASP_CRS","capec/1000/118/224/541/310","PCI/6.5.10")"},
    {"942100", "REQUEST-942-APPLICATION-ATTACK-SQLI", "SQL Injection Attack Detected via libinjection", ""},
    {"942190", "REQUEST-942-APPLICATION-ATTACK-SQLI", "Detects MSSQL code execution and information gathering attempts",
     R"("application-multi","language-multi","platform-multi","attack-sqli","paranoia-level/1","OWASP_CRS","capec/1000/152/248/66","PCI/6.5.2")"},
    {"941100", "REQUEST-941-APPLICATION-ATTACK-XSS", "XSS Attack Detected via libinjection",
     R"("application-multi","language-multi","platform-multi","attack-xss","paranoia-level/1","OWASP_CRS","capec/1000/152/242")"},
    {"930100", "REQUEST-930-APPLICATION-ATTACK-LFI", "Path Traversal Attack (/../)",
     R"("application-multi","language-multi","platform-multi","attack-lfi","paranoia-level/1","OWASP_CRS","capec/1000/255/153/126")"},
    {"932105", "REQUEST-932-APPLICATION-ATTACK-RCE", "Remote Command Execution: Unix Command Injection",
     R"("application-multi","language-shell","platform-unix","attack-rce","paranoia-level/1","OWASP_CRS","capec/1000/152/248/88")"},
    {"920350", "REQUEST-920-PROTOCOL-ENFORCEMENT", "Host header is a numeric IP address",
     R"("application-multi","language-multi","platform-multi","attack-protocol","paranoia-level/1","OWASP_CRS","capec/1000/210/272","PCI/6.5.10")"},
};

}  // namespace

// Nests request, response, producer and messages inside one transaction object, all appended to
// the same string, so each inner object is closed before the next key of its parent.
std::string LogGenerator::auditLine() {
  std::string out;
  out.reserve(3000);
  std::string client = clientAddress();
  const bool hostile = traffic_ == Traffic::Hostile;
  ++lines_;
  std::string h = hostile ? newHost() : host();
  std::string path = uri();
  bool block = below(3) != 0;
  // An unblocked transaction can still draw 403 from the table, which is why the response body
  // below depends on code and not on block.
  int code = block ? 403 : pick(kStatuses, next());
  // Gives 0 to 3; the message loop runs once more than this.
  uint64_t nrules = below(4);
  // Called only to advance the clock; the audit log uses another time format, built below from
  // clock_.
  timestamp();
  int64_t days = clock_ / 86400, secs = clock_ % 86400;
  std::string stamp = fmt::format("{} {} {:2} {:02}:{:02}:{:02} 2026", pick(kDays, static_cast<uint64_t>(days)),
                                  pick(kMonths, static_cast<uint64_t>(days / 30)), 1 + days % 28, secs / 3600,
                                  secs / 60 % 60, secs % 60);
  Obj top(out);
  top.key("transaction");
  Obj tx(out);
  tx.str("client_ip", client);
  tx.str("time_stamp", stamp);
  tx.str("server_id", "2ce124b0c5d02b433a9392782ff8b313286c1942");
  tx.raw("client_port", std::to_string(1024 + below(60000)));
  tx.str("host_ip", "127.0.0.1");
  tx.raw("host_port", "443");
  tx.str("unique_id", hexID());
  tx.key("request");
  {
    Obj rq(out);
    rq.str("method", pick(kMethods, next()));
    // Written raw because the version is a JSON number here, not a string.
    rq.raw("http_version", below(2) ? "1.1" : "2.0");
    rq.str("uri", path + "?" + fill(pick(kQueries, next()), next()));
    rq.key("headers");
    Obj hd(out);
    hd.str("Host", h);
    // The header name comes in either case, so a reader has to match it without regard to case.
    hd.str(below(2) ? "User-Agent" : "user-agent", pick(kAgents, next()));
    hd.str("Accept", "*/*");
    hd.str("X-Forwarded-For", client);
    hd.close();
    rq.close();
  }
  tx.key("response");
  {
    Obj rs(out);
    rs.str("body", code == 403 ? "<html>\r\n<head><title>403 Forbidden</title></head>\r\n<body>\r\n<center><h1>403 Forbidden</h1></center>\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n" : "");
    rs.raw("http_code", std::to_string(code));
    rs.key("headers");
    Obj hd(out);
    hd.str("Server", "nginx");
    hd.str("Content-Type", "text/html");
    hd.str("Connection", "close");
    hd.close();
    rs.close();
  }
  tx.key("producer");
  // The backslash is kept by the raw string literal, so the component's name itself ends in a
  // quote character once parsed.
  out += R"J({"modsecurity":"ModSecurity v3.0.9 (Linux)","connector":"ModSecurity-nginx v1.0.3","secrules_engine":"Enabled","components":["OWASP_CRS/3.3.4\""]})J";
  tx.key("messages");
  out.push_back('[');
  int score = 0;
  // With nrules = 0 the single pass writes a rule match and no score. With nrules = 3 it writes
  // three matches and then the score message, with a total of 15.
  for (uint64_t i = 0; i <= nrules; ++i) {
    bool last = i == nrules;
    if (i) out.push_back(',');
    Obj m(out);
    if (last && nrules > 0) {
      m.str("message", fmt::format("Inbound Anomaly Score Exceeded (Total Score: {})", score));
      m.key("details");
      Obj d(out);
      d.str("match", fmt::format("Matched \"Operator `Ge' with parameter `5' against variable `TX:ANOMALY_SCORE' (Value: `{}' )", score));
      d.str("reference", "");
      d.str("ruleId", "949110");
      d.str("file", "/usr/share/modsecurity-crs/rules/REQUEST-949-BLOCKING-EVALUATION.conf");
      d.str("lineNumber", "81");
      d.str("data", "");
      d.str("severity", "2");
      d.str("ver", "OWASP_CRS/3.3.4");
      d.str("rev", "");
      d.raw("tags", R"(["application-multi","language-multi","platform-multi","attack-generic"])");
      d.str("maturity", "0");
      d.str("accuracy", "0");
      d.close();
    } else {
      const Rule& r = pick(kRules, next());
      // Added up as matches are written, so the score message has to come last to report the full
      // total.
      score += 5;
      m.str("message", r.message);
      m.key("details");
      Obj d(out);
      d.str("match", fmt::format("Matched \"Operator `Rx' with parameter `(?i)...' against variable `ARGS:q' (Value: `{}' )", path));
      d.str("reference", fmt::format("o{},{}v{},{}", below(40), below(20), below(400), below(60)));
      d.str("ruleId", r.id);
      d.str("file", fmt::format("/usr/share/modsecurity-crs/rules/{}.conf", r.file));
      d.str("lineNumber", std::to_string(30 + below(1500)));
      d.str("data", fmt::format("Matched Data: {} found within ARGS:q: {}", pick(kWords, next()), path));
      d.str("severity", "2");
      d.str("ver", "OWASP_CRS/3.3.4");
      d.str("rev", "");
      // Raw, since str() would turn the array into one quoted string.
      d.raw("tags", fmt::format("[{}]", r.tags));
      d.str("maturity", "0");
      d.str("accuracy", "0");
      d.close();
    }
    m.close();
  }
  out.push_back(']');
  tx.close();
  top.close();
  return out;
}

// Leaves clock_ and lines_ alone, as its time stamp is fixed, but still advances the random state
// and so changes the lines made after it.
std::string LogGenerator::largeAuditLine(size_t messages) {
  std::string out;
  out.reserve(messages * 1800 + 2000);
  const std::string client = clientAddress();
  Obj top(out);
  top.key("transaction");
  Obj tx(out);
  tx.str("client_ip", client);
  tx.str("time_stamp", "Wed Dec 16 20:55:49 2026");
  tx.str("server_id", "2ce124b0c5d02b433a9392782ff8b313286c1942");
  tx.raw("client_port", std::to_string(1024 + below(60000)));
  tx.str("host_ip", "127.0.0.1");
  tx.raw("host_port", "443");
  tx.str("unique_id", hexID());
  tx.key("request");
  out += R"J({"method":"POST","http_version":1.1,"uri":"/account/profile","headers":{"Host":"shop.example.test","User-Agent":"Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0","Content-Type":"application/x-www-form-urlencoded","Content-Length":"31744"}})J";
  tx.key("response");
  out += R"J({"http_code":403,"headers":{"Server":"nginx","Content-Type":"text/html","Connection":"close"}})J";
  tx.key("producer");
  out += R"J({"modsecurity":"ModSecurity v3.0.9 (Linux)","connector":"ModSecurity-nginx v1.0.3","secrules_engine":"Enabled","components":["OWASP_CRS/3.3.4\""]})J";
  tx.key("messages");
  out.push_back('[');
  for (size_t i = 0; i < messages; ++i) {
    const Rule& r = pick(kRules, next());
    // Grows by whole fragments until it has at least 700 characters. It is written twice, in match
    // and in data, which accounts for most of a message's size.
    std::string value;
    while (value.size() < 700) value += fmt::format("' or {}={} -- {} ", below(100), below(100), pick(kWords, next()));
    // Field names start again after 400, so message 400 names field0 a second time.
    const std::string arg = fmt::format("ARGS:field{}", i % 400);
    Obj m(out);
    m.str("message", r.message);
    m.key("details");
    Obj d(out);
    d.str("match", fmt::format("Matched \"Operator `Rx' with parameter `(?i)(?:union|select|or)' against variable `{}' (Value: `{}' )", arg, value));
    d.str("reference", fmt::format("o{},{}v{},{}", below(40), below(20), below(400), below(60)));
    d.str("ruleId", r.id);
    d.str("file", fmt::format("/usr/share/modsecurity-crs/rules/{}.conf", r.file));
    d.str("lineNumber", std::to_string(30 + below(1500)));
    d.str("data", fmt::format("Matched Data: {} found within {}: {}", pick(kWords, next()), arg, value));
    d.str("severity", "2");
    d.str("ver", "OWASP_CRS/3.3.4");
    d.str("rev", "");
    d.raw("tags", fmt::format("[{}]", r.tags));
    d.str("maturity", "0");
    d.str("accuracy", "0");
    d.close();
    m.close();
    // A comma can follow each message because the score message is always appended after the loop;
    // with zero messages the array holds just that one.
    out.push_back(',');
  }
  // Doubled braces are format escapes for single ones. The text also ends the array and both outer
  // objects, so tx and top must not be closed again. 3,500 messages give a total of 17500.
  out += fmt::format(R"J({{"message":"Inbound Anomaly Score Exceeded (Total Score: {})","details":{{"match":"","reference":"","ruleId":"949110","file":"/usr/share/modsecurity-crs/rules/REQUEST-949-BLOCKING-EVALUATION.conf","lineNumber":"81","data":"","severity":"2","ver":"OWASP_CRS/3.3.4","rev":"","tags":["application-multi","language-multi","platform-multi","attack-generic"],"maturity":"0","accuracy":"0"}}}}]}}}})J", 5 * messages);
  return out;
}

// Starts a new generator on each call, so a shorter run equals the beginning of a longer one with
// the same seed and traffic. All lines are held in memory at once.
std::vector<std::string> generateAccessLines(size_t n, uint64_t seed, Traffic traffic) {
  LogGenerator g(seed, traffic);
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(g.accessLine());
  return out;
}

// Takes no traffic argument, so the hosts come from the ordinary set of 300.
std::vector<std::string> generateAuditLines(size_t n, uint64_t seed) {
  LogGenerator g(seed);
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(g.auditLine());
  return out;
}

}  // namespace qv::bench

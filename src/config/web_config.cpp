/*
 * Reads the HTTP server's web configuration, YAML text with TLS, response header and basic
 * authentication settings, into a WebConfig. LoadWebConfig reads the file within a size limit and
 * hands the text to ParseWebConfig, which runs parseDocument and turns exceptions into error
 * results. TreeBuilder first makes a tree of nodes from the parser's events; readTLS, readHeaders
 * and readUsers then walk it through one shared Reader. The Reader keeps the first problem only,
 * so a value taken from it counts only while failed() is false. A failed load gives back a record
 * that holds just the path.
 */
#include "config/web_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <memory>
#include <sstream>
#include <string>

#include "base/bcrypt.h"
#include "base/strings.h"
#include "config/config.h"
#include "config/sys_error.h"

namespace qv {

namespace {

constexpr size_t kMaxHeaderName = 256;
constexpr size_t kMaxUserName = 256;
constexpr size_t kMaxPathLength = 4096;

// One node of the document as yaml-cpp's parser reports it.
struct YNode {
  enum class Kind { Null, Scalar, Sequence, Map };
  Kind kind = Kind::Null;
  std::string text;          // a scalar's value
  std::vector<YNode> items;  // a sequence's items; a mapping's keys and values, alternating

  bool isNull() const { return kind == Kind::Null; }
  bool isScalar() const { return kind == Kind::Scalar; }
  bool isSequence() const { return kind == Kind::Sequence; }
  bool isMap() const { return kind == Kind::Map; }
};

// A problem found while the parser runs (an alias, too many events); it ends the parse.
struct ParseStop {
  // The text after "web config <path>: " in the error that ParseWebConfig builds.
  std::string message;
};

// Builds the first document's tree from the parser's events. Aliases are
// refused, so no node is ever shared or copied, and the events are counted,
// so the tree stays as small as the file.
class TreeBuilder : public YAML::EventHandler {
 public:
  YNode root;
  // Turns true once the outermost node is complete, a null included.
  bool hasRoot = false;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override { add(YNode{}); }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override {
    throw ParseStop{fmt::format("line {} column {}: aliases are not supported", mark.line + 1, mark.column + 1)};
  }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string& value) override {
    add(YNode{YNode::Kind::Scalar, value, {}});
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    // Counted at the start, so a long run of nested openings reaches the limit before any of them
    // closes.
    count();
    open_.push_back(YNode{YNode::Kind::Sequence, {}, {}});
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    count();
    open_.push_back(YNode{YNode::Kind::Map, {}, {}});
  }
  void OnMapEnd() override { close(); }

 private:
  // Counts one node: a null, a scalar or the start of a collection.
  void count() {
    if (++events_ > kMaxYAMLNodes) throw ParseStop{fmt::format("more than {} YAML nodes", kMaxYAMLNodes)};
  }
  // A finished node joins the innermost open collection, or becomes the root when none is open. A
  // mapping's keys and values arrive in turn, which gives `items` its alternating order.
  void add(YNode n) {
    count();
    if (!open_.empty()) {
      open_.back().items.push_back(std::move(n));
    } else if (!hasRoot) {
      root = std::move(n);
      hasRoot = true;
    }
  }
  // Moves the finished collection into its parent. In "a: [1, 2]" the map, the key and the list
  // count as 1 to 3 and the two items as 4 and 5; closing the list takes the count to 4 and add()
  // brings it back to 5, so an end event cannot pass the limit.
  void close() {
    if (open_.empty()) return;
    YNode n = std::move(open_.back());
    open_.pop_back();
    --events_;  // the start already counted it
    add(std::move(n));
  }

  // Collections started but not yet ended, outermost first.
  std::vector<YNode> open_;
  size_t events_ = 0;
};

// Read both ways: readTLS looks up the value for a name, clientAuthName the name for a value.
// Names must match exactly, case included.
constexpr std::array<std::pair<std::string_view, ClientAuth>, 5> kClientAuth = {{
    {"NoClientCert", ClientAuth::NoClientCert},
    {"RequestClientCert", ClientAuth::RequestClientCert},
    {"RequireAnyClientCert", ClientAuth::RequireAnyClientCert},
    {"VerifyClientCertIfGiven", ClientAuth::VerifyClientCertIfGiven},
    {"RequireAndVerifyClientCert", ClientAuth::RequireAndVerifyClientCert},
}};

// Response headers the server writes itself or that would change how the
// answer is framed or read.
constexpr std::array<std::string_view, 13> kServerOwned = {
    "Connection", "Content-Encoding", "Content-Length", "Content-Type", "Date", "Keep-Alive", "Location",
    "Proxy-Connection", "TE", "Trailer", "Transfer-Encoding", "Upgrade", "WWW-Authenticate",
};

// Collects the first problem; every check after it is skipped.
class Reader {
 public:
  explicit Reader(std::string_view path) : path_(path) {}

  bool failed() const { return !err_.ok(); }
  Error error() const { return err_; }

  // Later problems are dropped, so the message names the first one met in reading order.
  void fail(std::string_view key, std::string_view problem) {
    if (!failed()) err_ = errorf("web config {}: {}: {}", path_, key, problem);
  }
  void failFile(std::string_view problem) {
    if (!failed()) err_ = errorf("web config {}: {}", path_, problem);
  }

  // The keys of a mapping (or nothing for null), each a plain text; unknown
  // and repeated keys are errors. `visit(key, value)` sees each pair.
  template <typename Visit>
  void mapping(const YNode& node, std::string_view where, const std::vector<std::string_view>& known,
               Visit&& visit) {
    if (failed() || node.isNull()) return;
    if (!node.isMap()) return fail(where, "not a mapping");
    std::vector<std::string> seen;
    // Steps over key and value pairs; the test of failed() ends the loop after a visit that
    // reported a problem.
    for (size_t i = 0; i + 1 < node.items.size() && !failed(); i += 2) {
      if (!node.items[i].isScalar()) return fail(where, "a key that is not plain text");
      const std::string& key = node.items[i].text;
      // Builds the dotted name used in messages: "cert_file" in "tls_server_config" becomes
      // "tls_server_config.cert_file", while a top-level key stands alone.
      const std::string full = where.empty() ? key : std::string(where) + "." + key;
      // An empty `known` list accepts any key; header and user names come from the file itself and
      // cannot be listed beforehand.
      if (!known.empty() && std::find(known.begin(), known.end(), key) == known.end())
        return fail(full, "unknown key");
      for (const auto& s : seen)
        if (s == key) return fail(full, "given twice");
      seen.push_back(key);
      visit(key, full, node.items[i + 1]);
    }
  }

  // A single text value ("" for null).
  std::string text(const YNode& node, std::string_view key) {
    // The same "" comes back for null, for an empty text and after a problem, so callers check
    // failed() before they treat it as "not set".
    if (failed() || node.isNull()) return {};
    if (!node.isScalar()) {
      fail(key, "not a single value");
      return {};
    }
    return node.text;
  }

  // A file path, anchored at the web configuration's directory when relative.
  std::string path(const YNode& node, std::string_view key) {
    std::string p = text(node, key);
    if (p.empty() || failed()) return p;
    // System calls end a path at its first NUL byte, so a path holding one would name a different
    // file than the text shows.
    if (p.size() > kMaxPathLength || p.find('\0') != std::string::npos) {
      fail(key, "not a usable file path");
      return {};
    }
    if (p[0] == '/') return p;
    if (path_.find('/') == std::string::npos) return p;  // beside a file named relative to the working directory
    const std::string dir = pathDir(path_);
    // With the configuration at /etc/q/web.yaml, "tls/a.pem" becomes /etc/q/tls/a.pem. A directory
    // that already ends in "/" gets no second one.
    return dir.ends_with('/') ? dir + p : dir + "/" + p;
  }

 private:
  std::string path_;
  Error err_;
};

// The characters HTTP allows in a token, the form a header name must have.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool hasControl(std::string_view s, bool tabAllowed) {
  // The bytes are taken as unsigned; with a signed char, UTF-8 bytes from 0x80 up would be
  // negative and count as control characters.
  for (unsigned char c : s)
    if ((c < 0x20 && !(tabAllowed && c == '\t')) || c == 0x7f) return true;
  return false;
}

// An empty or null value gives the fallback, as does a refused one, but then the Reader holds the
// problem.
TLSVersion readVersion(Reader& r, const YNode& node, std::string_view key, TLSVersion fallback) {
  const std::string v = r.text(node, key);
  if (r.failed() || v.empty()) return fallback;
  if (v == "TLS12") return TLSVersion::TLS12;
  if (v == "TLS13") return TLSVersion::TLS13;
  if (v == "TLS10" || v == "TLS11") {
    r.fail(key, fmt::format("{} is not offered (TLS12 or TLS13)", v));
    return fallback;
  }
  r.fail(key, fmt::format("unknown value \"{}\" (TLS12 or TLS13)", v));
  return fallback;
}

void readTLS(Reader& r, const YNode& node, WebConfig& out) {
  static const std::vector<std::string_view> known = {"cert_file",      "key_file",           "client_auth_type",
                                                      "client_ca_file", "client_allowed_sans", "min_version",
                                                      "max_version"};
  WebTLSConfig& t = out.TLS;
  // Tells a section with at least one key from a null or empty one. A key with a null value counts
  // too, so a lone "cert_file:" turns TLS on and then fails as required.
  bool any = false;
  r.mapping(node, "tls_server_config", known, [&](const std::string& key, const std::string& full, const YNode& v) {
    any = true;
    if (key == "cert_file") {
      t.CertFile = r.path(v, full);
    } else if (key == "key_file") {
      t.KeyFile = r.path(v, full);
    } else if (key == "client_ca_file") {
      t.ClientCAFile = r.path(v, full);
    } else if (key == "client_auth_type") {
      const std::string name = r.text(v, full);
      // An empty value keeps the record's default client authentication type.
      if (r.failed() || name.empty()) return;
      for (const auto& [n, a] : kClientAuth)
        if (n == name) {
          t.ClientAuthType = a;
          return;
        }
      r.fail(full, fmt::format("unknown value \"{}\"", name));
    } else if (key == "client_allowed_sans") {
      if (v.isNull()) return;
      if (!v.isSequence()) return r.fail(full, "not a list");
      for (const auto& item : v.items) {
        std::string san = r.text(item, full);
        if (r.failed()) return;
        // A null item reads as "" without a problem, so it is refused here as an empty name.
        if (san.empty() || hasControl(san, false)) return r.fail(full, "an empty or unprintable name");
        t.ClientAllowedSANs.push_back(std::move(san));
      }
    } else if (key == "min_version") {
      t.MinVersion = readVersion(r, v, full, TLSVersion::TLS12);
    } else if (key == "max_version") {
      t.MaxVersion = readVersion(r, v, full, TLSVersion::TLS13);
    }
  });
  if (r.failed() || !any) return;  // an empty section: plain HTTP
  out.TLSEnabled = true;
  // These checks compare keys with each other, so they run after the whole section is read and the
  // order of keys in the file does not matter.
  if (t.CertFile.empty()) return r.fail("tls_server_config.cert_file", "required");
  if (t.KeyFile.empty()) return r.fail("tls_server_config.key_file", "required");
  if (t.MinVersion == TLSVersion::TLS13 && t.MaxVersion == TLSVersion::TLS12)
    return r.fail("tls_server_config", "min_version TLS13 is above max_version TLS12");
  const std::string authName(clientAuthName(t.ClientAuthType));
  if (t.verifiesClients() && t.ClientCAFile.empty())
    return r.fail("tls_server_config.client_ca_file", "required with client_auth_type " + authName);
  // A CA file without any request for certificates would have no effect, so the contradiction is
  // reported instead of ignored.
  if (!t.ClientCAFile.empty() && t.ClientAuthType == ClientAuth::NoClientCert)
    return r.fail("tls_server_config.client_ca_file",
                  "set, but client_auth_type NoClientCert asks for no client certificate");
  // Names in a certificate mean something only once the certificate is verified, so a list of
  // allowed names needs a verifying type.
  if (!t.ClientAllowedSANs.empty() && !t.verifiesClients())
    return r.fail("tls_server_config.client_allowed_sans",
                  "needs client_auth_type RequireAndVerifyClientCert or VerifyClientCertIfGiven (not " + authName +
                      ", which does not verify certificates)");
}

void readHeaders(Reader& r, const YNode& node, std::string_view where, WebConfig& out) {
  r.mapping(node, where, {}, [&](const std::string& name, const std::string& full, const YNode& v) {
    if (name.empty() || name.size() > kMaxHeaderName) return r.fail(full, "not a header name");
    for (char c : name)
      if (!isTokenChar(c)) return r.fail(full, "not a header name");
    if (isServerOwnedHeader(name)) return r.fail(full, "the server sets this header itself");
    // mapping() compares keys exactly and lets "X-Test" and "x-test" both through; header names
    // ignore case, so the pair is caught here.
    for (const auto& [n, _] : out.Headers)
      if (equalFoldASCII(n, name)) return r.fail(full, "given twice");
    // Tested before the header is added, so exactly kMaxWebHeaders are accepted.
    if (out.Headers.size() >= kMaxWebHeaders) return r.fail(full, fmt::format("more than {} headers", kMaxWebHeaders));
    std::string value = r.text(v, full);
    if (r.failed()) return;
    if (value.size() > kMaxWebHeaderValue) return r.fail(full, fmt::format("longer than {} bytes", kMaxWebHeaderValue));
    // A line break would end this header and begin another in the response; a tab is legal inside
    // a value.
    if (hasControl(value, true)) return r.fail(full, "a line break or control character in the value");
    out.Headers.emplace_back(name, std::move(value));
  });
}

void readUsers(Reader& r, const YNode& node, WebConfig& out) {
  r.mapping(node, "basic_auth_users", {}, [&](const std::string& name, const std::string& full, const YNode& v) {
    if (name.empty() || name.size() > kMaxUserName || hasControl(name, false))
      return r.fail(full, "not a usable user name");
    // Basic authentication sends "name:password" and the name ends at the first colon, so such a
    // user could never log in.
    if (name.find(':') != std::string::npos) return r.fail(full, "a user name may not hold \":\"");
    if (out.Users.size() >= kMaxWebUsers) return r.fail(full, fmt::format("more than {} users", kMaxWebUsers));
    const std::string hash = r.text(v, full);
    if (r.failed()) return;
    if (hash.empty()) return r.fail(full, "no password hash");
    // The hash is checked at load time, so a malformed one is reported with its user's key and not
    // first met at a login.
    if (Error e = checkBcryptHash(hash); !e.ok()) return r.fail(full, e.message());
    out.Users.emplace_back(name, hash);
  });
}

Result<WebConfig> parseDocument(std::string_view text, std::string_view path) {
  Result<WebConfig> out;
  out.value.Path = std::string(path);
  Reader r(path);
  std::istringstream in{std::string(text)};
  YAML::Parser parser(in);
  TreeBuilder tree;
  if (!parser.HandleNextDocument(tree)) return out;  // no document: plain HTTP
  // A second builder leaves the first tree untouched; its content is not used, only the fact that
  // another document exists.
  TreeBuilder second;
  if (parser.HandleNextDocument(second)) {
    r.failFile("more than one YAML document");
    out.error = r.error();
    return out;
  }
  const YNode& root = tree.root;
  static const std::vector<std::string_view> known = {"tls_server_config", "http_server_config",
                                                      "basic_auth_users"};
  // Reported first because mapping() would name the problem with an empty key. The failure then
  // makes the mapping() call below do nothing; a null root passes and gives plain HTTP.
  if (!root.isNull() && !root.isMap()) {
    r.failFile("not a mapping of tls_server_config, http_server_config and basic_auth_users");
  }
  r.mapping(root, "", known, [&](const std::string& key, const std::string&, const YNode& v) {
    if (key == "tls_server_config") {
      readTLS(r, v, out.value);
    } else if (key == "http_server_config") {
      // "headers" is the only key accepted here, so the callback need not look at its name.
      r.mapping(v, "http_server_config", {"headers"}, [&](const std::string&, const std::string& full,
                                                         const YNode& h) { readHeaders(r, h, full, out.value); });
    } else if (key == "basic_auth_users") {
      readUsers(r, v, out.value);
    }
  });
  // The sections fill the record as they are read, so after a problem it may be half set, even
  // with TLSEnabled true. It is replaced by a fresh one that keeps the path.
  if (r.failed()) {
    out.error = r.error();
    out.value = WebConfig{};
    out.value.Path = std::string(path);
  }
  return out;
}

}  // namespace

std::string_view clientAuthName(ClientAuth a) {
  for (const auto& [n, v] : kClientAuth)
    if (v == a) return n;
  // Reached only for a value outside the table.
  return "NoClientCert";
}

// Ignores case, so "content-length" is refused like "Content-Length".
bool isServerOwnedHeader(std::string_view name) {
  for (std::string_view owned : kServerOwned)
    if (equalFoldASCII(owned, name)) return true;
  return false;
}

Result<WebConfig> ParseWebConfig(std::string_view text, std::string_view path) {
  // yaml-cpp reports malformed input (and nesting deeper than it allows) by
  // throwing; nothing of it leaves this function.
  try {
    // ParseStop has no base class and needs its own handler. YAML::Exception derives from
    // std::exception, so its handler must come first or the line and column would be lost.
    return parseDocument(text, path);
  } catch (const ParseStop& stop) {
    Result<WebConfig> out;
    out.value.Path = std::string(path);
    out.error = errorf("web config {}: {}", path, stop.message);
    return out;
  } catch (const YAML::Exception& e) {
    Result<WebConfig> out;
    out.value.Path = std::string(path);
    // A null mark carries no position, so the message goes without one.
    if (e.mark.is_null())
      out.error = errorf("web config {}: {}", path, e.msg);
    else
      out.error = errorf("web config {}: line {} column {}: {}", path, e.mark.line + 1, e.mark.column + 1, e.msg);
    return out;
  } catch (const std::exception& e) {
    Result<WebConfig> out;
    out.value.Path = std::string(path);
    out.error = errorf("web config {}: {}", path, e.what());
    return out;
  } catch (...) {
    Result<WebConfig> out;
    out.value.Path = std::string(path);
    out.error = errorf("web config {}: unreadable", path);
    return out;
  }
}

Result<WebConfig> LoadWebConfig(const std::string& path) {
  Result<WebConfig> out;
  out.value.Path = path;
  int fd;
  do {
    // O_NONBLOCK keeps the open of a FIFO without a writer from waiting forever, O_NOCTTY keeps a
    // terminal from becoming the controlling one, and O_CLOEXEC closes the descriptor in programs
    // the agent runs.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    out.error = errorf("web config {}: open: {}", path, systemMessage(errno));
    return out;
  }
  struct stat st {};
  std::string text;
  Error err;
  // Examines the open descriptor and not the path, so the file checked is the one read below.
  if (::fstat(fd, &st) != 0) {
    err = errorf("web config {}: stat: {}", path, systemMessage(errno));
  } else if (!S_ISREG(st.st_mode)) {
    err = errorf("web config {}: not a regular file", path);
  } else if (static_cast<uint64_t>(st.st_size) > kMaxWebConfigBytes) {
    err = errorf("web config {}: larger than {} bytes", path, kMaxWebConfigBytes);
  } else {
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = errorf("web config {}: read: {}", path, systemMessage(errno));
        break;
      }
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
      // The file may grow after fstat, so the limit is tested again on what was read; the text
      // passes it by at most one buffer before the loop ends.
      if (text.size() > kMaxWebConfigBytes) {
        err = errorf("web config {}: larger than {} bytes", path, kMaxWebConfigBytes);
        break;
      }
    }
  }
  ::close(fd);
  // A partly read text is never parsed: cut at the wrong place, it could still be valid YAML with
  // settings missing.
  if (!err.ok()) {
    out.error = err;
    return out;
  }
  return ParseWebConfig(text, path);
}

}  // namespace qv

/*
 * Checks how the YAML web configuration becomes a WebConfig holding TLS settings, response headers
 * and users, and which message each bad input gives. Most tests hand text straight to
 * ParseWebConfig, whose path argument supplies the name in messages and the base for relative
 * paths. LoadWebConfig adds the checks on the file itself, and LoadConfig reaches the same code
 * through the settings key server.webConfigFile. Accepted texts go through parseOk, while refused
 * ones are compared with the complete message. The size and count limits are tried at the limit
 * and one step beyond.
 */
#include "config/web_config.h"

#include <crypt.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "config/config.h"
#include "base/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Makes a bcrypt hash at cost 4, the lowest that bcrypt allows, to keep the tests quick. With no
// random bytes passed in, the library draws the salt from the system, so the hash differs from run
// to run and tests must build their expectations from kHash.
std::string bcryptOf(const std::string& password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(crypt_gensalt_rn("$2y$", 4, nullptr, 0, setting, sizeof setting), nullptr);
  // The work area has to start zeroed, and the result points into it, so the hash is copied into a
  // string before the function returns. A failed crypt gives an empty string.
  crypt_data data{};
  const char* out = crypt_rn(password.c_str(), setting, &data, sizeof data);
  return out ? std::string(out) : std::string();
}

// Computed once, before the tests run. Its first seven characters are the prefix and cost,
// "$2y$04$", which the error table below cuts off with substr(7).
const std::string kHash = bcryptOf("s3cret");
const std::string kPath = "/etc/qv/web.yml";

// Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
// After a parse error the caller therefore still goes on with the returned config, and the text is
// printed to show which input failed.
WebConfig parseOk(const std::string& text) {
  auto [web, err] = ParseWebConfig(text, kPath);
  EXPECT_TRUE(err.ok()) << err.message() << "\n" << text;
  EXPECT_EQ(web.Path, kPath);
  return web;
}

TEST(WebConfig, FullFileInTheExporterLayout) {
  // One text mixes the forms the parser has to accept: absolute and relative paths, a block list,
  // a header value containing a semicolon, and a quoted user name with a space in it.
  const WebConfig w = parseOk(
      "tls_server_config:\n"
      "  cert_file: /etc/qv/server.crt\n"
      "  key_file: server.key\n"
      "  client_auth_type: RequireAndVerifyClientCert\n"
      "  client_ca_file: ca/clients.pem\n"
      "  client_allowed_sans:\n"
      "    - scraper.example.net\n"
      "    - 192.0.2.7\n"
      "  min_version: TLS13\n"
      "  max_version: TLS13\n"
      "http_server_config:\n"
      "  headers:\n"
      "    Strict-Transport-Security: max-age=31536000; includeSubDomains\n"
      "    X-Frame-Options: deny\n"
      "basic_auth_users:\n"
      "  prometheus: " + kHash + "\n"
      "  'grafana agent': \"" + kHash + "\"\n");
  EXPECT_TRUE(w.TLSEnabled);
  EXPECT_FALSE(w.plain());
  EXPECT_EQ(w.TLS.CertFile, "/etc/qv/server.crt");
  // The file gives only server.key, which is joined to the directory of kPath, /etc/qv.
  EXPECT_EQ(w.TLS.KeyFile, "/etc/qv/server.key");
  EXPECT_EQ(w.TLS.ClientCAFile, "/etc/qv/ca/clients.pem");
  EXPECT_EQ(w.TLS.ClientAuthType, ClientAuth::RequireAndVerifyClientCert);
  EXPECT_EQ(w.TLS.ClientAllowedSANs, (std::vector<std::string>{"scraper.example.net", "192.0.2.7"}));
  EXPECT_EQ(w.TLS.MinVersion, TLSVersion::TLS13);
  EXPECT_EQ(w.TLS.MaxVersion, TLSVersion::TLS13);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Headers and users are compared as lists of pairs, so they must also keep the order of the
  // file.
  EXPECT_EQ(w.Headers, (Pairs{{"Strict-Transport-Security", "max-age=31536000; includeSubDomains"},
                              {"X-Frame-Options", "deny"}}));
  EXPECT_EQ(w.Users, (Pairs{{"prometheus", kHash}, {"grafana agent", kHash}}));
}

TEST(WebConfig, SectionsThatAreEmptyOrAbsentArePlainHTTP) {
  // An empty tls_server_config counts as absent and does not ask for a certificate. As soon as it
  // holds one key, cert_file is required, as the error table further down shows.
  for (const char* text : {"", "# nothing\n", "tls_server_config:\n", "tls_server_config: {}\n",
                                 "http_server_config:\n  headers: {}\n", "basic_auth_users: ~\n", "---\n"}) {
    SCOPED_TRACE(text);
    const WebConfig w = parseOk(text);
    EXPECT_TRUE(w.plain());
    EXPECT_FALSE(w.TLSEnabled);
  }
}

TEST(WebConfig, EachAuthTypeAndTheVersionDefaults) {
  struct Case {
    std::string name;
    ClientAuth want;
    bool needsCA;
  } cases[] = {
      {"NoClientCert", ClientAuth::NoClientCert, false},
      {"RequestClientCert", ClientAuth::RequestClientCert, false},
      {"RequireAnyClientCert", ClientAuth::RequireAnyClientCert, false},
      {"VerifyClientCertIfGiven", ClientAuth::VerifyClientCertIfGiven, true},
      {"RequireAndVerifyClientCert", ClientAuth::RequireAndVerifyClientCert, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = "tls_server_config:\n  cert_file: c.pem\n  key_file: k.pem\n  client_auth_type: " + c.name + "\n";
    // The CA file is added only for the two types that verify certificates. They are refused
    // without it, and NoClientCert is refused with it, so one text for all five would not parse.
    if (c.needsCA) text += "  client_ca_file: ca.pem\n";
    const WebConfig w = parseOk(text);
    EXPECT_EQ(w.TLS.ClientAuthType, c.want);
    // Checks the way back too: the name printed for the enum value must be the one the file uses.
    EXPECT_EQ(clientAuthName(c.want), c.name);
    EXPECT_EQ(w.TLS.verifiesClients(), c.needsCA);
    // The text names no versions, so these are the defaults, TLS 1.2 up to TLS 1.3.
    EXPECT_EQ(w.TLS.MinVersion, TLSVersion::TLS12);
    EXPECT_EQ(w.TLS.MaxVersion, TLSVersion::TLS13);
  }
}

// The directory part of the file's path is put in front as plain text, and ".." is not resolved:
// /etc/qv/web.yml with ../k.pem gives /etc/qv/../k.pem. A bare web.yml has no directory part, so
// the paths stay as written.
TEST(WebConfig, RelativePathsStartAtTheFilesDirectory) {
  const std::string text = "tls_server_config:\n  cert_file: c.pem\n  key_file: ../k.pem\n";
  struct Case {
    std::string path, cert, key;
  } cases[] = {
      {"/etc/qv/web.yml", "/etc/qv/c.pem", "/etc/qv/../k.pem"},
      {"/web.yml", "/c.pem", "/../k.pem"},
      {"conf/web.yml", "conf/c.pem", "conf/../k.pem"},
      {"web.yml", "c.pem", "../k.pem"},
  };
  for (const auto& c : cases) {
    auto [w, err] = ParseWebConfig(text, c.path);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(w.TLS.CertFile, c.cert) << c.path;
    EXPECT_EQ(w.TLS.KeyFile, c.key) << c.path;
  }
}

TEST(WebConfig, BadFilesNameTheFileAndTheKey) {
  // A valid section that many rows extend by a line or two, so that the added lines are the only
  // thing wrong.
  const std::string tls = "tls_server_config:\n  cert_file: c.pem\n  key_file: k.pem\n";
  const std::string p = "web config " + kPath + ": ";
  // The two altered hashes each aim at one check. Cutting kHash to 59 characters leaves it one
  // short, while swapping its first seven characters for "$2y$31$" keeps the length at 60, so only
  // the cost is wrong. X-A followed by x-a shows that header names are compared without regard to
  // case. The \r\n in the header value is an escape that YAML decodes, so the parser sees a real
  // line break.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"- a\n- b\n", p + "not a mapping of tls_server_config, http_server_config and basic_auth_users"},
      {"plain text\n", p + "not a mapping of tls_server_config, http_server_config and basic_auth_users"},
      {"tls_config:\n  cert_file: x\n", p + "tls_config: unknown key"},
      {"tls_server_config: yes\n", p + "tls_server_config: not a mapping"},
      {tls + "  client_auth_type: Foo\n", p + "tls_server_config.client_auth_type: unknown value \"Foo\""},
      {tls + "  client_auth_type: requireandverifyclientcert\n",
       p + "tls_server_config.client_auth_type: unknown value \"requireandverifyclientcert\""},
      {tls + "  client_auth_type: [NoClientCert]\n", p + "tls_server_config.client_auth_type: not a single value"},
      {tls + "  cipher_suites: [TLS_AES_128_GCM_SHA256]\n", p + "tls_server_config.cipher_suites: unknown key"},
      {tls + "  cert_file: again.pem\n", p + "tls_server_config.cert_file: given twice"},
      {"tls_server_config:\n  key_file: k.pem\n", p + "tls_server_config.cert_file: required"},
      {"tls_server_config:\n  cert_file: c.pem\n  key_file:\n", p + "tls_server_config.key_file: required"},
      {"tls_server_config:\n  client_auth_type: NoClientCert\n", p + "tls_server_config.cert_file: required"},
      {tls + "  min_version: TLS11\n", p + "tls_server_config.min_version: TLS11 is not offered (TLS12 or TLS13)"},
      {tls + "  max_version: TLS14\n", p + "tls_server_config.max_version: unknown value \"TLS14\" (TLS12 or TLS13)"},
      {tls + "  min_version: TLS13\n  max_version: TLS12\n",
       p + "tls_server_config: min_version TLS13 is above max_version TLS12"},
      {tls + "  client_auth_type: RequireAndVerifyClientCert\n",
       p + "tls_server_config.client_ca_file: required with client_auth_type RequireAndVerifyClientCert"},
      {tls + "  client_auth_type: VerifyClientCertIfGiven\n",
       p + "tls_server_config.client_ca_file: required with client_auth_type VerifyClientCertIfGiven"},
      {tls + "  client_ca_file: ca.pem\n",
       p + "tls_server_config.client_ca_file: set, but client_auth_type NoClientCert asks for no client certificate"},
      {tls + "  client_auth_type: RequireAnyClientCert\n  client_allowed_sans: [a.example]\n",
       p + "tls_server_config.client_allowed_sans: needs client_auth_type RequireAndVerifyClientCert or "
           "VerifyClientCertIfGiven (not RequireAnyClientCert, which does not verify certificates)"},
      {tls + "  client_auth_type: VerifyClientCertIfGiven\n  client_ca_file: ca.pem\n  client_allowed_sans: a.example\n",
       p + "tls_server_config.client_allowed_sans: not a list"},
      {tls + "  client_auth_type: VerifyClientCertIfGiven\n  client_ca_file: ca.pem\n  client_allowed_sans: ['']\n",
       p + "tls_server_config.client_allowed_sans: an empty or unprintable name"},
      {"http_server_config:\n  http2: true\n", p + "http_server_config.http2: unknown key"},
      {"http_server_config:\n  headers: [a]\n", p + "http_server_config.headers: not a mapping"},
      {"http_server_config:\n  headers:\n    Content-Length: '5'\n",
       p + "http_server_config.headers.Content-Length: the server sets this header itself"},
      {"http_server_config:\n  headers:\n    transfer-encoding: chunked\n",
       p + "http_server_config.headers.transfer-encoding: the server sets this header itself"},
      {"http_server_config:\n  headers:\n    Connection: close\n",
       p + "http_server_config.headers.Connection: the server sets this header itself"},
      {"http_server_config:\n  headers:\n    WWW-Authenticate: Basic\n",
       p + "http_server_config.headers.WWW-Authenticate: the server sets this header itself"},
      {"http_server_config:\n  headers:\n    'Bad Name': x\n", p + "http_server_config.headers.Bad Name: not a header name"},
      {"http_server_config:\n  headers:\n    X-A: a\n    x-a: b\n", p + "http_server_config.headers.x-a: given twice"},
      {"http_server_config:\n  headers:\n    X-A: \"a\\r\\nX-Injected: 1\"\n",
       p + "http_server_config.headers.X-A: a line break or control character in the value"},
      {"http_server_config:\n  headers:\n    X-A: {b: c}\n", p + "http_server_config.headers.X-A: not a single value"},
      {"basic_auth_users:\n  alice: plaintext\n",
       p + "basic_auth_users.alice: not a bcrypt hash (it must start with $2a$, $2b$ or $2y$)"},
      {"basic_auth_users:\n  alice: '" + kHash.substr(0, 59) + "'\n",
       p + "basic_auth_users.alice: not a bcrypt hash (59 characters, a bcrypt hash has 60)"},
      {"basic_auth_users:\n  alice: '$2y$31$" + kHash.substr(7) + "'\n",
       p + "basic_auth_users.alice: bcrypt cost 31 is outside 4 to 16"},
      {"basic_auth_users:\n  alice:\n", p + "basic_auth_users.alice: no password hash"},
      {"basic_auth_users:\n  'a:b': '" + kHash + "'\n", p + "basic_auth_users.a:b: a user name may not hold \":\""},
      {"basic_auth_users:\n  alice: '" + kHash + "'\n  alice: '" + kHash + "'\n",
       p + "basic_auth_users.alice: given twice"},
      {"basic_auth_users: [alice]\n", p + "basic_auth_users: not a mapping"},
      {"a: 1\n---\nb: 2\n", p + "more than one YAML document"},
      {",-", p + "more than one YAML document"},
      {"basic_auth_users:\n  a: &h x\n  b: *h\n", p + "line 3 column 6: aliases are not supported"},
      {"tls_server_config:\n  cert_file: [unclosed\n", p + "line 3 column 1: end of sequence flow not found"},
      {"{a: b, a\n", p + "line 2 column 1: end of map flow not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [w, err] = ParseWebConfig(c.text, kPath);
    // Stops at the first text that is wrongly accepted, as there would be no message to compare.
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.message(), c.error);
    // A refused text must not leave a half-filled config behind, even when its earlier sections
    // were valid.
    EXPECT_TRUE(w.plain());
    // A hash never appears in a message.
    EXPECT_EQ(err.message().find(kHash.substr(7)), std::string::npos);
  }
}

TEST(WebConfig, HeaderAndUserLimitsAtTheirEdges) {
  // Builds n headers named X-H0, X-H1 and so on, each with a value of valueLen bytes, so that one
  // helper serves both the count limit and the length limit.
  auto headers = [](size_t n, size_t valueLen) {
    std::string t = "http_server_config:\n  headers:\n";
    for (size_t i = 0; i < n; ++i) t += "    X-H" + std::to_string(i) + ": '" + std::string(valueLen, 'v') + "'\n";
    return t;
  };
  EXPECT_TRUE(ParseWebConfig(headers(kMaxWebHeaders - 1, 1), kPath).ok());
  EXPECT_EQ(parseOk(headers(kMaxWebHeaders, 1)).Headers.size(), kMaxWebHeaders);
  // Numbering starts at 0, so the 65th header, the first one over the limit of 64, is X-H64, and
  // the message names it.
  EXPECT_EQ(ParseWebConfig(headers(kMaxWebHeaders + 1, 1), kPath).error.message(),
            "web config " + kPath + ": http_server_config.headers.X-H64: more than 64 headers");
  EXPECT_TRUE(ParseWebConfig(headers(1, kMaxWebHeaderValue - 1), kPath).ok());
  // Exactly 4096 bytes of value pass although the name comes on top, so the limit applies to the
  // value alone.
  EXPECT_EQ(parseOk(headers(1, kMaxWebHeaderValue)).Headers[0].second.size(), kMaxWebHeaderValue);
  EXPECT_EQ(ParseWebConfig(headers(1, kMaxWebHeaderValue + 1), kPath).error.message(),
            "web config " + kPath + ": http_server_config.headers.X-H0: longer than 4096 bytes");

  // The users share one hash because only their names have to differ; a fresh hash for each would
  // just cost time.
  auto users = [](size_t n) {
    std::string t = "basic_auth_users:\n";
    for (size_t i = 0; i < n; ++i) t += "  u" + std::to_string(i) + ": '" + kHash + "'\n";
    return t;
  };
  EXPECT_EQ(parseOk(users(kMaxWebUsers)).Users.size(), kMaxWebUsers);
  // Counted from 0 again: u128 is the 129th user.
  EXPECT_EQ(ParseWebConfig(users(kMaxWebUsers + 1), kPath).error.message(),
            "web config " + kPath + ": basic_auth_users.u128: more than 128 users");
}

TEST(WebConfig, NodeLimitAtItsEdges) {
  // The comma after the last scalar is allowed in a YAML flow sequence and adds no node, so
  // flow(n) makes n scalars plus the sequence, n + 1 nodes in all.
  auto flow = [](size_t scalars) {
    std::string t = "[";
    for (size_t i = 0; i < scalars; ++i) t += "a,";
    return t + "]";
  };
  const std::string notMap =
      "web config " + kPath + ": not a mapping of tls_server_config, http_server_config and basic_auth_users";
  // The sequence itself is one node.
  EXPECT_EQ(ParseWebConfig(flow(kMaxYAMLNodes - 2), kPath).error.message(), notMap);
  // 99999 scalars and their sequence make exactly 100000 nodes. The text is still refused for not
  // being a mapping, but that message proves that it got past the node limit. One scalar more
  // makes 100001, and the limit is reported instead.
  EXPECT_EQ(ParseWebConfig(flow(kMaxYAMLNodes - 1), kPath).error.message(), notMap);
  EXPECT_EQ(ParseWebConfig(flow(kMaxYAMLNodes), kPath).error.message(),
            "web config " + kPath + ": more than 100000 YAML nodes");
}

TEST(WebConfig, DeepNestingIsAnErrorNotACrash) {
  // A parser that calls itself once per level could run out of stack on input like this. The texts
  // must come back as ordinary errors, and only the start of the message is checked, as the reason
  // may differ between them.
  for (const std::string& text : {std::string(100000, '['), std::string(100000, '{'), std::string(50000, '-') + " a"}) {
    auto [w, err] = ParseWebConfig(text, kPath);
    EXPECT_FALSE(err.ok());
    EXPECT_EQ(err.message().rfind("web config " + kPath + ": ", 0), 0u) << err.message();
  }
}

using qv::testing::TempDir;

TEST(WebConfig, LoadReadsOnlyRegularFilesOfBoundedSize) {
  TempDir dir;
  const std::string good = dir.write("web.yml", "basic_auth_users:\n  alice: '" + kHash + "'\n");
  auto [w, err] = LoadWebConfig(good);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(w.Users.size(), 1u);

  const std::string missing = dir.str("missing.yml");
  EXPECT_EQ(LoadWebConfig(missing).error.message(), "web config " + missing + ": open: no such file or directory");
  // A directory exists and can be opened for reading, so it has to be refused by its type.
  EXPECT_EQ(LoadWebConfig(dir.str()).error.message(), "web config " + dir.str() + ": not a regular file");
  const std::string fifo = dir.str("fifo");
  // Opening a FIFO for reading normally waits for a writer, and there is none here. If the loader
  // opened it in that way before looking at its type, this test would hang instead of failing.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(LoadWebConfig(fifo).error.message(), "web config " + fifo + ": not a regular file");

  // At the size limit the file is read; one byte beyond, it is refused.
  std::string atLimit = "# " + std::string(kMaxWebConfigBytes - 3, 'x') + "\n";
  // Two bytes of "# ", the filler and one newline add up to the limit. The whole text is a YAML
  // comment, so it parses as an empty configuration and only its size matters.
  ASSERT_EQ(atLimit.size(), kMaxWebConfigBytes);
  EXPECT_TRUE(LoadWebConfig(dir.write("limit.yml", atLimit)).ok());
  const std::string big = dir.write("big.yml", atLimit + "\n");
  EXPECT_EQ(LoadWebConfig(big).error.message(), "web config " + big + ": larger than 1048576 bytes");

  // Root may read a file whatever its mode, so the permission error can be provoked only as
  // another user.
  if (geteuid() != 0) {
    const std::string locked = dir.write("locked.yml", "");
    chmod(locked.c_str(), 0);
    EXPECT_EQ(LoadWebConfig(locked).error.message(), "web config " + locked + ": open: permission denied");
  }
}

TEST(WebConfig, SettingsKeyLoadsTheFileAtStart) {
  TempDir dir;
  // The certificate and key named here are never created, so loading the settings succeeds without
  // those files being present.
  const std::string web = dir.write("web.yml", "tls_server_config:\n  cert_file: c.pem\n  key_file: k.pem\n");
  const std::string settings = dir.write("s.yaml", "server:\n  webConfigFile: " + web + "\n");
  auto [cfg, err] = LoadConfig(settings);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(cfg.WebConfigFile, web);
  EXPECT_TRUE(cfg.Web.TLSEnabled);
  // The relative name in the web file has become a path in that file's directory by the time the
  // settings are loaded.
  EXPECT_EQ(cfg.Web.TLS.CertFile, dir.str("c.pem"));
  // The member appears in the JSON once the key is set; the last check of this test shows that it
  // is left out otherwise.
  EXPECT_NE(json::encode(cfg).find("\"WebConfigFile\""), std::string::npos);

  const std::string bad = dir.write("bad.yml", "tls_server_config:\n  client_auth_type: Foo\n");
  // A fault in the web file makes loading the settings fail, and its message comes through
  // unchanged: it names the web file, not inline.yaml.
  auto [cfg2, err2] = LoadConfigText("server:\n  webConfigFile: " + bad + "\n", "inline.yaml");
  EXPECT_EQ(err2.message(), "web config " + bad + ": tls_server_config.client_auth_type: unknown value \"Foo\"");

  // Without the key nothing is read and the documents keep their members.
  auto [plain, err3] = LoadConfigText("server:\n  listenAddress: 127.0.0.1:1\n", "inline.yaml");
  ASSERT_TRUE(err3.ok());
  EXPECT_TRUE(plain.Web.plain());
  EXPECT_EQ(json::encode(plain).find("WebConfigFile"), std::string::npos);
}

}  // namespace
}  // namespace qv

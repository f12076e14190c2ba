// Certificates made for a test by the openssl command in a temporary
// directory: a server CA and the server's certificate for 127.0.0.1 and
// localhost, a client CA with clients of several kinds, and a stranger CA.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/process.h"

namespace qv::testing {

class TestCerts {
 public:
  TestCerts() {
    char tmpl[] = "/tmp/qv-certs-XXXXXX";
    dir = mkdtemp(tmpl);
    ca("server-ca");
    ca("client-ca");
    ca("stranger-ca");
    leaf("server", "server-ca", "subjectAltName=IP:127.0.0.1,DNS:localhost", "1");
    leaf("other-server", "server-ca", "subjectAltName=IP:127.0.0.1,DNS:localhost", "1");
    leaf("client", "client-ca", "subjectAltName=DNS:scraper.test,IP:192.0.2.7", "1");
    leaf("client-other", "client-ca", "subjectAltName=DNS:other.test", "1");
    leaf("client-ip", "client-ca", "subjectAltName=IP:192.0.2.7", "1");
    leaf("client-expired", "client-ca", "subjectAltName=DNS:scraper.test", "-1");
    leaf("client-stranger", "stranger-ca", "subjectAltName=DNS:scraper.test", "1");
  }
  ~TestCerts() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // "<dir>/<name>.pem" and "<dir>/<name>.key".
  std::string pem(const std::string& name) const { return dir + "/" + name + ".pem"; }
  std::string key(const std::string& name) const { return dir + "/" + name + ".key"; }

  // Runs openssl with `args`; fails the test on an error.
  void openssl(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions opts;
    opts.timeout = std::chrono::seconds(60);
    ProcessResult r = runProcess(argv, opts);
    ASSERT_TRUE(r.error.ok()) << r.error.message() << ": " << r.output;
  }

  std::string dir;

 private:
  void ca(const std::string& name) {
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key(name),
             "-out", pem(name), "-subj", "/CN=" + name, "-days", "2"});
  }
  // A certificate signed by `issuer`, valid for `days` (negative: already expired).
  void leaf(const std::string& name, const std::string& issuer, const std::string& san, const std::string& days) {
    const std::string csr = dir + "/" + name + ".csr";
    const std::string ext = dir + "/" + name + ".ext";
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key(name), "-out",
             csr, "-subj", "/CN=" + name});
    FILE* f = std::fopen(ext.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "%s\n", san.c_str());
    std::fclose(f);
    openssl({"x509", "-req", "-in", csr, "-CA", pem(issuer), "-CAkey", key(issuer), "-CAcreateserial", "-days", days,
             "-extfile", ext, "-out", pem(name)});
  }
};

}  // namespace qv::testing

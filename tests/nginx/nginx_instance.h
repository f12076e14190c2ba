// A private nginx for tests: its own prefix in a temporary directory, one
// server on a free 127.0.0.1 port with a stub_status page, health pages and
// the generated directory included, run in the foreground as our child.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/http_client.h"
#include "base/process.h"
#include "base/temp_dir.h"

namespace qv::testing {

namespace fs = std::filesystem;

inline constexpr const char* kNginx = "/usr/sbin/nginx";

inline void writeFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A port on 127.0.0.1 that was free a moment ago.
inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A location file for the generated directory answering `body` at /version.
inline std::string versionConf(const std::string& body) {
  return "location = /version { default_type text/plain; return 200 \"" + body + "\\n\"; }\n";
}

class NginxInstance {
 public:
  // `root` holds the prefix; the generated directory is root/generated.
  // `mainLines` go first in nginx.conf (load_module), `serverLines` at the end
  // of the server block.
  explicit NginxInstance(const fs::path& root, const std::string& mainLines = "", const std::string& serverLines = "")
      : root_(root), port_(freePort()) {
    fs::create_directories(root_ / "generated");
    fs::create_directories(root_ / "logs");
    writeFile(root_ / "generated" / "version.conf", versionConf("v1"));
    std::string r = root_.string();
    writeFile(root_ / "nginx.conf",
              mainLines +
              "daemon off;\n"
              "worker_processes 1;\n"
              "pid " + r + "/nginx.pid;\n"
              "error_log " + r + "/logs/error.log;\n"
              "events { worker_connections 64; }\n"
              "http {\n"
              "  access_log " + r + "/logs/access.log;\n"
              "  client_body_temp_path " + r + "/tmp_body;\n"
              "  proxy_temp_path " + r + "/tmp_proxy;\n"
              "  fastcgi_temp_path " + r + "/tmp_fastcgi;\n"
              "  uwsgi_temp_path " + r + "/tmp_uwsgi;\n"
              "  scgi_temp_path " + r + "/tmp_scgi;\n"
              "  server {\n"
              "    listen 127.0.0.1:" + std::to_string(port_) + ";\n"
              "    location = /nginx_status { stub_status; }\n"
              "    location = /healthz { default_type text/plain; return 200 \"ok\\n\"; }\n"
              "    location = /unhealthy { return 503; }\n"
              "    location = /old-health { return 301 /healthz; }\n"
              "    include " + r + "/generated/*.conf;\n" +
              serverLines +
              "  }\n"
              "}\n");
  }

  ~NginxInstance() { stop(); }

  // The nginx command line with this instance's prefix, plus `extra`.
  std::vector<std::string> command(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {kNginx, "-p", root_.string() + "/", "-c", (root_ / "nginx.conf").string(),
                                     "-e", (root_ / "logs" / "error.log").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  std::vector<std::string> testCommand() const { return command({"-t"}); }
  std::vector<std::string> reloadCommand() const { return command({"-s", "reload"}); }

  // Starts nginx and waits until it answers; false when it does not come up.
  bool start() {
    auto [child, err] = qv::ChildProcess::start(command());
    if (!err.ok()) return false;
    child_ = std::move(child);
    for (int i = 0; i < 200; i++) {
      auto [resp, e] = qv::httpGet(url("/healthz"), {.timeout = std::chrono::milliseconds(500)});
      if (e.ok() && resp.statusCode == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  // Kills the master and its workers (one process group), reaps the master
  // and waits (up to 5 s) until the port refuses connections: a killed worker
  // may still hold the listening socket for a moment after the master is gone.
  void stop() {
    if (child_) {
      child_->kill();
      child_->wait();
      child_.reset();
      for (int i = 0; i < 200 && accepting(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }

  // GET of `path`; the body, or "" on any failure.
  std::string get(const std::string& path) const {
    auto [resp, err] = qv::httpGet(url(path), {.timeout = std::chrono::milliseconds(2000)});
    return !err.ok() ? std::string() : resp.body;
  }

  // Waits until GET `path` answers exactly `body` (a reload takes effect
  // asynchronously); true when it did within a few seconds.
  bool waitFor(const std::string& path, const std::string& body) const {
    for (int i = 0; i < 200; i++) {
      if (get(path) == body) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  // True when a TCP connection to the port is accepted.
  bool accepting() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  fs::path generatedDir() const { return root_ / "generated"; }
  int port() const { return port_; }

 private:
  fs::path root_;
  int port_;
  std::unique_ptr<qv::ChildProcess> child_;
};

}  // namespace qv::testing

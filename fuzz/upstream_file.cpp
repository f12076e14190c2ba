// Upstream definition files: arbitrary bytes as one file, then the URL rule
// and request check over every peer found.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/http_client.h"
#include "memory_file.h"
#include "observers/upstreams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::fuzz::MemoryFile file("upstream.yaml", data, size);
  if (file.fd() < 0) return 0;
  qv::UpstreamInventory u = qv::parseUpstreamFile(file.path());
  if (!u.Peers.empty() && !u.HealthEnabled) std::abort();
  for (const auto& p : u.Peers) {
    if (p.Peer.empty() || p.Peer == "[]") std::abort();
    std::string url = qv::peerHealthURL(p.Peer, u.HealthPath);
    // Always a scheme; a bare "http://" peer loses its slashes to the health path.
    if (url.rfind("http:", 0) != 0 && url.rfind("https:", 0) != 0) std::abort();
    (void)qv::checkHTTPURL(url);
  }
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string cut = qv::stripComment(text);
  if (text.compare(0, cut.size(), cut) != 0) std::abort();
  (void)qv::yamlVal(cut);
  return 0;
}

/*
 * Refuses control requests that a page of another site may have sent, and judges whether a listen
 * address is loopback only. guardControlRoute asks controlRequestRefusal before it runs the
 * wrapped handler. That function takes the authority the client addressed from the target or Host,
 * turns it into an origin with originText and compares it with what normalOrigin makes of each
 * Origin field. Both sides go through parseAuthority, so letter case and a spelled-out default
 * port make no difference. listensOnLoopback may wait on the system's name resolver, whereas the
 * check of a request looks no names up.
 */
#include "api/request_guard.h"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <utility>

#include "api/listen_address.h"
#include "api/writers.h"
#include "base/strings.h"

namespace qv::http {

namespace {

// The host and port of an authority ("host", "host:port", "[v6]:port"), the
// host in small letters; nullopt for anything else (user information, a
// path, blanks, a bad port).
struct Authority {
  std::string host;
  // The host is kept without its brackets; this lets originText put them back.
  bool bracketed = false;
  std::optional<uint16_t> port;  // none when absent or empty ("host:")
};

// '@', '/', ':' and blanks are missing from the set, which is what makes parseAuthority refuse
// "user@host" and "host/path". A '%' passes but is not decoded.
bool isHostNameChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

std::optional<Authority> parseAuthority(std::string_view s) {
  Authority a;
  std::string_view host, port;
  bool hasPort = false;
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = s.substr(1, close - 1);
    // After the bracket only nothing or a colon may follow, so "[::1]x" is refused.
    std::string_view rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::nullopt;
      hasPort = true;
      port = rest.substr(1);
    }
    if (host.empty()) return std::nullopt;
    for (char c : host)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.'))
        return std::nullopt;
    a.bracketed = true;
  } else {
    size_t colon = s.find(':');
    // Without a colon the count is npos and the host is the whole text. With several, the split is
    // at the first: "a:b:1" leaves "b:1" as the port, which the digit test refuses.
    host = s.substr(0, colon);
    if (colon != std::string_view::npos) {
      hasPort = true;
      port = s.substr(colon + 1);
    }
    if (host.empty()) return std::nullopt;
    for (char c : host)
      if (!isHostNameChar(c)) return std::nullopt;
  }
  if (hasPort && !port.empty()) {
    // Five digits are enough for 65535; a longer port is refused even when zero-padded, as
    // "000080" is.
    if (port.size() > 5) return std::nullopt;
    for (char c : port)
      if (c < '0' || c > '9') return std::nullopt;
    auto n = parseUint64(port);
    if (!n || *n > 65535) return std::nullopt;
    a.port = static_cast<uint16_t>(*n);
  }
  a.host = toLowerASCII(host);
  return a;
}

uint16_t defaultPort(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

// "scheme://host[:port]" with the scheme's default port left out, as a
// browser serialises an origin.
std::string originText(std::string_view scheme, const Authority& a) {
  std::string out(scheme);
  out += "://";
  out += a.bracketed ? "[" + a.host + "]" : a.host;
  if (a.port && *a.port != defaultPort(scheme)) out += ":" + std::to_string(*a.port);
  return out;
}

// An Origin value in the same form; nullopt for "null" and anything that is
// not "http(s)://authority".
std::optional<std::string> normalOrigin(std::string_view value) {
  std::string_view v = trimSpace(value);
  size_t sep = v.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string scheme = toLowerASCII(v.substr(0, sep));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  // A '/' fits neither a host nor a port, so an Origin with a path, even just a final slash,
  // yields nullopt.
  auto a = parseAuthority(v.substr(sep + 3));
  if (!a) return std::nullopt;
  return originText(scheme, *a);
}

// The authority of an absolute-form target ("http://host:port/path"), which
// stands in for Host; nullopt for the usual origin form ("/path").
std::optional<std::string_view> targetAuthority(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && equalFoldASCII(target.substr(0, scheme.size()), scheme)) {
      std::string_view rest = target.substr(scheme.size());
      return rest.substr(0, rest.find_first_of("/?#"));
    }
  }
  return std::nullopt;
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  if (host.find('\0') != std::string_view::npos) return false;
  if (equalFoldASCII(host, "localhost")) return true;
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  if (ip.is_v4()) return ip.to_v4().is_loopback();
  auto v6 = ip.to_v6();
  if (v6.scope_id() != 0) return false;
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

bool listensOnLoopback(std::string_view listenAddress) {
  auto [hp, err] = splitHostPort(listenAddress);
  if (!err.ok() || hp.host.empty()) return false;
  if (isLoopbackHost(hp.host)) return true;
  boost::system::error_code ec;
  boost::asio::ip::make_address(hp.host, ec);
  if (!ec) return false;  // an address, and not a loopback one
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(hp.host.c_str(), nullptr, &hints, &found) != 0) return false;
  bool any = false, all = true;
  for (addrinfo* p = found; p; p = p->ai_next) {
    char text[NI_MAXHOST];
    if (::getnameinfo(p->ai_addr, p->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) {
      all = false;
      continue;
    }
    any = true;
    all = all && isLoopbackHost(text);
  }
  ::freeaddrinfo(found);
  return any && all;
}

std::string exposedListenerWarning(std::string_view listenAddress, bool hasWebConfig) {
  // With a web configuration the name lookup in listensOnLoopback is skipped.
  if (hasWebConfig || listensOnLoopback(listenAddress)) return {};
  return "warning: the API listens on " + std::string(listenAddress) +
         ", beyond loopback, without TLS or authentication (no server.webConfigFile): anyone who can reach it "
         "can test, reload and roll back nginx's configuration";
}

std::string controlRequestRefusal(const Request& r, const GuardedListener& listener) {
  // Where the client addressed the agent: the target's authority when it has
  // one, else the one Host field.
  std::optional<std::string_view> addressed = targetAuthority(r.target);
  // Host fields are counted even when the target names an authority, so a second one is refused in
  // either case.
  size_t hosts = 0;
  for (const auto& [name, value] : r.headers.fields()) {
    if (!equalFoldASCII(name, "Host")) continue;
    if (++hosts > 1) return "more than one Host header";
    if (!addressed) addressed = value;
  }
  // Stays empty both when nothing was addressed and when the text does not parse; `addressed`
  // tells the two apart in the loopback check below.
  std::optional<Authority> authority;
  if (addressed) authority = parseAuthority(trimSpace(*addressed));

  for (const auto& [name, value] : r.headers.fields()) {
    if (!equalFoldASCII(name, "Origin")) continue;
    auto origin = normalOrigin(value);
    if (!origin || !authority || *origin != originText(listener.scheme, *authority))
      return "cross-origin request refused";
  }
  // An addressed host that does not parse is refused like a foreign one.
  if (listener.loopback && addressed && (!authority || !isLoopbackHost(authority->host)))
    return "request for a host other than this machine refused";
  return {};
}

Handler guardControlRoute(Handler next, GuardedListener listener) {
  return [next = std::move(next), listener = std::move(listener)](const Request& r, Response& w) {
    // An empty reason means the request may run; otherwise `next` is never called.
    if (std::string why = controlRequestRefusal(r, listener); !why.empty()) return writeError(w, 403, why);
    next(r, w);
  };
}

}  // namespace qv::http

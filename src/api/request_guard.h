// The guard of the acting routes: a page a browser loaded from another site
// cannot make the agent test, reload or roll back nginx's configuration.
//
// A browser names the page's origin in `Origin` on every cross-site POST, so a
// request whose Origin is not the agent's own is refused. A page that rebinds
// its own DNS name to 127.0.0.1 is same-origin with itself, but its requests
// still carry its name in `Host`; a listener on loopback therefore answers
// only requests addressed to a loopback name or address.
#pragma once

#include <string>
#include <string_view>

#include "api/http_server.h"

namespace qv::http {

// The listener as the guard sees it.
struct GuardedListener {
  std::string scheme = "http";  // "https" when the listener speaks TLS
  bool loopback = true;         // bound to a loopback address only
};

// Why `r`, a request for an acting route, is refused ("" when it may run): an
// Origin other than scheme://host:port as the request addressed the agent
// (its Host, or the authority of an absolute-form target), "null" included;
// more than one Host; and, on a loopback listener, an addressed host that is
// not "localhost" or a loopback address. No Origin and no Host (HTTP/1.0)
// may run.
std::string controlRequestRefusal(const Request& r, const GuardedListener& listener);

// `next`, answering 403 with the JSON error envelope instead of running it for
// a request controlRequestRefusal refuses.
Handler guardControlRoute(Handler next, GuardedListener listener);

// True for a host name or address, without brackets or port, that always
// means this machine: "localhost" (any letter case), 127.0.0.0/8, ::1 and
// ::ffff:127.0.0.0/104.
bool isLoopbackHost(std::string_view host);

// True when a listen address ("host:port") binds loopback only: a loopback
// address, "localhost", or a name whose every address is loopback. False for
// ":port" (every interface), a malformed address or a name that does not resolve.
bool listensOnLoopback(std::string_view listenAddress);

// The start-up warning for a listener anyone on the network may reach with
// nothing in the way: one not on loopback (see listensOnLoopback) while the
// agent has no web configuration (TLS and authentication); "" otherwise.
std::string exposedListenerWarning(std::string_view listenAddress, bool hasWebConfig);

}  // namespace qv::http

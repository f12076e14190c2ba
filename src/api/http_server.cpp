#include "api/http_server.h"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <cstdio>
#include <exception>
#include <tuple>

#include "api/listen_address.h"
#include "api/server_core.h"
#include "api/session.h"
#include "api/tls_context.h"

namespace qv::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// An operating-system error text in the lower-case form used in messages.
std::string sysText(const boost::system::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z'))
    m[0] = static_cast<char>(m[0] - 'A' + 'a');
  return m;
}

// Lets the process hold as many sockets as the hard limit allows.
void raiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// Accept errors that pass by themselves (descriptor or memory shortage, a
// connection reset before it was accepted).
bool temporaryAcceptError(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED:
    case EINTR: case EAGAIN: case EPROTO: case EPERM: case ECONNRESET:
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---- server core ------------------------------------------------------------

ServerCore::ServerCore(Handler handler, Options options)
    : opts(options),
      handler(std::move(handler)),
      ioc(static_cast<int>(options.ioThreads ? options.ioThreads : 1)),
      acceptStrand(asio::make_strand(ioc)),
      acceptor(acceptStrand),
      backoff(acceptStrand),
      pool(options.maxWorkers) {}

ServerCore::~ServerCore() {
  work.reset();
  ioc.stop();
  for (auto& t : ioThreads) t.join();
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lk(mu);
    for (auto& [p, w] : sessions)
      if (auto s = w.lock()) live.push_back(std::move(s));
  }
  for (auto& s : live) s->abandon();
  live.clear();
  // `pool` is destroyed next (members in reverse order) and waits for the
  // handlers still running; then `ioc` drops the remaining sessions.
}

Error ServerCore::open(std::string_view address) {
  auto [hp, err] = splitHostPort(address);
  if (!err.ok()) return err;
  std::string shown(address);
  std::vector<tcp::endpoint> candidates;
  boost::system::error_code ec;
  if (hp.host.empty()) {
    candidates.emplace_back(asio::ip::address_v6::any(), hp.port);
    candidates.emplace_back(asio::ip::address_v4::any(), hp.port);
  } else {
    auto ip = asio::ip::make_address(hp.host, ec);
    if (!ec) {
      candidates.emplace_back(ip, hp.port);
    } else {
      tcp::resolver resolver(ioc);
      auto results = resolver.resolve(hp.host, std::to_string(hp.port), ec);
      if (ec) return errorf("listen tcp: lookup {}: {}", hp.host, sysText(ec));
      for (const auto& r : results)
        if (r.endpoint().address().is_v4()) candidates.push_back(r.endpoint());
      for (const auto& r : results)
        if (r.endpoint().address().is_v6()) candidates.push_back(r.endpoint());
      if (candidates.empty()) return errorf("listen tcp: lookup {}: no such host", hp.host);
    }
  }
  Error last;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto& ep = candidates[i];
    const bool anyV6 = hp.host.empty() && ep.address().is_v6();
    acceptor.open(ep.protocol(), ec);
    if (ec) {
      last = errorf("listen tcp {}: socket: {}", shown, sysText(ec));
      if (anyV6) continue;  // no IPv6 on this host: fall back to IPv4
      return last;
    }
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (anyV6) acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.bind(ep, ec);
    if (ec) {
      last = errorf("listen tcp {}: bind: {}", shown, sysText(ec));
      boost::system::error_code ignored;
      acceptor.close(ignored);
      if (anyV6 && ec != asio::error::address_in_use) continue;
      return last;
    }
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      boost::system::error_code ignored;
      acceptor.close(ignored);
      return errorf("listen tcp {}: listen: {}", shown, sysText(ec));
    }
    auto local = acceptor.local_endpoint(ec);
    boundPort = local.port();
    boundAddress = endpointText(local);
    return {};
  }
  return last;
}

void ServerCore::start() {
  work.emplace(ioc.get_executor());
  asio::post(acceptStrand, [this] { accept(); });
  for (size_t i = 0; i < (opts.ioThreads ? opts.ioThreads : 1); ++i) ioThreads.emplace_back([this] { runIO(); });
}

// Runs the I/O loop. A connection's step that throws ends that connection
// only (its session is released as the exception leaves the step); the loop
// goes on serving the others.
void ServerCore::runIO() {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "http: a connection failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "http: a connection failed\n");
    }
  }
}

// At the cap, the connection that makes room for a new one: the longest-idle
// keep-alive connection, else the one that has waited longest on its client;
// none when every connection runs a handler or is closing. Candidates come
// from the last scan and are taken only if they have not moved since.
std::shared_ptr<Session> ServerCore::pickVictimLocked() {
  if (victimsWaiting && keepAliveEntries.load(std::memory_order_relaxed) != victimsKeepAliveMark) victims.clear();
  for (bool scanned = false;; scanned = true) {
    while (!victims.empty()) {
      auto [weak, since] = std::move(victims.back());
      victims.pop_back();
      auto s = weak.lock();
      if (s && s->standing() != Session::Standing::Busy && s->since() == since && s->claim()) return s;
    }
    if (scanned) return nullptr;
    refillVictimsLocked();
  }
}

// Finds the best candidates to close at the cap in one pass over the connections.
void ServerCore::refillVictimsLocked() {
  constexpr size_t kBatch = 64;
  struct Candidate {
    bool waiting;  // waiting on its client (else idle on keep-alive, which goes first)
    int64_t since;
    const std::weak_ptr<Session>* session;
  };
  std::vector<Candidate> all;
  all.reserve(sessions.size());
  for (const auto& [p, w] : sessions) {
    auto s = w.lock();
    if (!s || s->claimed() || s->standing() == Session::Standing::Busy) continue;
    all.push_back({s->standing() == Session::Standing::Waiting, s->since(), &w});
  }
  victimsKeepAliveMark = keepAliveEntries.load(std::memory_order_relaxed);
  size_t n = std::min(kBatch, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<ptrdiff_t>(n), all.end(),
                    [](const Candidate& a, const Candidate& b) {
                      return std::tie(a.waiting, a.since) < std::tie(b.waiting, b.since);
                    });
  victimsWaiting = n > 0 && all[0].waiting;
  while (n > 0 && all[n - 1].waiting != victimsWaiting) --n;  // one kind only
  victims.clear();
  for (size_t i = n; i-- > 0;) victims.emplace_back(*all[i].session, all[i].since);
}

void ServerCore::accept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](const boost::system::error_code& ec, tcp::socket socket) {
    onAccept(ec, std::move(socket));
  });
}

void ServerCore::onAccept(const boost::system::error_code& ec, tcp::socket socket) {
  if (shuttingDown || ec == asio::error::operation_aborted) return;
  if (ec) {
    if (temporaryAcceptError(ec)) {
      backoffDelay = backoffDelay.count() == 0 ? std::chrono::milliseconds(5) : backoffDelay * 2;
      if (backoffDelay > std::chrono::seconds(1)) backoffDelay = std::chrono::seconds(1);
      backoff.expires_after(backoffDelay);
      backoff.async_wait([this](const boost::system::error_code& ec) {
        if (!ec && !shuttingDown) accept();
      });
      return;
    }
    std::lock_guard lk(mu);
    if (!serveDone) {
      serveDone = true;
      serveErr = errorf("accept tcp {}: {}", boundAddress, sysText(ec));
      cv.notify_all();
    }
    return;
  }
  backoffDelay = std::chrono::milliseconds(0);
  std::shared_ptr<TLSContext> tls = opts.tls ? opts.tls->current() : nullptr;
  std::shared_ptr<Session> session, victim;
  {
    std::lock_guard lk(mu);
    if (sessions.size() >= opts.maxConnections) victim = pickVictimLocked();
    if (victim || sessions.size() < opts.maxConnections) {
      session = std::make_shared<Session>(this, std::move(socket), std::move(tls));
      sessions.emplace(session.get(), session);
    }
  }
  if (victim) victim->evict();
  if (session) {
    session->start();
  } else {
    boost::system::error_code ignored;
    socket.close(ignored);
  }
  accept();
}

void ServerCore::beginShutdown() {
  {
    std::lock_guard lk(mu);
    shuttingDown = true;
    if (!serveDone) {
      serveDone = true;
      cv.notify_all();
    }
  }
  asio::post(acceptStrand, [this] {
    boost::system::error_code ec;
    acceptor.close(ec);
    backoff.cancel();
    std::vector<std::shared_ptr<Session>> live;
    {
      std::lock_guard lk(mu);
      for (auto& [p, w] : sessions)
        if (auto s = w.lock()) live.push_back(std::move(s));
    }
    for (auto& s : live) s->closeIfIdle();
  });
}

// ---- public face --------------------------------------------------------------

HTTPServer::HTTPServer(std::unique_ptr<ServerCore> impl) : impl_(std::move(impl)) {}
HTTPServer::~HTTPServer() = default;

Result<std::unique_ptr<HTTPServer>> HTTPServer::listen(std::string_view address, Handler handler, Options options) {
  raiseOpenFileLimit();
  auto core = std::make_unique<ServerCore>(std::move(handler), options);
  if (auto err = core->open(address); !err.ok()) return {nullptr, err};
  core->start();
  return {std::unique_ptr<HTTPServer>(new HTTPServer(std::move(core))), {}};
}

uint16_t HTTPServer::port() const { return impl_->boundPort; }

std::string HTTPServer::address() const { return impl_->boundAddress; }

Error HTTPServer::serve() {
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait(lk, [&] { return impl_->serveDone; });
  return impl_->serveErr;
}

Error HTTPServer::shutdown(std::chrono::milliseconds timeout) {
  impl_->beginShutdown();
  std::unique_lock lk(impl_->mu);
  if (!impl_->cv.wait_for(lk, timeout, [&] { return impl_->sessions.empty(); }))
    return Error::make("context deadline exceeded");
  return {};
}

size_t HTTPServer::openConnections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->sessions.size();
}

}  // namespace qv::http

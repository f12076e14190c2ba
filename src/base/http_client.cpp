/*
 * Performs one blocking HTTP GET by driving a libcurl multi handle in a poll loop, so that a
 * deadline or a stop request can end it midway. httpGet checks the URL, merges the time limits,
 * sets up the transfer and loops until libcurl finishes or a limit strikes. Meanwhile the header
 * and body callbacks fill a Transfer on httpGet's stack, from which the HTTPResponse is built. An
 * HTTP error status such as 503 counts as a success.
 */
#include "base/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/strings.h"

namespace qv {

namespace {

// curl_global_init has to come before other libcurl use; with call_once the first of several
// concurrent callers runs it while the rest wait.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct URLDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// What the callbacks collect during one transfer.
struct Transfer {
  size_t maxBody = 0;
  std::string body;
  // Set when bytes were dropped; httpGet uses it to tell a capped body from a real write error.
  bool truncated = false;
  int code = 0;
  std::string reason;
};

// Sees every header line; a status line ("HTTP/1.1 503 Service Unavailable")
// starts a new answer (interim answers and redirects come before the final one).
size_t onHeader(char* buf, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t len = size * n;
  std::string_view line(buf, len);
  if (startsWith(line, "HTTP/")) {
    // The trim removes the trailing CR LF. "HTTP/1.1 503 Service Unavailable" then splits at its
    // first two spaces into 503 and the reason; "HTTP/2 200" has no second space, so its reason
    // stays empty.
    line = trimSpace(line);
    size_t sp = line.find(' ');
    t->code = 0;
    t->reason.clear();
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      size_t sp2 = rest.find(' ');
      std::string_view codeText = rest.substr(0, sp2);
      if (auto v = parseInt64(codeText); v && *v >= 0 && *v < 1000) t->code = static_cast<int>(*v);
      if (sp2 != std::string_view::npos) t->reason = std::string(trimSpace(rest.substr(sp2 + 1)));
    }
    // A new answer: whatever body came before belonged to an earlier one.
    t->body.clear();
    t->truncated = false;
  }
  return len;
}

// Keeps at most maxBody bytes; reaching the cap ends the transfer.
size_t onBody(char* buf, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t len = size * n;
  // The min keeps the unsigned subtraction from wrapping. With maxBody 10 and 8 bytes held, room
  // is 2: a chunk of 2 fits and the transfer goes on, a chunk of 5 adds 2 bytes and sets
  // truncated.
  size_t room = t->maxBody - std::min(t->maxBody, t->body.size());
  if (len <= room) {
    t->body.append(buf, len);
    return len;
  }
  t->body.append(buf, room);
  t->truncated = true;
  return 0;  // aborts with CURLE_WRITE_ERROR, which the caller treats as the cap
}

// Hosts that are never sent through a proxy: loopback, plus NO_PROXY.
std::string noProxyList() {
  // Setting CURLOPT_NOPROXY makes libcurl ignore the environment's own list, so both spellings of
  // the variable are appended here.
  std::string list = "localhost,127.0.0.1,::1";
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    if (const char* v = std::getenv(name); v && *v) {
      list += ",";
      list += v;
    }
  }
  return list;
}

// Lowers the first letter unless a second capital follows, so "Couldn't resolve host" fits after a
// prefix while "SSL connect error" keeps its acronym.
std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && (s.size() < 2 || !(s[1] >= 'A' && s[1] <= 'Z'))) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// "host:port" of a URL, the port filled in from the scheme when absent.
std::string urlHostPort(const char* url) {
  std::unique_ptr<CURLU, URLDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url, 0) != CURLUE_OK) return {};
  // Both start as null, which curl_free accepts, so a failed lookup needs no separate cleanup. An
  // http URL for host "db" without a port gives "db:80".
  char* host = nullptr;
  char* port = nullptr;
  std::string out;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    out = std::string(host) + ":" + port;
  }
  curl_free(host);
  curl_free(port);
  return out;
}

}  // namespace

Error checkHTTPURL(std::string_view urlView) {
  globalInit();
  std::string url(urlView);
  std::unique_ptr<CURLU, URLDeleter> u(curl_url());
  if (!u) return errorf("parse {}: out of memory", quote(url));
  // The flag lets the parser accept schemes libcurl does not support, so that they reach the check
  // below and get the error that names the scheme.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return errorf("parse {}: {}", quote(url), lowerFirst(curl_url_strerror(rc)));
  char* scheme = nullptr;
  std::string schemeText;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
    schemeText = scheme;
    curl_free(scheme);
  }
  if (schemeText != "http" && schemeText != "https") {
    return errorf("Get {}: unsupported protocol scheme {}", quote(url), quote(schemeText));
  }
  return {};
}

Result<HTTPResponse> httpGet(std::string_view urlView, const HTTPGetOptions& opts) {
  globalInit();
  std::string url(urlView);
  if (Error err = checkHTTPURL(url); !err.ok()) return {{}, err};
  const std::string q = quote(url);

  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline = opts.deadline;
  // The earlier limit wins: a timeout of 5 s with a deadline 3 s away ends after 3 s. The timeout
  // counts from here, so redirects do not restart it.
  if (opts.timeout.count() > 0) {
    auto byTimeout = Clock::now() + opts.timeout;
    if (!deadline || byTimeout < *deadline) deadline = byTimeout;
  }
  // An earlier stop request or a passed deadline returns before any connection is made; the stop
  // is tested first, so it names the error when both hold.
  if (opts.stop.stop_requested()) return {{}, errorf("Get {}: context canceled", q)};
  if (deadline && Clock::now() >= *deadline) return {{}, errorf("Get {}: context deadline exceeded", q)};

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return {{}, errorf("Get {}: cannot start transfer", q)};

  Transfer t;
  t.maxBody = opts.maxBody;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string noProxy = noProxyList();
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  // Keeps libcurl from using signals, which are process-wide and unfit for a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Stops a redirect from leading to another scheme, such as file.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // With maxRedirects at 0 a 3xx answer is returned as the final one. Negative values are clamped
  // because libcurl reads -1 as no limit.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, opts.maxRedirects > 0 ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(std::max(opts.maxRedirects, 0)));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, opts.verifyTLS ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, opts.verifyTLS ? 2L : 0L);
  curl_easy_setopt(e, CURLOPT_NOPROXY, noProxy.c_str());
  curl_easy_setopt(e, CURLOPT_USERAGENT, "quorvantil-agent");
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) {
    return {{}, errorf("Get {}: cannot start transfer", q)};
  }
  // A stop request wakes the poll below at once.
  CURLM* m = multi.get();
  // curl_multi_wakeup may be called from another thread. wake is declared after multi and so
  // destroyed before it, and its destructor waits for a callback running elsewhere, so the
  // callback does not touch a freed handle.
  std::stop_callback wake(opts.stop, [m] { curl_multi_wakeup(m); });

  enum class End { Done, Canceled, Deadline } end = End::Done;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      curl_multi_remove_handle(m, e);
      return {{}, errorf("Get {}: {}", q, curl_multi_strerror(mc))};
    }
    // Tested before the stop and the deadline, so a transfer that has just finished is not
    // reported as canceled or late.
    if (running == 0) break;
    if (opts.stop.stop_requested()) {
      end = End::Canceled;
      break;
    }
    int waitMs = 1000;
    if (deadline) {
      // The cast drops fractions, so less than 1 ms left counts as expired. The extra millisecond
      // below makes the poll wake just after the deadline instead of slightly before it: 250 ms
      // left polls for 251, while 5000 polls for 1000.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        end = End::Deadline;
        break;
      }
      waitMs = static_cast<int>(std::min<long long>(waitMs, left + 1));
    }
    curl_multi_poll(m, nullptr, 0, waitMs, nullptr);
  }

  CURLcode rc = CURLE_OK;
  if (end == End::Done) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) rc = msg->data.result;
    }
  }
  // Comes after the messages are read, since removing the handle invalidates them; the
  // curl_easy_getinfo calls below still work.
  curl_multi_remove_handle(m, e);

  if (end == End::Canceled) return {{}, errorf("Get {}: context canceled", q)};
  if (end == End::Deadline) return {{}, errorf("Get {}: context deadline exceeded", q)};
  // onBody's refusal at the cap surfaces as a write error, but the cut body is a valid result.
  if (rc == CURLE_WRITE_ERROR && t.truncated) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    std::string text;
    switch (rc) {
      case CURLE_OPERATION_TIMEDOUT:
        text = "context deadline exceeded";
        break;
      case CURLE_TOO_MANY_REDIRECTS:
        text = fmt::format("stopped after {} redirects", opts.maxRedirects);
        break;
      case CURLE_COULDNT_CONNECT: {
        // Name the address and the system's reason, as a socket dial would.
        long osErr = 0;
        char* effective = nullptr;
        curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &osErr);
        curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective);
        std::string hostPort = effective ? urlHostPort(effective) : std::string();
        if (osErr != 0 && !hostPort.empty()) {
          text = fmt::format("dial tcp {}: connect: {}", hostPort, toLowerASCII(std::strerror(static_cast<int>(osErr))));
          break;
        }
        [[fallthrough]];
      }
      default:
        // The error buffer has the more detailed text, but libcurl may leave it empty.
        text = errbuf[0] ? std::string(trimSpace(errbuf)) : std::string(curl_easy_strerror(rc));
        text = lowerFirst(std::move(text));
    }
    return {{}, errorf("Get {}: {}", q, text)};
  }

  HTTPResponse resp;
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  resp.statusCode = static_cast<int>(code);
  // The server's reason is used only if its status line carried the final code. An HTTP/2 503 has
  // none and gets "503 Service Unavailable" from the table; an unlisted 599 gives just "599".
  std::string reason = (t.code == resp.statusCode) ? t.reason : std::string();
  if (reason.empty()) reason = std::string(httpStatusText(resp.statusCode));
  resp.status = reason.empty() ? fmt::format("{}", resp.statusCode) : fmt::format("{} {}", resp.statusCode, reason);
  resp.body = std::move(t.body);
  resp.truncated = t.truncated;
  char* effective = nullptr;
  // The string belongs to the easy handle, so it is copied before the handle is cleaned up.
  if (curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) resp.finalURL = effective;
  return {std::move(resp), {}};
}

// The views point at string literals, so they stay valid for the whole run.
std::string_view httpStatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace qv

/*
 * Fills in the caller's http::Response for errors, plain text and redirects, setting headers and
 * body. writeText leaves the status as it finds it, while the error writers and redirect set their
 * own.
 */
#include "api/writers.h"

namespace qv {

void writeError(http::Response& w, int status, std::string_view message) {
  w.headers.set("Content-Type", std::string(kJSONContentType));
  w.status = status;
  json::Writer jw(false);
  jw.beginObject();
  jw.key("error");
  jw.string(message);
  jw.key("ok");
  jw.boolean(false);
  jw.endObject();
  w.body = jw.finish();
  // The compact writer's finish() adds no newline, so it is added here.
  w.body.push_back('\n');
}

void writeText(http::Response& w, std::string_view body) {
  w.headers.set("Content-Type", std::string(kTextContentType));
  w.body = std::string(body);
}

void notFound(http::Response& w) {
  w.headers.set("Content-Type", std::string(kTextContentType));
  w.headers.set("X-Content-Type-Options", "nosniff");
  w.status = 404;
  w.body = "404 page not found\n";
}

void methodNotAllowed(http::Response& w) { writeError(w, 405, "method not allowed"); }

namespace {

// Makes a location fit inside the quoted href that redirect builds: a quote in it would otherwise
// end the attribute.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

void redirect(const http::Request& r, http::Response& w, const std::string& location, int status) {
  w.headers.set("Location", location);
  w.status = status;
  if (r.method == "GET" || r.method == "HEAD") {
    w.headers.set("Content-Type", "text/html; charset=utf-8");
    // HEAD gets the Content-Type that GET would, but no body.
    if (r.method == "GET")
      w.body = "<a href=\"" + htmlEscape(location) + "\">" + std::string(http::statusText(status)) + "</a>.\n\n";
  }
}

}  // namespace qv

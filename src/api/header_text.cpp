/*
 * Keeps header fields in one ordered list, searched from the front with ASCII case ignored, and
 * supplies small pieces of header text. Adding lets duplicate names stand, while setting or
 * removing acts on all of them. The free functions share no state between threads, as the date
 * buffer is per thread; a Headers object does no locking of its own.
 */
#include "api/header_text.h"

#include <algorithm>
#include <ctime>
#include <iterator>

#include "api/http_server.h"
#include "base/strings.h"

namespace qv::http {

// Returns a copy. A field present with an empty value looks the same as an absent one; `has` tells
// them apart.
std::string Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (equalFoldASCII(k, name)) return v;
  return {};
}

bool Headers::has(std::string_view name) const {
  for (const auto& f : fields_)
    if (equalFoldASCII(f.first, name)) return true;
  return false;
}

void Headers::set(std::string_view name, std::string value) {
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const auto& f) { return equalFoldASCII(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(std::string(name), std::move(value));
    return;
  }
  // The field takes the caller's spelling: with A:1, B:2, a:3, setting "a" to 4 leaves a:4, B:2.
  if (it->first != name) it->first.assign(name);
  it->second = std::move(value);
  auto rest = std::remove_if(std::next(it), fields_.end(), [&](const auto& f) { return equalFoldASCII(f.first, name); });
  fields_.erase(rest, fields_.end());
}

void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return equalFoldASCII(f.first, name); });
}

std::string_view statusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// The view points into this thread's buffer, which a later call on the same thread may overwrite,
// so copy the text to keep it.
std::string_view httpDate() {
  thread_local std::time_t shownFor = -1;
  thread_local char buf[64];
  thread_local size_t len = 0;
  std::time_t t = std::time(nullptr);
  if (t != shownFor) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    len = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    shownFor = t;
  }
  return {buf, len};
}

void appendHeaderValue(std::string& out, std::string_view v) {
  if (v.find_first_of("\r\n") == std::string_view::npos) {
    out.append(v);
    return;
  }
  // One blank per character keeps the length: CR LF becomes two blanks.
  for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

bool hasCloseToken(std::string_view v) {
  while (!v.empty()) {
    size_t comma = v.find(',');
    if (equalFoldASCII(trimSpace(v.substr(0, comma)), "close")) return true;
    // Needed to end the loop: `npos + 1` wraps to 0, so the last item would be examined forever.
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace qv::http

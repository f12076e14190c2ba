/*
 * Turns indented "key: value" lines into dotted keys by keeping a stack of the sections still
 * open. Both readers split their input at newlines, refuse a line over the limit before parsing
 * it, and pass the rest in file order to one SettingsLineParser, whose stack carries the nesting
 * from line to line. The visitor runs during reading, so a caller may already have received pairs
 * when an error comes back.
 */
#include "config/yaml_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/strings.h"
#include "config/sys_error.h"

namespace qv {

std::string_view stripComment(std::string_view line) {
  // While one flag is set the other quote character is plain text: the apostrophe in "it's" opens
  // nothing.
  bool inDouble = false;
  bool inSingle = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"' && !inSingle) {
      inDouble = !inDouble;
    } else if (c == '\'' && !inDouble) {
      inSingle = !inSingle;
    } else if (c == '#' && !inDouble && !inSingle) {
      return line.substr(0, i);
    }
  }
  return line;
}

int countIndent(std::string_view line) {
  int width = 0;
  for (char c : line) {
    if (c == ' ') {
      width += 1;
    } else if (c == '\t') {
      // A tab followed by two blanks gives 6.
      width += 4;
    } else {
      break;
    }
  }
  return width;
}

namespace {

// Removes every single and double quote at either end.
std::string_view trimQuotes(std::string_view s) {
  auto isQuote = [](char c) { return c == '"' || c == '\''; };
  while (!s.empty() && isQuote(s.front())) s.remove_prefix(1);
  while (!s.empty() && isQuote(s.back())) s.remove_suffix(1);
  return s;
}

std::string lineTooLong(std::string_view name, size_t lineNo) {
  return std::string("read ") + std::string(name) + ": line " + std::to_string(lineNo) +
         " too long (limit " + std::to_string(kMaxSettingsLine) + " bytes with its newline)";
}

}  // namespace

void SettingsLineParser::line(std::string_view raw) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  std::string_view text = stripComment(raw);
  // Blank and comment lines return before the stack is touched, so an unindented comment closes no
  // section.
  if (trimSpace(text).empty()) return;
  // Measured before the trim below, which removes the indentation.
  const int indent = countIndent(text);
  text = trimSpace(text);
  if (text.front() == '-') return;  // sequence items and document markers
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view key = trimSpace(text.substr(0, colon));
  const std::string_view value = trimQuotes(trimSpace(text.substr(colon + 1)));

  while (!stack_.empty() && stack_.back().indent >= indent) stack_.pop_back();
  // A value of nothing but quotes is empty here too: the key opens a section and no pair is
  // delivered.
  if (value.empty()) {
    stack_.push_back(frame{indent, std::string(key)});
    return;
  }
  // With "telemetry" open at indent 0, "accessLogPath: x" at indent 2 yields
  // "telemetry.accessLogPath".
  std::string dotted;
  for (const frame& f : stack_) {
    dotted += f.key;
    dotted += '.';
  }
  dotted += key;
  if (visit_) visit_(dotted, std::string(value));
}

Error readSettingsText(std::string_view text, std::string_view name, const SettingVisitor& visit) {
  SettingsLineParser parser(visit);
  size_t lineNo = 0;
  while (!text.empty()) {
    ++lineNo;
    const size_t nl = text.find('\n');
    const std::string_view content = text.substr(0, nl);
    // The newline is counted even when the last line lacks one: 65535 bytes of content pass, 65536
    // do not.
    if (content.size() + 1 > kMaxSettingsLine) return Error::make(lineTooLong(name, lineNo));
    parser.line(content);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return {};
}

Error readSettingsFile(int fd, std::string_view path, const SettingVisitor& visit) {
  SettingsLineParser parser(visit);
  std::string pending;  // the current line's bytes so far
  pending.reserve(4096);
  char buf[16384];
  size_t lineNo = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::make("read " + std::string(path) + ": " + systemMessage(errno));
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      const std::string_view part = chunk.substr(0, nl);
      // Checked before appending, so pending never outgrows the limit, however long the line.
      if (pending.size() + part.size() + 1 > kMaxSettingsLine) {
        return Error::make(lineTooLong(path, lineNo + 1));
      }
      pending.append(part);
      // The unfinished line stays in pending until a later read brings its newline.
      if (nl == std::string_view::npos) break;
      ++lineNo;
      parser.line(pending);
      pending.clear();
      chunk.remove_prefix(nl + 1);
    }
  }
  // A last line without a newline is still parsed.
  if (!pending.empty()) parser.line(pending);
  return {};
}

}  // namespace qv

// Reader of the settings file: an indentation-based subset of YAML made of
// nested mappings whose leaves are single-line scalar values. It turns the
// file into (dotted key, value) pairs in file order, e.g.
// "telemetry.accessLogPath" with "/var/log/nginx/quorvantil.access.jsonl".
// Sequences, flow collections, block scalars and anchors are not understood;
// such lines are skipped or their text is delivered as a plain value.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv {

// Longest accepted line, terminator included; a longer line is a read error.
inline constexpr size_t kMaxSettingsLine = 64 * 1024;

// Receives one pair: the dotted key and the value text.
using SettingVisitor = std::function<void(const std::string& key, const std::string& value)>;

// One open section: the indentation width of its key line and its key.
struct frame {
  int indent = 0;
  std::string key;
};

// Cuts the line before the first "#" that stands outside single and double
// quotes; a backslash is an ordinary character.
std::string_view stripComment(std::string_view line);

// Indentation width: leading blanks count 1 column, leading tabs 4.
int countIndent(std::string_view line);

// Applies the line rules to one line after another, keeping the key stack.
class SettingsLineParser {
 public:
  explicit SettingsLineParser(SettingVisitor visit) : visit_(std::move(visit)) {}

  // Handles one line, given without its newline; a final carriage return is dropped.
  void line(std::string_view raw);

  // The sections open after the lines handled so far, bottom first.
  const std::vector<frame>& stack() const { return stack_; }

 private:
  SettingVisitor visit_;
  std::vector<frame> stack_;
};

// Reads settings text held in memory. `name` names the source in errors
// ("read <name>: line N longer than 65536 bytes"); pairs before a too-long
// line have been delivered when that error returns.
Error readSettingsText(std::string_view text, std::string_view name, const SettingVisitor& visit);

// Reads settings from an open file descriptor line by line, without holding
// the whole file. Errors: "read <path>: <system message>" for an input/output
// error and the too-long-line error above; reading stops at the first error.
Error readSettingsFile(int fd, std::string_view path, const SettingVisitor& visit);

}  // namespace qv

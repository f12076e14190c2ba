// Command-line flags of one sub-command, parsed the way Go's flag package
// does: one or two leading dashes, "-name=value" or "-name value" for text,
// "-name" or "-name=true|false" for switches, "--" ends the flags, and parsing
// stops at the first argument that is not a flag.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Outcome of parsing a flag set.
struct FlagParse {
  enum class Status { OK, Help, Error };
  Status status = Status::OK;
  // The error line ("flag provided but not defined: -x") when status is Error.
  std::string error;
};

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Defines a text flag writing into `target`, which is set to `def` now.
  void stringFlag(std::string name, std::string* target, std::string def, std::string usage);
  // Defines a switch writing into `target`, which is set to `def` now.
  void boolFlag(std::string name, bool* target, bool def, std::string usage);

  // Parses the arguments after the sub-command. "-h" and "-help" (with one or
  // two dashes) ask for help unless defined as flags.
  FlagParse parse(const std::vector<std::string>& args);

  // The arguments left after the flags.
  const std::vector<std::string>& rest() const { return rest_; }

  // True when the flag was given on the command line.
  bool isSet(const std::string& name) const { return set_.count(name) != 0; }

  // "Usage of <name>:" followed by defaults().
  std::string usage() const;

  // One entry per flag, sorted by name: "  -name type" then a tab-indented
  // help line with " (default ...)" for a non-zero default.
  std::string defaults() const;

  const std::string& name() const { return name_; }

 private:
  struct Flag {
    std::string usage;
    std::string defValue;  // as text: "true"/"false" for switches
    bool isBool = false;
    std::string* text = nullptr;
    bool* flag = nullptr;
  };

  std::string name_;
  std::map<std::string, Flag> flags_;  // ordered by name
  std::set<std::string> set_;
  std::vector<std::string> rest_;
};

// Go's strconv.ParseBool: 1 t T TRUE true True and 0 f F FALSE false False.
bool parseBoolFlag(std::string_view s, bool* out);

}  // namespace qv

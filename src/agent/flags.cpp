/*
 * Keeps the defined flags in a map by name and walks the argument list once, writing each parsed
 * value through the pointer its definition supplied. Define every flag before calling parse, and
 * keep the targets alive until it returns. Values are stored as they are met, so a parse that ends
 * in an error or a help request leaves the earlier flags already changed and the remaining
 * arguments empty. The help text is built from the same map.
 */
#include "agent/flags.h"

#include "base/strings.h"

namespace qv {

// Accepts only these exact spellings, so "tRUE" or "yes" fails; on failure `out` is left
// untouched.
bool parseBoolFlag(std::string_view s, bool* out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    *out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    *out = false;
    return true;
  }
  return false;
}

void FlagSet::stringFlag(std::string name, std::string* target, std::string def, std::string usage) {
  *target = def;
  Flag f;
  f.usage = std::move(usage);
  f.defValue = std::move(def);
  f.text = target;
  // Defining the same name again replaces the entry, so parse then writes only to the newer
  // target.
  flags_[std::move(name)] = std::move(f);
}

void FlagSet::boolFlag(std::string name, bool* target, bool def, std::string usage) {
  *target = def;
  Flag f;
  f.usage = std::move(usage);
  f.defValue = def ? "true" : "false";
  f.isBool = true;
  f.flag = target;
  flags_[std::move(name)] = std::move(f);
}

FlagParse FlagSet::parse(const std::vector<std::string>& args) {
  using Status = FlagParse::Status;
  auto fail = [](std::string msg) { return FlagParse{Status::Error, std::move(msg)}; };
  size_t i = 0;
  // Results of an earlier parse are dropped, but the targets are not put back to their defaults.
  rest_.clear();
  set_.clear();
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" is too short to be a flag and stays as the first remaining argument.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    // Rejects forms such as "---x" and "-=x", which leave no usable name.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    bool hasValue = false;
    std::string value;
    // Only the first "=" splits: "-a=b=c" gives name "a" and value "b=c", while "-a=" gives an
    // explicit empty value.
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Checked only after the map lookup failed, so a defined "h" or "help" flag takes
      // precedence.
      if (name == "help" || name == "h") return {Status::Help, ""};
      return fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    if (f.isBool) {
      if (hasValue) {
        bool b = false;
        if (!parseBoolFlag(value, &b)) {
          return fail("invalid boolean value " + quote(value) + " for -" + name + ": parse error");
        }
        *f.flag = b;
      } else {
        *f.flag = true;
      }
    } else {
      // The next argument is consumed even when it begins with a dash: "-config -x" stores "-x".
      // Switches never do this, so "-v false" sets v and stops at "false".
      if (!hasValue && i < args.size()) {
        value = args[i++];
        hasValue = true;
      }
      if (!hasValue) return fail("flag needs an argument: -" + name);
      *f.text = value;
    }
    set_.insert(name);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

namespace {

// A back-quoted word in the help text names the value ("-config `file`");
// otherwise text flags show "string" and switches nothing.
void unquoteUsage(const std::string& usage, bool isBool, std::string* valueName, std::string* text) {
  *text = usage;
  const size_t open = usage.find('`');
  if (open != std::string::npos) {
    // An unpaired back quote leaves the text as it is and falls through to the type name.
    const size_t close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      *valueName = usage.substr(open + 1, close - open - 1);
      *text = usage.substr(0, open) + *valueName + usage.substr(close + 1);
      return;
    }
  }
  *valueName = isBool ? "" : "string";
}

}  // namespace

std::string FlagSet::defaults() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    std::string valueName, text;
    unquoteUsage(f.usage, f.isBool, &valueName, &text);
    if (!valueName.empty()) line += " " + valueName;
    if (line.size() <= 4) {
      line += "\t";  // one-letter switches keep their help on the same line
    } else {
      line += "\n    \t";
    }
    for (char c : text) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    if (f.isBool) {
      if (f.defValue != "false") line += " (default " + f.defValue + ")";
    } else if (!f.defValue.empty()) {
      line += " (default " + quote(f.defValue) + ")";
    }
    out += line + "\n";
  }
  return out;
}

std::string FlagSet::usage() const { return "Usage of " + name_ + ":\n" + defaults(); }

}  // namespace qv

/*
 * Writes WAF exclusions as a rules file and reads that file back. renderExclusionFile gives each
 * exclusion a metadata comment, a note comment and a rule; parseExclusionFile rebuilds the
 * exclusion from the comments and accepts the rule only if exclusionRule produces the same text
 * again. Both directions use checkExclusion and safeExclusionNote, so they agree on what a field
 * may hold. A change to the text of exclusionRule therefore makes files written earlier
 * unreadable.
 */
#include "nginx/waf_exclusions.h"

#include <algorithm>
#include <optional>
#include <set>

#include "base/strings.h"

namespace qv {

namespace {

// The final space belongs to the prefix: parseMeta receives the text right after it, which must
// begin with "id=".
constexpr std::string_view kMetaPrefix = "# quorvantil-exclusion ";
// No final space here, because an empty note is written as a bare "# note:".
constexpr std::string_view kNotePrefix = "# note:";

// These lines begin with '#', match neither prefix above and do not end in a backslash, so
// parseExclusionFile passes over them.
constexpr std::string_view kHeader =
    "# WAF exclusions written by quorvantil-agent, each turned from a false positive.\n"
    "# Change them through the agent's API, not by hand: the agent refuses to rewrite\n"
    "# this file once it holds a rule it did not write.\n"
    "# Include it after crs-setup.conf and before the CRS rules (rules/*.conf), so\n"
    "# that its phase 1 rules run before the rules they stop.\n";

// Plain ASCII ranges, independent of the locale; bytes from 0x80 up match none of them.
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isUpper(c) || isDigit(c) || (c >= 'a' && c <= 'z'); }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isCollectionChar(char c) { return isUpper(c) || isDigit(c) || c == '_'; }
bool isNameChar(char c) { return isAlnum(c) || c == '_' || c == '.' || c == '-'; }
// Like the sets above, this one leaves out space, quote, comma, semicolon, backslash and line
// break, which could end a field early in the metadata line or the rule. '%' is out too, so a
// percent-encoded path is refused.
bool isPathChar(char c) { return isAlnum(c) || c == '/' || c == '.' || c == '_' || c == '~' || c == '-'; }

Error checkTarget(std::string_view t) {
  if (t.empty()) return {};
  const size_t colon = t.find(':');
  // "ARGS:q" splits into "ARGS" and "q"; without a colon the whole text is the collection. A
  // second colon falls into the name, where isNameChar refuses it.
  std::string_view collection = t.substr(0, colon);
  std::string_view name = colon == std::string_view::npos ? std::string_view() : t.substr(colon + 1);
  if (!std::all_of(collection.begin(), collection.end(), isCollectionChar) ||
      !std::all_of(name.begin(), name.end(), isNameChar)) {
    return Error::make("exclusion target has characters a rule cannot hold");
  }
  if (collection.empty() || !isUpper(collection[0])) {
    return Error::make("exclusion target must begin with a collection name in capitals");
  }
  if (collection.size() > kExclusionCollectionMax) {
    return Error::make("exclusion target collection is longer than 64 characters");
  }
  if (colon != std::string_view::npos && name.empty()) return Error::make("exclusion target name is empty");
  if (name.size() > kExclusionTargetNameMax) {
    return Error::make("exclusion target name is longer than 128 characters");
  }
  return {};
}

// The exclusion id of a metadata field: digits only, from 1 to the largest
// int64_t.
std::optional<int64_t> parseExclusionID(std::string_view s) {
  // 19 digits is the length of the largest int64_t, so a larger number of that length is left for
  // parseInt64 to refuse. The digit test also rules out a sign.
  if (s.empty() || s.size() > 19 || !std::all_of(s.begin(), s.end(), isDigit)) return std::nullopt;
  auto v = parseInt64(s);
  if (!v || *v <= 0) return std::nullopt;
  return v;
}

// The exclusion of a metadata line's fields ("id=1 rule=2 target= path=/ key="),
// or an error without the line number.
Result<WAFExclusion> parseMeta(std::string_view fields) {
  constexpr std::string_view kKeys[] = {"id", "rule", "target", "path", "key"};
  const auto parts = split(fields, ' ');
  if (parts.size() != std::size(kKeys)) {
    return {{}, Error::make("quorvantil-exclusion comment must hold id, rule, target, path and key")};
  }
  std::string_view values[std::size(kKeys)];
  for (size_t i = 0; i < parts.size(); ++i) {
    // The keys must come in this order. The size test stands before the index, so a bare "id" is
    // refused without reading past its end. An empty value passes here, and the checks below
    // decide which fields may be empty.
    if (!startsWith(parts[i], kKeys[i]) || parts[i].size() == kKeys[i].size() || parts[i][kKeys[i].size()] != '=') {
      return {{}, Error::make("quorvantil-exclusion comment must hold id, rule, target, path and key")};
    }
    values[i] = parts[i].substr(kKeys[i].size() + 1);
  }
  auto id = parseExclusionID(values[0]);
  if (!id) return {{}, Error::make("exclusion id must be a number from 1 to 9223372036854775807")};
  WAFExclusion e;
  e.ID = *id;
  e.RuleID = values[1];
  e.Target = values[2];
  e.Path = values[3];
  e.Key = values[4];
  if (Error err = checkExclusion(e); !err.ok()) return {{}, err};
  return {std::move(e), {}};
}

std::string lineError(size_t line, std::string_view what) {
  return "line " + std::to_string(line) + ": " + std::string(what);
}

}  // namespace

Error checkExclusion(const WAFExclusion& e) {
  if (e.RuleID.empty() || e.RuleID.size() > 9 || !std::all_of(e.RuleID.begin(), e.RuleID.end(), isDigit)) {
    return Error::make("exclusion rule id must be 1 to 9 decimal digits");
  }
  if (Error err = checkTarget(e.Target); !err.ok()) return err;
  if (e.Path.empty() || e.Path[0] != '/') return Error::make("exclusion path must begin with \"/\"");
  if (e.Path.size() > kExclusionPathMax) return Error::make("exclusion path is longer than 256 characters");
  if (!std::all_of(e.Path.begin(), e.Path.end(), isPathChar)) {
    return Error::make("exclusion path has characters a rule cannot hold");
  }
  // An empty key passes both tests, since all_of holds for an empty range.
  if (e.Key.size() > kExclusionKeyMax) return Error::make("exclusion key is longer than 64 hex digits");
  if (!std::all_of(e.Key.begin(), e.Key.end(), isHex)) return Error::make("exclusion key must be hex digits");
  return {};
}

// The fields go in unescaped, so they must have passed checkExclusion: a quote in Path would end
// the operator early. Rule 942100 with target "ARGS:q" ends in
// "ctl:ruleRemoveTargetById=942100;ARGS:q" and the closing quote.
std::string exclusionRule(const WAFExclusion& e) {
  std::string out =
      "SecRule REQUEST_FILENAME \"@beginsWith " + e.Path + "\" \"id:" + std::to_string(e.ID) + ",phase:1,pass,nolog,";
  if (e.Target.empty()) {
    out += "ctl:ruleRemoveById=" + e.RuleID;
  } else {
    out += "ctl:ruleRemoveTargetById=" + e.RuleID + ";" + e.Target;
  }
  out += "\"";
  return out;
}

// Safe text comes out unchanged, so applying this once on writing and again on reading gives the
// same note.
std::string safeExclusionNote(std::string_view note) {
  std::string out;
  out.reserve(std::min(note.size(), kExclusionNoteMax));
  // Each round adds one byte, so the limit counts output, not input: 300 two-byte characters
  // become 300 question marks.
  for (size_t i = 0; i < note.size() && out.size() < kExclusionNoteMax;) {
    const auto c = static_cast<unsigned char>(note[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    out.push_back('?');
    if (c < 0x80) {
      ++i;
    } else {
      // A valid character is skipped whole and an invalid byte alone, so "é" gives one "?" and a
      // stray 0xFF also gives one.
      DecodedRune r = decodeRune(note, i);
      i += r.valid ? static_cast<size_t>(r.size) : 1;
    }
  }
  return out;
}

std::string renderExclusionFile(const std::vector<WAFExclusion>& exclusions) {
  // Pointers into the caller's vector avoid copying; they hold because the vector does not change
  // during the call.
  std::vector<const WAFExclusion*> order;
  order.reserve(exclusions.size());
  for (const auto& e : exclusions) {
    // An entry that fails the check is left out without an error.
    if (checkExclusion(e).ok()) order.push_back(&e);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const WAFExclusion* a, const WAFExclusion* b) { return a->ID < b->ID; });
  std::string out(kHeader);
  for (const WAFExclusion* e : order) {
    out += "\n";
    out += kMetaPrefix;
    out += "id=" + std::to_string(e->ID) + " rule=" + e->RuleID + " target=" + e->Target + " path=" + e->Path +
           " key=" + e->Key + "\n";
    out += kNotePrefix;
    if (std::string note = safeExclusionNote(e->Note); !note.empty()) out += " " + note;
    out += "\n";
    out += exclusionRule(*e);
    out += "\n";
  }
  return out;
}

// At most one exclusion is open at a time: its metadata line sets pending, its rule line closes
// it. Blank lines and other comments in between leave it open.
Result<std::vector<WAFExclusion>> parseExclusionFile(std::string_view text) {
  std::vector<WAFExclusion> out;
  std::set<int64_t> ids;
  std::optional<WAFExclusion> pending;  // metadata read, rule not yet
  size_t pendingLine = 0;
  bool noteSeen = false;
  size_t lineNo = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // After a last line without a line break this lies one past the end, which stops the loop.
    pos = end + 1;
    ++lineNo;

    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos) continue;  // blank
    if (line[first] == '#') {
      // A comment ending in a backslash may run on into the next line for some
      // configuration reader: what that line means is not clear enough to
      // rewrite the file.
      if (line.back() == '\\') return {{}, Error::make(lineError(lineNo, "comment ends in a backslash"))};
      // The prefix must start the line; an indented copy counts as an ordinary comment.
      if (startsWith(line, kMetaPrefix)) {
        if (pending) return {{}, Error::make(lineError(pendingLine, "quorvantil-exclusion comment without its rule"))};
        auto [e, err] = parseMeta(line.substr(kMetaPrefix.size()));
        if (!err.ok()) return {{}, Error::make(lineError(lineNo, err.message()))};
        // ids gains an id when its rule is accepted. That is early enough, because a second
        // metadata line is refused while one is pending.
        if (ids.count(e.ID)) {
          return {{}, Error::make(lineError(lineNo, "exclusion id " + std::to_string(e.ID) + " given twice"))};
        }
        pending = std::move(e);
        pendingLine = lineNo;
        noteSeen = false;
      } else if (pending && !noteSeen && startsWith(line, kNotePrefix)) {
        std::string_view note = line.substr(kNotePrefix.size());
        // Removes just the one space the writer adds, so a note that itself begins with a space
        // keeps it.
        if (!note.empty() && note[0] == ' ') note.remove_prefix(1);
        pending->Note = safeExclusionNote(note);
        noteSeen = true;
      }
      continue;
    }
    if (!pending) return {{}, Error::make(lineError(lineNo, "a rule without its quorvantil-exclusion comment"))};
    // The whole line is compared, so indentation, a trailing space or a carriage return is also a
    // mismatch.
    if (line != exclusionRule(*pending)) {
      return {{}, Error::make(lineError(lineNo, "rule does not agree with its quorvantil-exclusion comment"))};
    }
    ids.insert(pending->ID);
    out.push_back(std::move(*pending));
    // Moving the value out leaves the optional filled; without the reset the next metadata line
    // would be refused.
    pending.reset();
  }
  if (pending) return {{}, Error::make(lineError(pendingLine, "quorvantil-exclusion comment without its rule"))};
  return {std::move(out), {}};
}

}  // namespace qv

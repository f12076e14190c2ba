// WAF exclusions the agent writes: the narrowest ModSecurity rule that stops
// one CRS rule (for one target, or whole) below one URI path, and the rules
// file that holds them.
//
// Every field that reaches a rule is checked against a small alphabet before
// anything is written, and the free note is made safe for a comment line, so
// no text from a request or a log can add a directive, a continuation or an
// action to the file. The file is read back only in the form it is written in:
// anything else in it (a hand-written rule) is an error, and the agent leaves
// such a file alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace qv {

// One exclusion: stop CRS rule RuleID (for Target only, or whole when Target
// is empty) on requests whose path begins with Path.
struct WAFExclusion {
  // The ModSecurity rule id of the exclusion itself (from the settings range).
  int64_t ID = 0;
  // The CRS rule to stop, decimal digits.
  std::string RuleID;
  // The ModSecurity target such as "ARGS:q", "REQUEST_COOKIES:session" or
  // "ARGS_NAMES"; empty when none is known.
  std::string Target;
  // The URI path prefix.
  std::string Path;
  // The triage row the exclusion came from, hex text; may be empty.
  std::string Key;
  // A one-line human note (the evidence); written in its made-safe form.
  std::string Note;

  friend bool operator==(const WAFExclusion&, const WAFExclusion&) = default;
};

constexpr auto jsonMembers(const WAFExclusion*) {
  return std::tuple{json::member("id", &WAFExclusion::ID),
                    json::member("rule_id", &WAFExclusion::RuleID),
                    json::member("target", &WAFExclusion::Target, json::Empty::Omit),
                    json::member("path", &WAFExclusion::Path),
                    json::member("key", &WAFExclusion::Key, json::Empty::Omit),
                    json::member("note", &WAFExclusion::Note, json::Empty::Omit)};
}

// Longest target collection, target name, path (with its leading "/"), key
// and made-safe note.
inline constexpr size_t kExclusionCollectionMax = 64;
inline constexpr size_t kExclusionTargetNameMax = 128;
inline constexpr size_t kExclusionPathMax = 256;
inline constexpr size_t kExclusionKeyMax = 64;
inline constexpr size_t kExclusionNoteMax = 300;

// Why the exclusion's RuleID, Target, Path or Key cannot go into a rule, or no
// error. The ID and the Note are not checked (the note is made safe when
// written).
Error checkExclusion(const WAFExclusion& e);

// The one ModSecurity rule of a checked exclusion:
// SecRule REQUEST_FILENAME "@beginsWith PATH" "id:ID,phase:1,pass,nolog,ctl:ruleRemoveTargetById=RULE;TARGET"
// (ctl:ruleRemoveById=RULE when the target is empty).
std::string exclusionRule(const WAFExclusion& e);

// The note as it can stand in a comment line: printable ASCII without the
// backslash, anything else (each UTF-8 character, each invalid byte) as "?",
// cut to kExclusionNoteMax bytes.
std::string safeExclusionNote(std::string_view note);

// The whole rules file: a header, then per exclusion (in id order) its
// "# quorvantil-exclusion id=... rule=... target=... path=... key=..." line,
// its "# note: ..." line and its rule. The exclusions must pass checkExclusion.
std::string renderExclusionFile(const std::vector<WAFExclusion>& exclusions);

// The exclusions of a file renderExclusionFile wrote, in file order, notes in
// their made-safe form. Blank lines and other comments are ignored; a rule that
// does not agree with the comment before it, a rule without one, a comment
// without its rule, a field that checkExclusion refuses or an id given twice
// is an error naming the line ("line 7: ..."). An empty text is an empty list.
Result<std::vector<WAFExclusion>> parseExclusionFile(std::string_view text);

}  // namespace qv

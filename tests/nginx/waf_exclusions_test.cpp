/*
 * Covers the way of a WAF exclusion into a ModSecurity rules file and back. checkExclusion decides
 * which fields a rule can hold, exclusionRule builds the SecRule line, and renderExclusionFile
 * writes a header and then, sorted by id, a metadata comment, a note and the rule for each
 * exclusion. parseExclusionFile rebuilds the list from the comments and accepts a rule only if it
 * is exactly the line its comment implies. Much of the input tries to break out of a comment or a
 * quoted string, because the file is read as configuration.
 */
#include "nginx/waf_exclusions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"

namespace qv {
namespace {

// Used by the checkExclusion tests and again by the parser tests, where the same texts appear
// behind a "line N: " prefix.
const std::string kTargetChars = "exclusion target has characters a rule cannot hold";
const std::string kPathChars = "exclusion path has characters a rule cannot hold";

// A valid exclusion that tests copy and then spoil in one place. The values are positional: ID,
// RuleID, Target, Path, Key, Note.
WAFExclusion searchQ() { return {99000, "942100", "ARGS:q", "/search", "0a1b2c", "12 blocks, ids r1 r2, /search?q=x"}; }

// The lines of `text` (without their newlines).
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  for (auto l : split(text, '\n')) out.emplace_back(l);
  // Splitting text that ends in a newline leaves an empty last piece. Only that one is dropped, so
  // blank lines inside the text survive and joinLines restores the text exactly.
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// `lines` joined, each ended by a newline.
std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// ---- checkExclusion --------------------------------------------------------------

TEST(CheckExclusion, LimitsAndTheirNeighbours) {
  struct Case {
    std::string name;
    // A plain function pointer is enough because the lambdas capture nothing; each gets a fresh
    // valid exclusion and changes a single field, so the error can come only from that field.
    void (*change)(WAFExclusion&);
    std::string error;
  };
  // Limits are tested in pairs, the last accepted length and the first refused one. "X" plus 63
  // characters is a collection name of 64 and passes, plus 64 it is 65 and fails. The path limit
  // of 256 counts the leading slash: 255 characters after it pass, 256 do not. An empty target is
  // valid and means the rule is switched off whole; an empty path is refused, so "/" has to be
  // written out to cover the whole site.
  const Case cases[] = {
      {"valid", [](WAFExclusion&) {}, ""},
      {"rule id 1 digit", [](WAFExclusion& e) { e.RuleID = "1"; }, ""},
      {"rule id 9 digits", [](WAFExclusion& e) { e.RuleID = "123456789"; }, ""},
      {"rule id 10 digits", [](WAFExclusion& e) { e.RuleID = "1234567890"; },
       "exclusion rule id must be 1 to 9 decimal digits"},
      {"rule id empty", [](WAFExclusion& e) { e.RuleID = ""; }, "exclusion rule id must be 1 to 9 decimal digits"},
      {"rule id sign", [](WAFExclusion& e) { e.RuleID = "-942100"; },
       "exclusion rule id must be 1 to 9 decimal digits"},
      {"rule id list", [](WAFExclusion& e) { e.RuleID = "942100,1"; },
       "exclusion rule id must be 1 to 9 decimal digits"},
      {"rule id letter", [](WAFExclusion& e) { e.RuleID = "94210a"; },
       "exclusion rule id must be 1 to 9 decimal digits"},
      {"empty target", [](WAFExclusion& e) { e.Target = ""; }, ""},
      {"collection alone", [](WAFExclusion& e) { e.Target = "ARGS_NAMES"; }, ""},
      {"header", [](WAFExclusion& e) { e.Target = "REQUEST_HEADERS:User-Agent"; }, ""},
      {"cookie", [](WAFExclusion& e) { e.Target = "REQUEST_COOKIES:session"; }, ""},
      {"name with dot and dash", [](WAFExclusion& e) { e.Target = "ARGS:a.b-c_D9"; }, ""},
      {"collection 64", [](WAFExclusion& e) { e.Target = "X" + std::string(63, '9') + ":q"; }, ""},
      {"collection 65", [](WAFExclusion& e) { e.Target = "X" + std::string(64, '_') + ":q"; },
       "exclusion target collection is longer than 64 characters"},
      {"name 1", [](WAFExclusion& e) { e.Target = "ARGS:q"; }, ""},
      {"name 128", [](WAFExclusion& e) { e.Target = "ARGS:" + std::string(128, 'n'); }, ""},
      {"name 129", [](WAFExclusion& e) { e.Target = "ARGS:" + std::string(129, 'n'); },
       "exclusion target name is longer than 128 characters"},
      {"name empty", [](WAFExclusion& e) { e.Target = "ARGS:"; }, "exclusion target name is empty"},
      {"no collection", [](WAFExclusion& e) { e.Target = ":q"; },
       "exclusion target must begin with a collection name in capitals"},
      {"collection begins with digit", [](WAFExclusion& e) { e.Target = "9ARGS:q"; },
       "exclusion target must begin with a collection name in capitals"},
      {"collection begins with underscore", [](WAFExclusion& e) { e.Target = "_ARGS"; },
       "exclusion target must begin with a collection name in capitals"},
      {"small letters", [](WAFExclusion& e) { e.Target = "args:q"; }, kTargetChars},
      {"second colon", [](WAFExclusion& e) { e.Target = "ARGS:q:r"; }, kTargetChars},
      {"negation", [](WAFExclusion& e) { e.Target = "!ARGS:q"; }, kTargetChars},
      {"count", [](WAFExclusion& e) { e.Target = "&ARGS"; }, kTargetChars},
      {"regex name", [](WAFExclusion& e) { e.Target = "ARGS:/^q/"; }, kTargetChars},
      {"path /", [](WAFExclusion& e) { e.Path = "/"; }, ""},
      {"path 255 after slash", [](WAFExclusion& e) { e.Path = "/" + std::string(255, 'p'); }, ""},
      {"path 256 after slash", [](WAFExclusion& e) { e.Path = "/" + std::string(256, 'p'); },
       "exclusion path is longer than 256 characters"},
      {"path empty", [](WAFExclusion& e) { e.Path = ""; }, "exclusion path must begin with \"/\""},
      {"path relative", [](WAFExclusion& e) { e.Path = "search"; }, "exclusion path must begin with \"/\""},
      {"path all allowed", [](WAFExclusion& e) { e.Path = "/aZ09/._~-"; }, ""},
      {"key empty", [](WAFExclusion& e) { e.Key = ""; }, ""},
      {"key 64", [](WAFExclusion& e) { e.Key = std::string(32, 'a') + std::string(32, 'F'); }, ""},
      {"key 65", [](WAFExclusion& e) { e.Key = std::string(65, '0'); }, "exclusion key is longer than 64 hex digits"},
      {"key not hex", [](WAFExclusion& e) { e.Key = "0x1f"; }, "exclusion key must be hex digits"},
      {"key with blank", [](WAFExclusion& e) { e.Key = "ab cd"; }, "exclusion key must be hex digits"},
      {"note is never refused",
       [](WAFExclusion& e) { e.Note = std::string("\"\n\\\0\xff", 5) + std::string(5000, 'x'); }, ""},
  };
  for (const auto& c : cases) {
    WAFExclusion e = searchQ();
    c.change(e);
    EXPECT_EQ(checkExclusion(e).message(), c.error) << c.name;
  }
}

TEST(CheckExclusion, EveryForbiddenCharacterInAPathOrATargetName) {
  // Quotes, blanks, escapes, separators of ModSecurity actions and of nginx,
  // percent encoding, line ends, NUL and a byte of UTF-8.
  const std::string common =
      std::string("%\"' \t\\,;:\n\r\f\v") + std::string(1, '\0') + "#?&=+<>|!$*()[]{}@`^\x7f\xc3\xa9";
  // The loop runs over the string's full length, so the NUL in the middle is tested like the rest.
  // The two bytes of the UTF-8 character are tried one at a time, each an invalid sequence by
  // itself.
  for (char c : common) {
    const std::string bad(1, c);
    WAFExclusion e = searchQ();
    e.Path = "/a" + bad + "b";
    // The character is printed as a number because many of these are invisible; bytes above 127
    // show as negative where char is signed, 0xc3 as -61.
    EXPECT_EQ(checkExclusion(e).message(), kPathChars) << int(c);
    // Starts again from a valid exclusion, so the bad path cannot be the reason for the target's
    // error.
    e = searchQ();
    e.Target = "ARGS:a" + bad + "b";
    EXPECT_EQ(checkExclusion(e).message(), kTargetChars) << int(c);
    e.Target = "ARGS" + bad;
    // Only failure is checked, since the text depends on the character: a colon makes "ARGS:",
    // which is refused for its empty name and not for its characters.
    EXPECT_FALSE(checkExclusion(e).ok()) << int(c);
  }
  // Allowed in a path, not in a target name.
  for (char c : std::string("/~")) {
    WAFExclusion e = searchQ();
    e.Path = std::string("/a") + c;
    // Also proves that the path is fine, so the error expected below can come only from the
    // target.
    EXPECT_TRUE(checkExclusion(e).ok()) << c;
    e.Target = std::string("ARGS:a") + c;
    EXPECT_EQ(checkExclusion(e).message(), kTargetChars) << c;
  }
}

// ---- exclusionRule ---------------------------------------------------------------

TEST(ExclusionRule, TargetRemovedOrRuleRemovedWhole) {
  struct Case {
    WAFExclusion e;
    std::string rule;
  };
  // A target gives ruleRemoveTargetById with the rule id and the target joined by a semicolon; no
  // target gives ruleRemoveById and stops the whole rule under that path. Key and note never reach
  // the rule: the last row has both and its line shows neither. The ids 7 and 99999 are written as
  // they are, without padding.
  const Case cases[] = {
      {searchQ(),
       R"(SecRule REQUEST_FILENAME "@beginsWith /search" "id:99000,phase:1,pass,nolog,ctl:ruleRemoveTargetById=942100;ARGS:q")"},
      {{99123, "920350", "", "/", "", ""},
       R"(SecRule REQUEST_FILENAME "@beginsWith /" "id:99123,phase:1,pass,nolog,ctl:ruleRemoveById=920350")"},
      {{7, "932100", "ARGS_NAMES", "/api/v1.0/~user", "", ""},
       R"(SecRule REQUEST_FILENAME "@beginsWith /api/v1.0/~user" "id:7,phase:1,pass,nolog,ctl:ruleRemoveTargetById=932100;ARGS_NAMES")"},
      {{99999, "913100", "REQUEST_HEADERS:User-Agent", "/x", "ff", "n"},
       R"(SecRule REQUEST_FILENAME "@beginsWith /x" "id:99999,phase:1,pass,nolog,ctl:ruleRemoveTargetById=913100;REQUEST_HEADERS:User-Agent")"},
  };
  for (const auto& c : cases) EXPECT_EQ(exclusionRule(c.e), c.rule);
}

// ---- the note ----------------------------------------------------------------------

TEST(SafeExclusionNote, PrintableASCIIWithoutBackslashCutTo300Bytes) {
  struct Case {
    std::string name;
    std::string note;
    std::string safe;
  };
  // Each character outside printable ASCII, and each backslash, becomes one question mark. A valid
  // UTF-8 sequence counts as one character, so the three-byte euro sign gives one mark, while the
  // three stray bytes of the invalid row give three. In the row with 299 letters, the two-byte
  // character lies across the 300-byte limit and still ends as a single mark, with the "z" after
  // it cut off.
  const Case cases[] = {
      {"plain", "12 blocks, ids r1 r2, /search?q='x' \"y\"", "12 blocks, ids r1 r2, /search?q='x' \"y\""},
      {"empty", "", ""},
      {"newline and a directive", "seen 3 times\nSecRuleEngine Off", "seen 3 times?SecRuleEngine Off"},
      {"CR, tab, DEL", "a\r\tb\x7f", "a??b?"},
      {"backslash at the end", "continues \\", "continues ?"},
      {"backslash inside", "a\\nb", "a?nb"},
      {"NUL", std::string("nul\0byte", 8), "nul?byte"},
      {"UTF-8, one mark per character", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80!", "caf? ? ?!"},
      {"invalid UTF-8, one mark per byte", "\xff\xfe\xc3", "???"},
      {"300 bytes", std::string(300, 'a'), std::string(300, 'a')},
      {"301 bytes", std::string(301, 'a'), std::string(300, 'a')},
      {"299 bytes then a character", std::string(299, 'a') + "\xc3\xa9z", std::string(299, 'a') + "?"},
      {"long UTF-8", std::string(1000, '\xc3').append("x"), std::string(300, '?')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safeExclusionNote(c.note), c.safe) << c.name;
    // Made safe once is safe.
    EXPECT_EQ(safeExclusionNote(c.safe), c.safe) << c.name;
  }
}

// ---- rendering and parsing ---------------------------------------------------------

TEST(RenderExclusionFile, HeaderThenEachExclusionInIDOrder) {
  WAFExclusion a{99001, "920350", "", "/", "", ""};
  WAFExclusion b = searchQ();
  // Passed with the higher id first; the expected text has 99000 before 99001, so the order comes
  // from rendering and not from the caller.
  const std::string text = renderExclusionFile({a, b});
  // Empty fields keep their names, as in "target= path=/ key=", because the parser wants all five
  // in a fixed order. An empty note leaves "# note:" with no blank after the colon.
  EXPECT_EQ(text,
            "# WAF exclusions written by quorvantil-agent, each turned from a false positive.\n"
            "# Change them through the agent's API, not by hand: the agent refuses to rewrite\n"
            "# this file once it holds a rule it did not write.\n"
            "# Include it after crs-setup.conf and before the CRS rules (rules/*.conf), so\n"
            "# that its phase 1 rules run before the rules they stop.\n"
            "\n"
            "# quorvantil-exclusion id=99000 rule=942100 target=ARGS:q path=/search key=0a1b2c\n"
            "# note: 12 blocks, ids r1 r2, /search?q=x\n" +
                exclusionRule(b) +
                "\n"
                "\n"
                "# quorvantil-exclusion id=99001 rule=920350 target= path=/ key=\n"
                "# note:\n" +
                exclusionRule(a) + "\n");
  // Nothing but the header for no exclusions, and it reads back as none.
  const std::string empty = renderExclusionFile({});
  // The first double newline ends the header. Adding 1 keeps the newline of the last header line
  // and drops the blank line, which belongs to the first exclusion.
  EXPECT_EQ(empty, text.substr(0, text.find("\n\n") + 1));
  auto [none, err] = parseExclusionFile(empty);
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(none.empty());
}

TEST(RenderExclusionFile, RoundTripsThroughParse) {
  WAFExclusion hostileNote = searchQ();
  hostileNote.ID = 99002;
  hostileNote.Target = "REQUEST_COOKIES:session";
  // Written unchanged, this note would end its comment line, add rule text, continue a line with a
  // backslash and forge a metadata comment for id 5. The explicit length of 3 in the next piece
  // keeps the NUL, and the 400 letters push the note past the 300-byte cut.
  hostileNote.Note = "line\n\"@rx x\" \"id:1,deny\"\\\n# quorvantil-exclusion id=5 rule=1 target= path=/ key=\n" +
                     std::string("\0\xc3\xa9", 3) + std::string(400, 'n');
  // The third list holds fields at their upper limits: the largest int64 id, a 9-digit rule id, a
  // collection of 64, a name of 128, a path of 256 and a key of 64 characters. Its ids come in the
  // order 99000, 1, INT64_MAX, so it also needs sorting.
  const std::vector<std::vector<WAFExclusion>> lists = {
      {},
      {{99000, "942100", "", "/", "", ""}},
      {searchQ(),
       {1, "1", "ARGS_NAMES", "/" + std::string(255, 'x'), std::string(64, 'f'), "x"},
       {INT64_MAX, "123456789", "X" + std::string(63, 'Y') + ":" + std::string(128, 'z'), "/a", "", ""}},
      {hostileNote, searchQ()},
  };
  for (const auto& list : lists) {
    std::vector<WAFExclusion> want = list;
    // Sorting by id and making the notes safe are the two changes a write may cause; everything
    // else has to come back equal.
    std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
    for (auto& e : want) e.Note = safeExclusionNote(e.Note);
    const std::string text = renderExclusionFile(list);
    auto [got, err] = parseExclusionFile(text);
    // Stops at the first list that does not parse, with the rendered text in the message;
    // comparing the lists after that would only add noise.
    ASSERT_TRUE(err.ok()) << err.message() << "\n" << text;
    EXPECT_EQ(got, want);
    // Written again, the same text.
    EXPECT_EQ(renderExclusionFile(got), text);
    // One rule line per exclusion, every other line a blank or a comment, none
    // ending in a backslash.
    size_t rules = 0;
    for (const auto& l : linesOf(text)) {
      // A trailing backslash joins the next line to this one, so a comment ending in one would
      // swallow the rule below it.
      EXPECT_TRUE(l.empty() || l.back() != '\\') << l;
      if (l.empty() || l[0] == '#') continue;
      EXPECT_TRUE(l.starts_with("SecRule REQUEST_FILENAME ")) << l;
      ++rules;
    }
    // Catches both a rule slipped in through a field and an exclusion lost on the way.
    EXPECT_EQ(rules, list.size());
  }
  // The 400 letters alone exceed the limit, so the safe note has to fill it exactly.
  EXPECT_EQ(safeExclusionNote(hostileNote.Note).size(), 300u);
}

TEST(RenderExclusionFile, LeavesOutWhatCheckExclusionRefuses) {
  // The path closes the quoted operator argument, starts a line with a directive of its own and
  // comments out the rest of the rule.
  WAFExclusion evil{99001, "942100", "ARGS:q", "/a\"\nSecRuleEngine Off\n#", "", ""};
  const std::string text = renderExclusionFile({searchQ(), evil});
  // The refused exclusion disappears without a trace, and rendering returns plain text with no
  // error beside it. A caller who wants to know the reason has to ask checkExclusion first.
  EXPECT_EQ(text, renderExclusionFile({searchQ()}));
  EXPECT_EQ(text.find("SecRuleEngine"), std::string::npos);
}

TEST(ParseExclusionFile, OtherCommentsAndBlankLinesAreIgnored) {
  WAFExclusion a = searchQ();
  auto lines = linesOf(renderExclusionFile({a}));
  lines.insert(lines.begin(), "   ");
  // Counted after the blank line was put in front, this position falls inside the header, between
  // its second and third lines.
  lines.insert(lines.begin() + 3, "  # an operator's comment");
  // The last line is the rule, so this blank lands between the note and its rule: a metadata
  // comment stays open across blank lines until the rule arrives.
  lines.insert(lines.end() - 1, "\t");
  lines.push_back("#");
  auto [got, err] = parseExclusionFile(joinLines(lines));
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(got, std::vector<WAFExclusion>{a});

  // The note line is optional, and a second one is just a comment.
  const std::string meta3 = "# quorvantil-exclusion id=3 rule=1 target= path=/ key=";
  const std::string rule3 = exclusionRule({3, "1", "", "/", "", ""});
  auto [noNote, errNo] = parseExclusionFile(joinLines({meta3, rule3}));
  ASSERT_TRUE(errNo.ok()) << errNo.message();
  EXPECT_EQ(noNote, (std::vector<WAFExclusion>{{3, "1", "", "/", "", ""}}));
  // The first note after the metadata comment wins, as the result "first" below shows.
  const std::vector<std::string> notes = {meta3, "# note: first", "# note: second", rule3};
  auto [two, err2] = parseExclusionFile(joinLines(notes));
  ASSERT_TRUE(err2.ok()) << err2.message();
  EXPECT_EQ(two, (std::vector<WAFExclusion>{{3, "1", "", "/", "", "first"}}));
  // No newline after the last line.
  std::string text = joinLines(notes);
  text.pop_back();
  // `value` is the list that the structured bindings take as their first part.
  EXPECT_EQ(parseExclusionFile(text).value, two);
  EXPECT_TRUE(parseExclusionFile("").value.empty());
}

TEST(ParseExclusionFile, WhatTheAgentDidNotWriteIsAnError) {
  // The key is present here but is not part of the rule line, so some cases below can build a
  // matching rule without it.
  const std::string meta = "# quorvantil-exclusion id=99000 rule=942100 target=ARGS:q path=/search key=0a";
  const std::string rule = exclusionRule({99000, "942100", "ARGS:q", "/search", "0a", ""});
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::string error;
  };
  // The line number tells which side is at fault. A rule that disagrees is reported at its own
  // line, 3 when a note stands between, while a comment whose rule never comes is reported at the
  // comment's line, even if the end of the file reveals it. The comparison is exact: one blank or
  // carriage return after the rule is enough to fail. The last rows hold ids to 1 through the
  // int64 maximum: one above it is refused, and so is a 20-digit text, although its value is 1.
  const Case cases[] = {
      {"a foreign rule",
       {"# hand-written", "", R"(SecRule ARGS "@rx evil" "id:1,phase:2,deny")"},
       "line 3: a rule without its quorvantil-exclusion comment"},
      {"a foreign directive after ours",
       {meta, rule, "SecRuleEngine Off"},
       "line 3: a rule without its quorvantil-exclusion comment"},
      {"a rule for another CRS rule",
       {meta, "# note: x", exclusionRule({99000, "942101", "ARGS:q", "/search", "", ""})},
       "line 3: rule does not agree with its quorvantil-exclusion comment"},
      {"a rule with another id",
       {meta, exclusionRule({99001, "942100", "ARGS:q", "/search", "", ""})},
       "line 2: rule does not agree with its quorvantil-exclusion comment"},
      {"a rule removing the whole rule",
       {meta, exclusionRule({99000, "942100", "", "/search", "", ""})},
       "line 2: rule does not agree with its quorvantil-exclusion comment"},
      {"a rule with another path",
       {meta, exclusionRule({99000, "942100", "ARGS:q", "/", "", ""})},
       "line 2: rule does not agree with its quorvantil-exclusion comment"},
      {"a rule with a trailing blank",
       {meta, rule + " "},
       "line 2: rule does not agree with its quorvantil-exclusion comment"},
      {"a rule with a carriage return",
       {meta, rule + "\r"},
       "line 2: rule does not agree with its quorvantil-exclusion comment"},
      {"a rule continued",
       {meta, rule.substr(0, 30) + " \\", rule.substr(30)},
       "line 2: rule does not agree with its quorvantil-exclusion comment"},
      {"a comment without its rule",
       {"", meta, "# note: x", ""},
       "line 2: quorvantil-exclusion comment without its rule"},
      {"two comments in a row", {meta, meta, rule}, "line 1: quorvantil-exclusion comment without its rule"},
      {"an id given twice", {meta, rule, meta, rule}, "line 3: exclusion id 99000 given twice"},
      {"a comment ending in a backslash", {"# runs on \\", rule}, "line 1: comment ends in a backslash"},
      {"a field refused",
       {"# quorvantil-exclusion id=99000 rule=942100 target=ARGS:q\" path=/search key=", rule},
       "line 1: " + kTargetChars},
      {"a path refused",
       {"# quorvantil-exclusion id=99000 rule=942100 target= path=/a%20 key="},
       "line 1: " + kPathChars},
      {"a field missing",
       {"# quorvantil-exclusion id=99000 rule=942100 path=/search key=", rule},
       "line 1: quorvantil-exclusion comment must hold id, rule, target, path and key"},
      {"fields out of order",
       {"# quorvantil-exclusion rule=942100 id=99000 target= path=/ key=", rule},
       "line 1: quorvantil-exclusion comment must hold id, rule, target, path and key"},
      {"two blanks",
       {"# quorvantil-exclusion id=99000  rule=942100 target= path=/ key="},
       "line 1: quorvantil-exclusion comment must hold id, rule, target, path and key"},
      {"id zero",
       {"# quorvantil-exclusion id=0 rule=942100 target= path=/ key="},
       "line 1: exclusion id must be a number from 1 to 9223372036854775807"},
      {"id past int64",
       {"# quorvantil-exclusion id=9223372036854775808 rule=942100 target= path=/ key="},
       "line 1: exclusion id must be a number from 1 to 9223372036854775807"},
      {"id of 20 digits",
       {"# quorvantil-exclusion id=00000000000000000001 rule=942100 target= path=/ key="},
       "line 1: exclusion id must be a number from 1 to 9223372036854775807"},
      {"id signed",
       {"# quorvantil-exclusion id=+5 rule=942100 target= path=/ key="},
       "line 1: exclusion id must be a number from 1 to 9223372036854775807"},
      {"id empty",
       {"# quorvantil-exclusion id= rule=942100 target= path=/ key="},
       "line 1: exclusion id must be a number from 1 to 9223372036854775807"},
  };
  for (const auto& c : cases) {
    auto [got, err] = parseExclusionFile(joinLines(c.lines));
    EXPECT_EQ(err.message(), c.error) << c.name;
    // An error returns no exclusions, not the ones read so far: in the case with the repeated id,
    // the first pair is complete and valid, yet the list is empty. A caller therefore cannot take
    // half a file for the whole and write it back.
    EXPECT_TRUE(got.empty()) << c.name;
  }
}

// ---- JSON ----------------------------------------------------------------------------

TEST(WAFExclusionJSON, EmptyTargetKeyAndNoteLeftOut) {
  // The whole string is compared, so the order of the keys is fixed as well as their names; the id
  // is a JSON number, the rule id a string.
  EXPECT_EQ(json::encodeCompact(searchQ()),
            R"({"id":99000,"rule_id":"942100","target":"ARGS:q","path":"/search","key":"0a1b2c",)"
            R"("note":"12 blocks, ids r1 r2, /search?q=x"})");
  // Empty optional fields vanish instead of appearing as "", so a reader has to take a missing
  // target as the whole rule being removed.
  EXPECT_EQ(json::encodeCompact(WAFExclusion{99001, "920350", "", "/", "", ""}),
            R"({"id":99001,"rule_id":"920350","path":"/"})");
}

}  // namespace
}  // namespace qv

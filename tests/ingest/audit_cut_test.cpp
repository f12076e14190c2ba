/*
 * Checks that an audit line of which just the first bytes are kept can be repaired into JSON that
 * still decodes as an event. The kept bytes and the rest go to cutAuditLine in one call, or to
 * AuditLineCut by constructor, feed and finish. The resulting AuditCut holds an end offset, the
 * closing brackets and a count of omitted messages, and its text() joins the kept bytes to the
 * closing. One test cuts a sample line at each byte and compares the decoded event with that of
 * the full line. The others use tables and edge cases for repaired texts, exact errors, the
 * nesting limit and the count's way into a WAFEvent.
 */
#include "ingest/audit_cut.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "ingest/json_tree.h"
#include "ingest/waf_event.h"

namespace qv {
namespace {

// A CRS-like transaction whose offsets of interest are known: its rule
// messages carry escaped quotes and backslashes, \u escapes, raw UTF-8,
// and brackets, commas and key-like texts inside strings.
struct SampleLine {
  std::string text;
  size_t txOpen = 0;       // offset of the transaction object's '{'
  size_t clientIPEnd = 0;  // one past the client_ip value
  size_t codeEnd = 0;      // one past the http_code number
  // One past the literal true of is_interrupted. A cut exactly here already decodes as
  // interrupted, one byte less does not.
  size_t interruptedEnd = 0;
  std::vector<size_t> messageEnds;  // one past each rule message
};

// An entry must be one complete JSON object, because sampleLine joins the entries with commas and
// records the end of each. There are four, and OmittedMessagesInTheEvent relies on that: its cut
// keeps two and expects two omitted.
const std::vector<std::string>& sampleMessages() {
  static const std::vector<std::string> m = {
      R"J({"message":"SQL Injection Attack Detected via libinjection","details":{"match":"Matched \"Operator `DetectSQLi' with parameter `' against variable `ARGS:q' (Value: `1\" or \"1\"=\"1' )","reference":"v27,10","ruleId":"942100","file":"/usr/share/modsecurity-crs/rules/REQUEST-942-APPLICATION-ATTACK-SQLI.conf","lineNumber":"45","data":"Matched Data: s&sos found within ARGS:q: 1\\\" or \\\"1\\\"=\\\"1","severity":"2","ver":"OWASP_CRS/3.3.4","rev":"","tags":["application-multi","language-multi","platform-multi","attack-sqli","paranoia-level/1","OWASP_CRS","capec/1000/152/248/66"],"maturity":"0","accuracy":"0"}})J",
      R"J({"message":"XSS Filter - Category 1: Script Tag Vector","details":{"match":"Matched \"Operator `Rx' with parameter `(?i)<script[^>]*>[\\s\\S]*?' against variable `ARGS:c' (Value: `<script>caf\u00e9 ],},{\"messages\":[{' )","reference":"o0,8","ruleId":"941110","file":"\/usr\/share\/modsecurity-crs\/rules\/REQUEST-941-APPLICATION-ATTACK-XSS.conf","lineNumber":"67","data":"Matched Data: <script> found within ARGS:c: <script>café ],},{\"messages\":[{","severity":"2","ver":"OWASP_CRS/3.3.4","rev":"","tags":["attack-xss","paranoia-level/1"],"maturity":"0","accuracy":"0"}})J",
      R"J({"message":"Path \\ traversal \\\\ \"..\/\"","details":{"ruleId":"930100","file":"/usr/share/modsecurity-crs/rules/REQUEST-930-APPLICATION-ATTACK-LFI.conf","lineNumber":"29","data":"\ud83d\ude00 \u0000 \t","severity":"2","tags":["attack-lfi"]}})J",
      R"J({"message":"Inbound Anomaly Score Exceeded (Total Score: 15)","details":{"match":"Matched \"Operator `Ge' with parameter `5' against variable `TX:ANOMALY_SCORE' (Value: `15' )","reference":"","ruleId":"949110","file":"/usr/share/modsecurity-crs/rules/REQUEST-949-BLOCKING-EVALUATION.conf","lineNumber":"81","data":"","severity":"2","ver":"OWASP_CRS/3.3.4","rev":"","tags":["application-multi","language-multi","platform-multi","attack-generic"],"maturity":"0","accuracy":"0"}})J",
  };
  return m;
}

// Offsets are read from the size of the text between two appends, so the point where one raw
// string stops and the next starts matters. Moving a byte across such a border shifts the recorded
// offset and breaks the comparisons in the test that walks over each length.
SampleLine sampleLine() {
  SampleLine s;
  std::string& t = s.text;
  t = R"({"transaction":)";
  // The text so far is 15 bytes long, so the brace appended next sits at offset 15, and 16 is the
  // shortest prefix that contains it.
  s.txOpen = t.size();
  t += R"({"client_ip":"203.0.113.9")";
  s.clientIPEnd = t.size();
  t += R"(,"time_stamp":"Wed Dec 16 20:55:49 2026","server_id":"2ce124b0c5d02b433a9392782ff8b313286c1942",)"
       R"("client_port":49388,"host_port":18080,"unique_id":"a375dc971f2987d5a9ad704bef9dd250",)"
       R"("request":{"method":"POST","http_version":1.1,"uri":"/search?q=1%27%20or","hostname":"shop.example.test",)"
       R"("headers":{"Host":"shop.example.test","User-Agent":"Mozilla/5.0 (X11; Linux x86_64) \"q\" \\ caf\u00e9",)"
       R"("Content-Type":"application/x-www-form-urlencoded","Content-Length":"71234"}},)"
       R"("response":{"headers":{"Server":"nginx/1.22.1","Content-Length":"153"},"http_code":403)";
  // Taken before the brace that closes the response is appended, so this offset lies directly
  // after the last digit of 403.
  s.codeEnd = t.size();
  t += R"(},"is_interrupted":true)";
  s.interruptedEnd = t.size();
  t += R"J(,"producer":{"modsecurity":"ModSecurity v3.0.9 (Linux)","components":["OWASP_CRS/3.3.4\""]},"messages":[)J";
  for (size_t i = 0; i < sampleMessages().size(); ++i) {
    if (i) t += ",";
    t += sampleMessages()[i];
    // Recorded after the object's closing brace and before the next comma, so a cut at this offset
    // keeps the message.
    s.messageEnds.push_back(t.size());
  }
  t += "]}}";
  return s;
}

// Feeds `rest` in pieces of `step` bytes.
Result<AuditCut> cutInPieces(std::string_view prefix, std::string_view rest, size_t step) {
  AuditLineCut cut(prefix);
  // The step must be above zero or the loop would not advance. substr shortens the last piece by
  // itself, and with an empty rest nothing is fed and finish follows the constructor directly.
  for (size_t i = 0; i < rest.size(); i += step) cut.feed(rest.substr(i, step));
  return cut.finish();
}

// At every length of the first bytes: the cut text decodes into the
// transaction's fields that fit and exactly the rule messages that ended
// before the cut, the others are counted as omitted, and feeding the rest
// in small pieces changes nothing.
TEST(AuditLineCut, EveryLengthOfTheFirstBytes) {
  const SampleLine s = sampleLine();
  // The uncut line gives the reference event; the checks below make sure that it really holds the
  // four messages and the code 403 before cuts are measured against it.
  auto full = ParseWAFAuditLine(s.text);
  ASSERT_TRUE(full.ok()) << full.error.message();
  const size_t total = sampleMessages().size();
  ASSERT_EQ(full.value.Messages.size(), total);
  ASSERT_EQ(full.value.HTTPCode, 403);
  size_t checked = 0;
  // The upper bound is inclusive, so both the empty prefix and the complete line with an empty
  // rest are tried.
  for (size_t k = 0; k <= s.text.size(); ++k) {
    SCOPED_TRACE("first bytes: " + std::to_string(k));
    const std::string_view prefix = std::string_view(s.text).substr(0, k);
    const std::string_view rest = std::string_view(s.text).substr(k);
    auto r = cutAuditLine(prefix, rest);
    // Seven bytes is short enough to split keys, strings and messages over several pieces, and the
    // split points move as k grows. The scan therefore has to carry its state from one feed to the
    // next.
    auto pieces = cutInPieces(prefix, rest, 7);
    // Compared before the branch below, so lengths that are refused must also give the same error
    // both ways.
    ASSERT_EQ(pieces.error.message(), r.error.message());
    // At k equal to txOpen the transaction's brace is still the first byte of the rest, so there
    // is no object to repair yet.
    if (k <= s.txOpen) {
      ASSERT_FALSE(r.ok());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error.message();
    EXPECT_EQ(pieces.value.end, r.value.end);
    EXPECT_EQ(pieces.value.closing, r.value.closing);
    EXPECT_EQ(pieces.value.omitted, r.value.omitted);
    // The end offset points into the prefix and can lie before k, because an unfinished value is
    // dropped together with its key.
    ASSERT_LE(r.value.end, k);
    const std::string text = r.value.text(prefix);
    auto ev = ParseWAFAuditLine(text);
    ASSERT_TRUE(ev.ok()) << ev.error.message() << " in " << text;
    // A message counts as kept when its closing brace is the last byte of the prefix, hence the
    // comparison with equality.
    const size_t kept = static_cast<size_t>(
        std::count_if(s.messageEnds.begin(), s.messageEnds.end(), [&](size_t end) { return end <= k; }));
    ASSERT_EQ(ev.value.Messages.size(), kept);
    // The message that the cut runs through counts as omitted along with those wholly in the rest.
    // A cut inside the third of four gives 2 kept and 2 omitted.
    EXPECT_EQ(r.value.omitted, total - kept);
    // The kept messages must be the leading ones in their old order. The three-iterator form of
    // std::equal needs the full list to be at least as long, which the size check above ensures.
    EXPECT_TRUE(std::equal(ev.value.Messages.begin(), ev.value.Messages.end(), full.value.Messages.begin()));
    EXPECT_EQ(ev.value.ClientIP, k >= s.clientIPEnd ? full.value.ClientIP : "");
    // One byte before codeEnd the prefix ends in 40, itself a valid number. The expected 0 shows
    // that the digit at the start of the rest makes the cut drop the value instead of keeping a
    // wrong one.
    EXPECT_EQ(ev.value.HTTPCode, k >= s.codeEnd ? 403 : 0);
    EXPECT_EQ(ev.value.Interrupted, k >= s.interruptedEnd);
    ++checked;
  }
  // Successful lengths run from txOpen + 1 up to the text size, which makes size minus txOpen of
  // them. This guards against the loop skipping more than the refused lengths.
  EXPECT_EQ(checked, s.text.size() - s.txOpen);
  // The whole line as first bytes is kept whole.
  auto whole = cutAuditLine(s.text, "");
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole.value.text(s.text), s.text);
  EXPECT_EQ(whole.value.omitted, 0u);
}

// Prefix and rest of a row join into one valid line, and the row fixes the repaired text byte for
// byte. A member without a complete value goes with its key and the comma before it, while an
// object or array already opened stays and is closed, even if empty. Elements of the transaction's
// own messages array differ: an unfinished message is removed whole.
TEST(AuditLineCut, WhereTheCutFalls) {
  struct Case {
    const char* name;
    std::string prefix, rest;
    std::string text;  // the repaired text
    // Counts the messages missing from the repaired text, including those that appear only in the
    // rest.
    uint64_t omitted;
  };
  // Ends in a comma, so rows whose first member after it is lost expect tx without its last byte.
  const std::string tx = R"({"transaction":{"unique_id":"u1",)";
  const std::string m1 = R"({"message":"m1","details":{"ruleId":"942100"}})";
  const std::string m2 = R"({"message":"m2","details":{"ruleId":"941100"}})";
  // Some pairs differ only in what follows the cut: 40 followed by 3 loses http_code, but 403
  // followed by a brace keeps it. A messages array inside request gets no special treatment, so
  // its half-read object becomes an empty one and is not counted. In the white space row the
  // blanks before the object do not reach the repaired text.
  const std::vector<Case> cases = {
      {"inside request headers", tx + R"("request":{"method":"POST","headers":{"Host":"h","X-Big":"aaaa)",
       R"(aaa"},"uri":"/"},"messages":[)" + m1 + "," + m2 + "]}}",
       tx + R"("request":{"method":"POST","headers":{"Host":"h"}}}})", 2},
      {"right after a header object's brace", tx + R"("request":{"headers":{)", R"("X":"y"}},"messages":[)" + m1 + "]}}",
       tx + R"("request":{"headers":{}}}})", 1},
      {"inside the second message", tx + R"("messages":[)" + m1 + R"(,{"message":"m2","deta)",
       R"(ils":{}},)" + m2 + "]}}", tx + R"("messages":[)" + m1 + "]}}", 2},
      {"inside a message's nested object", tx + R"("messages":[{"message":"m1","details":{)", R"("ruleId":"1"}}]}})",
       tx + R"("messages":[]}})", 1},
      {"right after a message", tx + R"("messages":[)" + m1, "," + m2 + "]}}", tx + R"("messages":[)" + m1 + "]}}", 1},
      {"after a message's comma", tx + R"("messages":[)" + m1 + ",", m2 + "]}}", tx + R"("messages":[)" + m1 + "]}}", 1},
      {"right after the messages bracket", tx + R"("messages":[)", m1 + "," + m2 + "]}}", tx + R"("messages":[]}})", 2},
      {"scalars in the messages array are whole values", tx + R"("messages":[1,"x",)", m1 + "]}}",
       tx + R"("messages":[1,"x"]}})", 1},
      {"inside a string with escaped quotes", tx + R"("uri":"/a\"},\"messages\":[{\"b)", R"(\\\"c"}})", tx.substr(0, tx.size() - 1) + "}}", 0},
      {"on a backslash", tx + R"("uri":"/a\)", R"("x","messages":[)" + m1 + "]}}", tx.substr(0, tx.size() - 1) + "}}", 1},
      {"string ending in an escaped backslash", tx + R"("uri":"/a\\")", R"(,"x":1}})", tx + R"("uri":"/a\\"}})", 0},
      {"inside a \\u escape", tx + R"("uri":"caf\u00)", R"(e9"}})", tx.substr(0, tx.size() - 1) + "}}", 0},
      {"inside a UTF-8 sequence", tx + "\"uri\":\"caf\xc3", "\xa9\"}}", tx.substr(0, tx.size() - 1) + "}}", 0},
      {"inside a number", tx + R"("response":{"http_code":40)", R"(3}}})", tx + R"("response":{}}})", 0},
      {"a number ending with the first bytes", tx + R"("response":{"http_code":403)", R"(}}})",
       tx + R"("response":{"http_code":403}}})", 0},
      {"a number whose exponent goes on", tx + R"("n":-1.5e+3)", R"(0}})", tx.substr(0, tx.size() - 1) + "}}", 0},
      {"inside a literal", tx + R"("is_interrupted":tru)", R"(e}})", tx.substr(0, tx.size() - 1) + "}}", 0},
      {"a literal ending with the first bytes", tx + R"("is_interrupted":true)", R"(}})",
       tx + R"("is_interrupted":true}})", 0},
      {"after a key", tx + R"("uri")", R"(:"/"}})", tx.substr(0, tx.size() - 1) + "}}", 0},
      {"escaped keys name the transaction and its messages",
       R"({"trans\u0061ction":{"m\u0065ssages":[)" + m1 + R"(,{"message":)", R"("m2"}]}})",
       R"({"trans\u0061ction":{"m\u0065ssages":[)" + m1 + "]}}", 1},
      {"a messages array elsewhere is cut like any array", tx + R"("request":{"messages":[{"a":1},{"b":"x)",
       R"("}]},"messages":[)" + m1 + "]}}", tx + R"("request":{"messages":[{"a":1},{}]}}})", 1},
      {"messages of a second transaction", tx + R"("messages":[)" + m1 + "]},\"transaction\":{\"messages\":[" + m1,
       "," + m2 + "]}}", tx + R"("messages":[)" + m1 + "]},\"transaction\":{\"messages\":[" + m1 + "]}}", 1},
      {"white space around the object", " \t\xc2\xa0" + tx + R"("uri":"/")", "}} \r\xc2\x85\xe2\x80\x83 ",
       tx + R"("uri":"/"}})", 0},
      {"the whole line in the first bytes", tx + R"("uri":"/"}})", "   ", tx + R"("uri":"/"}})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = cutAuditLine(c.prefix, c.rest);
    ASSERT_TRUE(r.ok()) << r.error.message();
    EXPECT_EQ(r.value.text(c.prefix), c.text);
    EXPECT_EQ(r.value.omitted, c.omitted);
    // The whole line is what the cut text stands for.
    EXPECT_TRUE(checkJSON(trimSpace(c.prefix + c.rest)).ok());
    EXPECT_TRUE(checkJSON(c.text).ok()) << c.text;
    std::string inPlace = "before" + c.prefix;
    // The line starts at offset 6, after the six bytes of "before". The repair in place must leave
    // those bytes alone and give the same result as text().
    r.value.applyTo(inPlace, 6);
    EXPECT_EQ(inPlace, "before" + c.text);
  }
}

// Here the cut must fail with the exact message. The rest is checked to its end, so an error far
// behind the kept bytes still refuses a line whose prefix alone could be repaired.
TEST(AuditLineCut, LinesThatGiveNoEvent) {
  struct Case {
    const char* name;
    std::string prefix, rest;
    std::string error;
    // True in just one row: its transaction begins after the first 14 bytes, so the whole line
    // decodes although the cut finds nothing to keep.
    bool wholeIsEvent = false;  // the same line read whole gives an event
  };
  const std::string tx = R"({"transaction":{"unique_id":"u1")";
  // An error at byte n of the rest.
  const auto at = [&](size_t n) { return "invalid JSON at byte " + std::to_string(tx.size() + n); };
  // Positions count from zero over the joined line, and tx is 32 bytes long. For the rest "}} x"
  // the stray x is byte 3, reported as byte 35. A character of several bytes is judged once
  // complete, so the three-byte one after the object is reported at its last byte, 4. The byte
  // counts in the other messages are bytes too: two spaces, a two-byte U+00A0 and a space make 5.
  const std::vector<Case> cases = {
      {"array at the top", R"([{"transaction":{"a":1})", R"(}])", "top level is not an object"},
      {"string at the top", R"("{\"transaction\":{)", R"(}")", "top level is not an object"},
      {"no transaction in the first bytes", R"({"other":"aaaa)", R"(","transaction":{}})",
       "no transaction object begins in the first 14 bytes", true},
      {"transaction that is not an object", R"({"transaction":"aaa)", R"("})",
       "no transaction object begins in the first 19 bytes"},
      {"transaction nested deeper", R"({"x":{"transaction":{"a":1})", R"(}})",
       "no transaction object begins in the first 27 bytes"},
      {"white space only", "  \xc2\xa0 ", "   ", "no transaction object begins in the first 5 bytes"},
      {"line ends before the object does", tx + ",\"x\":[1,2", ",3]", "unexpected end of JSON input"},
      {"text after the object", tx, "}} x", at(3)},
      {"cut-off rune after the object", tx, "}} \xc2", "unexpected end of JSON input"},
      {"rune after the object that is not a space", tx, "}}\xe2\x82\xac", at(4)},
      {"mismatched bracket in the rest", tx, R"(,"x":[1}})", at(7)},
      {"control byte in a string of the rest", tx, ",\"x\":\"a\x01\"}}", at(7)},
      {"bad escape in the rest", tx, R"(,"x":"\q"}})", at(7)},
      {"bad \\u escape in the rest", tx, R"(,"x":"\u12g4"}})", at(10)},
      {"leading zero in the rest", tx, R"(,"x":01}})", at(6)},
      {"bare minus in the rest", tx, R"(,"x":-}})", at(6)},
      {"dot without digits in the rest", tx, R"(,"x":1.}})", at(7)},
      {"misspelt literal in the rest", tx, R"(,"x":nul}})", at(8)},
      {"comma before a close in the rest", tx, R"(,}})", at(1)},
      {"missing colon in the rest", tx, R"(,"x" 1}})", at(5)},
      {"bad text in the first bytes", tx + ",\"x\":[1 2", "]}}", at(8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = cutAuditLine(c.prefix, c.rest);
    EXPECT_EQ(r.error.message(), c.error);
    EXPECT_EQ(ParseWAFAuditLine(c.prefix + c.rest).ok(), c.wholeIsEvent);
  }
}

// Nesting up to the JSON decoder's limit is cut; one level more is an
// error, whether the deep part is in the first bytes or in the rest.
TEST(AuditLineCut, NestingLimit) {
  for (int depth : {kJSONMaxDepth - 1, kJSONMaxDepth, kJSONMaxDepth + 1}) {
    SCOPED_TRACE(depth);
    // The root and the transaction are two levels; the arrays the others.
    const std::string open = R"({"transaction":{"unique_id":"d","x":)" + std::string(depth - 2, '[');
    const std::string close = std::string(depth - 2, ']') + "}}";
    // The splits fall among the opening brackets, between opening and closing, and among the
    // closing ones. The first must still reach past the unique_id value, 31 bytes in, because the
    // ID is read back below; that holds from a depth of 28 upwards.
    for (size_t split : {open.size() / 2, open.size(), open.size() + close.size() / 2}) {
      const std::string line = open + close;
      auto r = cutAuditLine(std::string_view(line).substr(0, split), std::string_view(line).substr(split));
      EXPECT_EQ(r.ok(), depth <= kJSONMaxDepth) << split;
      // The cut and the plain checker must draw the line at the same depth, or a line could pass
      // one and fail the other.
      EXPECT_EQ(checkJSON(line).ok(), depth <= kJSONMaxDepth);
      if (!r.ok()) {
        EXPECT_EQ(r.error.message(), "exceeded max depth");
      } else {
        auto ev = ParseWAFAuditLine(r.value.text(line.substr(0, split)));
        ASSERT_TRUE(ev.ok()) << ev.error.message();
        EXPECT_EQ(ev.value.ID, "d");
      }
    }
  }
  // A depth bomb far past the limit stops at it.
  const std::string bomb = R"({"transaction":{"x":)" + std::string(1 << 20, '[');
  // Neither part holds a closing bracket. Getting the depth error and not the one for an early end
  // shows that the scan gives up at the limit.
  auto r = cutAuditLine(bomb, std::string(1 << 20, '['));
  EXPECT_EQ(r.error.message(), "exceeded max depth");
}

// A cut line's event carries the count of omitted messages, written in its
// JSON form; an event with none is written as before.
TEST(AuditLineCut, OmittedMessagesInTheEvent) {
  const SampleLine s = sampleLine();
  // Five bytes past the second message are the comma and the first four bytes of the third, so
  // messages three and four are lost.
  const size_t k = s.messageEnds[1] + 5;
  auto r = cutAuditLine(std::string_view(s.text).substr(0, k), std::string_view(s.text).substr(k));
  ASSERT_TRUE(r.ok());
  WAFEvent ev;
  ASSERT_TRUE(ParseWAFAuditLineInto(r.value.text(std::string_view(s.text).substr(0, k)), ev).ok());
  // The repaired text does not carry the count, so it is copied over by hand. This has to come
  // after the decoding, which resets the field.
  ev.MessagesOmitted = r.value.omitted;
  EXPECT_EQ(ev.MessagesOmitted, 2u);
  const std::string json = json::encodeCompact(ev);
  // The closing brace in the searched text requires the count to be the last member of its object.
  EXPECT_NE(json.find(R"(,"messages_omitted":2})"), std::string::npos) << json;
  // Decoding the next line into the same event clears the count.
  ASSERT_TRUE(ParseWAFAuditLineInto(s.text, ev).ok());
  EXPECT_EQ(ev.MessagesOmitted, 0u);
  // A reused event must equal a freshly decoded one, so nothing of the cut line may linger in it.
  EXPECT_EQ(ev, ParseWAFAuditLine(s.text).value);
  EXPECT_EQ(json::encodeCompact(ev).find("messages_omitted"), std::string::npos);
}

}  // namespace
}  // namespace qv

/*
 * Checks the decoding of one audit log line, a JSON object with a "transaction" member, into a
 * WAFEvent. A fast decoder and a slower one over a generic JSON tree must give the same event and
 * the same error text, so most inputs are run through both. Fixture files supply real lines, and
 * builders supply odd ones: repeated keys, wrong kinds, broken text, sizes around the fast limit.
 * Reused events and lines lying side by side in one buffer are tried as well. The last tests cover
 * the value readers and the category, severity, file and tag helpers directly.
 */
#include "ingest/labels.h"
#include "ingest/rule_target.h"
#include "ingest/waf_event.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/sha256.h"

namespace qv {
namespace {

using Strings = std::vector<std::string>;

// A file that cannot be opened gives an empty list and no error, which is why the fixture tests
// that count or index lines assert the size first.
std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) lines.push_back(l);
  }
  return lines;
}

JSONValue parsed(const std::string& text) {
  auto [v, err] = parseJSON(text);
  // This does not stop the caller: on a parse error the test is marked failed and goes on with
  // whatever value came back.
  EXPECT_TRUE(err.ok()) << err.message() << " in " << text;
  return v;
}

TEST(ParseWAFAuditLine, EveryFixtureLine) {
  auto lines = readLines(std::string(QV_FIXTURES_DIR) + "/real-audit.jsonl");
  ASSERT_GT(lines.size(), 20u);
  for (const auto& l : lines) {
    auto [ev, err] = ParseWAFAuditLine(l);
    ASSERT_TRUE(err.ok()) << err.message();
    // The expected values are taken from a generic parse of the same line, so the fixture can be
    // replaced without editing this test.
    JSONValue tree = parsed(l);
    const JSONValue* tx = tree.find("transaction");
    ASSERT_NE(tx, nullptr);
    EXPECT_EQ(ev.ID, tx->find("unique_id")->text);
    EXPECT_EQ(ev.Raw, l);
    int64_t code = static_cast<int64_t>(tx->find("response")->find("http_code")->number);
    EXPECT_EQ(ev.HTTPCode, code);
    // Within this fixture the status alone decides the action; no line may be blocked by
    // interruption with another code.
    EXPECT_EQ(ev.Action, code == 403 ? "blocked" : "detected");
    const JSONValue* msgs = tx->find("messages");
    // A transaction without a "messages" member counts as one with no messages.
    size_t n = msgs ? msgs->items.size() : 0;
    EXPECT_EQ(ev.Messages.size(), n);
    if (n == 0) {
      EXPECT_TRUE(ev.RuleIDs.empty());
      EXPECT_TRUE(ev.Categories.empty());
      EXPECT_EQ(ev.AnomalyScore, 0);
    }
    // Messages keep the order of the log, so they can be compared by index.
    for (size_t i = 0; i < n; ++i) {
      const JSONValue& details = *msgs->items[i].find("details");
      EXPECT_EQ(ev.Messages[i].RuleID, details.find("ruleId")->text);
      EXPECT_EQ(ev.Messages[i].File, details.find("file")->text);
    }
    // The HTTP/2 requests carry lower-case header names, which are not read.
    const JSONValue* headers = tx->find("request")->find("headers");
    const JSONValue* ua = headers->find("User-Agent");
    EXPECT_EQ(ev.UserAgent, ua ? ua->text : "");
  }
}

TEST(ParseWAFAuditLine, FirstFixtureTransaction) {
  auto lines = readLines(std::string(QV_FIXTURES_DIR) + "/real-audit.jsonl");
  ASSERT_FALSE(lines.empty());
  auto [ev, err] = ParseWAFAuditLine(lines[0]);
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(ev.ClientIP, "127.0.0.1");
  EXPECT_EQ(ev.Timestamp, "Wed Dec 16 20:55:49 2026");
  EXPECT_EQ(ev.Method, "GET");
  EXPECT_EQ(ev.URI, "/");
  EXPECT_EQ(ev.Host, "");
  // Not interrupted and still "blocked": a status of 403 is enough by itself.
  EXPECT_FALSE(ev.Interrupted);
  EXPECT_EQ(ev.Action, "blocked");
  EXPECT_EQ(ev.RuleIDs, (Strings{"913100", "949110"}));
  // Categories come from rule ids and from tags, and a repeated one is listed once, in the order
  // first met. The severities below follow the same rule: two critical messages give one entry.
  EXPECT_EQ(ev.Categories, (Strings{"scanner", "anomaly", "generic"}));
  EXPECT_EQ(ev.Severities, (Strings{"critical"}));
  EXPECT_EQ(ev.AnomalyScore, 5);
  ASSERT_EQ(ev.Messages.size(), 2u);
  const RuleMessage& m = ev.Messages[0];
  EXPECT_EQ(m.Message, "Found User-Agent associated with security scanner");
  EXPECT_EQ(m.Severity, "critical");
  EXPECT_EQ(m.Line, "34");
  EXPECT_EQ(m.File, "/usr/share/modsecurity-crs/rules/REQUEST-913-SCANNER-DETECTION.conf");
  EXPECT_EQ(m.Tags.size(), 8u);
  EXPECT_EQ(m.Tags[3], "attack-reputation-scanner");
  EXPECT_EQ(m.Target, "REQUEST_HEADERS:User-Agent");
  // With the data empty, the second message's target can have come from its match text alone.
  EXPECT_EQ(ev.Messages[1].Data, "");
  EXPECT_EQ(ev.Messages[1].Target, "TX:ANOMALY_SCORE");
}

TEST(ParseWAFAuditLine, Rejections) {
  // Two kinds of failure are told apart. A top-level object or null without an object under
  // "transaction" gives "missing transaction object", and the key is case-sensitive. Any other
  // top-level kind, or broken JSON, gives the JSON error. A number too large for a double fails
  // the line even under a key that is not read.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"transaction":"x"})", "missing transaction object"},
      {"null", "missing transaction object"},
      {R"({"Transaction":{}})", "missing transaction object"},
      {R"({"transaction":null})", "missing transaction object"},
      {R"({"transaction":[{}]})", "missing transaction object"},
      {R"([{"transaction":{}}])", "json: cannot unmarshal array into value of type object"},
      {R"("x")", "json: cannot unmarshal string into value of type object"},
      {R"({"transaction":{})", "unexpected end of JSON input"},
      {"", "unexpected end of JSON input"},
      {R"({"transaction":{}} {})", "invalid character '{' after top-level value"},
      {R"({"transaction":{"n":1e999}})", "json: cannot unmarshal number 1e999 into value of type float64"},
  };
  for (const auto& [line, want] : cases) {
    auto [ev, err] = ParseWAFAuditLine(line);
    ASSERT_FALSE(err.ok()) << line;
    EXPECT_EQ(err.message(), want) << line;
    // A failed line must not leave a half-filled event behind in the returned value.
    EXPECT_EQ(ev, WAFEvent{}) << line;
  }
}

TEST(ParseWAFAuditLine, FallbackIdentifier) {
  // Without "unique_id" the identifier is the first 16 hex digits of the SHA-256 of the whole
  // line. Reading the same line again thus gives the same ID, and a change of one digit gives
  // another.
  const std::string line = R"({"transaction":{"client_ip":"198.51.100.7"}})";
  auto a = ParseWAFAuditLine(line);
  auto b = ParseWAFAuditLine(line);
  ASSERT_TRUE(a.error.ok());
  EXPECT_EQ(a.value.ID.size(), 16u);
  EXPECT_EQ(a.value.ID, b.value.ID);
  EXPECT_EQ(a.value.ID, sha256Hex(line).substr(0, 16));
  EXPECT_EQ(a.value.ID.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto other = ParseWAFAuditLine(R"({"transaction":{"client_ip":"198.51.100.8"}})");
  EXPECT_NE(other.value.ID, a.value.ID);
  // Known digest: SHA-256("abc") begins ba7816bf8f01cfea.
  EXPECT_EQ(sha256Hex("abc").substr(0, 16), "ba7816bf8f01cfea");
}

TEST(ParseWAFAuditLine, Action) {
  struct Case {
    std::string tx;
    std::string action;
    int64_t code;
    bool interrupted;
  };
  // A status may be a number, cut to its whole part (403.9 gives 403), or a string holding a plain
  // integer, so "403.0" counts as 0. The interruption flag takes true or certain words in any
  // case, but not padded with a space, and not the number 1. Either a 403 or an interruption
  // blocks.
  const std::vector<Case> cases = {
      {R"("response":{"http_code":403},"is_interrupted":false)", "blocked", 403, false},
      {R"("response":{"http_code":200},"is_interrupted":"True")", "blocked", 200, true},
      {R"("response":{"http_code":"403"})", "blocked", 403, false},
      {R"("response":{"http_code":200},"is_interrupted":"yes")", "blocked", 200, true},
      {R"("response":{"http_code":200},"is_interrupted":" true")", "detected", 200, false},
      {R"("response":{"http_code":200},"is_interrupted":1)", "detected", 200, false},
      {R"("response":{"http_code":403.9})", "blocked", 403, false},
      {R"("response":{"http_code":"403.0"})", "detected", 0, false},
      {R"("response":"403")", "detected", 0, false},
      {R"("response":{"http_code":true},"is_interrupted":true)", "blocked", 0, true},
  };
  for (const auto& c : cases) {
    // The fragment is spliced in after a fixed "unique_id", so each one must be valid as further
    // members of the transaction.
    std::string line = R"({"transaction":{"unique_id":"u",)" + c.tx + "}}";
    auto [ev, err] = ParseWAFAuditLine(line);
    ASSERT_TRUE(err.ok()) << line;
    EXPECT_EQ(ev.Action, c.action) << line;
    EXPECT_EQ(ev.HTTPCode, c.code) << line;
    EXPECT_EQ(ev.Interrupted, c.interrupted) << line;
  }
}

std::string txWithMessages(const std::string& messages) {
  // The argument is pasted in as raw JSON, unquoted, so callers can also pass something that is
  // not a list. The status is 200 with no interruption flag, which makes the action "detected".
  return R"({"transaction":{"unique_id":"t1","request":{"method":"POST","uri":"/x","hostname":"h.test","headers":{"User-Agent":"ua/1"}},"response":{"http_code":200},"messages":)" +
         messages + "}}";
}

// Messages a reused event drops are kept for later events on the thread:
// one taken up again must hold nothing of what it held before, whichever
// decoder fills it.
TEST(ParseWAFAuditLine, DroppedMessagesComeBackEmpty) {
  // Fills every field a message has, among them tags and a target from either text, so that
  // anything left behind would show.
  const std::string rich = txWithMessages(R"J([
    {"message":"m1","details":{"ruleId":"942100","severity":"2","tags":["attack-sqli","paranoia-level/1"],"file":"/r/a.conf","lineNumber":"45","data":"d1","match":"against variable `ARGS:a' (Value: `1' )"}},
    {"message":"m2","details":{"ruleId":"942190","severity":"4","tags":["attack-xss"],"file":"/r/b.conf","lineNumber":"7","data":"d2"}},
    {"message":"m3","details":{"ruleId":"949110","severity":"CRITICAL","tags":["t"],"file":"/r/c.conf","lineNumber":"9","data":"found within TX:ANOMALY_SCORE: 5"}}
  ])J");
  const std::string bare = txWithMessages(R"([{"message":"a"},{"message":"b","details":{}},{"message":"c","details":{"ruleId":"1"}}])");
  // Fields not set here stay at their defaults, and the comparison below covers them as well.
  std::vector<RuleMessage> want(3);
  want[0].Message = "a";
  want[1].Message = "b";
  want[2].RuleID = "1";
  want[2].Message = "c";
  // Both decoders get their own round of filling and dropping, because the messages dropped in one
  // round may be used up by the decode that follows.
  for (const bool viaTree : {false, true}) {
    WAFEvent ev;
    ASSERT_TRUE(ParseWAFAuditLineInto(rich, ev).ok());
    // Without these checks the test could pass for the wrong reason, with nothing stored that
    // could leak.
    ASSERT_EQ(ev.Messages.size(), 3u);
    ASSERT_EQ(ev.Messages[0].Target, "ARGS:a");
    ASSERT_EQ(ev.Messages[2].Target, "TX:ANOMALY_SCORE");
    ASSERT_TRUE(ParseWAFAuditLineInto(txWithMessages("[]"), ev).ok());  // drops all three
    EXPECT_TRUE(ev.Messages.empty());
    // The result goes into a new event, so old content could reach it only through messages kept
    // from the event above.
    auto got = viaTree ? parseWAFAuditLineReference(bare) : ParseWAFAuditLine(bare);
    ASSERT_TRUE(got.error.ok()) << got.error.message();
    EXPECT_EQ(got.value.Messages, want) << (viaTree ? "tree" : "fast");
  }
}

TEST(ParseWAFAuditLine, RuleData) {
  // Eight entries give seven messages: the bare string is skipped, while the one without details
  // is kept. The numeric severities "2" and 2 both read as critical, and the empty tag is dropped.
  auto [ev, err] = ParseWAFAuditLine(txWithMessages(R"J([
    {"message":"SQL Injection Attack","details":{"ruleId":"942100","severity":"2","tags":["attack-sqli","paranoia-level/1",""],"file":"/r/REQUEST-942-APPLICATION-ATTACK-SQLI.conf","lineNumber":"45","data":"Matched"}},
    {"message":"SQL Injection Attack 2","details":{"ruleId":"942190","severity":2,"tags":["attack-sqli"]}},
    "not an object",
    {"message":"Inbound Anomaly Score Exceeded (Total Score: 10)","details":{"ruleId":"949110","severity":"CRITICAL"}},
    {"message":"x","details":{"ruleId":"949110","match":"Matched ... total score:25","severity":" WARNING "}},
    {"message":"y","details":{"ruleId":"12","tags":["ATTACK-RCE ","attack-","attack-injection-php"]}},
    {"message":"z","details":{"ruleId":"1234"}},
    {"message":"no details"}
  ])J"));
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(ev.Host, "h.test");
  EXPECT_EQ(ev.Method, "POST");
  EXPECT_EQ(ev.UserAgent, "ua/1");
  // Rule 949110 occurs twice and is listed once, at its first place. The message without details
  // adds no empty id.
  EXPECT_EQ(ev.RuleIDs, (Strings{"942100", "942190", "949110", "12", "1234"}));
  // Tags are trimmed and lower-cased first, so "ATTACK-RCE " gives "rce", while the bare "attack-"
  // adds nothing. The id 1234 fits no known family and gives "other".
  EXPECT_EQ(ev.Categories, (Strings{"sqli", "anomaly", "rce", "injection-php", "other"}));
  EXPECT_EQ(ev.Severities, (Strings{"critical", "warning"}));
  // The score is sought in the match text as well as in the message, and the later 25 replaces the
  // earlier 10.
  EXPECT_EQ(ev.AnomalyScore, 25);
  ASSERT_EQ(ev.Messages.size(), 7u);
  EXPECT_EQ(ev.Messages[0].Tags, (Strings{"attack-sqli", "paranoia-level/1"}));
  EXPECT_EQ(ev.Messages[0].Line, "45");
  EXPECT_EQ(ev.Messages[1].Severity, "critical");
  EXPECT_EQ(ev.Messages[6].Message, "no details");
  EXPECT_EQ(ev.Messages[6].RuleID, "");
}

TEST(ParseWAFAuditLine, JSONForm) {
  // Missing values differ in form: plain texts such as host stay as "", empty lists become null,
  // and user_agent and severities are left out altogether.
  auto empty = ParseWAFAuditLine(R"({"transaction":{"unique_id":"abc","response":{"http_code":500}}})");
  ASSERT_TRUE(empty.error.ok());
  EXPECT_EQ(json::encodeCompact(empty.value),
            R"({"id":"abc","timestamp":"","client_ip":"","host":"","method":"","uri":"","geo":{"country_code":"","network_type":""},)"
            R"("http_code":500,"is_interrupted":false,"action":"detected","rule_ids":null,"categories":null,"anomaly_score":0,"messages":null})");

  // Covers values of other kinds: a numeric rule id becomes text, and an object used as data is
  // written back as compact JSON with its keys sorted, so "b" before "a" comes out as "a" before
  // "b".
  auto full = ParseWAFAuditLine(txWithMessages(
      R"([{"message":"m <b>","details":{"ruleId":942100,"severity":"2","tags":["attack-sqli"],"data":{"b":1,"a":[true,null]},)"
      R"J("match":"Matched \"Operator `Rx' with parameter `x' against variable `ARGS:q' (Value: `1' )"}},{"message":"n","details":{}}])J"));
  ASSERT_TRUE(full.error.ok());
  // The matched target is kept, and the JSON form leaves it out.
  EXPECT_EQ(full.value.Messages[0].Target, "ARGS:q");
  // The angle brackets come out escaped. The second message keeps its empty rule_id, while its
  // empty severity, data and tags are left out.
  EXPECT_EQ(json::encodeCompact(full.value),
            R"({"id":"t1","timestamp":"","client_ip":"","host":"h.test","method":"POST","uri":"/x","user_agent":"ua/1",)"
            R"("geo":{"country_code":"","network_type":""},"http_code":200,"is_interrupted":false,"action":"detected",)"
            R"("rule_ids":["942100"],"categories":["sqli"],"severities":["critical"],"anomaly_score":0,)"
            R"("messages":[{"rule_id":"942100","message":"m \u003cb\u003e","severity":"critical",)"
            R"("data":"{\"a\":[true,null],\"b\":1}","tags":["attack-sqli"]},{"rule_id":"","message":"n"}]})");
}

// Keys repeated inside nested objects: the last of each wins, level by level.
constexpr const char* kNestedRepeats =
    R"({"transaction":{"client_ip":"1","client_ip":"2","request":{"method":"GET","method":"POST"},)"
    R"("request":{"uri":"/a"},"messages":[{"message":"m","details":{"ruleId":"1","ruleId":"942100"},)"
    R"("message":"n"}]}})";

// Lines up to this size are read by the fast decoder (as in waf_event.cpp).
constexpr size_t kFastLineLimit = size_t{1} << 20;

// An audit line of exactly `size` bytes (at least 250) whose one message
// names the variable ARGS:nnn... in its match, the name filling the line;
// that variable in `target`.
std::string lineWithLongTarget(size_t size, std::string* target = nullptr) {
  // The "@" marks where the name is to grow; it must remain the first one in the built line.
  const std::string t = txWithMessages(
      R"J([{"message":"m","details":{"ruleId":"942100","match":"against variable `ARGS:@' (Value: `v' )"}}])J");
  const size_t at = t.find('@');
  // The line without its "@" has t.size() - 1 bytes, and the n's make up the difference, so the
  // total is exactly size. These are unsigned numbers: a size below that length would wrap round
  // to a huge count, hence the minimum.
  const std::string name = "ARGS:" + std::string(size - (t.size() - 1), 'n');
  if (target != nullptr) *target = name;
  // The template already holds "ARGS:", so those five bytes of the name are skipped here.
  return t.substr(0, at) + name.substr(5) + t.substr(at + 1);
}

// A line whose matches and data are of every kind the readers take, with
// the target each message must get from either decoder.
struct TargetLine {
  std::string line;
  // One entry per message in the line's order, with an empty text where no target may be found.
  Strings targets;
};

TargetLine targetKindsLine() {
  // Values are turned into text before the variable is sought. The number 5 becomes "5", which
  // names no variable, so the data is read; an object or array becomes its JSON text, in which the
  // phrase is still found. The escaped backtick and apostrophe of the first message must be
  // decoded before the phrases can match. In the last message the lower-case match wins over the
  // data and leaves the target empty.
  return {txWithMessages(R"J([
    {"message":"escapes","details":{"match":"against variable \u0060ARGS:a\r\nb\\\u0027 (Value: \u0060v\u0027 )"}},
    {"message":"surrogates","details":{"match":"against variable `ARGS:\ud83d\ude00' (Value: `v' )"}},
    {"message":"number","details":{"match":5,"data":"found within ARGS:d: v"}},
    {"message":"object","details":{"match":{"m":"against variable `ARGS:o' (Value: `v' )"},"data":"found within ARGS:x: v"}},
    {"message":"array","details":{"data":["found within ARGS:arr: v"]}},
    {"message":"nulls","details":{"match":null,"data":null}},
    {"message":"true","details":{"match":true,"data":"Matched Data: t found within REQUEST_HEADERS:Referer: v"}},
    {"message":"names","details":{"match":"against variable `REQUEST_COOKIES_NAMES:sid' (Value: `sid' )"}},
    {"message":"lower case","details":{"match":"against variable `args:q' (Value: `v' )","data":"found within ARGS:q: v"}}
  ])J"),
          {"ARGS:a\r\nb\\", "ARGS:\U0001F600", "ARGS:d", "ARGS:o", "ARGS:arr", "", "REQUEST_HEADERS:Referer",
           "REQUEST_COOKIES_NAMES", ""}};
}

// Lines the fast decoder must either decode exactly like the generic tree or
// hand over to it: escapes, numbers, values of the wrong kind, repeated keys,
// deep nesting, bad UTF-8, long lists and a line over the fast path's size.
std::vector<std::string> decoderEdgeLines() {
  // Order matters: FastDecoderAgreesWithReference picks lines out of this list by position, namely
  // the first, second and fifth from the front and the second from the end. Put new lines between
  // those, or adjust the indexes there.
  std::vector<std::string> lines = {
      txWithMessages(R"([{"message":"a\ud800b","details":{"ruleId":"942100","data":"\udc00 \ud83d\ude00 \ud83dx"}}])"),
      R"({"transaction":{"unique_id":-0,"client_ip":0,"time_stamp":-0.0,"request":{"uri":1.5e3,"method":true}}})",
      R"({"transaction":{"unique_id":"u","request":{"uri":{"b":1,"a":[true,null]},"headers":{"User-Agent":["x",2]}}}})",
      txWithMessages(R"([{"message":"m","details":{"ruleId":"913100","tags":["a",1,false,["x"],"",null,{"k":"v"}]}}])"),
      R"({"transaction":{"client_ip":"1","client_ip":"2","request":{"method":"GET"},"request":{"method":"PUT"}},"transaction":{"client_ip":"3"}})",
      "{\"transaction\":{\"unique_id\":\"bad \xff\xfe utf8\",\"request\":{\"uri\":\"/\xc3\"}}}",
      R"({"transaction":{"unique_id":"u","response":{"http_code":123456789012345678901234567890}}})",
      R"({"transaction":{"unique_id":"u","response":{"http_code":-1e300},"is_interrupted":"YES"}})",
      R"({"transaction":{"unique_id":"u","messages":{"not":"a list"}}})",
      R"({"transaction":{"unique_id":"u","messages":[1,"x",null,{"details":"not an object","message":"m"}]}})",
      R"({"transaction":{"unique_id":"u\u0000\n\"\\\/\b\f\r\t\u00e9"}})",
      "{\"transaction\":{\"unique_id\":\"ctl \x01\"}}",
      R"({"transaction":{"unique_id":"u"}} x)",
      R"({"transaction":{"unique_id":01}})",
      R"({"transaction":{"unique_id":"u","n":1e999}})",
      R"({"transaction":{"unique_id":"u","n":1e-400}})",
      R"(  {"transaction":{}}  )",
      "null",
      "[]",
      R"({"transaction":"x"})",
      kNestedRepeats,
  };
  std::string deep = R"({"transaction":{"unique_id":"deep","x":)";
  // The 3000 nested arrays sit under a key that is not read for the event, yet the decoder still
  // has to get past them.
  for (int i = 0; i < 3000; ++i) deep += "[";
  for (int i = 0; i < 3000; ++i) deep += "]";
  lines.push_back(deep + "}}");
  // Targets read from texts of every kind, and from lines around the fast
  // decoder's size limit.
  lines.push_back(targetKindsLine().line);
  // The bytes \xff and \xc3 are not valid UTF-8 here, and they lie inside the very name the target
  // is taken from.
  lines.push_back(txWithMessages("[{\"details\":{\"match\":\"against variable `ARGS:\xff\xc3' (Value: `v' )\"}}]"));
  // One byte below the limit, on it and one byte above it, so both sides of the switch between
  // decoders are met.
  for (const size_t n : {kFastLineLimit - 1, kFastLineLimit, kFastLineLimit + 1}) {
    lines.push_back(lineWithLongTarget(n));
  }
  // More distinct rule ids and categories than a list searches one by one.
  std::string many = "[";
  // The remainders set the number of distinct values: 20 rule ids from 942110 to 942129, 9
  // severities, and 23 tag categories, to which the ids add "sqli". Sixty messages go through each
  // cycle more than twice, so repeats must be recognised as well.
  for (int i = 0; i < 60; ++i) {
    if (i) many += ",";
    many += R"({"message":"m","details":{"ruleId":"9421)" + std::to_string(10 + i % 20) +
            R"(","severity":")" + std::to_string(i % 9) + R"(","tags":["attack-c)" + std::to_string(i % 23) + R"("]}})";
  }
  lines.push_back(txWithMessages(many + "]"));
  // The data alone is 10 bytes over the fast decoder's limit, so this line takes the other route
  // because of its value, not its target.
  lines.push_back(txWithMessages(R"([{"message":"m","details":{"data":")" + std::string((1 << 20) + 10, 'd') + R"("}}])"));
  return lines;
}

TEST(ParseWAFAuditLine, FastDecoderAgreesWithReference) {
  auto lines = readLines(std::string(QV_FIXTURES_DIR) + "/real-audit.jsonl");
  for (const auto& l : decoderEdgeLines()) lines.push_back(l);
  for (const auto& l : lines) {
    SCOPED_TRACE(l.substr(0, 200));
    // Message and value are both compared, so the decoders must also agree on which error a bad
    // line gives.
    auto got = ParseWAFAuditLine(l);
    auto want = parseWAFAuditLineReference(l);
    EXPECT_EQ(got.error.message(), want.error.message());
    EXPECT_EQ(got.value, want.value);
  }
  // Spot checks of what both must give.
  auto sur = ParseWAFAuditLine(decoderEdgeLines()[0]);
  ASSERT_TRUE(sur.error.ok());
  EXPECT_EQ(sur.value.Messages[0].Message, "a\uFFFDb");
  EXPECT_EQ(sur.value.Messages[0].Data, "\uFFFD \U0001F600 \uFFFDx");
  // Numbers given where text is expected are written out as plain decimals: 1.5e3 becomes "1500",
  // and the sign of -0 is kept.
  auto zero = ParseWAFAuditLine(decoderEdgeLines()[1]);
  ASSERT_TRUE(zero.error.ok());
  EXPECT_EQ(zero.value.ID, "-0");
  EXPECT_EQ(zero.value.ClientIP, "0");
  EXPECT_EQ(zero.value.URI, "1500");
  // The repeated "transaction" replaces the first one entirely, so the client is "3", not the "2"
  // that ended the earlier object.
  auto rep = ParseWAFAuditLine(decoderEdgeLines()[4]);
  ASSERT_TRUE(rep.error.ok());
  EXPECT_EQ(rep.value.ClientIP, "3");
  // Repeated objects are not merged. The second "request" has a uri and no method, so the method
  // given in the first is gone.
  auto nested = ParseWAFAuditLine(kNestedRepeats);
  ASSERT_TRUE(nested.error.ok());
  EXPECT_EQ(nested.value.ClientIP, "2");
  EXPECT_EQ(nested.value.Method, "");  // the last request object has none
  EXPECT_EQ(nested.value.URI, "/a");
  ASSERT_EQ(nested.value.Messages.size(), 1u);
  EXPECT_EQ(nested.value.Messages[0].RuleID, "942100");
  EXPECT_EQ(nested.value.Messages[0].Message, "n");
  // Second from the end, because the oversized data line is added after it.
  auto many = ParseWAFAuditLine(decoderEdgeLines()[decoderEdgeLines().size() - 2]);
  ASSERT_TRUE(many.error.ok());
  // These counts follow from the remainders used to build the line: 20 ids, 23 + 1 categories and
  // 9 severities, each listed once.
  EXPECT_EQ(many.value.RuleIDs.size(), 20u);
  EXPECT_EQ(many.value.RuleIDs[19], "942129");
  EXPECT_EQ(many.value.Categories.size(), 24u);  // sqli and c0 to c22
  EXPECT_EQ(many.value.Categories[0], "sqli");
  EXPECT_EQ(many.value.Severities.size(), 9u);
}

// One event reused over every line, forwards and backwards: each decode
// equals a fresh one, so nothing of a longer or richer line survives into
// the next.
TEST(ParseWAFAuditLineInto, ReusedEventMatchesFreshDecode) {
  auto lines = readLines(std::string(QV_FIXTURES_DIR) + "/real-audit.jsonl");
  for (const auto& l : decoderEdgeLines()) lines.push_back(l);
  // Going back over the lines gives each one a different predecessor, so a short line that
  // followed a shorter one now follows a longer one.
  std::vector<std::string> order = lines;
  order.insert(order.end(), lines.rbegin(), lines.rend());
  WAFEvent ev;
  for (const auto& l : order) {
    SCOPED_TRACE(l.substr(0, 200));
    auto fresh = ParseWAFAuditLine(l);
    Error err = ParseWAFAuditLineInto(l, ev);
    EXPECT_EQ(err.message(), fresh.error.message());
    // After a failed decode the content of the reused event is not checked, so callers should not
    // rely on it. The next good line must still come out right.
    if (err.ok()) {
      EXPECT_EQ(ev, fresh.value);
    }
  }
}

// Audit lines read where they lie: each line sits in one buffer right
// before the next one, as in a batch of read lines, and each of its prefixes
// is followed by the rest of it; both must decode as the tree decoder does.
TEST(ParseWAFAuditLineInto, PaddedLinesAgreeWithReference) {
  auto lines = readLines(std::string(QV_FIXTURES_DIR) + "/real-audit.jsonl");
  for (const auto& l : decoderEdgeLines()) lines.push_back(l);
  std::string buf;
  // Positions are stored instead of views, because the buffer may move while it grows. Views are
  // made in the second loop, when its size is final.
  std::vector<size_t> ends;
  for (const auto& l : lines) {
    buf += l;
    ends.push_back(buf.size());
  }
  // A PaddedLine needs readable bytes after its end. Earlier lines have their successors and this
  // padding behind them; the last line has just the padding.
  buf.append(kLinePadding, ' ');
  WAFEvent ev;
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i].substr(0, 200));
    // No separator lies between the lines, so a decoder that ran past the end would meet the next
    // line's opening brace and report a different error.
    const size_t begin = i == 0 ? 0 : ends[i - 1];
    Error err = ParseWAFAuditLineInto(PaddedLine{std::string_view(buf).substr(begin, ends[i] - begin)}, ev);
    auto want = parseWAFAuditLineReference(lines[i]);
    EXPECT_EQ(err.message(), want.error.message());
    if (err.ok()) {
      EXPECT_EQ(ev, want.value);
    }
  }
  // An empty view that points nowhere is an empty line.
  EXPECT_EQ(ParseWAFAuditLineInto(PaddedLine{}, ev).message(), parseWAFAuditLineReference("").error.message());
  const std::string& first = lines.front();
  // Padding with closing braces is the harder choice: a cut line might look complete if the bytes
  // after it were taken as part of it.
  const std::string padded = first + std::string(kLinePadding, '}');
  // Tries every seventh length from 0 up. The lengths that end inside a key, a string or a number
  // must give the same error as the tree decoder, which gets the same prefix.
  for (size_t n = 0; n <= first.size(); n += 7) {
    const std::string_view prefix = std::string_view(padded).substr(0, n);
    Error err = ParseWAFAuditLineInto(PaddedLine{prefix}, ev);
    auto want = parseWAFAuditLineReference(prefix);
    ASSERT_EQ(err.message(), want.error.message()) << n;
    if (err.ok()) {
      ASSERT_EQ(ev, want.value) << n;
    }
  }
}

// Every rule message of the CRS fixture (tests/fixtures/make-crs-targets.sh):
// each request, told apart by its client address, with the rule ids of its
// messages in order and the target each must get.
TEST(ParseWAFAuditLine, TargetOfEveryCRSFixtureMessage) {
  struct Request {
    std::string client, method, uri;
    std::vector<std::pair<std::string, std::string>> messages;  // rule id, target
  };
  // The closing message most of these requests share. It is kept apart because some have none, and
  // the last one ends with an outbound score instead.
  const std::pair<std::string, std::string> kInbound{"949110", "TX:ANOMALY_SCORE"};
  // Entries pair with the fixture's lines by position, so they must be in the same order. Messages
  // are a list of pairs and not a map, since one rule can match twice: 930110 is reported for
  // REQUEST_URI and again for ARGS:file.
  const std::vector<Request> want = {
      {"10.0.0.1", "GET", "/?id=1%27%20OR%20%271%27%3D%271", {{"942100", "ARGS:id"}, kInbound}},
      {"10.0.0.2",
       "GET",
       "/account",
       {{"942100", "REQUEST_COOKIES:session"},
        {"942190", "REQUEST_COOKIES:session"},
        {"942270", "REQUEST_COOKIES:session"},
        {"942360", "REQUEST_COOKIES:session"},
        kInbound}},
      {"10.0.0.3", "GET", "/?1%27%20OR%20%271%27%3D%271=x", {{"942100", "ARGS_NAMES"}, kInbound}},
      {"10.0.0.4",
       "GET",
       "/search?q=%3Cscript%3Ealert(1)%3C%2Fscript%3E",
       {{"941100", "ARGS:q"}, {"941110", "ARGS:q"}, {"941160", "ARGS:q"}, kInbound}},
      {"10.0.0.5",
       "GET",
       "/products",
       {{"941110", "REQUEST_HEADERS:Referer"}, {"941160", "REQUEST_HEADERS:Referer"}, kInbound}},
      {"10.0.0.6",
       "GET",
       "/products",
       {{"941100", "REQUEST_HEADERS:User-Agent"},
        {"941110", "REQUEST_HEADERS:User-Agent"},
        {"941160", "REQUEST_HEADERS:User-Agent"},
        kInbound}},
      {"10.0.0.7",
       "GET",
       "/download?file=..%2F..%2F..%2Fetc%2Fpasswd",
       {{"930100", "ARGS:file"},
        {"930110", "REQUEST_URI"},
        {"930110", "ARGS:file"},
        {"930120", "ARGS:file"},
        {"932160", "ARGS:file"},
        kInbound}},
      {"10.0.0.8", "GET", "/.git/config", {{"930130", "REQUEST_FILENAME"}, kInbound}},
      {"10.0.0.9",
       "GET",
       "/ping?host=127.0.0.1%3Bcat%20%2Fetc%2Fshadow",
       {{"930120", "ARGS:host"}, {"932100", "ARGS:host"}, {"932160", "ARGS:host"}, kInbound}},
      {"10.0.0.10", "GET", "/", {{"920350", "REQUEST_HEADERS:Host"}}},
      {"10.0.0.11", "GET", "/", {{"920280", "REQUEST_HEADERS:Host"}}},
      {"10.0.0.12", "GET", "/backup.sql", {{"920440", "TX:EXTENSION"}, kInbound}},
      {"10.0.0.13", "DELETE", "/products/7", {{"911100", "REQUEST_METHOD"}, kInbound}},
      {"10.0.0.14",
       "GET",
       "/?a%0d%0aSet-Cookie%3a%20x=1",
       {{"921160", "ARGS_GET_NAMES"}, {"921120", "ARGS_NAMES"}, {"921150", "ARGS_NAMES"}, kInbound}},
      {"10.0.0.15",
       "POST",
       "/v1/items",
       {{"941100", "ARGS:json.filter.note"},
        {"941110", "ARGS:json.filter.note"},
        {"941160", "ARGS:json.filter.note"},
        {"942100", "ARGS:json.query"},
        {"942190", "ARGS:json.query"},
        {"942270", "ARGS:json.query"},
        {"942360", "ARGS:json.query"},
        kInbound}},
      {"10.0.0.16",
       "POST",
       "/comments",
       {{"941100", "ARGS:comment"}, {"941110", "ARGS:comment"}, {"941160", "ARGS:comment"}, kInbound}},
      {"10.0.0.17", "GET", "/debug/query", {{"951230", "RESPONSE_BODY"}, {"959100", "TX:OUTBOUND_ANOMALY_SCORE"}}},
  };
  const auto lines = readLines(std::string(QV_FIXTURES_DIR) + "/crs-targets.jsonl");
  // Stops the test on a mismatch, since the loop indexes both lists with the same number.
  ASSERT_EQ(lines.size(), want.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    const Request& r = want[i];
    SCOPED_TRACE(r.client + " " + r.method + " " + r.uri);
    auto [ev, err] = ParseWAFAuditLine(lines[i]);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(ev.ClientIP, r.client);
    EXPECT_EQ(ev.Method, r.method);
    EXPECT_EQ(ev.URI, r.uri);
    std::vector<std::pair<std::string, std::string>> got;
    for (const RuleMessage& m : ev.Messages) got.emplace_back(m.RuleID, m.Target);
    EXPECT_EQ(got, r.messages);
    // Having checked the targets by hand-written values, the test also requires the tree decoder
    // to give the same whole event.
    auto ref = parseWAFAuditLineReference(lines[i]);
    ASSERT_TRUE(ref.error.ok()) << ref.error.message();
    EXPECT_EQ(ref.value, ev);
  }
}

// Matches and data of every kind, read through the same readers as the
// other texts; both decoders give the same targets.
TEST(ParseWAFAuditLine, TargetOfEveryKindOfText) {
  const TargetLine t = targetKindsLine();
  // The trace names the decoder in use, since both rounds compare with the same expected list.
  for (const bool viaTree : {false, true}) {
    SCOPED_TRACE(viaTree ? "tree" : "fast");
    auto [ev, err] = viaTree ? parseWAFAuditLineReference(t.line) : ParseWAFAuditLine(t.line);
    ASSERT_TRUE(err.ok()) << err.message();
    Strings got;
    for (const RuleMessage& m : ev.Messages) got.push_back(m.Target);
    EXPECT_EQ(got, t.targets);
  }
}

// A name that fills the line is kept whole whichever decoder reads the line:
// the fast one up to its size limit, the tree beyond it.
TEST(ParseWAFAuditLine, LongTargetAroundTheFastLineLimit) {
  for (const size_t n : {kFastLineLimit - 1, kFastLineLimit, kFastLineLimit + 1}) {
    SCOPED_TRACE(n);
    std::string target;
    const std::string line = lineWithLongTarget(n, &target);
    // Guards the builder itself: a line one byte off would miss the limit this test is about.
    ASSERT_EQ(line.size(), n);
    auto [ev, err] = ParseWAFAuditLine(line);
    ASSERT_TRUE(err.ok()) << err.message();
    ASSERT_EQ(ev.Messages.size(), 1u);
    // The length is compared first, and the texts through a plain truth test, so a failure does
    // not print two names of about a mebibyte.
    EXPECT_EQ(ev.Messages[0].Target.size(), target.size());
    EXPECT_TRUE(ev.Messages[0].Target == target);
    EXPECT_EQ(parseWAFAuditLineReference(line).value, ev);
  }
}

TEST(JSONReaders, Str) {
  // Numbers come out as plain decimals without an exponent or needless zeros: -2.50 gives "-2.5".
  // The longest cases follow from their exponents: 942e100 is 942 with 100 zeros, the largest
  // double has 17 + 292 = 309 digits, and -5e-324 has 323 zeros between the point and the 5. In
  // objects the keys are sorted and the last repeat wins.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("text")", "text"},  {"942100", "942100"}, {"0.5", "0.5"},       {"1e21", "1000000000000000000000"},
      {"-2.50", "-2.5"},     {"1e-7", "0.0000001"}, {"true", "true"},     {"false", "false"},
      {"null", ""},          {"[]", "[]"},          {R"({"b":2,"a":"<","b":3})", R"({"a":"\u003c","b":3})"},
      {R"([1,"x",{"k":[false]}])", R"([1,"x",{"k":[false]}])"},
      // Plain decimals longer than 64 characters, up to the largest double
      // and below the smallest normal one.
      {"942e100", "942" + std::string(100, '0')},
      {"1.7976931348623157e308", "17976931348623157" + std::string(292, '0')},
      {"-5e-324", "-0." + std::string(323, '0') + "5"},
  };
  for (const auto& [json, want] : cases) {
    JSONValue v = parsed(json);
    EXPECT_EQ(str(&v), want) << json;
  }
  // A missing member is passed on as a null pointer, and it reads as empty text just as a JSON
  // null does.
  EXPECT_EQ(str(nullptr), "");
}

TEST(JSONReaders, IntNumBoolValStringSlice) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  const int64_t min = std::numeric_limits<int64_t>::min();
  // Fractions are cut toward zero, so -3.9 gives -3. A string must be a complete integer with an
  // optional sign: " 7" and "7x" give 0. Values out of range stop at the nearest 64-bit limit
  // instead of wrapping, for strings and numbers alike.
  const std::vector<std::pair<std::string, int64_t>> ints = {
      {"403", 403},          {"-3.9", -3},      {"3.9", 3},          {R"("42")", 42},
      {R"("+7")", 7},        {R"("-7")", -7},   {R"(" 7")", 0},      {R"("7x")", 0},
      {R"("")", 0},          {R"("99999999999999999999")", max},    {R"("-99999999999999999999")", min},
      {"1e30", max},         {"-1e30", min},    {"true", 0},         {"null", 0},
      {"[1]", 0},            {R"({"a":1})", 0},
  };
  for (const auto& [json, want] : ints) {
    JSONValue v = parsed(json);
    EXPECT_EQ(intNum(&v), want) << json;
  }
  EXPECT_EQ(intNum(nullptr), 0);

  // The string "1" is true but the number 1 is not, and a word with a leading space is not
  // recognised.
  const std::vector<std::pair<std::string, bool>> bools = {
      {"true", true},      {"false", false},  {R"("TRUE")", true}, {R"("Yes")", true}, {R"("1")", true},
      {R"("0")", false},   {R"(" yes")", false}, {"1", false},      {"null", false},   {"[true]", false},
  };
  for (const auto& [json, want] : bools) {
    JSONValue v = parsed(json);
    EXPECT_EQ(boolVal(&v), want) << json;
  }
  EXPECT_FALSE(boolVal(nullptr));

  // Items become text one by one, and those with empty text, such as "" and null, are dropped,
  // while false stays as a word. The result can thus be shorter than the array, and positions do
  // not carry over.
  JSONValue arr = parsed(R"(["a","",1,null,false,["x"]])");
  EXPECT_EQ(stringSlice(&arr), (Strings{"a", "1", "false", R"(["x"])"}));
  // A lone value is not treated as a list of one; whatever is not an array gives an empty list.
  JSONValue obj = parsed(R"({"a":"b"})");
  EXPECT_TRUE(stringSlice(&obj).empty());
  JSONValue s = parsed(R"("a")");
  EXPECT_TRUE(stringSlice(&s).empty());
  EXPECT_TRUE(stringSlice(nullptr).empty());
}

TEST(WAFHelpers, AnomalyScore) {
  // The texts are tried in order and the first score other than zero wins. So 0 followed by 3
  // gives 3, while 4 followed by 30 gives 4 and not the larger. Within one text the first score
  // counts too, which is why 7 is taken and not 9.
  EXPECT_EQ(anomalyScoreFromMessage({"Inbound Anomaly Score Exceeded (Total Score: 15)"}), 15);
  EXPECT_EQ(anomalyScoreFromMessage({"total score:15"}), 15);
  EXPECT_EQ(anomalyScoreFromMessage({"TOTAL SCORE:\t\n 7 and Total Score: 9"}), 7);
  EXPECT_EQ(anomalyScoreFromMessage({"Total Score: 0", "Total Score: 3"}), 3);
  EXPECT_EQ(anomalyScoreFromMessage({"Total Score: 4", "Total Score: 30"}), 4);
  EXPECT_EQ(anomalyScoreFromMessage({"Total Score: x"}), 0);
  EXPECT_EQ(anomalyScoreFromMessage({"Total Score:"}), 0);
  // Colons not followed by a number come before the score.
  EXPECT_EQ(anomalyScoreFromMessage({"Matched Data: x: :y Total Score:\f\r12"}), 12);
  EXPECT_EQ(anomalyScoreFromMessage({"Value: 7 but no score"}), 0);
  // Letter case is ignored the way the expression ignores it, beyond ASCII too.
  EXPECT_EQ(anomalyScoreFromMessage({"Total \u017Fcore: 8"}), 8);
  // Too many digits for 64 bits give the largest value, not an error or a negative number.
  EXPECT_EQ(anomalyScoreFromMessage({"Total Score: 99999999999999999999"}), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(anomalyScoreFromMessage({}), 0);
}

TEST(WAFHelpers, Categories) {
  // The first three digits choose the family, and several can share one category, as 932 and 933
  // do. Neighbours need not: 959 is "anomaly" but 951 is "other". The bare "943" shows that an
  // unlisted family falls to "other".
  const std::vector<std::pair<std::string, std::string>> rules = {
      {"913100", "scanner"}, {"920350", "protocol"}, {"921110", "protocol"}, {"922100", "protocol"},
      {"930100", "lfi"},     {"931100", "rfi"},      {"932105", "rce"},      {"933100", "rce"},
      {"941100", "xss"},     {"942100", "sqli"},     {"949110", "anomaly"},  {"959100", "anomaly"},
      {"980130", "anomaly"}, {"951230", "other"},    {"200002", "other"},    {"943", "other"},
  };
  for (const auto& [id, want] : rules) EXPECT_EQ(categoryFromRuleID(id), want) << id;
  // The category is what follows "attack-" once the tag is trimmed and lower-cased. The scanner
  // tag is an exception and loses "reputation-" as well. Tags without the prefix, or with nothing
  // after it, give no category.
  const std::vector<std::pair<std::string, std::string>> tags = {
      {"attack-reputation-scanner", "scanner"}, {"attack-sqli", "sqli"}, {" Attack-RCE ", "rce"},
      {"attack-injection-php", "injection-php"}, {"attack-", ""},        {"paranoia-level/1", ""},
      {"OWASP_CRS", ""},
  };
  for (const auto& [tag, want] : tags) EXPECT_EQ(categoryFromTag(tag), want) << tag;
}

TEST(WAFHelpers, SeverityRuleFileTags) {
  // Single digits 0 to 7 map to names after trimming. Beyond those the text is kept, so "8" and
  // "22" stay, and a name is just lower-cased.
  const std::vector<std::pair<std::string, std::string>> sev = {
      {"0", "emergency"}, {"1", "alert"},  {"2", "critical"}, {"3", "error"},    {"4", "warning"},
      {"5", "notice"},    {" 6 ", "info"}, {"7", "debug"},    {"8", "8"},        {"CRITICAL", "critical"},
      {"", ""},           {"22", "22"},
  };
  for (const auto& [in, want] : sev) EXPECT_EQ(normalizeSeverity(in), want) << in;

  // Takes the part after the last slash, drops a final ".conf" and cuts to 80 bytes. A blank path
  // gives "unknown", whereas a path ending in a slash, or a bare ".conf", gives an empty text.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"/usr/share/modsecurity-crs/rules/REQUEST-942-APPLICATION-ATTACK-SQLI.conf", "REQUEST-942-APPLICATION-ATTACK-SQLI"},
      {"", "unknown"},
      {"  ", "unknown"},
      {"/etc/nginx/", ""},
      {"modsecurity.conf", "modsecurity"},
      {".conf", ""},
      {"a.conf.bak", "a.conf.bak"},
      {"/x/" + std::string(100, 'f') + ".conf", std::string(80, 'f')},
  };
  for (const auto& [in, want] : files) EXPECT_EQ(normalizeRuleFile(in), want) << in;

  const std::string longTag = "platform-" + std::string(100, 'z');
  // Tags under capec shrink to that one word, while other tags keep their slashes. The cut to 80
  // bytes spares tags starting with "attack-": that one keeps its 107 bytes, while longTag goes
  // from 109 to 80.
  const std::vector<std::pair<std::string, std::string>> tags = {
      {"capec/1000/152/248/66", "capec"},
      {" CAPEC/1 ", "capec"},
      {"Paranoia-Level/2", "paranoia-level/2"},
      {"OWASP_CRS/WEB_ATTACK/SQL_INJECTION", "owasp_crs/web_attack/sql_injection"},
      {"attack-" + std::string(100, 'a'), "attack-" + std::string(100, 'a')},
      {longTag, longTag.substr(0, 80)},
      {"", ""},
      {"PCI/6.5.10", "pci/6.5.10"},
  };
  for (const auto& [in, want] : tags) EXPECT_EQ(normalizeTagLabel(in), want) << in;
  // Recording folds every tag into one reused buffer: what a longer tag left
  // there must not show through a shorter one.
  std::string reused;
  // The table's order helps here: the empty tag comes right after the longest one, when the buffer
  // holds the most old text.
  for (const auto& [in, want] : tags) EXPECT_EQ(labels::tagLabelOfFolded(labels::foldTag(in, reused)), want) << in;

  // The level is the text after the slash, read without regard to case or outer spaces; a
  // different tag gives an empty text.
  EXPECT_EQ(paranoiaLevelFromTag("paranoia-level/2"), "2");
  EXPECT_EQ(paranoiaLevelFromTag(" PARANOIA-LEVEL/4 "), "4");
  EXPECT_EQ(paranoiaLevelFromTag("attack-sqli"), "");
}

}  // namespace
}  // namespace qv

/*
 * Checks that an access log line gives the same event and the same error text by each route: a
 * fresh decode, a decode into a reused event, a decode in place from a padded batch, and the
 * slower tree decoder that serves as the reference. Lines come from the fixture or from lineWith,
 * and the tests compare messages first and events only after a success. Tables of literal results
 * cover what a comparison between decoders can't, such as the exact wording of errors. Order
 * matters in the reuse tests, since an event may still hold text from its previous line when the
 * next decode starts. The last tests give plain strings to the label helpers and check their
 * results.
 */
#include "ingest/access_event.h"
#include "ingest/labels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qv {
namespace {

// Passed as the expected schema where a test wants the check. Tests that pass an empty string
// instead switch the check off, so a v1 line decodes there.
const std::string kSchema(kAccessLogSchemaV2);

// Returns no lines when the file can't be opened, because getline fails at once; callers therefore
// assert on the result before looping or taking its first line. Empty lines are dropped because an
// empty line is a decode error, not a record. A last line without a newline still counts.
std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) lines.push_back(l);
  }
  return lines;
}

// A valid line with one member replaced or added.
std::string lineWith(const std::string& extra) {
  // `extra` is raw JSON appended after the three base members, so it replaces one by repeating its
  // key: with "status":404 the line holds two status members and the later one wins. A null there
  // leaves the base value standing. Nothing is checked, which lets callers pass broken JSON on
  // purpose.
  return R"({"schema":"palvex.quorvantil.access.v2","status":200,"host":"a.test")" +
         (extra.empty() ? std::string() : "," + extra) + "}";
}

TEST(ParseAccessLine, EveryFixtureLineDecodes) {
  auto lines = readLines(std::string(QV_FIXTURES_DIR) + "/real-access.jsonl");
  // Without a minimum count, a missing or nearly empty fixture would let the loop below pass
  // having compared little or nothing.
  ASSERT_GT(lines.size(), 50u);
  for (const auto& l : lines) {
    auto [ev, err] = ParseAccessLine(l, kSchema);
    ASSERT_TRUE(err.ok()) << err.message() << "\n" << l;
    EXPECT_EQ(ev.Schema, kSchema);
    // HTTP status codes start at 100, so a lower number means the member was missed or misread.
    EXPECT_GE(ev.Status, 100);
    EXPECT_FALSE(ev.RequestID.empty());
    // The fast decoder and the tree decoder must agree on every real line.
    auto ref = decodeAccessEventReference(l);
    ASSERT_TRUE(ref.error.ok()) << ref.error.message();
    EXPECT_EQ(ev, ref.value) << l;
  }
}

// Each line is decoded into an event that has just held a longer one, so its
// store still holds the rest of that longer line past the padding; a
// truncated line must still fail or decode exactly as the tree decoder does.
TEST(ParseAccessLine, PrefixesAfterLongerLinesAgreeWithReference) {
  auto lines = readLines(std::string(QV_FIXTURES_DIR) + "/real-access.jsonl");
  ASSERT_FALSE(lines.empty());
  // The samples are a real line, one with a fraction and a five-digit integer, and one that ends
  // in three spaces. The spaces matter: prefixes of the last sample decode from its closing brace
  // onwards, which makes four successes, while cuts before the brace must fail.
  std::vector<std::string> samples = {lines.front(),
                                      lineWith(R"("request_time":0.125,"bytes_sent":12345)"),
                                      lineWith(R"("status":404)") + "   "};
  AccessEvent ev;
  for (const std::string& full : samples) {
    for (size_t n = 0; n <= full.size(); ++n) {
      ASSERT_TRUE(ParseAccessLineInto(full, "", ev).ok());  // leaves the whole line in the store
      // The prefix is a separate string, so the rest of the line doesn't follow it in the caller's
      // memory. The leftover bytes this test is about exist just in the event's store, put there
      // by the decode above, which must therefore run again for each length.
      const std::string prefix = full.substr(0, n);
      Error err = ParseAccessLineInto(prefix, "", ev);
      auto got = decodeAccessEvent(prefix);
      auto ref = decodeAccessEventReference(prefix);
      ASSERT_EQ(got.error.message(), ref.error.message()) << prefix;
      ASSERT_EQ(got.value, ref.value) << prefix;
      ASSERT_EQ(err.message(), ref.error.message()) << prefix;
      // After a failed decode the event's contents are not compared; callers can rely on the
      // message alone.
      if (err.ok()) {
        ASSERT_EQ(ev, ref.value) << prefix;
      }
    }
  }
}

// A line of a padded batch has the rest of a longer line and then padding
// after it in memory: every prefix of a line must still fail or decode
// exactly as the tree decoder does, whatever those bytes are.
TEST(ParseAccessLine, PaddedPrefixesAgreeWithReference) {
  auto lines = readLines(std::string(QV_FIXTURES_DIR) + "/real-access.jsonl");
  ASSERT_FALSE(lines.empty());
  const std::vector<std::string> samples = {lines.front(), lineWith(R"("request_time":0.125,"bytes_sent":12345)"),
                                            lineWith(R"("status":404)") + "   "};
  AccessEvent ev;
  for (const std::string& full : samples) {
    // The first byte after a full line is the pad. A decoder that read beyond its view would
    // report a quote or a brace as an extra character after the object, while a space would go
    // unnoticed as trailing whitespace, so one pad alone would not be enough.
    for (const char pad : {' ', '"', '}'}) {
      const std::string buf = full + std::string(kLinePadding, pad);
      for (size_t n = 0; n <= full.size(); ++n) {
        // Taking substr of a view copies nothing, so the cut-off rest of the line stays right
        // behind the prefix. One byte short of a line that ends in '}', the next byte in memory is
        // that very brace, and a decoder that looked at it would wrongly accept the line.
        const std::string_view prefix = std::string_view(buf).substr(0, n);
        Error err = ParseAccessLineInto(PaddedLine{prefix}, "", ev);
        auto ref = decodeAccessEventReference(prefix);
        ASSERT_EQ(err.message(), ref.error.message()) << prefix;
        if (err.ok()) {
          // The event's texts may point into `buf`, so this comparison has to run while `buf` is
          // alive. The event outlives it, but is decoded into again before its next use.
          ASSERT_EQ(ev, ref.value) << prefix;
        }
      }
    }
  }
  // An empty view that points nowhere is an empty line.
  EXPECT_EQ(ParseAccessLineInto(PaddedLine{}, "", ev).message(), decodeAccessEventReference("").error.message());
  // The schema check applies as to any line.
  const std::string buf = samples[1] + std::string(kLinePadding, ' ');
  // The view is cut to the line's own length, so the padding lies behind it and not in it. Passing
  // all of `buf` would leave no padding after the view.
  EXPECT_EQ(ParseAccessLineInto(PaddedLine{std::string_view(buf).substr(0, samples[1].size())}, "v9", ev).message(),
            "unexpected access log schema \"" + std::string(kAccessLogSchemaV2) + "\", expected \"v9\"");
}

// A line of a padded batch is decoded where it lies: the event's texts are
// the line's own bytes, and a copy of the event owns its texts, so it stays
// intact when the batch's text is overwritten.
TEST(ParseAccessLine, PaddedLineIsReadInPlaceAndCopiesOwnTheirTexts) {
  auto lines = readLines(std::string(QV_FIXTURES_DIR) + "/real-access.jsonl");
  ASSERT_FALSE(lines.empty());
  std::string batch = lines.front() + std::string(kLinePadding, ' ');
  const std::string_view line = std::string_view(batch).substr(0, lines.front().size());
  // The expected event is taken before the batch is overwritten and is read again afterwards, so
  // its texts must not depend on the batch.
  const auto ref = decodeAccessEventReference(line);
  ASSERT_TRUE(ref.error.ok());
  ASSERT_FALSE(ref.value.URI.empty());
  AccessEvent ev;
  ASSERT_TRUE(ParseAccessLineInto(PaddedLine{line}, "", ev).ok());
  // Together the two bounds place the start of the URI inside the line itself, not in the padding.
  // The check that the URI isn't empty comes first, since the address of an empty text would prove
  // nothing.
  EXPECT_GE(ev.URI.data(), batch.data());
  EXPECT_LT(ev.URI.data(), batch.data() + line.size());
  const AccessEvent copy = ev;
  // Wipes the line and its padding together, so a text in `copy` that still pointed into the batch
  // would now read as a run of x and fail the comparison. `ev` isn't compared after this, because
  // its URI lies in the overwritten bytes.
  std::fill(batch.begin(), batch.end(), 'x');
  EXPECT_EQ(copy, ref.value);
}

// One event reused across lines must end up exactly as a fresh decode of
// each line: members a line leaves out, sets to null or gives shorter or
// longer texts than the line before must not keep anything from earlier lines,
// and an error line must not spoil the next one.
TEST(ParseAccessLineInto, ReusedEventMatchesFreshDecode) {
  auto lines = readLines(std::string(QV_FIXTURES_DIR) + "/real-access.jsonl");
  ASSERT_FALSE(lines.empty());
  const std::string longText(300, 'u');
  // Order counts here. The 300-byte user_agent comes first, then a one-byte one, then a line with
  // none, so leftovers of the long text would show. Some lines fail on purpose: the string status
  // and the cut-off host under both schema settings, the v1 line and the bare null just when
  // kSchema is expected.
  const std::vector<std::string> crafted = {
      lineWith(R"("user_agent":")" + longText + R"(","uri":"/a/very/long/path/for/the/capacity/test","bytes_sent":99)"),
      lineWith(R"("user_agent":"x","uri":"/","request_time":0.5)"),
      lineWith(""),
      lineWith(R"("user_agent":null,"uri":null,"status":null,"request_time":null)"),
      lineWith(R"("user_agent":"a","user_agent":null,"URI":"/upper","Uri":"/mixed")"),
      lineWith(R"("user_agent":"caf\u00e9 \"q\"","referer":"r")"),
      lineWith(R"("user_agent":"ok","status":"200")"),
      lineWith(R"("extra":{"user_agent":"no"},"user_agent":"yes","host":"b.test")"),
      R"({"schema":"palvex.quorvantil.access.v1","host":"old"})",
      "null",
      R"({"schema":"palvex.quorvantil.access.v2"})",
      "\t" + lineWith(R"("host":"spaced")") + "  ",
      lineWith(R"("host":"trunc)"),
      lineWith(R"("ts":"","msec":"","request_id":"")"),
  };
  // Each group runs forwards and then backwards, which gives a line different neighbours.
  // Forwards, the one-byte user_agent follows the 300-byte one and tests shrinking; backwards, the
  // long text follows the short one and tests growing.
  std::vector<std::string> sequence = lines;
  sequence.insert(sequence.end(), crafted.begin(), crafted.end());
  sequence.insert(sequence.end(), lines.rbegin(), lines.rend());
  sequence.insert(sequence.end(), crafted.rbegin(), crafted.rend());

  // With the check off, the v1 line and the bare null succeed as well, so their events are
  // compared instead of their messages alone.
  for (const std::string& schema : {kSchema, std::string()}) {
    AccessEvent ev;
    for (const std::string& line : sequence) {
      Error err = ParseAccessLineInto(line, schema, ev);
      auto fresh = ParseAccessLine(line, schema);
      ASSERT_EQ(err.message(), fresh.error.message()) << line;
      // The same event goes on to the next line after a failure, so whatever a failed decode
      // leaves in it is tested by the comparison after the next success.
      if (!err.ok()) continue;
      ASSERT_EQ(ev, fresh.value) << line;
      auto ref = decodeAccessEventReference(line);
      ASSERT_TRUE(ref.error.ok()) << line;
      ASSERT_EQ(ev, ref.value) << line;
    }
  }
}

// A decoded event keeps its line in its store and its texts point into it:
// copies and moves must carry the texts along, so that each event reads
// right after the other is reused for another line or destroyed. The events
// cover texts borrowed from the store, texts set afterwards (owned) and a
// line the tree decoder handles (escapes: every text owned).
TEST(AccessEvent, CopiesAndMovesKeepTheirTextsWhenTheSourceChanges) {
  const std::string plain = lineWith(R"j("uri":"/shop/cart?id=7","user_agent":"Mozilla/5.0 (X11; Linux x86_64)")j");
  const std::string escaped = lineWith(R"("uri":"/caf\u00e9","user_agent":"say \"hi\"")");
  const std::string other = lineWith(R"("uri":"/other/path/that/overwrites/the/store","referer":"https://r.test/")");

  auto decoded = [](const std::string& line, bool changeURI) {
    AccessEvent ev;
    // EXPECT is used because ASSERT leaves the function with a bare return, which doesn't compile
    // in a lambda that returns an event.
    EXPECT_TRUE(ParseAccessLineInto(line, "", ev).ok()) << line;
    // Gives one text that the event owns beside others still borrowed from its store, so a copy
    // has to handle both kinds within one event.
    if (changeURI) ev.URI = "/set/after/decoding";
    return ev;
  };
  // Each operation builds a new event from `src`, which is then reused for
  // another line and finally destroyed.
  using Op = AccessEvent (*)(AccessEvent& src);
  // The table holds plain function pointers, to which a lambda converts just when it captures
  // nothing. An operation added here therefore can't use the strings above and has to build its
  // own line, as the two assignments do.
  const std::vector<std::pair<std::string, Op>> ops = {
      {"copy construct", [](AccessEvent& src) { return AccessEvent(src); }},
      {"copy assign over a used event",
       [](AccessEvent& src) {
         // The target has already decoded a line, so the assignment must replace a store in use
         // and the texts that point into it, not merely fill a blank event.
         AccessEvent dst;
         EXPECT_TRUE(ParseAccessLineInto(lineWith(R"("host":"earlier.test")"), "", dst).ok());
         dst = src;
         return dst;
       }},
      {"move construct", [](AccessEvent& src) { return AccessEvent(std::move(src)); }},
      {"move assign over a used event",
       [](AccessEvent& src) {
         AccessEvent dst;
         EXPECT_TRUE(ParseAccessLineInto(lineWith(R"("host":"earlier.test")"), "", dst).ok());
         dst = std::move(src);
         return dst;
       }},
  };
  for (const std::string& line : {plain, escaped}) {
    for (bool changeURI : {false, true}) {
      const AccessEvent want = decoded(line, changeURI);
      for (const auto& [name, op] : ops) {
        SCOPED_TRACE(name + " of " + line + (changeURI ? " with URI set" : ""));
        // Declared outside the block so that it outlives `src`, which is freed at the closing
        // brace.
        AccessEvent got;
        {
          auto src = std::make_unique<AccessEvent>(decoded(line, changeURI));
          // The operation's result is itself assigned to `got`, so the texts pass through one more
          // assignment after the one under test and must survive both.
          got = op(*src);
          // Overwrites the source's store with another line while `got` is alive, so a text still
          // pointing there would change. For the two move operations it also requires that a
          // moved-from event can be decoded into again.
          EXPECT_TRUE(ParseAccessLineInto(other, "", *src).ok());
        }
        EXPECT_EQ(got, want);
        EXPECT_EQ(got.URI, changeURI ? "/set/after/decoding" : want.URI.view());
        // Borrowed texts point into the event's own store.
        EXPECT_EQ(got.UserAgent.empty() || got.Storage.holds(got.UserAgent), line == plain);
      }
    }
  }
  // Self-assignment leaves an event as it was.
  AccessEvent self = decoded(plain, true);
  const AccessEvent& alias = self;
  self = alias;
  EXPECT_EQ(self, decoded(plain, true));
  AccessEvent& same = self;
  // Stricter than what standard containers promise, which after a self-move is just a valid but
  // unspecified value: here the event must keep its contents.
  self = std::move(same);
  EXPECT_EQ(self, decoded(plain, true));
}

TEST(ParseAccessLineInto, ErrorsAndSchemaCheck) {
  AccessEvent ev;
  ASSERT_TRUE(ParseAccessLineInto(lineWith(R"("user_agent":"first")"), kSchema, ev).ok());
  EXPECT_EQ(ev.UserAgent, "first");
  EXPECT_EQ(ev.Status, 200);

  // Three failures of different kinds follow on the same event: a type misfit, a syntax error and
  // a wrong schema. The user agent "first" from the earlier success may still be in the event, and
  // the next successful decode has to remove it.
  Error misfit = ParseAccessLineInto(lineWith(R"("status":200.5)"), kSchema, ev);
  EXPECT_EQ(misfit.message(), "json: cannot unmarshal number 200.5 into field AccessEvent.status of type int64");
  Error syntax = ParseAccessLineInto(R"({"status":200)", kSchema, ev);
  EXPECT_EQ(syntax.message(), "unexpected end of JSON input");

  const std::string v1 = R"({"schema":"palvex.quorvantil.access.v1","status":201})";
  Error schema = ParseAccessLineInto(v1, kSchema, ev);
  EXPECT_EQ(schema.message(),
            R"(unexpected access log schema "palvex.quorvantil.access.v1", expected "palvex.quorvantil.access.v2")");
  // The line that has just failed succeeds without an expected schema. It names neither user_agent
  // nor host, so both must come out empty instead of keeping "first" and "a.test" from the first
  // decode.
  ASSERT_TRUE(ParseAccessLineInto(v1, "", ev).ok());
  EXPECT_EQ(ev.Schema, "palvex.quorvantil.access.v1");
  EXPECT_EQ(ev.Status, 201);
  EXPECT_EQ(ev.UserAgent, "");
  EXPECT_EQ(ev.Host, "");

  // A bare null is a valid line that sets no member. The result must equal a new event, so the v1
  // schema and the status 201 have to be cleared.
  ASSERT_TRUE(ParseAccessLineInto("null", "", ev).ok());
  EXPECT_EQ(ev, AccessEvent{});
}

TEST(ParseAccessLine, FirstFixtureLineMembers) {
  auto lines = readLines(std::string(QV_FIXTURES_DIR) + "/real-access.jsonl");
  ASSERT_FALSE(lines.empty());
  // The values below are tied to the first line of the fixture, so putting another line in front
  // of it or changing it means updating them.
  auto [ev, err] = ParseAccessLine(lines[0], kSchema);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(ev.TS, "2026-12-16T20:55:49+00:00");
  // Stays a text although it looks like a number: Unix seconds with milliseconds after the point,
  // where 1797454549 is the same second as the TS above. UpstreamResponseTime and ServerPort are
  // texts too, while RequestTime is a number.
  EXPECT_EQ(ev.Msec, "1797454549.756");
  EXPECT_EQ(ev.RequestID, "b0275da7ff069103b274b6712ba5993b");
  EXPECT_EQ(ev.ServerName, "shop.example.test");
  EXPECT_EQ(ev.RemoteAddr, "127.0.0.1");
  EXPECT_EQ(ev.RealIP, "203.0.113.7");
  EXPECT_EQ(ev.Method, "GET");
  EXPECT_EQ(ev.Protocol, "HTTP/1.1");
  EXPECT_EQ(ev.Status, 200);
  EXPECT_EQ(ev.RequestLength, 111);
  EXPECT_EQ(ev.BytesSent, 160);
  EXPECT_EQ(ev.BodyBytesSent, 12);
  EXPECT_DOUBLE_EQ(ev.RequestTime, 0.038);
  EXPECT_EQ(ev.UpstreamAddr, "127.0.0.1:18091");
  EXPECT_EQ(ev.UpstreamResponseTime, "0.039");
  EXPECT_EQ(ev.UserAgent, "curl/7.88.1");
  EXPECT_EQ(ev.ServerPort, "18080");
  EXPECT_EQ(ev.LocationName, "shop-root");
  EXPECT_EQ(ev.PolicyName, "waf-block");
  EXPECT_EQ(ev.UpstreamName, "app_pool");
  EXPECT_EQ(ev.SiteName, "shop");
  EXPECT_EQ(ev.RouteName, "shop-root");
  EXPECT_EQ(ev.RequestBodySampled, "0");
  EXPECT_EQ(ev.Args, "");
}

// `error` is the whole message, not a part of it, and both decoders must give it word for word.
struct BadLine {
  std::string line;
  std::string error;
};

TEST(ParseAccessLine, RejectsWithDecoderMessages) {
  const std::vector<BadLine> cases = {
      {lineWith(R"("status":"200")"), "json: cannot unmarshal string into field AccessEvent.status of type int64"},
      {lineWith(R"("request_time":"0.010")"),
       "json: cannot unmarshal string into field AccessEvent.request_time of type float64"},
      {lineWith(R"("upstream_response_time":0.01)"),
       "json: cannot unmarshal number into field AccessEvent.upstream_response_time of type string"},
      {lineWith(R"("status":true)"), "json: cannot unmarshal bool into field AccessEvent.status of type int64"},
      {lineWith(R"("uri":["/"])"), "json: cannot unmarshal array into field AccessEvent.uri of type string"},
      {lineWith(R"("bytes_sent":{})"), "json: cannot unmarshal object into field AccessEvent.bytes_sent of type int64"},
      {lineWith(R"("status":200.5)"), "json: cannot unmarshal number 200.5 into field AccessEvent.status of type int64"},
      {lineWith(R"("status":2e2)"), "json: cannot unmarshal number 2e2 into field AccessEvent.status of type int64"},
      {lineWith(R"("status":200.0)"), "json: cannot unmarshal number 200.0 into field AccessEvent.status of type int64"},
      {lineWith(R"("bytes_sent":9223372036854775808)"),
       "json: cannot unmarshal number 9223372036854775808 into field AccessEvent.bytes_sent of type int64"},
      {lineWith(R"("request_time":1e400)"),
       "json: cannot unmarshal number 1e400 into field AccessEvent.request_time of type float64"},
      {R"({"status":200}{"status":201})", "invalid character '{' after top-level value"},
      {R"({"status":200} x)", "invalid character 'x' after top-level value"},
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {R"({"status":200)", "unexpected end of JSON input"},
      {R"({"host":"abc)", "unexpected end of JSON input"},
      {"xyz", "invalid character 'x' looking for beginning of value"},
      {R"({"status" 200})", "invalid character '2' after object key"},
      {R"({"status":200 "host":"a"})", "invalid character '\"' after object key:value pair"},
      {R"({"status":200,})", "invalid character '}' looking for beginning of object key string"},
      {R"({"status":01})", "invalid character '1' after object key:value pair"},
      {R"({"status":-})", "invalid character '}' in numeric literal"},
      {R"({"status":nul})", "invalid character '}' in literal null (expecting 'l')"},
      {R"({"host":"a\qb"})", "invalid character 'q' in string escape code"},
      {"{\"host\":\"a\tb\"}", "invalid character '\\t' in string literal"},
      {R"([{"status":200}])", "json: cannot unmarshal array into value of type AccessEvent"},
      {R"("text")", "json: cannot unmarshal string into value of type AccessEvent"},
      {"42", "json: cannot unmarshal number into value of type AccessEvent"},
      // A syntax error anywhere wins over a type misfit earlier in the line.
      {R"({"status":"200","x":[1,,2]})", "invalid character ',' looking for beginning of value"},
      // Unknown members are skipped but must still be valid JSON.
      {lineWith(R"("extra":[1,,2])"), "invalid character ',' looking for beginning of value"},
      {lineWith(R"("extra":{"a":tru})"), "invalid character '}' in literal true (expecting 'e')"},
      {lineWith(R"("extra":12abc)"), "invalid character 'a' after object key:value pair"},
      {lineWith(R"("extra":"x":[1])"), "invalid character ':' after object key:value pair"},
      {lineWith(R"("extra":true:1)"), "invalid character ':' after object key:value pair"},
      {lineWith(R"("extra":{"a":1}:1)"), "invalid character ':' after object key:value pair"},
      {lineWith(R"("extra":"\ud8")"), "invalid character '\"' in \\u hexadecimal character escape"},
  };
  for (const auto& c : cases) {
    // Several cases carry no schema at all and still expect a syntax or type message, so decoding
    // errors have to be reported before the schema is compared. That is also why the reference,
    // which takes no schema, can be held to the same text.
    auto [ev, err] = ParseAccessLine(c.line, kSchema);
    ASSERT_FALSE(err.ok()) << c.line;
    EXPECT_EQ(err.message(), c.error) << c.line;
    auto ref = decodeAccessEventReference(c.line);
    EXPECT_EQ(ref.error.message(), c.error) << c.line;
  }
}

TEST(ParseAccessLine, SchemaCheck) {
  const std::string v1 = R"({"schema":"palvex.quorvantil.access.v1","status":200})";
  auto [ev, err] = ParseAccessLine(v1, kSchema);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(),
            R"(unexpected access log schema "palvex.quorvantil.access.v1", expected "palvex.quorvantil.access.v2")");
  auto noCheck = ParseAccessLine(v1, "");
  ASSERT_TRUE(noCheck.error.ok());
  EXPECT_EQ(noCheck.value.Schema, "palvex.quorvantil.access.v1");
  EXPECT_EQ(noCheck.value.Status, 200);

  // Letter case of the identifier counts.
  auto upper = ParseAccessLine(R"({"schema":"PALVEX.quorvantil.access.v2"})", kSchema);
  // Keys match in any letter case, but the schema's value is compared exactly.
  EXPECT_FALSE(upper.error.ok());

  // Once a schema is expected the member is in effect required: a line without it is refused as if
  // its schema were the empty text.
  auto missing = ParseAccessLine(R"({"status":200})", kSchema);
  EXPECT_EQ(missing.error.message(), R"(unexpected access log schema "", expected "palvex.quorvantil.access.v2")");

  auto null = ParseAccessLine(" null ", kSchema);
  EXPECT_EQ(null.error.message(), R"(unexpected access log schema "", expected "palvex.quorvantil.access.v2")");
  auto nullNoCheck = ParseAccessLine("null", "");
  ASSERT_TRUE(nullNoCheck.error.ok());
  EXPECT_EQ(nullNoCheck.value, AccessEvent{});

  // Quoting escapes quotes, backslashes and control characters.
  auto odd = ParseAccessLine(R"({"schema":"a\"b\\c\nd"})", kSchema);
  EXPECT_EQ(odd.error.message(),
            R"(unexpected access log schema "a\"b\\c\nd", expected "palvex.quorvantil.access.v2")");
}

// A schema text as long as a line shows only its first 128 bytes in the
// error, which is kept as the log's last error.
TEST(ParseAccessLine, LongSchemaShownCut) {
  const std::string kSchema(kAccessLogSchemaV2);
  const std::string tail = "\", expected \"" + kSchema + "\"";
  // The limit is 128 bytes, and the dots after the closing quote appear just when something was
  // cut: 128 bytes are shown whole, 129 are not. The cut doesn't split a character. With 127
  // letters and a two-byte é the text is 129 bytes long, and byte 128 would be half of the é, so
  // 127 are shown.
  struct Case {
    std::string schema;
    std::string shown;
  } cases[] = {
      {std::string(127, 's'), std::string(127, 's') + tail},
      {std::string(128, 's'), std::string(128, 's') + tail},
      {std::string(129, 's'), std::string(128, 's') + "\"..., expected \"" + kSchema + "\""},
      {std::string(127, 's') + "\xc3\xa9", std::string(127, 's') + "\"..., expected \"" + kSchema + "\""},
      {std::string(1 << 20, 's'), std::string(128, 's') + "\"..., expected \"" + kSchema + "\""},
  };
  for (const Case& c : cases) {
    // Traces the length and not the text, which is a mebibyte long in the last case.
    SCOPED_TRACE(c.schema.size());
    auto r = ParseAccessLine("{\"schema\":\"" + c.schema + "\"}", kSchema);
    EXPECT_EQ(r.error.message(), "unexpected access log schema \"" + c.shown);
  }
}

TEST(ParseAccessLine, KeyMatchingAndRepeats) {
  struct Case {
    std::string line;
    int64_t status;
    std::string host;
  };
  // Expected values differ from the ones an error would leave behind. In the line with the nested
  // object, the inner status of 1 must not reach the event, which expects 201; in the last line -0
  // is a valid integer and reads as 0.
  const std::vector<Case> cases = {
      {R"({"Schema":"palvex.quorvantil.access.v2","STATUS":404,"Host":"x"})", 404, "x"},
      // Long s (U+017F) folds to s; the Kelvin sign cannot appear in these keys.
      {"{\"schema\":\"palvex.quorvantil.access.v2\",\"\xC5\xBFtatus\":301,\"ho\xC5\xBFt\":\"y\"}", 301, "y"},
      // Escaped keys are unescaped before matching.
      {R"({"schema":"palvex.quorvantil.access.v2","st\u0061tus":302,"h\u006Fst":"z"})", 302, "z"},
      // A repeated key overwrites, whichever spelling it uses.
      {R"({"schema":"palvex.quorvantil.access.v2","status":200,"Status":500,"host":"a","HOST":"b"})", 500, "b"},
      // null leaves the earlier value.
      {R"({"schema":"palvex.quorvantil.access.v2","status":200,"status":null,"host":"a","host":null})", 200, "a"},
      // Unknown members of every kind are ignored.
      {R"({"schema":"palvex.quorvantil.access.v2","x":{"status":1,"y":[1,{"z":null}]},"status":201,"host":"h","n":-1.5e3,"t":true})",
       201, "h"},
      {R"( {"schema":"palvex.quorvantil.access.v2","status":-0,"host":""} )", 0, ""},
  };
  for (const auto& c : cases) {
    auto [ev, err] = ParseAccessLine(c.line, kSchema);
    ASSERT_TRUE(err.ok()) << err.message() << "\n" << c.line;
    EXPECT_EQ(ev.Status, c.status) << c.line;
    EXPECT_EQ(ev.Host, c.host) << c.line;
    auto ref = decodeAccessEventReference(c.line);
    EXPECT_EQ(ev, ref.value) << c.line;
  }
}

// Every member, given alone after an unknown one, lands in the member of its
// name through both decoders and changes nothing else. The decoders share
// their key table, so only a list of their own can catch a key that names
// the wrong member.
TEST(ParseAccessLine, EveryKeyLandsInItsOwnMember) {
  // The pointer to member ties a key to its field independently of the decoders' table, and lets
  // one loop both set and read the field. A new text member needs a row here, or its key goes
  // untested.
  struct TextCase {
    const char* key;
    Text AccessEvent::*member;
  };
  const TextCase texts[] = {
      {"schema", &AccessEvent::Schema},
      {"ts", &AccessEvent::TS},
      {"msec", &AccessEvent::Msec},
      {"request_id", &AccessEvent::RequestID},
      {"server_name", &AccessEvent::ServerName},
      {"host", &AccessEvent::Host},
      {"remote_addr", &AccessEvent::RemoteAddr},
      {"realip", &AccessEvent::RealIP},
      {"method", &AccessEvent::Method},
      {"scheme", &AccessEvent::Scheme},
      {"protocol", &AccessEvent::Protocol},
      {"uri", &AccessEvent::URI},
      {"request_uri", &AccessEvent::RequestURI},
      {"args", &AccessEvent::Args},
      {"upstream_addr", &AccessEvent::UpstreamAddr},
      {"upstream_status", &AccessEvent::UpstreamStatus},
      {"upstream_connect_time", &AccessEvent::UpstreamConnectTime},
      {"upstream_header_time", &AccessEvent::UpstreamHeaderTime},
      {"upstream_response_time", &AccessEvent::UpstreamResponseTime},
      {"upstream_cache_status", &AccessEvent::UpstreamCacheStatus},
      {"user_agent", &AccessEvent::UserAgent},
      {"referer", &AccessEvent::Referer},
      {"ssl_protocol", &AccessEvent::SSLProtocol},
      {"ssl_cipher", &AccessEvent::SSLCipher},
      {"ssl_session_reused", &AccessEvent::SSLSessionReused},
      {"server_port", &AccessEvent::ServerPort},
      {"location_name", &AccessEvent::LocationName},
      {"policy_name", &AccessEvent::PolicyName},
      {"upstream_name", &AccessEvent::UpstreamName},
      {"site_name", &AccessEvent::SiteName},
      {"route_name", &AccessEvent::RouteName},
      {"request_body_sampled", &AccessEvent::RequestBodySampled},
  };
  struct IntCase {
    const char* key;
    int64_t AccessEvent::*member;
  };
  const IntCase ints[] = {{"status", &AccessEvent::Status},
                          {"request_length", &AccessEvent::RequestLength},
                          {"bytes_sent", &AccessEvent::BytesSent},
                          {"body_bytes_sent", &AccessEvent::BodyBytesSent}};

  // The line with the member alone decodes, through both decoders, to
  // `want`, and `own` reads the member as the test names it.
  auto expectAlone = [](const std::string& key, const std::string& value, const AccessEvent& want, auto own) {
    // `value` is inserted as raw JSON, so text values must bring their own quotes. The unknown
    // member in front makes the decoder skip something before it reaches the key under test.
    const std::string line = R"({"unknown":1,")" + key + "\":" + value + "}";
    for (const Result<AccessEvent>& got : {decodeAccessEvent(line), decodeAccessEventReference(line)}) {
      ASSERT_TRUE(got.error.ok()) << got.error.message() << "\n" << line;
      // Compares the one member directly, because an equality operator that overlooked it would
      // let the next check pass. That next check then shows that no other compared member changed.
      EXPECT_EQ(own(got.value), own(want)) << line;
      EXPECT_EQ(got.value, want) << line;
    }
  };
  for (const TextCase& c : texts) {
    AccessEvent want;
    // The value is made from the key, so a failure shows which key's text went where: "uri" must
    // give "v-uri" and nothing else.
    want.*c.member = std::string("v-") + c.key;
    expectAlone(c.key, std::string("\"v-") + c.key + "\"", want, [&](const AccessEvent& e) { return (e.*c.member).str(); });
  }
  for (const IntCase& c : ints) {
    AccessEvent want;
    want.*c.member = 7;
    expectAlone(c.key, "7", want, [&](const AccessEvent& e) { return e.*c.member; });
  }
  AccessEvent want;
  // 0.25 has an exact binary form, so the exact comparisons of the event hold without rounding.
  want.RequestTime = 0.25;
  expectAlone("request_time", "0.25", want, [](const AccessEvent& e) { return e.RequestTime; });
}

TEST(ParseAccessLine, StringDecoding) {
  struct Case {
    std::string json;  // the user_agent member's JSON text
    std::string want;
  };
  // Some literals are split in two because a \x escape takes in as many hex digits as follow it.
  // Joined up, "\xBD" and "b" would be read as the single escape \xBDb.
  const std::vector<Case> cases = {
      {R"("caf\u00e9 \"q\" \\ \/ \b\f\n\r\t")", "caf\xC3\xA9 \"q\" \\ / \b\f\n\r\t"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("a\ud800b")", "a\xEF\xBF\xBD" "b"},
      {R"("\ude00\ud83d")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\ud800\u0041")", "\xEF\xBF\xBD" "A"},
      {"\"a\xFF" "b\"", "a\xEF\xBF\xBD" "b"},
      {"\"\xC3\"", "\xEF\xBF\xBD"},
      {"\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"ok \xE2\x82\xAC\"", "ok \xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    std::string line = lineWith("\"user_agent\":" + c.json);
    auto [ev, err] = ParseAccessLine(line, kSchema);
    ASSERT_TRUE(err.ok()) << err.message() << "\n" << line;
    EXPECT_EQ(ev.UserAgent, c.want) << line;
    EXPECT_EQ(ev.Status, 200);
  }
}

TEST(ParseAccessLine, NumberForms) {
  struct Case {
    std::string member;
    int64_t bytes;
    double time;
  };
  // Both ends of the int64 range must be accepted. The long numbers have more digits than a 64-bit
  // integer can hold, so their value can't come from simply collecting digits into one. The case
  // with a space before its closing delimiter ends the number on whitespace instead of on a brace.
  const std::vector<Case> cases = {
      {R"("bytes_sent":9223372036854775807,"request_time":1.5e-3)", INT64_MAX, 0.0015},
      {R"("bytes_sent":-9223372036854775808,"request_time":-0)", INT64_MIN, 0.0},
      {R"("bytes_sent":0,"request_time":12)", 0, 12.0},
      {R"("bytes_sent":7,"request_time":1E2)", 7, 100.0},
      // Long fractions, 19 digits and more: each reads as its nearest double.
      {R"("bytes_sent":1,"request_time":0.888888888888888888)", 1, 0.888888888888888888},
      {R"("bytes_sent":1,"request_time":0.8888888888888888888)", 1, 0.8888888888888888888},
      {R"("bytes_sent":1,"request_time":0.88888888888888888888)", 1, 0.88888888888888888888},
      {R"("bytes_sent":1,"request_time":0.888888888888888888888888888888888888888888038)", 1,
       0.888888888888888888888888888888888888888888038},
      {R"("bytes_sent":1,"request_time":-0.12345678901234567890123 )", 1, -0.12345678901234567890123},
      {R"("bytes_sent":1,"request_time":0.00000000000000000000000000012345)", 1, 1.2345e-28},
      {R"("bytes_sent":1,"request_time":12345678901234567890123.5)", 1, 12345678901234567890123.5},
  };
  for (const auto& c : cases) {
    auto [ev, err] = ParseAccessLine(lineWith(c.member), kSchema);
    ASSERT_TRUE(err.ok()) << err.message() << "\n" << c.member;
    EXPECT_EQ(ev.BytesSent, c.bytes);
    // EXPECT_DOUBLE_EQ allows a difference of four units in the last place and treats -0 as equal
    // to 0. The check below is exact, so the two decoders may not differ even by the last bit.
    EXPECT_DOUBLE_EQ(ev.RequestTime, c.time) << c.member;
    EXPECT_EQ(ev.RequestTime, decodeAccessEventReference(lineWith(c.member)).value.RequestTime) << c.member;
  }
}

TEST(NormalizeHelpers, Method) {
  // Input is trimmed and matched without regard to case, and unlisted methods fall into OTHER,
  // which keeps the number of label values small. The whole word must match, so GETX is OTHER and
  // not GET. A lone dash is OTHER too, unlike in the host and status helpers, where it means none.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  get ", "GET"},   {"PROPFIND", "OTHER"}, {"", "UNKNOWN"},   {"  ", "UNKNOWN"}, {"options", "OPTIONS"},
      {"Patch", "PATCH"},  {"delete", "DELETE"},  {"head", "HEAD"},  {"post", "POST"},  {"put", "PUT"},
      {"GETX", "OTHER"},   {"-", "OTHER"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeMethod(in), want) << in;
}

TEST(NormalizeHelpers, SchemeAndProtocol) {
  EXPECT_EQ(normalizeScheme(" HTTPS "), "https");
  EXPECT_EQ(normalizeScheme("http"), "http");
  EXPECT_EQ(normalizeScheme(""), "unknown");
  EXPECT_EQ(normalizeScheme("ftp"), "other");
  // The slash becomes an underscore, and the version is kept as written, so HTTP/2 and HTTP/2.0
  // give two different labels. A known protocol with something after it, as in HTTP/1.1x, counts
  // as other.
  const std::vector<std::pair<std::string, std::string>> protocols = {
      {"http/1.1", "HTTP_1.1"}, {"HTTP/1.0", "HTTP_1.0"}, {"HTTP/2.0", "HTTP_2.0"}, {"HTTP/3.0", "HTTP_3.0"},
      {" HTTP/2 ", "HTTP_2"},   {"http/3", "HTTP_3"},     {"HTTP/0.9", "other"},    {"", "unknown"},
      {"HTTP/1.1x", "other"},
  };
  for (const auto& [in, want] : protocols) EXPECT_EQ(normalizeProtocol(in), want) << in;
}

TEST(NormalizeHelpers, Host) {
  // A port is removed after a name or after a closing bracket, so the colons inside an IPv6
  // address are left alone. With nothing before the colon, ":8443" stays whole, and an address
  // whose bracket never closes is returned as it came. Names are cut to 96 bytes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Intranet-Host:8443", "intranet-host"},
      {":8443", ":8443"},
      {"-", "none"},
      {"", "none"},
      {" Shop.Example.TEST ", "shop.example.test"},
      {"10.0.0.1:80", "10.0.0.1"},
      {"[2001:DB8::1]:8443", "[2001:db8::1]"},
      {"[2001:db8::1]", "[2001:db8::1]"},
      {"[::1]", "[::1]"},
      {"[fe80::1", "[fe80::1"},
      {std::string(200, 'h'), std::string(96, 'h')},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeHost(in), want) << in;
}

TEST(NormalizeHelpers, UpstreamStatusAndLabel) {
  EXPECT_EQ(normalizeUpstreamStatus("-"), "none");
  EXPECT_EQ(normalizeUpstreamStatus(""), "none");
  // The entry before the first comma is taken, so "502, 200" gives 502 even though a later attempt
  // succeeded. A colon doesn't separate entries here: the text with one comes back whole.
  EXPECT_EQ(normalizeUpstreamStatus("504 , 502"), "504");
  EXPECT_EQ(normalizeUpstreamStatus("502, 200"), "502");
  EXPECT_EQ(normalizeUpstreamStatus(" 200 "), "200");
  EXPECT_EQ(normalizeUpstreamStatus("502 : 200"), "502 : 200");

  std::string long200(200, 'x');
  // A first letter that differs from the rest shows that the start of the text is kept and not its
  // end.
  long200[0] = 'a';
  EXPECT_EQ(normalizeLabel(long200), long200.substr(0, 96));
  EXPECT_EQ(normalizeLabel(" - "), "none");
  EXPECT_EQ(normalizeLabel("\t"), "none");
  EXPECT_EQ(normalizeLabel(" zone a "), "zone a");
  // Cut at byte 96 even inside a multi-byte character.
  std::string multi = std::string(95, 'a') + "\xC3\xA9" + "zz";
  // The input is 95 letters and a two-byte character, so byte 96 is its first half, C3, and the
  // label ends in invalid UTF-8. The schema text in error messages is cut differently, back to a
  // whole character.
  EXPECT_EQ(normalizeLabel(multi), std::string(95, 'a') + "\xC3");
}

TEST(NormalizeHelpers, NginxTime) {
  struct Case {
    std::string in;
    double value;
    bool found;
  };
  // The first entry that reads as a number wins and the ones before it are skipped: "-, 0.020"
  // gives 0.020 and "x;2" gives 2. Later numbers are neither added nor preferred. When no entry is
  // a number, `found` is false and the value is 0, so a caller must look at `found` to tell that
  // from a real zero.
  const std::vector<Case> cases = {
      {"0.004, 0.010", 0.004, true}, {"-, 0.020", 0.020, true}, {"- : -", 0, false},
      {"", 0, false},                {"-", 0, false},            {" 1.5 ", 1.5, true},
      {"x;2", 2, true},              {"1e-3", 0.001, true},      {"-, -;  0.5", 0.5, true},
      {"abc def", 0, false},         {"-0.25", -0.25, true},
  };
  for (const auto& c : cases) {
    auto [v, found] = parseNginxTime(c.in);
    EXPECT_EQ(found, c.found) << c.in;
    EXPECT_DOUBLE_EQ(v, c.value) << c.in;
  }
  // Infinity and NaN count as numbers in any of the spellings used here, and "nan, 1" stops at the
  // NaN without going on to the 1. A caller that needs a finite time has to test for it, as
  // `found` is true in both cases.
  auto [inf, f1] = parseNginxTime("INF");
  EXPECT_TRUE(f1);
  EXPECT_TRUE(std::isinf(inf));
  auto [nan, f2] = parseNginxTime("nan, 1");
  EXPECT_TRUE(f2);
  // NaN is unequal even to itself, so it can't go into the table above with its equality checks.
  EXPECT_TRUE(std::isnan(nan));
}

}  // namespace
}  // namespace qv

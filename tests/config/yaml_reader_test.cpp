/*
 * Exercises a line-based settings reader that turns indented "key: value" text into pairs with
 * dotted keys, such as server.listenAddress. The first tests take the per-line helpers alone, the
 * next ones whole texts, the parser's stack of open sections, the length limit, and last the
 * reader that works on a file descriptor. Pairs arrive through a callback, and the two local
 * helpers gather them in a vector, so order and duplicates are compared too. The text reader
 * serves as the reference for the file reader: both must give the same pairs for the same bytes.
 */
#include "config/yaml_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace qv {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Pairs are collected in delivery order, and whatever arrived before an error is still returned.
// The fixed name "mem.yaml" is what error messages carry in place of a path.
Pairs readText(std::string_view text, Error* errOut = nullptr) {
  Pairs out;
  Error err = readSettingsText(text, "mem.yaml", [&](const std::string& k, const std::string& v) {
    out.emplace_back(k, v);
  });
  // A caller that passes errOut must check the error itself; without it, an error fails the test
  // but the pairs still come back for comparison.
  if (errOut) *errOut = err;
  else EXPECT_TRUE(err.ok()) << err.message();
  return out;
}

// A hash cuts even without a blank before it, unless a quote is open. In "it's here # x" the
// apostrophe opens a quote that never closes, so the hash stays. Blanks before the cut are kept,
// which leaves trimming to a later step.
TEST(StripComment, Table) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"key: value # note", "key: value "},
      {"key: /api#v1", "key: /api"},
      {"key: \"/api#v1\"", "key: \"/api#v1\""},
      {"key: '/api#v1' # c", "key: '/api#v1' "},
      {"note: it's here # x", "note: it's here # x"},
      {"a: \"it's\" # cut", "a: \"it's\" "},
      {"a: '\"' # cut", "a: '\"' "},
      // A backslash escapes nothing: the quote after it still opens or closes.
      {"a: \\\"#b", "a: \\\"#b"},
      {"a: \"x\\\"#b", "a: \"x\\\""},
      {"# whole line", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(stripComment(c.in), c.want) << c.in;
}

// A tab adds a flat 4 and does not jump to a tab stop: blank, tab, blank gives 1 + 4 + 1 = 6.
TEST(CountIndent, BlanksAndTabs) {
  EXPECT_EQ(countIndent("key: v"), 0);
  EXPECT_EQ(countIndent("  key: v"), 2);
  EXPECT_EQ(countIndent("\tkey: v"), 4);
  EXPECT_EQ(countIndent(" \t key"), 6);
  EXPECT_EQ(countIndent("    "), 4);
  EXPECT_EQ(countIndent("\xc2\xa0key"), 0);  // no-break space is not indentation
}

TEST(SettingsReader, SectionsCommentsAndQuotes) {
  auto got = readText(
      "server:\n"
      "    listenAddress: \"0.0.0.0:9443\"   # all interfaces\n"
      "telemetry:\n"
      "  accessLogPath: /srv/logs/access.jsonl\n");
  EXPECT_EQ(got, (Pairs{{"server.listenAddress", "0.0.0.0:9443"},
                        {"telemetry.accessLogPath", "/srv/logs/access.jsonl"}}));
}

// A line first closes each open section whose indent is not smaller than its own. With a at 0, b
// at 1 and c at 9, c becomes a.b.c; d at 1 closes b and becomes a.d; e at 0 closes a. Value lines
// open nothing, so "deep" at width 6 below "listen" at 4 still belongs to server. A value that is
// empty once its quotes are stripped opens a section.
TEST(SettingsReader, LineRulesTable) {
  struct Case {
    const char* name;
    std::string_view text;
    // Expected pairs in delivery order; a repeated key is delivered again, not merged.
    Pairs want;
  } cases[] = {
      {"tab-indented section closed by narrower line", "\tserver:\n  accessLogPath: /x\n",
       {{"accessLogPath", "/x"}}},
      {"tab-indented inner section closed, outer kept", "server:\n\tsub:\n  accessLogPath: /x\n",
       {{"server.accessLogPath", "/x"}}},
      {"tab section keeps wider line", "server:\n\tlisten: a\n\t  deep: b\n",
       {{"server.listen", "a"}, {"server.deep", "b"}}},
      {"value keeps later colons", "server:\n  listenAddress: 127.0.0.1:9443\n",
       {{"server.listenAddress", "127.0.0.1:9443"}}},
      {"hash cuts unquoted value", "base: /api#v1\n", {{"base", "/api"}}},
      {"hash kept inside double quotes", "base: \"/api#v1\"\n", {{"base", "/api#v1"}}},
      {"apostrophe opens single quote", "note: it's here # x\n", {{"note", "it's here # x"}}},
      {"leading lone quote stripped", "word: 'quoted\n", {{"word", "quoted"}}},
      {"mixed quotes stripped at both ends", "v: \"'x'\"\"\n", {{"v", "x"}}},
      {"inner quotes stay", "v: a\"b'c\n", {{"v", "a\"b'c"}}},
      {"lone quote opens section", "sec: \"\n  k: v\n", {{"sec.k", "v"}}},
      {"empty quotes open section", "sec: ''\n  k: v\n", {{"sec.k", "v"}}},
      {"sequence items skipped, section stays", "a:\n  - item\n  -key: value\n  b: 1\n", {{"a.b", "1"}}},
      {"document markers skipped", "---\na: 1\n...\nb: 2\n", {{"a", "1"}, {"b", "2"}}},
      {"block scalar marker delivered", "a: |\n  text here\n", {{"a", "|"}}},
      {"flow value delivered as text", "a: [x, y]\n", {{"a", "[x, y]"}}},
      {"line without colon skipped", "server:\n  just words\n  k: v\n", {{"server.k", "v"}}},
      {"same section twice", "s:\n  a: 1\nt:\n  b: 2\ns:\n  a: 3\n",
       {{"s.a", "1"}, {"t.b", "2"}, {"s.a", "3"}}},
      {"relative nesting by any step", "a:\n b:\n         c: 1\n d: 2\ne: 3\n",
       {{"a.b.c", "1"}, {"a.d", "2"}, {"e", "3"}}},
      {"keys are not checked", "a b.c: 1\n: 2\nsec:\n  : 3\n", {{"a b.c", "1"}, {"", "2"}, {"sec.", "3"}}},
      {"windows line ends", "server:\r\n  listenAddress: x:1\r\n", {{"server.listenAddress", "x:1"}}},
      {"last line without newline", "a: 1\nb: 2", {{"a", "1"}, {"b", "2"}}},
      {"final carriage return without newline", "a: 1\r", {{"a", "1"}}},
      {"comment-only and blank lines", "# one\n\n   \t\n  # two\n", {}},
      {"byte order mark stays in the key", "\xef\xbb\xbfserver:\n  listenAddress: x\n",
       {{"\xef\xbb\xbfserver.listenAddress", "x"}}},
      {"unicode spaces trimmed from value", "a: \xc2\xa0v\xe3\x80\x80\n", {{"a", "v"}}},
      {"quoted blanks kept", "a: \" v \"\n", {{"a", " v "}}},
  };
  // Leaving out the error argument makes each row also require a successful read.
  for (const auto& c : cases) {
    EXPECT_EQ(readText(c.text), c.want) << c.name;
  }
}

// The stack holds open sections only, outermost first. The parser has no callback here, yet "c: 1"
// is a value line, so the test also relies on a null callback being accepted.
TEST(SettingsReader, StackAfterSectionLines) {
  SettingsLineParser p(nullptr);
  p.line("a:");
  p.line("  b:");
  // Fatal on a wrong size, because the next lines index the second entry.
  ASSERT_EQ(p.stack().size(), 2u);
  EXPECT_EQ(p.stack()[1].indent, 2);
  EXPECT_EQ(p.stack()[1].key, "b");
  p.line("  - item");  // sequence lines leave the stack alone
  EXPECT_EQ(p.stack().size(), 2u);
  p.line("  c: 1");  // same width as "b" closes it
  ASSERT_EQ(p.stack().size(), 1u);
  EXPECT_EQ(p.stack()[0].key, "a");
}

TEST(SettingsReader, LineLengthLimit) {
  // A line of 65535 bytes plus its newline is accepted; one byte more is not.
  const std::string fits = "k: " + std::string(kMaxSettingsLine - 1 - 3, 'x');
  // The value has 65536 - 1 - 3 = 65532 bytes; with "k: " that makes 65535, and the newline fills
  // the limit exactly.
  auto got = readText(fits + "\nnext: 1\n");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].second.size(), kMaxSettingsLine - 4);

  Error err;
  got = readText("a: 1\n" + fits + "y\nb: 2\n", &err);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "read mem.yaml: line 2 too long (limit 65536 bytes with its newline)");
  EXPECT_EQ(got, (Pairs{{"a", "1"}}));  // pairs before the long line were delivered, none after
}

// Returns the path of a new file, which the caller must unlink.
std::string writeTemp(const std::string& content) {
  char tmpl[] = "/tmp/qv-yaml-XXXXXX";
  // mkstemp writes the chosen name into its argument, so the template has to be a writable array.
  int fd = mkstemp(tmpl);
  EXPECT_GE(fd, 0);
  size_t off = 0;
  // One write may take fewer bytes than asked, so the loop goes on from the offset reached; the
  // break keeps a failing write from looping forever.
  while (off < content.size()) {
    ssize_t n = write(fd, content.data() + off, content.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  close(fd);
  return tmpl;
}

// Unlike in readText, errOut must not be null here. The descriptor is opened and closed in this
// helper, and the path is passed along for error messages.
Pairs readFile(const std::string& path, Error* errOut) {
  Pairs out;
  int fd = open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  *errOut = readSettingsFile(fd, path, [&](const std::string& k, const std::string& v) { out.emplace_back(k, v); });
  close(fd);
  return out;
}

TEST(SettingsReader, FileReaderMatchesTextReaderAcrossChunkBoundaries) {
  // Long lines straddle the file reader's internal read chunks.
  std::string text;
  // Values grow from 1000 to 1000 + 39 * 997 = 39883 bytes, all below the line limit, and line
  // ends fall at varying offsets.
  for (int i = 0; i < 40; ++i) {
    text += "s" + std::to_string(i) + ":\n  key: " + std::string(1000 + i * 997, 'a' + i % 26) + "\r\n";
  }
  text += "tail: end";  // no final newline
  const std::string path = writeTemp(text);
  Error err;
  Pairs fromFile = readFile(path, &err);
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(fromFile, readText(text));
  // One pair for each of the 40 sections plus the tail, whose zero indent closes the last section
  // and leaves its key without a prefix.
  EXPECT_EQ(fromFile.size(), 41u);
  EXPECT_EQ(fromFile.back(), (std::pair<std::string, std::string>{"tail", "end"}));
  unlink(path.c_str());
}

TEST(SettingsReader, FileReaderLongLineStopsAtOnce) {
  const std::string path = writeTemp("a: 1\nb: " + std::string(70000, 'z') + "\nc: 3\n");
  Error err;
  Pairs got = readFile(path, &err);
  ASSERT_FALSE(err.ok());
  // The message names the path handed to the reader, and "c: 3" after the long line must not be
  // delivered.
  EXPECT_EQ(err.message(), "read " + path + ": line 2 too long (limit 65536 bytes with its newline)");
  EXPECT_EQ(got, (Pairs{{"a", "1"}}));
  unlink(path.c_str());

  // A final line without newline obeys the same limit.
  const std::string path2 = writeTemp(std::string(kMaxSettingsLine, 'q'));
  // This file's 65536 bytes are one more than a line may hold before its newline.
  got = readFile(path2, &err);
  EXPECT_FALSE(err.ok());
  unlink(path2.c_str());
}

TEST(SettingsReader, FileReaderReportsReadErrors) {
  // Opening a directory read-only succeeds on Linux and only reading it fails, so the error comes
  // from the read step. No pair is ever delivered, so no callback is needed.
  int fd = open("/tmp", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  Error err = readSettingsFile(fd, "/tmp", nullptr);
  close(fd);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "read /tmp: is a directory");
}

}  // namespace
}  // namespace qv

/*
 * Checks the flag parser directly, without starting a process. Flags are registered with a name,
 * the variable to fill, a default and a help text; parse then fills the variables and returns a
 * status with an error text, while rest and isSet tell what was left over and what was given. The
 * tables cover accepted forms, the point where parsing stops, error texts and requests for help.
 * Separate tests cover the generated listing and the words accepted as booleans.
 */
#include "agent/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

using Args = std::vector<std::string>;

// The set writes through the addresses registered in the constructor, so the variables must live
// as long as the set is used. A copy of this struct would still fill the original's fields.
struct RunFlags {
  std::string config, listen;
  bool noExporter = false, reset = true;
  FlagSet fs{"run"};
  RunFlags() {
    fs.stringFlag("config", &config, "/etc/q.yaml", "configuration file");
    fs.stringFlag("listen", &listen, "", "override listen address");
    fs.boolFlag("no-exporter", &noExporter, false, "do not start the exporter");
    fs.boolFlag("reset", &reset, true, "reset first");
  }
};

TEST(Flags, ValuesAndStopping) {
  // The first argument that is not a flag ends parsing and stays in rest, as does a lone "-". A
  // "--" also ends it but is removed, and only once: "--", "--", "y" leaves "--", "y". A value is
  // split off at the first equals sign, so "--config=a=b" gives "a=b".
  struct Case {
    Args args;
    std::string config, listen;
    bool noExporter, reset;
    Args rest;
  } cases[] = {
      {{}, "/etc/q.yaml", "", false, true, {}},
      {{"-config", "a.yaml"}, "a.yaml", "", false, true, {}},
      {{"--config=b.yaml"}, "b.yaml", "", false, true, {}},
      {{"--config=", "x"}, "", "", false, true, {"x"}},
      {{"--config=a=b"}, "a=b", "", false, true, {}},
      {{"--config", "--listen"}, "--listen", "", false, true, {}},  // text flags take the next argument as is
      {{"-no-exporter", "--reset=false"}, "/etc/q.yaml", "", true, false, {}},
      {{"--no-exporter=0", "-reset=F"}, "/etc/q.yaml", "", false, false, {}},
      {{"--no-exporter=T", "-reset=FALSE"}, "/etc/q.yaml", "", true, false, {}},
      {{"--no-exporter=True", "--reset=1"}, "/etc/q.yaml", "", true, true, {}},
      {{"--no-exporter", "false"}, "/etc/q.yaml", "", true, true, {"false"}},  // switches never take the next argument
      {{"--listen", "a:1", "--listen=b:2"}, "/etc/q.yaml", "b:2", false, true, {}},
      {{"stop", "--listen", "x"}, "/etc/q.yaml", "", false, true, {"stop", "--listen", "x"}},
      {{"-", "--listen", "x"}, "/etc/q.yaml", "", false, true, {"-", "--listen", "x"}},
      {{"--", "--listen", "x"}, "/etc/q.yaml", "", false, true, {"--listen", "x"}},
      {{"--listen", "x", "--", "--", "y"}, "/etc/q.yaml", "x", false, true, {"--", "y"}},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    // A new set for each case, so values and leftovers from one row cannot leak into the next.
    RunFlags f;
    FlagParse res = f.fs.parse(c.args);
    // The values below mean nothing after a failed parse, so this ends the test at once.
    ASSERT_EQ(res.status, FlagParse::Status::OK) << label << " " << res.error;
    EXPECT_EQ(f.config, c.config) << label;
    EXPECT_EQ(f.listen, c.listen) << label;
    EXPECT_EQ(f.noExporter, c.noExporter) << label;
    EXPECT_EQ(f.reset, c.reset) << label;
    EXPECT_EQ(f.fs.rest(), c.rest) << label;
  }
}

// An empty value still counts as given. The default of listen is empty too, so comparing values
// could not tell the two apart; only isSet can.
TEST(Flags, IsSetTracksGivenFlagsOnly) {
  RunFlags f;
  ASSERT_EQ(f.fs.parse({"--listen="}).status, FlagParse::Status::OK);
  EXPECT_TRUE(f.fs.isSet("listen"));
  EXPECT_FALSE(f.fs.isSet("config"));
  EXPECT_FALSE(f.fs.isSet("no-exporter"));
}

TEST(Flags, ErrorsAndHelp) {
  // Arguments are handled from left to right and the first error or help request decides: "-h"
  // before "--bogus" is Help, and the reverse order is Error. Help needs no definition and ignores
  // an attached value.
  struct Case {
    Args args;
    FlagParse::Status status;
    std::string error;
  } cases[] = {
      {{"-x"}, FlagParse::Status::Error, "flag provided but not defined: -x"},
      {{"--nope=1"}, FlagParse::Status::Error, "flag provided but not defined: -nope"},
      {{"--reset=yes"}, FlagParse::Status::Error, "invalid boolean value \"yes\" for -reset: parse error"},
      {{"--reset="}, FlagParse::Status::Error, "invalid boolean value \"\" for -reset: parse error"},
      {{"--reset=\n"}, FlagParse::Status::Error, "invalid boolean value \"\\n\" for -reset: parse error"},
      {{"--listen"}, FlagParse::Status::Error, "flag needs an argument: -listen"},
      {{"---listen"}, FlagParse::Status::Error, "bad flag syntax: ---listen"},
      {{"--=x"}, FlagParse::Status::Error, "bad flag syntax: --=x"},
      {{"-h"}, FlagParse::Status::Help, ""},
      {{"--help"}, FlagParse::Status::Help, ""},
      {{"--listen", "x", "-h", "--bogus"}, FlagParse::Status::Help, ""},
      {{"--bogus", "-h"}, FlagParse::Status::Error, "flag provided but not defined: -bogus"},
      {{"--help=1"}, FlagParse::Status::Help, ""},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    RunFlags f;
    FlagParse res = f.fs.parse(c.args);
    EXPECT_EQ(res.status, c.status) << label;
    EXPECT_EQ(res.error, c.error) << label;
  }
}

// The built-in help applies only while no flag of that name is defined; here "-h" sets the
// variable and parsing succeeds.
TEST(Flags, DefinedHelpFlagIsAnOrdinaryFlag) {
  FlagSet fs("x");
  bool h = false;
  fs.boolFlag("h", &h, false, "own meaning");
  EXPECT_EQ(fs.parse({"-h"}).status, FlagParse::Status::OK);
  EXPECT_TRUE(h);
}

TEST(Flags, DefaultsListing) {
  FlagSet fs("demo");
  std::string a, b, c;
  bool v = false, on = true, q = false;
  fs.stringFlag("zeta", &a, "", "last by name");
  fs.stringFlag("alpha", &b, "with \"quotes\"\tand tab", "first by name");
  // The word in backquotes replaces "string" as the name of the value and is printed without the
  // quotes.
  fs.stringFlag("file", &c, "", "read `path` from here");
  fs.boolFlag("v", &v, false, "one letter");
  fs.boolFlag("on", &on, true, "default on\nsecond line");
  // The variable starts as false but the flag is registered with true, and the listing shows true,
  // so the default comes from the registration. One-letter switches keep their text on the same
  // line.
  fs.boolFlag("q", &q, true, "");
  EXPECT_EQ(fs.usage(),
            "Usage of demo:\n"
            "  -alpha string\n"
            "    \tfirst by name (default \"with \\\"quotes\\\"\\tand tab\")\n"
            "  -file path\n"
            "    \tread path from here\n"
            "  -on\n"
            "    \tdefault on\n"
            "    \tsecond line (default true)\n"
            "  -q\t (default true)\n"
            "  -v\tone letter\n"
            "  -zeta string\n"
            "    \tlast by name\n");
}

TEST(Flags, ParseBool) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    // Starts as the opposite of the expected value, so the test also proves that the result was
    // written.
    bool b = false;
    EXPECT_TRUE(parseBoolFlag(t, &b)) << t;
    EXPECT_TRUE(b) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    bool b = true;
    EXPECT_TRUE(parseBoolFlag(f, &b)) << f;
    EXPECT_FALSE(b) << f;
  }
  // There is no trimming and no free mixing of case: " true" and "tRUE" are rejected. Only the
  // return value is checked for these.
  for (const char* bad : {"", "yes", "tRUE", "2", " true", "on"}) {
    bool b = true;
    EXPECT_FALSE(parseBoolFlag(bad, &b)) << bad;
  }
}

}  // namespace
}  // namespace qv

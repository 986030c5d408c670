/*
 * Tests OptionParser, which binds named options to caller-owned variables with defaults and parses
 * argument lists by the rules of Go's flag package. parse returns an outcome, a problem text and
 * the unparsed rest. Parsing stops at the first non-option or after "--", and a lone "-" counts as
 * a positional argument. -h and -help ask for help unless an option of that name was defined.
 * usage renders every option in name order with its description and any non-empty, non-false
 * default.
 */
#include "base/options.hpp"

#include <gtest/gtest.h>

namespace veraro {
namespace {

using Outcome = OptionParser::Outcome;

// The parser writes through pointers into these fields, so each case builds a fresh Values.
struct Values {
  std::string config;
  std::string mode;
  bool verbose = false;
  bool dry_run = true;
};

// The parser keeps pointers into values, so values must outlive it. Defaults reach the fields even
// with no arguments, as the empty case shows.
OptionParser makeParser(Values& values) {
  OptionParser parser("vpn-control");
  parser.addString("config", &values.config, "/etc/app.json", "configuration file");
  parser.addString("mode", &values.mode, "", "run mode");
  parser.addBool("verbose", &values.verbose, false, "log more");
  parser.addBool("dry-run", &values.dry_run, true, "change nothing");
  return parser;
}

TEST(OptionParser, ParsesLikeGoFlags) {
  // Fields after rest default to the parser's defaults, so each row spells out only the values it
  // changes.
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    std::string problem;
    std::vector<std::string> rest;
    std::string config = "/etc/app.json";
    std::string mode = "";
    bool verbose = false;
    bool dry_run = true;
  };
  // A string option takes the next argument as it stands, even "-mode". A bool takes a value only
  // in the =value form, so "-verbose false" leaves "false" in rest. Bools accept forms such as T,
  // 0, True, FALSE, 1 and f, but refuse yes, an empty value and mixed case like tRUE. Problem
  // texts name options with one dash even when two were given. In the last help row, help wins
  // before the unknown -nope is reached.
  const Case cases[] = {
      {{}, Outcome::Parsed, "", {}},
      {{"-config", "a", "--mode=b", "x", "-verbose"},
       Outcome::Parsed,
       "",
       {"x", "-verbose"},
       "a",
       "b"},
      {{"--config", "-mode"}, Outcome::Parsed, "", {}, "-mode"},  // next argument taken as is
      {{"-config="}, Outcome::Parsed, "", {}, ""},
      {{"-mode=a=b"}, Outcome::Parsed, "", {}, "/etc/app.json", "a=b"},
      {{"-mode", "a", "-mode", "b"}, Outcome::Parsed, "", {}, "/etc/app.json", "b"},
      {{"-", "-verbose"}, Outcome::Parsed, "", {"-", "-verbose"}},
      {{"--", "-verbose"}, Outcome::Parsed, "", {"-verbose"}},
      {{"-verbose", "--", "--"}, Outcome::Parsed, "", {"--"}, "/etc/app.json", "", true},
      {{"-verbose", "false"}, Outcome::Parsed, "", {"false"}, "/etc/app.json", "", true},
      {{"--verbose=T", "-dry-run=0"}, Outcome::Parsed, "", {}, "/etc/app.json", "", true, false},
      {{"-verbose=True", "-dry-run=FALSE"},
       Outcome::Parsed,
       "",
       {},
       "/etc/app.json",
       "",
       true,
       false},
      {{"-verbose=1", "-dry-run=f"}, Outcome::Parsed, "", {}, "/etc/app.json", "", true, false},
      {{"-verbose=yes"},
       Outcome::Invalid,
       "invalid boolean value \"yes\" for -verbose: parse error",
       {}},
      {{"-verbose="}, Outcome::Invalid, "invalid boolean value \"\" for -verbose: parse error", {}},
      {{"-verbose=tRUE"},
       Outcome::Invalid,
       "invalid boolean value \"tRUE\" for -verbose: parse error",
       {}},
      {{"---config", "a"}, Outcome::Invalid, "bad flag syntax: ---config", {}},
      {{"-=x"}, Outcome::Invalid, "bad flag syntax: -=x", {}},
      {{"--=x"}, Outcome::Invalid, "bad flag syntax: --=x", {}},
      {{"-nope"}, Outcome::Invalid, "flag provided but not defined: -nope", {}},
      {{"--nope=1"}, Outcome::Invalid, "flag provided but not defined: -nope", {}},
      {{"-Config", "a"}, Outcome::Invalid, "flag provided but not defined: -Config", {}},
      {{"-verbose", "-config"}, Outcome::Invalid, "flag needs an argument: -config", {}},
      {{"--mode"}, Outcome::Invalid, "flag needs an argument: -mode", {}},
      {{"-h"}, Outcome::Help, "", {}},
      {{"-help"}, Outcome::Help, "", {}},
      {{"--h"}, Outcome::Help, "", {}},
      {{"--help"}, Outcome::Help, "", {}},
      {{"-verbose", "-help", "-nope"}, Outcome::Help, "", {}},
      {{"-Help"}, Outcome::Invalid, "flag provided but not defined: -Help", {}},
  };
  // Every row gets a fresh parser and values, and rest and field values are checked only for
  // Parsed rows.
  for (const auto& c : cases) {
    Values values;
    OptionParser parser = makeParser(values);
    const auto parsed = parser.parse(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(parsed.outcome, c.outcome) << label;
    EXPECT_EQ(parsed.problem, c.problem) << label;
    if (c.outcome != Outcome::Parsed) {
      continue;
    }
    EXPECT_EQ(parsed.rest, c.rest) << label;
    EXPECT_EQ(values.config, c.config) << label;
    EXPECT_EQ(values.mode, c.mode) << label;
    EXPECT_EQ(values.verbose, c.verbose) << label;
    EXPECT_EQ(values.dry_run, c.dry_run) << label;
  }
}

// Once "help" and "h" are registered, -help and -h bind like any other option and no longer ask
// for help.
TEST(OptionParser, DefinedHelpOptionIsAnOrdinaryOption) {
  bool help = false;
  std::string h;
  OptionParser parser("tool");
  parser.addBool("help", &help, false, "show help");
  parser.addString("h", &h, "", "host");
  const auto parsed = parser.parse({"--help", "-h", "example", "rest"});
  EXPECT_EQ(parsed.outcome, Outcome::Parsed);
  EXPECT_TRUE(help);
  EXPECT_EQ(h, "example");
  EXPECT_EQ(parsed.rest, std::vector<std::string>{"rest"});
}

// Options are listed in sorted name order, not registration order. A string option shows "value"
// and its quoted default, a true bool shows "(default true)", and the empty mode and false verbose
// show no default.
TEST(OptionParser, UsageListsEveryOptionWithItsDefault) {
  Values values;
  const std::string usage = makeParser(values).usage();
  EXPECT_EQ(usage,
            "Usage of vpn-control:\n"
            "  -config value\n"
            "    \tconfiguration file (default \"/etc/app.json\")\n"
            "  -dry-run\n"
            "    \tchange nothing (default true)\n"
            "  -mode value\n"
            "    \trun mode\n"
            "  -verbose\n"
            "    \tlog more\n");
}

}  // namespace
}  // namespace veraro

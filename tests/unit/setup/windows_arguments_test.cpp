/*
 * Tests escapeWindowsArgument against a table of exact quoted forms, then checks that
 * joinWindowsArguments output splits back into the same arguments. The splitting uses the test
 * parser that follows the CommandLineToArgvW rules, so quoting can be checked without Windows.
 */
#include "setup/windows_arguments.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unit/setup/windows_command_line_parser.hpp"

namespace veraro {
namespace {

// One argument and the exact text it must quote to.
struct QuotingCase {
  std::string argument;
  std::string quoted;
};

// The hard cases of the Windows quoting rules.
const std::vector<QuotingCase> kQuoting = {
    {"", R"("")"},
    {"Install", "Install"},
    {"-action=Install", "-action=Install"},
    {"a b", R"("a b")"},
    {"a\tb", "\"a\tb\""},
    {R"(a"b)", R"(a\"b)"},
    {R"(a "b")", R"("a \"b\"")"},
    {R"(C:\dir\file)", R"(C:\dir\file)"},
    {R"(C:\my dir\)", R"("C:\my dir\\")"},
    {R"(C:\my dir\\)", R"("C:\my dir\\\\")"},
    {R"(a\\"b)", R"(a\\\\\"b)"},
    {R"(a\)", R"(a\)"},
    {R"(\\server\share\a b)", R"("\\server\share\a b")"},
    {R"(" )", R"("\" ")"},
    {"\xe4\xb8\xad \xe6\x96\x87", "\"\xe4\xb8\xad \xe6\x96\x87\""},
};

// Quotes are added only for empty input or white space; backslashes are doubled only before a
// quote or at the end of a quoted argument, so "C:\my dir\" gains a doubled final backslash while
// "a\" stays as it is.
TEST(WindowsArguments, QuotesByTheWindowsRules) {
  for (const QuotingCase& c : kQuoting) {
    SCOPED_TRACE(c.argument);
    EXPECT_EQ(escapeWindowsArgument(c.argument), c.quoted);
  }
}

TEST(WindowsArguments, JoinedArgumentsSplitBackUnchanged) {
  std::vector<std::string> arguments;
  for (const QuotingCase& c : kQuoting) {
    arguments.push_back(c.argument);
  }
  const std::string line = joinWindowsArguments(arguments);
  // All arguments joined on one line must split back in order.
  EXPECT_EQ(testing::splitWindowsArguments(line), arguments);
  // Each one alone, too: a trailing backslash run matters most at the end.
  for (const std::string& argument : arguments) {
    // Passes just this one argument to joinWindowsArguments.
    EXPECT_EQ(testing::splitWindowsArguments(joinWindowsArguments({&argument, 1})),
              std::vector<std::string>{argument})
        << argument;
  }
}

}  // namespace
}  // namespace veraro

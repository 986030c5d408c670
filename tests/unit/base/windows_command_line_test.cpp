/*
 * Checks Windows argument quoting and command-line joining. An argument is quoted when it is empty
 * or holds a space, tab or double quote. Inside quotes, only backslashes before a quote or the
 * closing quote are doubled. windowsCommandLine joins the program and the quoted arguments with
 * single spaces.
 */
#include "base/windows_command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veraro {
namespace {

TEST(WindowsCommandLine, QuotesOnlyWhatTheParserWouldSplitOrStrip) {
  // In a\\"b c, the two backslashes before the quote become four, plus one that escapes the quote,
  // five in all. A lone backslash not before a quote stays single.
  const std::vector<std::pair<std::wstring, std::wstring>> cases = {
      {L"-NoLogo", L"-NoLogo"},
      {L"C:\\dir\\x.ps1", L"C:\\dir\\x.ps1"},
      {L"", L"\"\""},
      {L"C:\\Program Data\\x.ps1", L"\"C:\\Program Data\\x.ps1\""},
      {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
      {L"tab\there", L"\"tab\there\""},
      {L"end with space\\", L"\"end with space\\\\\""},
      {L"a\\\\\"b c", L"\"a\\\\\\\\\\\"b c\""},
      {L"a\\b c", L"\"a\\b c\""},
  };
  for (const auto& [argument, quoted] : cases) {
    EXPECT_EQ(quoteWindowsArgument(argument), quoted);
  }
  const std::vector<std::wstring> arguments = {L"-File", L"C:\\state dir\\s.ps1"};
  EXPECT_EQ(windowsCommandLine(L"C:\\Windows\\system32\\WindowsPowerShell\\v1.0\\powershell.exe",
                               arguments),
            L"C:\\Windows\\system32\\WindowsPowerShell\\v1.0\\powershell.exe -File "
            L"\"C:\\state dir\\s.ps1\"");
}

}  // namespace
}  // namespace veraro

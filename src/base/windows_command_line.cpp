/*
 * Builds a Windows command line: windowsCommandLine quotes the program and each argument through
 * quoteWindowsArgument and joins them with single spaces.
 */
#include "base/windows_command_line.hpp"

namespace veraro {

std::wstring quoteWindowsArgument(std::wstring_view argument) {
  // An empty argument still gets a pair of quotes so that it is not lost from the line.
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    return std::wstring(argument);
  }
  std::wstring quoted = L"\"";
  // Backslashes are counted and held back until the next character shows whether they stand before
  // a quote: a\"b becomes "a\\\"b".
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      quoted.append(backslashes * 2 + 1, L'\\');
    } else {
      quoted.append(backslashes, L'\\');
    }
    backslashes = 0;
    quoted.push_back(c);
  }
  quoted.append(backslashes * 2, L'\\');
  quoted.push_back(L'"');
  return quoted;
}

std::wstring windowsCommandLine(std::wstring_view program,
                                std::span<const std::wstring> arguments) {
  std::wstring line = quoteWindowsArgument(program);
  for (const std::wstring& argument : arguments) {
    line.push_back(L' ');
    line += quoteWindowsArgument(argument);
  }
  return line;
}

}  // namespace veraro

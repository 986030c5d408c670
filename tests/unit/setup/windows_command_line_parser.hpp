#pragma once

// The arguments of a Windows command line (after the program name), split
// by the rules of CommandLineToArgvW and the C runtime: white space
// separates arguments outside quotes; 2n backslashes before a quote give n
// backslashes and the quote opens or closes a quoted part; 2n+1 give n
// backslashes and a literal quote; other backslashes are literal. Tests
// only: it checks quoting on Linux as Wine's CommandLineToArgvW does on
// Windows.

#include <string>
#include <string_view>
#include <vector>

namespace veraro::testing {

inline std::vector<std::string> splitWindowsArguments(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
      ++i;
    }
    if (i == line.size()) {
      return out;
    }
    std::string argument;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') {
        ++backslashes;
        ++i;
      }
      if (i < line.size() && line[i] == '"') {
        argument.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          argument.push_back('"');
        } else {
          quoted = !quoted;
        }
        ++i;
        continue;
      }
      argument.append(backslashes, '\\');
      if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
        argument.push_back(line[i]);
        ++i;
      }
    }
    out.push_back(std::move(argument));
  }
}

}  // namespace veraro::testing

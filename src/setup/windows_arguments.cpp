#include "setup/windows_arguments.hpp"

namespace veraro {

std::string escapeWindowsArgument(std::string_view argument) {
  if (argument.empty()) {
    return "\"\"";
  }
  if (argument.find_first_of(" \t\"\\") == std::string_view::npos) {
    return std::string(argument);
  }
  const bool wrap = argument.find_first_of(" \t") != std::string_view::npos;
  std::string out;
  out.reserve(argument.size() + 8);
  if (wrap) {
    out.push_back('"');
  }
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      out.push_back(c);
      continue;
    }
    if (c == '"') {
      // The run before a quote is doubled, then the quote gets its own.
      out.append(backslashes + 1, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  if (wrap) {
    // A run at the end stands before the closing quote.
    out.append(backslashes, '\\');
    out.push_back('"');
  }
  return out;
}

std::string joinWindowsArguments(std::span<const std::string> arguments) {
  std::string line;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) {
      line.push_back(' ');
    }
    line += escapeWindowsArgument(arguments[i]);
  }
  return line;
}

}  // namespace veraro

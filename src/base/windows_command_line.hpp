#pragma once

// The command line of a Windows process, built so that the program's own
// parsing (the C runtime's rules, which CommandLineToArgvW and .NET follow)
// gives back exactly the arguments that went in.

#include <span>
#include <string>
#include <string_view>

namespace veraro {

// One argument as the rules need it: unchanged when it has no white space
// or quote and is not empty; otherwise in quotes, with each quote escaped by
// a backslash and the backslashes before a quote or the closing quote
// doubled.
std::wstring quoteWindowsArgument(std::wstring_view argument);

// The program and the arguments, each quoted, separated by single spaces.
std::wstring windowsCommandLine(std::wstring_view program, std::span<const std::wstring> arguments);

}  // namespace veraro

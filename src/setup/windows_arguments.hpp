#pragma once

// Command lines in the form Windows programs split them (CommandLineToArgvW
// and the C runtime follow the same rules).

#include <span>
#include <string>
#include <string_view>

namespace veraro {

// One argument quoted so that a Windows program reads it back unchanged:
// empty becomes "" (two double quotes); text without space, tab, double
// quote or backslash stays as it is; otherwise each double quote gets a
// backslash, each run of backslashes right before a double quote is
// doubled, and text holding a space or tab goes in double quotes with a run
// of backslashes at its end doubled.
std::string escapeWindowsArgument(std::string_view argument);

// The arguments, each escaped, joined by single spaces.
std::string joinWindowsArguments(std::span<const std::string> arguments);

}  // namespace veraro

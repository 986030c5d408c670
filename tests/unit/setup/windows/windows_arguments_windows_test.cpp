#include <windows.h>
// After windows.h, which it needs.
#include <gtest/gtest.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "setup/windows_arguments.hpp"

namespace veraro {
namespace {

std::wstring wide(const std::string& text) {
  const int size =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

// The system's own split of the joined line (behind a program name, whose
// rules differ) gives back exactly the arguments.
TEST(WindowsArgumentsOnWindows, CommandLineToArgvWGivesBackTheArguments) {
  const std::vector<std::string> arguments = {
      "",         "Install", "-action=Install",        "a b",          "a\tb",
      "a\"b",     "a \"b\"", "C:\\dir\\file",          "C:\\my dir\\", "C:\\my dir\\\\",
      "a\\\\\"b", "a\\",     "\\\\server\\share\\a b", "\" ",          "\xe4\xb8\xad \xe6\x96\x87"};
  const std::wstring line = L"vpn-setup.exe " + wide(joinWindowsArguments(arguments));
  int count = 0;
  wchar_t** split = ::CommandLineToArgvW(line.c_str(), &count);
  ASSERT_NE(split, nullptr);
  std::vector<std::wstring> got(split + 1, split + count);
  ::LocalFree(split);
  std::vector<std::wstring> want;
  for (const std::string& argument : arguments) {
    want.push_back(wide(argument));
  }
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace veraro

#pragma once

#include <windows.h>

namespace veraro::testing {

// True when the tests run under Wine rather than Windows: only Wine's ntdll
// exports wine_get_version. Tests use it to skip, with a reason, what Wine
// does not implement.
inline bool runningUnderWine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace veraro::testing

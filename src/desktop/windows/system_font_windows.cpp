/*
 * Locates a Chinese system font: the first of three candidate files found in the Windows Fonts
 * directory, returned as a face-0 source, or nothing.
 */
#include <windows.h>

#include <array>
#include <filesystem>

#include "desktop/fonts.hpp"

namespace veraro::desktop {

std::optional<FontSource> systemChineseFont() {
  std::array<wchar_t, MAX_PATH> windows{};
  const UINT n = GetWindowsDirectoryW(windows.data(), static_cast<UINT>(windows.size()));
  // Zero means the call failed, and n at or above the buffer size means the path did not fit.
  if (n == 0 || n >= windows.size()) {
    return std::nullopt;
  }
  const std::filesystem::path fonts = std::filesystem::path(windows.data()) / L"Fonts";
  // Microsoft YaHei, the system's Chinese UI font; SimSun where it is missing.
  for (const wchar_t* name : {L"msyh.ttc", L"msyh.ttf", L"simsun.ttc"}) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(fonts / name, ec)) {
      return FontSource{fonts / name, 0};
    }
  }
  return std::nullopt;
}

}  // namespace veraro::desktop

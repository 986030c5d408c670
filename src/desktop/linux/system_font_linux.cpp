#include <cstdlib>
#include <filesystem>
#include <string>

#include "desktop/fonts.hpp"

namespace veraro::desktop {

std::optional<FontSource> systemChineseFont() {
  // Noto Sans CJK: the collection's simplified Chinese face is its third.
  for (const char* path : {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
                           "/usr/share/fonts/noto-cjk/NotoSansCJK-Regular.ttc"}) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) {
      return FontSource{path, 2};
    }
  }
  return std::nullopt;
}

}  // namespace veraro::desktop

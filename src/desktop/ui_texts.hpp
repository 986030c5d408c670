#pragma once

#include <string_view>
#include <vector>

namespace veraro::desktop {

// The texts of the user interface, for the font's glyph ranges.
std::vector<std::string_view> uiTexts();

}  // namespace veraro::desktop

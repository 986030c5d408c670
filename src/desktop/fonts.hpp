#pragma once

// The window's fonts: one Chinese UI font, loaded at the sizes the views use
// with only the glyphs the program's texts need (plus ASCII, and common
// Chinese characters at the sizes that show typed input and data from
// outside), so that the font atlas stays small.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "desktop/views.hpp"

struct ImFontAtlas;

namespace veraro::desktop {

// Whether the ranges take in the toolkit's common simplified Chinese set.
enum class TypedInput { TextsOnly, CommonChinese };

// Sorted, merged pairs of first and last code point, ended by a 0, as the
// toolkit takes them: every code point of `texts`, printable ASCII, and with
// TypedInput::CommonChinese the common simplified Chinese characters.
std::vector<std::uint16_t> glyphRanges(std::span<const std::string_view> texts, TypedInput typed);

struct FontSource {
  std::filesystem::path file;
  int index = 0;  // face in a font collection
};

// The platform's Chinese UI font, when present.
std::optional<FontSource> systemChineseFont();

// Loads the view fonts rasterised at `scale` pixels per dp (the display's
// density) and builds the atlas; the fonts measure in dp whatever the scale,
// so that the window only scales the drawing. The font file is read once
// and released after the build. Failure: the file cannot be read or holds
// no usable face.
Result<ViewFonts> loadViewFonts(ImFontAtlas& atlas, const FontSource& source, float scale);

// The toolkit's own font at every size, when no Chinese font is there: the
// window still opens, with Chinese texts drawn as the fallback glyph.
Result<ViewFonts> defaultViewFonts(ImFontAtlas& atlas);

}  // namespace veraro::desktop

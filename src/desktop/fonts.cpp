/*
 * Builds the view fonts in a toolkit font atlas. glyphRanges turns UI texts into sorted, merged
 * pairs of 16-bit code points, ending in a 0, which is the range format the atlas takes.
 * loadViewFonts reads one font file and adds it once per view size with those ranges, builds the
 * atlas, and scales the glyph metrics back to dp when `scale` is not 1. defaultViewFonts gives the
 * same sizes from the toolkit's built-in font. The password remap is added only after the lookup
 * tables are final.
 */
#include "desktop/fonts.hpp"

#include <imgui.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <set>
#include <string>

#include "base/files.hpp"
#include "desktop/ui_texts.hpp"

namespace veraro::desktop {
namespace {

// Decodes UTF-8 from the lead byte: 0xF0 and up takes 3 more bytes, 0xE0 takes 2, and 0xC0 takes
// 1. For example, E5 AF 86 gives 0x5, then 0x16F, then 0x5BC6. Continuation bytes add only their
// low six bits.
void addCodePoints(std::string_view text, std::set<std::uint16_t>& out) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    int extra = 0;
    char32_t cp = lead;
    if (lead >= 0xF0) {
      extra = 3;
      cp = lead & 0x07;
    } else if (lead >= 0xE0) {
      extra = 2;
      cp = lead & 0x0F;
    } else if (lead >= 0xC0) {
      extra = 1;
      cp = lead & 0x1F;
    }
    // A sequence cut off by the end of the text stops decoding; the code points before it are
    // already in `out`.
    if (i + static_cast<std::size_t>(extra) >= text.size() && extra > 0) {
      break;
    }
    for (int k = 1; k <= extra; ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]) & 0x3F);
    }
    i += static_cast<std::size_t>(extra) + 1;
    // Control codes and code points above 0xFFFF are dropped, since the ranges hold 16-bit values.
    if (cp >= 0x20 && cp <= 0xFFFF) {
      out.insert(static_cast<std::uint16_t>(cp));
    }
  }
}

}  // namespace

std::vector<std::uint16_t> glyphRanges(std::span<const std::string_view> texts, TypedInput typed) {
  std::set<std::uint16_t> points;
  // Printable ASCII is always present, whatever the texts hold.
  for (unsigned c = 0x20; c <= 0x7E; ++c) {
    points.insert(static_cast<std::uint16_t>(c));
  }
  // The password mask and the ellipsis.
  points.insert({0x25CF, 0x2026});
  for (const std::string_view text : texts) {
    addCodePoints(text, points);
  }
  std::vector<std::uint16_t> out;
  auto add = [&out](std::uint16_t first, std::uint16_t last) {
    // Merges a pair that touches or overlaps the last one. For example, (0x20,0x40) followed by
    // (0x41,0x41) becomes (0x20,0x41). It relies on the pairs being sorted by `first`.
    if (!out.empty() && first <= out.back() + 1U) {
      out.back() = std::max(out.back(), last);
      return;
    }
    out.push_back(first);
    out.push_back(last);
  };
  std::vector<std::pair<std::uint16_t, std::uint16_t>> pairs;
  for (const std::uint16_t c : points) {
    pairs.emplace_back(c, c);
  }
  // The toolkit's common Chinese table is a 0-terminated list of pairs. The sort below puts its
  // pairs in order with the single points, so they can merge.
  if (typed == TypedInput::CommonChinese) {
    ImFontAtlas scratch;
    const ImWchar* common = scratch.GetGlyphRangesChineseSimplifiedCommon();
    for (; common[0] != 0; common += 2) {
      pairs.emplace_back(common[0], common[1]);
    }
  }
  std::sort(pairs.begin(), pairs.end());
  for (const auto& [first, last] : pairs) {
    add(first, last);
  }
  // The closing 0 ends the range list for the atlas.
  out.push_back(0);
  return out;
}

Result<ViewFonts> loadViewFonts(ImFontAtlas& atlas, const FontSource& source, float scale) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(source.file, ec);
  // Files under 12 bytes, or over 64 MiB, are refused before anything is read.
  if (ec || size < 12 || size > (std::uintmax_t{64} << 20)) {
    return fail(Error::plain("font " + source.file.string() + " is missing, empty or too large"));
  }
  std::vector<char> data(static_cast<std::size_t>(size));
  std::ifstream in(source.file, std::ios::binary);
  if (!in.read(data.data(), static_cast<std::streamsize>(data.size()))) {
    return fail(Error::plain("read font " + source.file.string()));
  }
  const std::vector<std::string_view> texts = uiTexts();
  const std::vector<std::uint16_t> uiRanges = glyphRanges(texts, TypedInput::TextsOnly);
  const std::vector<std::uint16_t> inputRanges = glyphRanges(texts, TypedInput::CommonChinese);
  constexpr std::array<std::string_view, 2> kPasswordTexts{"请输入密码", "请输入测试密码"};
  const std::vector<std::uint16_t> passwordRanges =
      glyphRanges(kPasswordTexts, TypedInput::TextsOnly);

  atlas.Clear();
  atlas.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
  // The atlas does not own or free `data`, so the vector must stay alive through Build. Each call
  // adds the same face at `sp` times `scale` pixels.
  const auto add = [&](int sp, const std::vector<std::uint16_t>& ranges) -> ImFont* {
    ImFontConfig config;
    config.FontDataOwnedByAtlas = false;
    config.FontNo = source.index;
    config.OversampleH = 1;
    config.OversampleV = 1;
    config.PixelSnapH = true;
    return atlas.AddFontFromMemoryTTF(data.data(), static_cast<int>(data.size()),
                                      static_cast<float>(sp) * scale, &config,
                                      reinterpret_cast<const ImWchar*>(ranges.data()));
  };
  ViewFonts fonts;
  // The sizes that show typed text and data from outside (accounts,
  // regions, periods, process names) take common Chinese as well.
  fonts.size13 = add(13, inputRanges);  // the first font is the default one
  fonts.size12 = add(12, inputRanges);
  fonts.size14 = add(14, inputRanges);
  fonts.size15 = add(15, uiRanges);
  fonts.size16 = add(16, uiRanges);
  fonts.size20 = add(20, uiRanges);
  fonts.size23 = add(23, uiRanges);
  fonts.size24 = add(24, uiRanges);
  fonts.size27 = add(27, uiRanges);
  // The password font is 13 dp and holds only the mask, the ellipsis, ASCII and the glyphs of its
  // two hint texts.
  fonts.password = add(13, passwordRanges);
  const bool built = atlas.Build();
  // The atlas holds its own glyphs now; the file's bytes can go.
  atlas.ClearInputData();
  // Clearing on failure leaves no half-built fonts in the atlas.
  if (!built) {
    atlas.Clear();
    return fail(Error::plain("font " + source.file.string() + " has no usable face"));
  }
  // For example, at scale 2 a 13 dp font is rasterised at 26 px. Its advances, glyph boxes, size,
  // ascent and descent are then halved back to 13 dp.
  if (scale != 1.0F) {
    // Rasterised at `scale` pixels per dp, measured in dp: the views lay out
    // in dp and the window scales the drawing, so text stays sharp.
    const float dp = 1.0F / scale;
    for (ImFont* font : atlas.Fonts) {
      for (ImFontGlyph& glyph : font->Glyphs) {
        glyph.AdvanceX *= dp;
        glyph.X0 *= dp;
        glyph.Y0 *= dp;
        glyph.X1 *= dp;
        glyph.Y1 *= dp;
      }
      font->FontSize *= dp;
      font->Ascent *= dp;
      font->Descent *= dp;
      // The lookup table caches advances, so it is rebuilt after they are scaled.
      font->BuildLookupTable();
    }
  }
  // After the lookup tables are final: rebuilding them forgets remaps.
  fonts.password->AddRemapChar('*', 0x25CF);
  return fonts;
}

// Same nine sizes as loadViewFonts, from the toolkit's own font.
Result<ViewFonts> defaultViewFonts(ImFontAtlas& atlas) {
  atlas.Clear();
  const auto add = [&](int sp) {
    ImFontConfig config;
    config.SizePixels = static_cast<float>(sp);
    return atlas.AddFontDefault(&config);
  };
  ViewFonts fonts;
  fonts.size13 = add(13);
  fonts.size12 = add(12);
  fonts.size14 = add(14);
  fonts.size15 = add(15);
  fonts.size16 = add(16);
  fonts.size20 = add(20);
  fonts.size23 = add(23);
  fonts.size24 = add(24);
  fonts.size27 = add(27);
  // This font holds no mask glyph, so no remap is added; the password font is the 13 dp font.
  fonts.password = fonts.size13;
  if (!atlas.Build()) {
    return fail(Error::plain("the toolkit's font did not build"));
  }
  return fonts;
}

}  // namespace veraro::desktop

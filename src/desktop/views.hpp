#pragma once

// Everything the window draws, as functions of WindowUI on the toolkit's
// current context: the colour sets, the building blocks, the navigation
// bar, the four pages and the footer. The views change no state: clicks go
// into WindowUI::clicks for handleActions on the next frame.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "desktop/window_ui.hpp"

struct ImFont;

namespace veraro::desktop {

struct Colors {
  std::uint32_t bg, soft, line, ink, muted, accent, wash, button, buttonText;
  std::uint32_t error, hoverIcon;
};
// 0xRRGGBB as the toolkit's packed colour, alpha 255.
std::uint32_t rgb(std::uint32_t value);
Colors colors(bool dark);

// The fonts the views draw with, one per text size in sp.
struct ViewFonts {
  ImFont* size12 = nullptr;
  ImFont* size13 = nullptr;
  ImFont* size14 = nullptr;
  ImFont* size15 = nullptr;
  ImFont* size16 = nullptr;
  ImFont* size20 = nullptr;
  ImFont* size23 = nullptr;
  ImFont* size24 = nullptr;
  ImFont* size27 = nullptr;
  ImFont* password = nullptr;  // size 13, its mask glyph is U+25CF
  [[nodiscard]] ImFont* at(int sp) const;
};

// What a frame drew, for tests and checks: every text, the glyphs the font
// lacked, and widget identifiers used twice.
struct FrameLog {
  std::vector<std::string> texts;
  std::vector<std::string> missingGlyphs;
  std::vector<std::string> idCollisions;
  std::set<unsigned> ids;
};

// Draws the whole window (handleActions first). `log` may be null.
void frame(WindowUI& ui, const ViewFonts& fonts, FrameLog* log = nullptr);

// Whether the page shown needs a frame every second even without input
// (the connection clock, expiring routes and budgets).
bool needsClockFrames(const WindowUI& ui);

}  // namespace veraro::desktop

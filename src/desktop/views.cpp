/*
 * Paints the whole client window with Dear ImGui. Each call to frame first runs the window's
 * pending actions, then builds a one-frame Painter that draws the navigation bar, the page chosen
 * by ui.tab, and the footer. The Painter reads WindowUI state and mostly reports clicks through
 * ui.clicks. Input fields write straight into the window's buffers, and the dark toggle flips
 * ui.dark directly. Layout depends on rightEdge_: surface and pair narrow it for their contents
 * and restore it afterwards, and width() measures from the cursor to it. When a FrameLog is given,
 * the drawing helpers record their texts, glyphs missing from the font and repeated widget IDs
 * into it.
 */
#include "desktop/views.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <string>
#include <string_view>

#include "base/build_params.hpp"
#include "desktop/formats.hpp"
#include "desktop/ui_texts.hpp"

namespace veraro::desktop {

std::uint32_t rgb(std::uint32_t value) {
  // Packs 0xRRGGBB into an ImGui color with full alpha; for example 0xE87970 gives red 0xE8, green
  // 0x79, blue 0x70 and alpha 0xFF.
  return IM_COL32((value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF, 0xFF);
}

// Both themes pass eleven values in the field order of Colors, and the last value is the same in
// both.
Colors colors(bool dark) {
  if (dark) {
    return {rgb(0x19212E), rgb(0x202C3B), rgb(0x364356), rgb(0xEFF5FD),
            rgb(0xA9BBD0), rgb(0x76D9B8), rgb(0x1C3C36), rgb(0x9DE4C9),
            rgb(0x122D25), rgb(0xFFB69B), rgb(0xE87970)};
  }
  return {rgb(0xFFFFFF), rgb(0xF4F7FA), rgb(0xE2E8EF), rgb(0x16283F), rgb(0x5C6D81), rgb(0x166357),
          rgb(0xEAF5EF), rgb(0x174C42), rgb(0xFFFFFF), rgb(0x975222), rgb(0xE87970)};
}

ImFont* ViewFonts::at(int sp) const {
  // Only these nine sizes have fonts. Any other size falls back to the 13 font, so a wrong size
  // draws at 13 instead of failing.
  switch (sp) {
    case 12:
      return size12;
    case 13:
      return size13;
    case 14:
      return size14;
    case 15:
      return size15;
    case 16:
      return size16;
    case 20:
      return size20;
    case 23:
      return size23;
    case 24:
      return size24;
    case 27:
      return size27;
    default:
      return size13;
  }
}

bool needsClockFrames(const WindowUI& ui) {
  // The connection clock counts on page 0 while connected; budgets and
  // routes expire on pages 1 and 2. Otherwise only input and results change
  // what the window shows.
  if (ui.tab == 0) {
    const bool counting =
        ui.proxy || ui.serviceStateIs("connected") || ui.serviceStateIs("recovering");
    // A zero connectedAt means there is no start time, so no clock frames are needed even while
    // connected.
    return counting && !ui.connectedAt.isZero();
  }
  return ui.tab == 1 || ui.tab == 2;
}

namespace {

using Icon = std::string_view;

ImVec4 vec(std::uint32_t color) {
  return ImGui::ColorConvertU32ToFloat4(color);
}

std::uint32_t withAlpha(std::uint32_t color, unsigned alpha) {
  // Only the alpha byte changes. Alpha 0 gives the transparent copies used for the child and
  // scrollbar backgrounds.
  return (color & ~IM_COL32_A_MASK) | (static_cast<std::uint32_t>(alpha) << IM_COL32_A_SHIFT);
}

// Mixes the RGB channels linearly, where t 0 gives a and t 1 gives b; for example 0.12 moves 12%
// toward b. The result is always opaque.
std::uint32_t blend(std::uint32_t a, std::uint32_t b, float t) {
  const ImVec4 x = vec(a);
  const ImVec4 y = vec(b);
  return ImGui::ColorConvertFloat4ToU32(
      ImVec4(x.x + (y.x - x.x) * t, x.y + (y.y - x.y) * t, x.z + (y.z - x.z) * t, 1.0F));
}

// Lets surface offset the cursor by its margin.
ImVec2 operator+(ImVec2 a, ImVec2 b) {
  return {a.x + b.x, a.y + b.y};
}

// Next code point of UTF-8 text; malformed bytes give U+FFFD.
char32_t nextCodePoint(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  int extra = 0;
  char32_t cp = 0;
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  if ((lead & 0xE0) == 0xC0) {
    extra = 1;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3;
    cp = lead & 0x07;
  } else {
    ++i;
    return 0xFFFD;
  }
  // A sequence that would run past the end consumes the rest of the text. That also ends the
  // scanning loop in record.
  if (i + static_cast<std::size_t>(extra) >= text.size()) {
    i = text.size();
    return 0xFFFD;
  }
  // Each continuation byte adds six bits. For 0xE4 0xB8 0xAD the value starts at 0x04, becomes
  // 0x138, then 0x4E2D.
  for (int k = 1; k <= extra; ++k) {
    cp = (cp << 6) | (byte(i + static_cast<std::size_t>(k)) & 0x3F);
  }
  i += static_cast<std::size_t>(extra) + 1;
  return cp;
}

// Lives for one frame only. It holds the colors chosen from ui.dark at construction and a single
// now_, so every page in the frame uses the same time.
class Painter {
 public:
  Painter(WindowUI& ui, const ViewFonts& fonts, FrameLog* log)
      : ui_(ui), fonts_(fonts), log_(log), c_(colors(ui.dark)), now_(Time::fromSystem(ui.now())) {}

  void draw();

 private:
  // --- building blocks -----------------------------------------------------
  void record(std::string_view text, ImFont* font) {
    if (log_ == nullptr) {
      return;
    }
    log_->texts.emplace_back(text);
    for (std::size_t i = 0; i < text.size();) {
      const std::size_t at = i;
      const char32_t cp = nextCodePoint(text, i);
      if (cp == '\n') {
        continue;
      }
      // Each missing character is logged as its own UTF-8 slice. Code points above 0xFFFF are
      // logged as missing without a lookup.
      if (cp > 0xFFFF || font->FindGlyphNoFallback(static_cast<ImWchar>(cp)) == nullptr) {
        log_->missingGlyphs.emplace_back(text.substr(at, i - at));
      }
    }
  }
  void claimID(std::string_view id) {
    if (log_ == nullptr) {
      return;
    }
    // GetID hashes with the current ID stack, so equal labels under different PushID scopes, such
    // as route cards, do not count as collisions.
    const ImGuiID value = ImGui::GetID(id.data(), id.data() + id.size());
    if (!log_->ids.insert(value).second) {
      log_->idCollisions.emplace_back(id);
    }
  }
  // The width left from the cursor to the right edge of the enclosing box.
  [[nodiscard]] float width() const {
    // Never less than 1, so wrap positions and item sizes stay positive even when the cursor is
    // past the edge.
    return std::max(rightEdge_ - ImGui::GetCursorScreenPos().x, 1.0F);
  }
  static void space(float dp) { ImGui::Dummy(ImVec2(0, dp)); }
  // Measured unwrapped, at the font's own size.
  float textWidth(std::string_view text, int sp) {
    ImFont* font = fonts_.at(sp);
    return font
        ->CalcTextSizeA(font->FontSize, std::numeric_limits<float>::max(), 0, text.data(),
                        text.data() + text.size())
        .x;
  }

  void label(std::string_view text, int sp, std::uint32_t color) {
    ImFont* font = fonts_.at(sp);
    record(text, font);
    ImGui::PushFont(font);
    ImGui::PushStyleColor(ImGuiCol_Text, color);
    // Text wraps at the right edge of the enclosing box.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + std::max(width(), 1.0F));
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    ImGui::PopFont();
  }

  void centered(std::string_view text, float height, int sp, std::uint32_t color,
                float boxWidth = 0) {
    ImFont* font = fonts_.at(sp);
    record(text, font);
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    // A boxWidth of 0 takes the remaining width; statistics passes half the row instead.
    const float w = boxWidth > 0 ? boxWidth : width();
    const ImVec2 size = font->CalcTextSizeA(font->FontSize, std::numeric_limits<float>::max(), 0,
                                            text.data(), text.data() + text.size());
    // The text goes straight to the draw list rather than becoming an item, and the Dummy below
    // reserves the box. For example, width 200 and text 60 wide start it 70 in, floored to a whole
    // pixel.
    ImGui::GetWindowDrawList()->AddText(
        font, font->FontSize,
        ImVec2(std::floor(pos.x + (w - size.x) / 2), std::floor(pos.y + (height - size.y) / 2)),
        color, text.data(), text.data() + text.size());
    ImGui::Dummy(ImVec2(w, height));
  }

  // A line across the window, or across the page's list inside a page.
  void divider() {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    // page() sets rightEdge_ only while its child window is open and resets it to 0, so 0 means
    // outside any page.
    const bool inPage = rightEdge_ > 0;
    const float x = inPage ? pos.x : ImGui::GetWindowPos().x;
    const float w = inPage ? width() : ImGui::GetWindowWidth();
    ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(x, pos.y), ImVec2(x + w, pos.y + 1), c_.line);
    ImGui::Dummy(ImVec2(1, 1));
  }

  // A secondary button; true when clicked.
  bool button(std::string_view text, std::string_view id, bool enabled) {
    // The part after ## becomes part of the hashed ID but is not shown, so equal texts with
    // different ids stay distinct.
    const std::string labelID = std::string(text) + "##" + std::string(id);
    claimID(labelID);
    ImFont* font = fonts_.at(13);
    record(text, font);
    ImGui::PushFont(font);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 7);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(14, 7));
    ImGui::PushStyleColor(ImGuiCol_Button, c_.bg);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, c_.soft);
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, c_.line);
    ImGui::PushStyleColor(ImGuiCol_Border, c_.line);
    ImGui::PushStyleColor(ImGuiCol_Text, c_.ink);
    ImGui::BeginDisabled(!enabled);
    const bool clicked = ImGui::Button(labelID.c_str());
    ImGui::EndDisabled();
    ImGui::PopStyleColor(5);
    ImGui::PopStyleVar(3);
    ImGui::PopFont();
    // A click on a disabled button is never reported.
    return clicked && enabled;
  }
  // The 28 covers the 14 dp horizontal frame padding on both sides.
  float buttonWidth(std::string_view text) { return textWidth(text, 13) + 28; }

  // The background is transparent in every state and there is no enabled flag, so this text button
  // is always clickable.
  bool textButton(std::string_view text, std::string_view id) {
    const std::string labelID = std::string(text) + "##" + std::string(id);
    claimID(labelID);
    ImFont* font = fonts_.at(13);
    record(text, font);
    ImGui::PushFont(font);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 7));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0);
    ImGui::PushStyleColor(ImGuiCol_Button, 0U);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, 0U);
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, 0U);
    ImGui::PushStyleColor(ImGuiCol_Text, c_.accent);
    const bool clicked = ImGui::Button(labelID.c_str());
    ImGui::PopStyleColor(4);
    ImGui::PopStyleVar(2);
    ImGui::PopFont();
    return clicked;
  }

  bool primary(std::string_view text, std::string_view id, bool enabled, int sp, float radius,
               float height) {
    const std::string labelID = std::string(text) + "##" + std::string(id);
    claimID(labelID);
    ImFont* font = fonts_.at(sp);
    record(text, font);
    ImGui::PushFont(font);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, radius);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0);
    ImGui::PushStyleColor(ImGuiCol_Button, c_.button);
    // Hovering shifts the fill 12% toward the background, and pressing shifts it 15% toward ink.
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, blend(c_.button, c_.bg, 0.12F));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, blend(c_.button, c_.ink, 0.15F));
    ImGui::PushStyleColor(ImGuiCol_Text, c_.buttonText);
    ImGui::BeginDisabled(!enabled);
    // Fills the remaining width at the given height.
    const bool clicked = ImGui::Button(labelID.c_str(), ImVec2(width(), height));
    ImGui::EndDisabled();
    ImGui::PopStyleColor(4);
    ImGui::PopStyleVar(2);
    ImGui::PopFont();
    return clicked && enabled;
  }

  void progress(float fraction) {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const float w = width();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // The track is ink at alpha ink_alpha times 136 over 255; with the opaque inks from rgb, that
    // alpha is 136.
    const unsigned alpha = (((c_.ink >> IM_COL32_A_SHIFT) & 0xFF) * 136) / 255;
    dl->AddRectFilled(pos, ImVec2(pos.x + w, pos.y + 4), withAlpha(c_.ink, alpha), 2);
    // The fraction is clamped to 0..1, and at 0 only the track is drawn.
    const float f = std::clamp(fraction, 0.0F, 1.0F);
    if (f > 0) {
      dl->AddRectFilled(pos, ImVec2(pos.x + w * f, pos.y + 4), c_.button, 2);
    }
    ImGui::Dummy(ImVec2(w, 4));
  }

  // A rounded box of `fill` (and a 1 dp outline when `border` is not
  // transparent) behind what `content` lays out inside the margins.
  template <class Content>
  void surface(std::uint32_t fill, std::uint32_t border, float radius, ImVec2 margin,
               Content&& content) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const float w = width();
    // Content draws on channel 1 and the box on channel 0. After the merge, the box, drawn once
    // the content's height is known, still lies behind it.
    dl->ChannelsSplit(2);
    dl->ChannelsSetCurrent(1);
    ImGui::SetCursorScreenPos(start + margin);
    ImGui::BeginGroup();
    // The outer edge is saved so that width() inside the content stops at the inner margin. It is
    // restored before the group ends.
    const float outerEdge = rightEdge_;
    rightEdge_ = start.x + w - margin.x;
    // A zero-height item at the inner width makes the group at least that wide, even when the
    // content is narrower.
    ImGui::Dummy(ImVec2(w - 2 * margin.x, 0));
    innerWidth_ = w - 2 * margin.x;
    content();
    rightEdge_ = outerEdge;
    ImGui::EndGroup();
    // The bottom is known only after the content is laid out; the vertical margin is added below
    // it.
    const float bottom = ImGui::GetItemRectMax().y + margin.y;
    dl->ChannelsSetCurrent(0);
    dl->AddRectFilled(start, ImVec2(start.x + w, bottom), fill, radius);
    // The outline is drawn only when border has some alpha, so statistics, which passes 0, gets
    // none. The half-pixel inset keeps the 1 dp line inside the fill.
    if ((border & IM_COL32_A_MASK) != 0) {
      dl->AddRect(ImVec2(start.x + 0.5F, start.y + 0.5F), ImVec2(start.x + w - 0.5F, bottom - 0.5F),
                  border, radius, 0, 1);
    }
    dl->ChannelsMerge();
    // A zero-height, full-width item at the bottom makes the next item start below the box.
    ImGui::SetCursorScreenPos(ImVec2(start.x, bottom));
    ImGui::Dummy(ImVec2(w, 0));
  }

  // A card: its children with 12 dp between them.
  template <class Content>
  void card(Content&& content) {
    // The card uses the background fill, a line-colored outline, radius 10 and 16 dp margins.
    surface(c_.bg, c_.line, 10, ImVec2(16, 16), content);
  }
  // Inside a card, a gap between children.
  static void gap() { space(12); }

  // A row: the left part takes the remaining width, 12 dp, then the right
  // part at its natural width `right`.
  template <class Left, class Right>
  void pair(float right, Left&& left, Right&& rightPart) {
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const float w = width();
    // For example, w 300 and right 40 give a 248 wide left part, and the right part starts 260 in.
    // The left part is never narrower than 1.
    const float leftWidth = std::max(w - 12 - right, 1.0F);
    const float outerEdge = rightEdge_;
    rightEdge_ = start.x + leftWidth;
    ImGui::BeginGroup();
    ImGui::Dummy(ImVec2(leftWidth, 0));
    left();
    ImGui::EndGroup();
    rightEdge_ = outerEdge;
    // Read right after EndGroup, so this is the left group's rectangle.
    const float leftBottom = ImGui::GetItemRectMax().y;
    ImGui::SetCursorScreenPos(ImVec2(start.x + w - right, start.y));
    ImGui::BeginGroup();
    rightPart();
    ImGui::EndGroup();
    // The row ends at the lower of its two parts.
    const float bottom = std::max(leftBottom, ImGui::GetItemRectMax().y);
    ImGui::SetCursorScreenPos(ImVec2(start.x, bottom));
    ImGui::Dummy(ImVec2(w, 0));
  }

  void icon(Icon name, ImVec2 center, float size, std::uint32_t color);

  // --- parts of the window -------------------------------------------------
  void navigationBar();
  void footer();
  void page();
  void connectionPage();
  void loginForm();
  void loginRow(std::string_view text, std::string_view hint, std::string_view id, char* buffer,
                std::size_t capacity, int kind);
  void sessionView();
  void hero();
  void statistics();
  void routePage();
  void usagePage();
  void settingsPage();
  void updateCard();
  void toggle(std::string_view id, bool& value);

  WindowUI& ui_;
  const ViewFonts& fonts_;
  FrameLog* log_;
  Colors c_;
  Time now_;
  float innerWidth_ = 0;
  float rightEdge_ = 0;
  // The message line was drawn inside the page.
  bool messageShown_ = false;
};

// Shapes are laid out on a 24-unit grid scaled by size/24. At size 16, s is about 0.667, so the
// point (12, 2.5) lands at center.x and 6.33 above center. An unknown name draws nothing.
void Painter::icon(Icon name, ImVec2 center, float size, std::uint32_t color) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float s = size / 24.0F;
  const ImVec2 o(center.x - size / 2, center.y - size / 2);
  const auto p = [&](float x, float y) { return ImVec2(o.x + x * s, o.y + y * s); };
  // The stroke never falls below 1 px at small sizes.
  const float stroke = std::max(1.0F, 1.8F * s);
  const auto shield = [&] {
    dl->PathLineTo(p(12, 2.5F));
    dl->PathLineTo(p(19.5F, 5.5F));
    dl->PathLineTo(p(19.5F, 11));
    dl->PathBezierCubicCurveTo(p(19.5F, 16), p(16, 19.5F), p(12, 21.5F));
    dl->PathBezierCubicCurveTo(p(8, 19.5F), p(4.5F, 16), p(4.5F, 11));
    dl->PathLineTo(p(4.5F, 5.5F));
    dl->PathStroke(color, ImDrawFlags_Closed, stroke);
  };
  if (name == "shield") {
    shield();
  } else if (name == "shield-check") {
    shield();
    dl->PathLineTo(p(8.5F, 12));
    dl->PathLineTo(p(11, 14.5F));
    dl->PathLineTo(p(15.5F, 9.5F));
    dl->PathStroke(color, 0, stroke);
  } else if (name == "shield-idle") {
    shield();
    dl->AddLine(p(8.5F, 12), p(15.5F, 12), color, stroke);
  } else if (name == "usage") {
    dl->AddLine(p(3, 21), p(21, 21), color, stroke);
    dl->AddLine(p(6, 18), p(6, 12), color, stroke);
    dl->AddLine(p(12, 18), p(12, 5), color, stroke);
    dl->AddLine(p(18, 18), p(18, 9), color, stroke);
  } else if (name == "settings") {
    dl->AddCircle(p(12, 12), 3 * s, color, 16, stroke);
    dl->AddCircle(p(12, 12), 7 * s, color, 24, stroke);
    for (int k = 0; k < 8; ++k) {
      // Eight spokes, one every 45 degrees, run from radius 7 to radius 10.
      const float a = static_cast<float>(k) * std::numbers::pi_v<float> / 4;
      dl->AddLine(p(12 + 7 * std::cos(a), 12 + 7 * std::sin(a)),
                  p(12 + 10 * std::cos(a), 12 + 10 * std::sin(a)), color, stroke);
    }
  } else if (name == "person") {
    dl->AddCircle(p(12, 8), 4 * s, color, 16, stroke);
    dl->PathArcTo(p(12, 21), 7.5F * s, std::numbers::pi_v<float>, 2 * std::numbers::pi_v<float>,
                  16);
    dl->PathStroke(color, 0, stroke);
  }
}

void Painter::navigationBar() {
  struct Tab {
    std::string_view text;
    Icon icon;
    int page;
  };
  // The tabs lead to pages 0, 2 and 3; page 1, the route list, has no tab of its own.
  constexpr std::array<Tab, 3> kTabs{
      {{"连接", "shield", 0}, {"用量", "usage", 2}, {"设置", "settings", 3}}};
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float w = ImGui::GetWindowWidth();
  dl->AddRectFilled(start, ImVec2(start.x + w, start.y + 52), c_.soft);
  // A 12 dp margin on each side plus two 4 dp gaps take 32, so a 360 wide window gives tabs about
  // 109.3 wide.
  const float tabWidth = (w - 24 - 8) / 3;
  ImFont* font = fonts_.at(13);
  for (std::size_t i = 0; i < kTabs.size(); ++i) {
    const Tab& tab = kTabs.at(i);
    const ImVec2 pos(start.x + 12 + static_cast<float>(i) * (tabWidth + 4), start.y + 8);
    ImGui::SetCursorScreenPos(pos);
    const std::string id = "tab" + std::to_string(tab.page);
    claimID(id);
    // A click only records the requested page in ui_.clicks; ui_.tab is not changed here.
    if (ImGui::InvisibleButton(id.c_str(), ImVec2(tabWidth, 36))) {
      ui_.clicks.tab = tab.page;
    }
    // The route page also lights the connection tab.
    const bool selected = ui_.tab == tab.page || (tab.page == 0 && ui_.tab == 1);
    const std::uint32_t color = selected ? c_.accent : c_.muted;
    if (selected) {
      dl->AddRectFilled(pos, ImVec2(pos.x + tabWidth, pos.y + 36), c_.bg, 7);
    }
    record(tab.text, font);
    const float tw = textWidth(tab.text, 13);
    // The 16 dp icon, a 6 dp gap and the text are centered together inside the tab.
    const float total = 16 + 6 + tw;
    const float x = pos.x + (tabWidth - total) / 2;
    icon(tab.icon, ImVec2(x + 8, pos.y + 18), 16, color);
    dl->AddText(font, font->FontSize, ImVec2(x + 22, pos.y + (36 - font->FontSize) / 2), color,
                tab.text.data(), tab.text.data() + tab.text.size());
  }
  ImGui::SetCursorScreenPos(ImVec2(start.x, start.y + 52));
  ImGui::Dummy(ImVec2(w, 0));
}

void Painter::footer() {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float w = ImGui::GetWindowWidth();
  dl->AddRectFilled(start, ImVec2(start.x + w, start.y + 42), c_.soft);
  ImGui::SetCursorScreenPos(ImVec2(start.x + 28, start.y + 9));
  claimID("account");
  // The invisible button spans the bar minus 28 dp on each side.
  if (ImGui::InvisibleButton("account", ImVec2(w - 56, 24))) {
    ui_.clicks.account = true;
  }
  const bool hovered = ImGui::IsItemHovered();
  const ImVec2 center(start.x + 28 + 12, start.y + 9 + 12);
  dl->AddCircleFilled(center, 12, hovered ? c_.wash : c_.soft, 24);
  dl->AddCircle(center, 11.5F, c_.line, 24, 1);
  icon("person", center, 13, hovered ? c_.hoverIcon : c_.accent);
  // The username is shown when any of three checks passes: a proxy, a known non-idle VPN service,
  // or a valid session.
  const bool signedIn = ui_.proxy ||
                        (ui_.vpnMode() && ui_.serviceKnown && ui_.serviceState != "idle") ||
                        ui_.sessionValid();
  const std::string text = signedIn ? std::string(ui_.username.text()) : std::string("未登录");
  ImFont* font = fonts_.at(12);
  record(text, font);
  dl->AddText(font, font->FontSize, ImVec2(center.x + 12 + 10, center.y - font->FontSize / 2),
              c_.ink, text.data(), text.data() + text.size());
  ImGui::SetCursorScreenPos(ImVec2(start.x, start.y + 42));
}

void Painter::loginRow(std::string_view text, std::string_view hint, std::string_view id,
                       char* buffer, std::size_t capacity, int kind) {
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(10, 10));
  // The whole row, including the checkbox, is disabled while busy.
  ImGui::BeginDisabled(ui_.busy);
  ImFont* font = fonts_.at(13);
  ImGui::AlignTextToFramePadding();
  label(text, 13, c_.ink);
  ImGui::SameLine(0, 10);
  // Kind 1 is the password row; every other kind is a plain text field.
  const bool passwordRow = kind == 1;
  float field = width();
  if (passwordRow) {
    // Room is kept for the checkbox: a 6 dp gap, a square as tall as the frame, 4 dp of inner
    // spacing, and its label.
    field -= 6 + ImGui::GetFrameHeight() + 4 + textWidth("保存密码", 13);
  }
  const std::string fieldID = "##" + std::string(id);
  claimID(fieldID);
  record(hint, font);
  ImGui::PushFont(passwordRow ? fonts_.password : font);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 6);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1);
  ImGui::SetNextItemWidth(std::max(field, 40.0F));
  const std::string hintText(hint);
  ImGui::InputTextWithHint(fieldID.c_str(), hintText.c_str(), buffer, capacity,
                           passwordRow ? ImGuiInputTextFlags_Password : 0);
  ImGui::PopStyleVar(2);
  ImGui::PopFont();
  if (passwordRow) {
    ImGui::SameLine(0, 6);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(3, 3));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1);
    ImGui::PushFont(font);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemInnerSpacing, ImVec2(4, 0));
    record("保存密码", font);
    claimID("保存密码##remember");
    bool value = ui_.remember;
    // The checkbox is nudged down 7 dp so it lines up with the taller padded field.
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 7);
    // The checkbox edits a local copy. A change goes to ui_.clicks.remember, and ui_.remember
    // itself is not written here.
    if (ImGui::Checkbox("保存密码##remember", &value)) {
      ui_.clicks.remember = value;
    }
    ImGui::PopStyleVar();
    ImGui::PopFont();
    ImGui::PopStyleVar(2);
  }
  ImGui::EndDisabled();
  ImGui::PopStyleVar();
}

void Painter::loginForm() {
  space(22);
  std::string_view title = "连接配置未就绪";
  // A loaded connection gives the login title. Otherwise busy shows the preparing title, and
  // anything else shows the not-ready title.
  if (ui_.connection) {
    title = "账号登录";
  } else if (ui_.busy) {
    title = "正在准备";
  }
  centered(title, 32, 23, c_.ink);
  space(22);
  card([&] {
    // The legacy test login shows two rows. Otherwise email and password are shown, with a code
    // row only when verificationRequired is set.
    if (ui_.config.allow_legacy_test_login) {
      loginRow("测试账号", "请输入测试账号", "username", ui_.username.data(),
               ui_.username.capacity(), 0);
      loginRow("测试密码", "请输入测试密码", "password", ui_.password.data(),
               ui_.password.capacity(), 1);
    } else {
      loginRow("邮箱", "请输入邮箱", "username", ui_.username.data(), ui_.username.capacity(), 0);
      gap();
      loginRow("密码", "请输入密码", "password", ui_.password.data(), ui_.password.capacity(), 1);
      if (ui_.verificationRequired) {
        gap();
        loginRow("验证码", "请输入验证码", "code", ui_.verificationCode.data(),
                 ui_.verificationCode.capacity(), 2);
      }
    }
    gap();
    space(2);
    // Uses the same ConnectAction as the main button, so the form's label and enabled state follow
    // connectAction.
    const ConnectAction action = ui_.connectAction();
    if (primary(action.label, "connect", action.enabled, 14, 8, 40)) {
      ui_.clicks.connect = true;
    }
  });
}

void Painter::hero() {
  std::string title;
  std::string subtitle;
  // Outside VPN mode, later checks override earlier ones: a running connect wins over busy, and
  // busy wins over reconnecting.
  if (!ui_.vpnMode()) {
    if (ui_.proxy) {
      title = "已连接";
      subtitle = "仅已授权应用通过 VPN 访问网络";
    } else {
      title = "准备连接";
      subtitle = "连接后仅为已授权应用转发流量";
    }
    if (ui_.status == "正在重连" && ui_.proxy) {
      title = "正在重连";
      subtitle = "网络暂时不可用，正在自动恢复";
    }
    if (ui_.busy && !ui_.refreshRunning) {
      title = "正在处理";
      subtitle = "请稍候";
    }
    if (ui_.connectRunning) {
      title = ui_.status;
      subtitle = ui_.connectAborted ? "正在结束本次连接" : "请稍候，可随时取消";
    }
  } else {
    title = ui_.status;
    const std::string& state = ui_.serviceState;
    if (!ui_.serviceKnown) {
      subtitle = "正在确认后台服务状态";
    } else if (state == "idle") {
      subtitle = "使用 KIV 统一账号登录并连接";
    } else if (state == "blocked") {
      // For blocked: if protected, the protection text is shown. Otherwise, with no error, a
      // default hint is shown, and with an error, lastError itself becomes the subtitle.
      subtitle = ui_.serviceProtected    ? "连接已停止，网络保护保持开启"
                 : ui_.lastError.empty() ? "请先恢复连接状态，再重新连接"
                                         : ui_.lastError;
    } else if (state == "connected") {
      subtitle = "网络流量通过加密隧道传输";
    } else if (state == "connecting") {
      subtitle = "正在建立隧道，可随时取消";
    } else if (state == "recovering") {
      subtitle = ui_.serviceProtected ? "正在重连，网络保护保持开启" : "正在尝试恢复连接";
    } else if (state == "disconnecting") {
      subtitle = "正在恢复原有网络设置，请稍候";
    } else {
      subtitle = "正在确认后台服务状态";
    }
  }
  // Outside VPN mode the shield always shows as active. In VPN mode serviceProtected alone is
  // enough.
  const bool active = !ui_.vpnMode() || (ui_.serviceKnown && ui_.proxy) ||
                      (ui_.serviceKnown && ui_.serviceState == "connected") || ui_.serviceProtected;
  space(4);
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  // The circle sits 34 dp below the cursor with radius 34, and the Dummy reserves its 68 dp
  // height.
  const ImVec2 center(pos.x + width() / 2, pos.y + 34);
  ImGui::GetWindowDrawList()->AddCircleFilled(center, 34, active ? c_.wash : c_.soft, 48);
  icon(active ? "shield-check" : "shield-idle", center, 36, active ? c_.accent : c_.muted);
  ImGui::Dummy(ImVec2(width(), 68));
  space(12);
  centered(title, 32, 27, c_.ink);
  space(4);
  centered(subtitle, 18, 12, c_.muted);
  space(18);
}

void Painter::statistics() {
  std::string duration = "—";
  const bool counting = ui_.proxy || (ui_.vpnMode() && ui_.serviceStateIs("connected")) ||
                        ui_.serviceStateIs("recovering");
  if (counting && !ui_.connectedAt.isZero()) {
    duration = connectionDuration(ui_.connectedAt, now_);
  }
  std::string used = "—";
  if (!ui_.usage.empty()) {
    std::int64_t sum = 0;
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    for (const Budget& b : ui_.usage) {
      for (const std::int64_t v : {b.upload, b.download}) {
        // Negative counts add nothing. The sum stops at the int64 maximum instead of overflowing:
        // it is clamped whenever adding n would pass the maximum.
        const std::int64_t n = std::max<std::int64_t>(v, 0);
        sum = sum > kMax - n ? kMax : sum + n;
      }
    }
    used = humanBytes(sum);
  }
  // A soft box with no horizontal margin, 9 dp top and bottom, and no outline.
  surface(c_.soft, 0, 14, ImVec2(0, 9), [&] {
    // Two columns, each half the inner width floored. For example, an inner width of 305 gives two
    // columns of 152.
    const float half = std::floor(innerWidth_ / 2);
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const auto column = [&](float x, std::string_view caption, const std::string& value) {
      ImGui::SetCursorScreenPos(ImVec2(x, start.y));
      ImGui::BeginGroup();
      centered(caption, 20, 12, c_.muted, half);
      space(6);
      centered(value, 28, 20, c_.ink, half);
      ImGui::EndGroup();
    };
    column(start.x, "连接时长", duration);
    column(start.x + half, "本期已用", used);
  });
}

void Painter::sessionView() {
  hero();
  const ConnectAction action = ui_.connectAction();
  if (primary(action.label, "main", action.enabled, 15, 12, 46)) {
    ui_.clicks.connect = true;
  }
  // Under the button, where it stays in view: at the page's end a warning of
  // the blocked or recovering state fell below the fold.
  if (!ui_.lastError.empty()) {
    space(10);
    label(ui_.lastError, 13, c_.error);
    // Tells page() not to draw the same message again at the page's end.
    messageShown_ = true;
  }
  space(14);
  statistics();
  space(14);
  std::string route;
  if (ui_.vpnMode()) {
    // The VPN region comes from the service; an empty region shows the automatic-choice text.
    route = ui_.serviceRegion.empty() ? "自动选择" : ui_.serviceRegion;
  } else {
    route = "默认线路";
    // Outside VPN mode, the name is the region of the first route whose endpoint equals the
    // configured one, else the default text.
    for (const Route& r : ui_.network.routes) {
      if (r.endpoint == ui_.config.endpoint) {
        route = r.region;
        break;
      }
    }
  }
  const bool vpn = ui_.vpnMode();
  // In VPN mode the right part gets 1 dp and has no change button.
  pair(
      vpn ? 1.0F : textWidth("更换", 13),
      [&] {
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 7));
        ImGui::AlignTextToFramePadding();
        ImGui::PopStyleVar();
        label("线路状态 · " + route, 13, c_.ink);
      },
      [&] {
        if (vpn) {
          label("", 13, c_.ink);
        } else if (textButton("更换", "choose")) {
          ui_.clicks.choose = true;
        }
      });
}

void Painter::connectionPage() {
  bool form = false;
  // form starts false, and the first two branches keep it that way. The login form appears only
  // when nothing is connecting or proxying, the VPN service is idle or unused, and there is no
  // connection or no valid session.
  if (ui_.proxy || ui_.connectRunning) {
    form = false;
  } else if (ui_.vpnMode() && !ui_.serviceStateIs("idle")) {
    form = false;
  } else {
    form = !ui_.connection || !ui_.sessionValid();
  }
  if (form) {
    loginForm();
  } else {
    sessionView();
  }
}

void Painter::routePage() {
  pair(
      textWidth("返回", 13), [&] { label("选择线路", 16, c_.ink); },
      [&] {
        if (textButton("返回", "back")) {
          ui_.clicks.back = true;
        }
      });
  space(8);
  label("更换线路后需重新连接。", 12, c_.muted);
  space(8);
  // Refreshing routes needs a proxy and no busy work.
  if (button("刷新线路", "refresh-routes", !ui_.busy && ui_.proxy != nullptr)) {
    ui_.clicks.refresh = true;
  }
  space(12);
  if (ui_.network.routes.empty()) {
    label("连接后获取可用线路。", 13, c_.muted);
    return;
  }
  for (std::size_t i = 0; i < ui_.network.routes.size(); ++i) {
    const Route& route = ui_.network.routes[i];
    const RouteDescription d = routeDescription(route, now_, ui_.config.endpoint);
    // A route can be picked only when routeSelectable allows it and no work is busy.
    const bool enabled = !ui_.busy && routeSelectable(route, now_, ui_.config.endpoint);
    // Pushing the index gives each card's "route" button its own ID.
    ImGui::PushID(static_cast<int>(i));
    card([&] {
      label(route.region.empty() ? "可用线路" : route.region, 14, c_.ink);
      gap();
      pair(
          buttonWidth(d.label), [&] { label(d.description, 12, c_.muted); },
          [&] {
            // The click counts only when the index is below ui_.routeButtons, so a route drawn
            // beyond that count cannot be chosen.
            if (button(d.label, "route", enabled) && i < ui_.routeButtons) {
              ui_.clicks.route = i;
            }
          });
    });
    ImGui::PopID();
    space(9);
  }
}

void Painter::usagePage() {
  // A usage refresh needs a proxy or VPN mode, and no busy work.
  const bool refreshable = !ui_.busy && (ui_.proxy || ui_.vpnMode());
  pair(
      buttonWidth("刷新"), [&] { label("流量与额度", 16, c_.ink); },
      [&] {
        if (button("刷新", "refresh-usage", refreshable)) {
          ui_.clicks.refresh = true;
        }
      });
  space(22);
  if (!ui_.usageUpdated.isZero()) {
    // The "updated at" wording is used only while connected and not reconnecting; otherwise the
    // time is shown as the last record.
    const bool live = (ui_.proxy || ui_.serviceStateIs("connected")) && ui_.status != "正在重连";
    label(std::string(live ? "更新于 " : "上次记录 · ") + clockTime(ui_.usageUpdated), 12,
          c_.muted);
    space(12);
  }
  if (ui_.usage.empty()) {
    label("连接后显示流量与可用额度。", 13, c_.muted);
    return;
  }
  for (std::size_t i = 0; i < ui_.usage.size(); ++i) {
    const Budget& b = ui_.usage[i];
    const BudgetShare share = budgetDisplay(now_, b);
    ImGui::PushID(static_cast<int>(i));
    card([&] {
      pair(
          textWidth(b.period, 12), [&] { label("本期已用", 14, c_.ink); },
          [&] { label(b.period, 12, c_.muted); });
      gap();
      label(humanBytes(share.used) + " / " + humanBytes(b.limit), 24, c_.ink);
      gap();
      progress(share.fraction);
      gap();
      // Remaining volume is shown only before the budget expires; after that, the expired text is
      // shown.
      label(now_ < b.expires ? "可用 " + humanBytes(share.remaining) : "本期额度已到期", 12,
            c_.muted);
      gap();
      const std::string download = "下载 " + humanBytes(b.download);
      pair(
          textWidth(download, 13), [&] { label("上传 " + humanBytes(b.upload), 13, c_.ink); },
          [&] { label(download, 13, c_.ink); });
    });
    ImGui::PopID();
    space(16);
  }
}

void Painter::toggle(std::string_view id, bool& value) {
  claimID(id);
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const std::string name(id);
  // The click flips the bound value directly, with no ui_.clicks entry.
  if (ImGui::InvisibleButton(name.c_str(), ImVec2(40, 22))) {
    value = !value;
  }
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(pos, ImVec2(pos.x + 40, pos.y + 22), value ? c_.button : c_.line, 11);
  // The knob center sits 11 dp in when off and 29 dp in when on. With radius 8, it stays inside
  // the 40 by 22 track.
  const float x = value ? pos.x + 29 : pos.x + 11;
  dl->AddCircleFilled(ImVec2(x, pos.y + 11), 8, value ? c_.buttonText : c_.bg, 20);
}

// A linear lookup; an unknown phase gives an empty view, so the card then shows only the version
// or nothing.
std::string_view phaseText(std::string_view phase) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kPhases{{
      {"idle", "尚未检查"},
      {"checking", "正在检查"},
      {"latest", "当前已是最新"},
      {"no_release", "当前无可用更新"},
      {"available", "发现新版本"},
      {"downloading", "正在下载"},
      {"installing", "正在安装"},
      {"installed", "已安装"},
      {"restart_required", "重启电脑后核实更新"},
      {"needs_recovery", "更新结果待确认"},
      {"not_installed", "更新未完成，可重新检查"},
      {"check_failed", "暂时无法检查，请重试"},
      {"download_failed", "下载失败"},
      {"update_busy", "其他客户端正在处理更新"},
  }};
  for (const auto& [name, text] : kPhases) {
    if (name == phase) {
      return text;
    }
  }
  return {};
}

void Painter::updateCard() {
  // Without an updater the status is default-constructed and the buttons are disabled.
  const UpdateStatus status = ui_.updater ? ui_.updater->status() : UpdateStatus{};
  card([&] {
    pair(
        textWidth(build::kCoreVersion, 12), [&] { label("客户端更新", 14, c_.ink); },
        [&] { label(build::kCoreVersion, 12, c_.muted); });
    gap();
    std::string phase(phaseText(status.phase));
    if (!status.version.empty()) {
      phase += " · " + status.version;
    }
    label(phase, 13, c_.muted);
    gap();
    const bool enabled = !ui_.busy && ui_.updater != nullptr;
    // Both of these phases replace the check button with the verify button.
    if (status.phase == "needs_recovery" || status.phase == "restart_required") {
      if (button("核实更新结果", "recover-update", enabled)) {
        ui_.clicks.recoverUpdate = true;
      }
    } else if (button("检查更新", "check", enabled)) {
      ui_.clicks.check = true;
    }
    if (status.available) {
      const bool native = ui_.updater && ui_.updater->hasNativeInstaller();
      // In VPN mode, any state other than idle disables install and shows the disconnect hint.
      const bool vpnBlocks = ui_.vpnMode() && !ui_.serviceStateIs("idle");
      gap();
      if (button("下载并安装", "install", !ui_.busy && native && !vpnBlocks)) {
        ui_.clicks.install = true;
      }
      if (!native) {
        gap();
        label("安装配置未就绪", 12, c_.muted);
      }
      if (vpnBlocks) {
        gap();
        label("请先断开 VPN，再安装更新。", 12, c_.muted);
      }
    }
    if (status.phase == "downloading") {
      gap();
      // progress() clamps the value to 0..1.
      progress(static_cast<float>(status.progress));
    }
  });
}

void Painter::settingsPage() {
  label("设置", 16, c_.ink);
  space(22);
  pair(
      40, [&] { label("深色界面", 14, c_.ink); }, [&] { toggle("dark", ui_.dark); });
  space(18);
  divider();
  space(14);
  const std::string_view advanced = ui_.showAdvanced ? "收起" : "展开";
  pair(
      textWidth(advanced, 13), [&] { label("高级设置", 14, c_.ink); },
      [&] {
        if (textButton(advanced, "advanced")) {
          ui_.clicks.advanced = true;
        }
      });
  // The proxy card needs both the expanded view and an open proxy.
  if (ui_.showAdvanced && ui_.proxy) {
    space(12);
    card([&] {
      label("本机代理入口", 14, c_.ink);
      gap();
      for (const std::string& address : ui_.proxy->addresses()) {
        label(address, 13, c_.accent);
      }
      gap();
      label("供已授权应用填写代理设置，不是服务器地址。", 12, c_.muted);
    });
  }
  if (ui_.showAdvanced && ui_.sessionValid()) {
    space(16);
    card([&] {
      label("应用调试授权", 14, c_.ink);
      gap();
      ImFont* font = fonts_.at(13);
      record("应用进程 ID", font);
      claimID("##pid");
      ImGui::PushFont(font);
      ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(10, 10));
      ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 6);
      ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1);
      ImGui::SetNextItemWidth(width());
      ImGui::InputTextWithHint("##pid", "应用进程 ID", ui_.pid.data(), ui_.pid.capacity(),
                               ImGuiInputTextFlags_CallbackCharFilter,
                               [](ImGuiInputTextCallbackData* data) {
                                 // Returning nonzero drops the typed character, so only digits
                                 // reach the field.
                                 return data->EventChar >= '0' && data->EventChar <= '9' ? 0 : 1;
                               });
      ImGui::PopStyleVar(3);
      ImGui::PopFont();
      gap();
      pair(
          textWidth("撤销全部", 13),
          [&] {
            if (button("添加", "allow", !ui_.busy)) {
              ui_.clicks.allow = true;
            }
          },
          [&] {
            if (textButton("撤销全部", "revoke")) {
              ui_.clicks.revoke = true;
            }
          });
    });
    if (ui_.gate) {
      for (const ProcessGrant& grant : ui_.gate->grants()) {
        space(8);
        std::array<char, 32> number{};
        std::snprintf(number.data(), number.size(), "%u", grant.pid);
        label(grant.name + " · " + number.data(), 13, c_.muted);
      }
    }
  }
  space(16);
  updateCard();
}

void Painter::page() {
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(28, 12));
  // The child height leaves 1 dp for the divider and 42 dp for the footer, matching the footer's
  // 42 dp band.
  const float height = ImGui::GetContentRegionAvail().y - 1 - 42;
  // Each tab gets its own child ID, so each page keeps its own scroll position.
  const std::string id = "page" + std::to_string(ui_.tab);
  ImGui::BeginChild(id.c_str(), ImVec2(ImGui::GetWindowWidth(), height), false,
                    ImGuiWindowFlags_AlwaysUseWindowPadding);
  ImGui::PopStyleVar();
  // rightEdge_ is the right edge of the child's content region while the page draws.
  rightEdge_ = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
  switch (ui_.tab) {
    case 0:
      connectionPage();
      break;
    case 1:
      routePage();
      break;
    case 2:
      usagePage();
      break;
    case 3:
      settingsPage();
      break;
    default:
      break;
  }
  // The message goes at the page's end unless the session view already drew it under the main
  // button.
  if (!ui_.lastError.empty() && !messageShown_) {
    space(14);
    label(ui_.lastError, 13, c_.error);
  }
  // Reset here so the flag never carries over into the next frame.
  messageShown_ = false;
  ImGui::EndChild();
  rightEdge_ = 0;
}

void Painter::draw() {
  ImGuiStyle& style = ImGui::GetStyle();
  // The style is rebuilt every frame from the current colors. With ItemSpacing at 0, all spacing
  // comes from space() and gap().
  style.ItemSpacing = ImVec2(0, 0);
  style.ItemInnerSpacing = ImVec2(6, 0);
  // Disabled widgets keep full opacity and only stop responding to input.
  style.DisabledAlpha = 1.0F;
  style.WindowBorderSize = 0;
  style.ChildBorderSize = 0;
  style.ScrollbarSize = 8;
  style.ScrollbarRounding = 4;
  style.Colors[ImGuiCol_Text] = vec(c_.ink);
  style.Colors[ImGuiCol_TextDisabled] = vec(c_.muted);
  style.Colors[ImGuiCol_WindowBg] = vec(c_.bg);
  style.Colors[ImGuiCol_ChildBg] = vec(withAlpha(c_.bg, 0));
  style.Colors[ImGuiCol_FrameBg] = vec(c_.bg);
  style.Colors[ImGuiCol_FrameBgHovered] = vec(c_.bg);
  style.Colors[ImGuiCol_FrameBgActive] = vec(c_.bg);
  style.Colors[ImGuiCol_Border] = vec(c_.line);
  style.Colors[ImGuiCol_CheckMark] = vec(c_.accent);
  style.Colors[ImGuiCol_TextSelectedBg] = vec(withAlpha(c_.accent, 80));
  style.Colors[ImGuiCol_ScrollbarBg] = vec(withAlpha(c_.bg, 0));
  style.Colors[ImGuiCol_ScrollbarGrab] = vec(c_.line);
  style.Colors[ImGuiCol_ScrollbarGrabHovered] = vec(c_.muted);
  style.Colors[ImGuiCol_ScrollbarGrabActive] = vec(c_.muted);
  style.Colors[ImGuiCol_NavHighlight] = vec(c_.accent);

  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  // The single window covers the whole viewport, with no decoration, no moving and no mouse-wheel
  // scrolling.
  ImGui::SetNextWindowPos(viewport->Pos);
  ImGui::SetNextWindowSize(viewport->Size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::Begin("window", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                   ImGuiWindowFlags_NoScrollWithMouse);
  ImGui::PopStyleVar(2);
  navigationBar();
  divider();
  page();
  divider();
  footer();
  ImGui::End();
}

}  // namespace

void frame(WindowUI& ui, const ViewFonts& fonts, FrameLog* log) {
  // handleActions runs before the Painter copies its colors from ui.dark, so changes made there
  // show in this frame. Clicks recorded while painting stay in ui.clicks for the next call.
  ui.handleActions();
  Painter(ui, fonts, log).draw();
}

}  // namespace veraro::desktop

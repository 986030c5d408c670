#pragma once

// The one top-level window and its event loop: the toolkit's native window
// (GLFW + OpenGL 3 on Linux, Win32 + Direct3D 11 on Windows), the fonts, and
// the loop that runs a background pass after every event and draws a frame
// only when something changed: input, a result, the one-second clock a page
// shows. An idle window sleeps in the toolkit's wait.

#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "desktop/window_ui.hpp"

namespace veraro::desktop {

inline constexpr std::string_view kWindowTitle = "D~U~Z";
inline constexpr int kWindowWidth = 420;
inline constexpr int kWindowHeight = 450;
inline constexpr int kWindowMinWidth = 380;
inline constexpr int kWindowMinHeight = 450;

class DesktopWindow {
 public:
  virtual ~DesktopWindow() = default;
  // Asks for a background pass and a frame; callable from any task.
  virtual void wake() = 0;
  // Closes the window for real; the loop then ends.
  virtual void close() = 0;
  // Restores the window and brings it forward; callable from any task.
  virtual void activate() = 0;
  // Runs the loop until the window closes: the UI scope then ends
  // (WindowUI::shutdown). Failure: the window or its fonts could not be
  // set up.
  virtual Status run(WindowUI& ui) = 0;
};

// Creates the window (hidden until its first frame).
Result<std::unique_ptr<DesktopWindow>> createDesktopWindow();

}  // namespace veraro::desktop

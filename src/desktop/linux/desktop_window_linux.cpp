// The Linux window: GLFW with an OpenGL 3 context and the toolkit's GLFW and
// OpenGL 3 backends. There is no notification area here: closing the window
// ends the client (the service keeps its session).

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "desktop/desktop_window.hpp"
#include "desktop/fonts.hpp"
#include "desktop/views.hpp"

namespace veraro::desktop {
namespace {

class GlfwWindow final : public DesktopWindow {
 public:
  explicit GlfwWindow(GLFWwindow* window) : window_(window) {
    glfwSetWindowUserPointer(window_, this);
  }
  ~GlfwWindow() override {
    glfwDestroyWindow(window_);
    glfwTerminate();
  }
  GlfwWindow(const GlfwWindow&) = delete;
  GlfwWindow& operator=(const GlfwWindow&) = delete;

  void wake() override { glfwPostEmptyEvent(); }
  void close() override { glfwSetWindowShouldClose(window_, GLFW_TRUE); }
  void activate() override {
    activate_.store(true);
    glfwPostEmptyEvent();
  }
  Status run(WindowUI& ui) override;

 private:
  static GlfwWindow& of(GLFWwindow* w) {
    return *static_cast<GlfwWindow*>(glfwGetWindowUserPointer(w));
  }
  void installInputWatch();
  void drawFrame(WindowUI& ui, const ViewFonts& fonts);

  GLFWwindow* window_;
  std::atomic<bool> activate_{false};
  bool input_ = false;
  // Test builds: every frame whose texts differ from the last one's is
  // written to this file as one line, for the window tests to read.
  std::string textTrace_;
  std::string lastTexts_;
};

// Input callbacks that only note that input came; the toolkit's backend
// installs its own after these and calls them in turn.
void GlfwWindow::installInputWatch() {
  glfwSetCursorPosCallback(window_, [](GLFWwindow* w, double, double) { of(w).input_ = true; });
  glfwSetMouseButtonCallback(window_, [](GLFWwindow* w, int, int, int) { of(w).input_ = true; });
  glfwSetScrollCallback(window_, [](GLFWwindow* w, double, double) { of(w).input_ = true; });
  glfwSetKeyCallback(window_, [](GLFWwindow* w, int, int, int, int) { of(w).input_ = true; });
  glfwSetCharCallback(window_, [](GLFWwindow* w, unsigned int) { of(w).input_ = true; });
  glfwSetCursorEnterCallback(window_, [](GLFWwindow* w, int) { of(w).input_ = true; });
  glfwSetWindowFocusCallback(window_, [](GLFWwindow* w, int) { of(w).input_ = true; });
  glfwSetFramebufferSizeCallback(window_, [](GLFWwindow* w, int, int) { of(w).input_ = true; });
  glfwSetWindowRefreshCallback(window_, [](GLFWwindow* w) { of(w).input_ = true; });
}

void GlfwWindow::drawFrame(WindowUI& ui, const ViewFonts& fonts) {
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  ImGui::NewFrame();
  if (textTrace_.empty()) {
    frame(ui, fonts);
  } else {
    FrameLog log;
    frame(ui, fonts, &log);
    std::string texts;
    for (const std::string& text : log.texts) {
      texts += text + "|";
    }
    if (texts != lastTexts_) {
      std::ofstream(textTrace_, std::ios::app) << texts << "\n";
      lastTexts_ = std::move(texts);
    }
  }
  ImGui::Render();
  int width = 0;
  int height = 0;
  glfwGetFramebufferSize(window_, &width, &height);
  glViewport(0, 0, width, height);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(window_);
}

Status GlfwWindow::run(WindowUI& ui) {
  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.ConfigInputTextCursorBlink = false;
#ifdef VERARO_TEST_HOOKS
  if (const char* trace = std::getenv("VERARO_TEST_FRAME_TEXTS"); trace != nullptr) {
    textTrace_ = trace;
  }
#endif

  Result<ViewFonts> fonts = fail(Error::plain("no Chinese UI font"));
  if (const std::optional<FontSource> source = systemChineseFont()) {
    fonts = loadViewFonts(*io.Fonts, *source, 1.0F);
  }
  if (!fonts) {
    fonts = defaultViewFonts(*io.Fonts);
  }
  if (!fonts) {
    ImGui::DestroyContext();
    return std::unexpected(fonts.error());
  }
  installInputWatch();
  ImGui_ImplGlfw_InitForOpenGL(window_, true);
  ImGui_ImplOpenGL3_Init("#version 130");
  // The texture lives on the GPU from here; the atlas's own copies can go.
  ImGui_ImplOpenGL3_CreateDeviceObjects();
  io.Fonts->ClearTexData();
  // The font file and the atlas's build buffers are freed; give them back.
  malloc_trim(0);

  using Steady = std::chrono::steady_clock;
  // Frames still owed after input: a click recorded in one frame is acted
  // on at the start of the next, and hover states settle one frame later.
  int owed = 2;
  Steady::time_point lastFrame{};
  bool shown = false;
  while (glfwWindowShouldClose(window_) == GLFW_FALSE) {
    if (owed == 0) {
      glfwWaitEventsTimeout(1.0);
    } else {
      glfwPollEvents();
    }
    if (activate_.exchange(false)) {
      glfwShowWindow(window_);
      glfwRestoreWindow(window_);
      glfwFocusWindow(window_);
      input_ = true;
    }
    const bool changed = ui.background();
    if (glfwWindowShouldClose(window_) != GLFW_FALSE) {
      break;
    }
    const bool tick = Steady::now() - lastFrame >= std::chrono::seconds(1) && needsClockFrames(ui);
    // Input needs a second frame (a click is acted on at the start of the
    // next one) and a third for hover states; a new state needs one.
    if (input_) {
      owed = 3;
    } else if (changed) {
      owed = std::max(owed, 1);
    }
    input_ = false;
    // A minimised window draws nothing, not even the clock; restoring it is
    // input and draws at once.
    const bool iconified = shown && glfwGetWindowAttrib(window_, GLFW_ICONIFIED) != GLFW_FALSE;
    if ((owed > 0 || tick) && !iconified) {
      drawFrame(ui, *fonts);
      lastFrame = Steady::now();
      if (!shown) {
        glfwShowWindow(window_);
        shown = true;
      }
    }
    if (owed > 0) {
      --owed;
    }
  }
  ui.shutdown();
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  return {};
}

}  // namespace

Result<std::unique_ptr<DesktopWindow>> createDesktopWindow() {
  // Two malloc arenas at most: the short tasks of the status poll would
  // otherwise each leave an arena of their own behind.
  mallopt(M_ARENA_MAX, 2);
  if (glfwInit() == GLFW_FALSE) {
    return fail(Error::plain("no display (GLFW could not start)"));
  }
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  const std::string title(kWindowTitle);
  GLFWwindow* window =
      glfwCreateWindow(kWindowWidth, kWindowHeight, title.c_str(), nullptr, nullptr);
  if (window == nullptr) {
    glfwTerminate();
    return fail(Error::plain("cannot create the window"));
  }
  glfwSetWindowSizeLimits(window, kWindowMinWidth, kWindowMinHeight, GLFW_DONT_CARE,
                          GLFW_DONT_CARE);
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);
  return std::unique_ptr<DesktopWindow>(std::make_unique<GlfwWindow>(window));
}

}  // namespace veraro::desktop

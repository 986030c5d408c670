// The desktop window's costs under a display (Xvfb on a server): the time
// from start to the first frame on screen (window, fonts, toolkit, one
// frame), the font atlas, and the frame time of every page in the states
// that draw the most, beside an empty frame of the same window (clear and
// swap only) measured in the same run. Ends with
// `ratio=<busiest page / empty frame>`.
//
//   bench_desktop [--quick]           the figures above
//   bench_desktop --bare SECONDS      a bare window of the same kind (one
//                                     cleared frame, then waiting for
//                                     events): the graphics driver's own
//                                     share of memory and processor, for
//                                     scripts/bench-desktop to compare
//
// Exit code 77 without a display.

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/desktop_window.hpp"
#include "desktop/fonts.hpp"
#include "desktop/scripted_desktop.hpp"
#include "desktop/views.hpp"
#include "desktop/window_ui.hpp"

namespace {

using namespace veraro;
using namespace veraro::desktop;
using namespace veraro::desktop::scripted;
using Steady = std::chrono::steady_clock;

// Elapsed steady-clock time since `start` in milliseconds as a double, so frame times well under a
// millisecond keep their fractions.
double millisSince(Steady::time_point start) {
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

// A gateway connection that always reports a valid session and does nothing on close; the scripted
// load hands it to the window, so drawing never waits on a network.
class Client final : public GatewayClient {
 public:
  [[nodiscard]] bool sessionValid() const override { return true; }
  void close() override {}
};

// Starts GLFW and opens a window of the desktop window's size and title with an OpenGL 3.0 context
// made current on this thread. Returns null when GLFW cannot start or no window can be created,
// which both callers turn into exit code 77.
GLFWwindow* openWindow() {
  if (glfwInit() == GLFW_FALSE) {
    return nullptr;
  }
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  const std::string title(kWindowTitle);
  GLFWwindow* window =
      glfwCreateWindow(kWindowWidth, kWindowHeight, title.c_str(), nullptr, nullptr);
  if (window != nullptr) {
    glfwMakeContextCurrent(window);
    // Frames as fast as they draw: the figures are the drawing's, not a
    // display's refresh.
    glfwSwapInterval(0);
  }
  return window;
}

// One empty frame of the same window: viewport set to the framebuffer, cleared to a light grey,
// swapped. glFinish blocks until the GPU has done the work, so a timed call covers the drawing
// itself and not only its submission.
void clearAndSwap(GLFWwindow* window) {
  int width = 0;
  int height = 0;
  glfwGetFramebufferSize(window, &width, &height);
  glViewport(0, 0, width, height);
  glClearColor(0.96F, 0.96F, 0.96F, 1.0F);
  glClear(GL_COLOR_BUFFER_BIT);
  glfwSwapBuffers(window);
  glFinish();
}

// The --bare mode: one cleared frame, a line on standard output once it is up, then idling until
// `seconds` have passed or the window is asked to close. A zero or negative `seconds` ends the
// wait at once.
int bareWindow(double seconds) {
  GLFWwindow* window = openWindow();
  if (window == nullptr) {
    std::cerr << "bench_desktop: no display\n";
    return 77;
  }
  clearAndSwap(window);
  // std::endl flushes, so a script reading the output sees this line as soon as the frame is up
  // and can start sampling.
  std::cout << "bare window shown" << std::endl;
  const Steady::time_point end = Steady::now() + std::chrono::duration_cast<Steady::duration>(
                                                     std::chrono::duration<double>(seconds));
  while (Steady::now() < end && glfwWindowShouldClose(window) == GLFW_FALSE) {
    // Waits at most one second per call, so the deadline is rechecked at least once a second even
    // when no events arrive.
    glfwWaitEventsTimeout(1.0);
  }
  glfwDestroyWindow(window);
  glfwTerminate();
  return 0;
}

// Processor time of the whole process so far (every thread), in ms.
double processorMillis() {
  // RUSAGE_SELF sums user and system time over all threads of the process; each timeval becomes
  // ms, e.g. 1 s and 250000 µs give 1250 ms.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1000 + static_cast<double>(t.tv_usec) / 1000;
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Takes the values by copy so sorting leaves the caller's vector alone. Returns the element at
// size/2, which for an even count is the upper of the two middle values (4 sorted values give
// index 2). It needs at least one value.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Taken before anything else, so the first-frame figure includes opening the window, loading the
  // fonts and starting the toolkit.
  const Steady::time_point started = Steady::now();
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  // --bare is taken only with exactly one argument after it; any other argument list runs the
  // ordinary measurements.
  if (args.size() == 2 && args[0] == "--bare") {
    return bareWindow(std::atof(std::string(args[1]).c_str()));
  }
  const bool quick = !args.empty() && args[0] == "--quick";
  // Each printed frame time is the median of this many frames: 5 with --quick, otherwise 300.
  const int rounds = quick ? 5 : 300;

  GLFWwindow* window = openWindow();
  if (window == nullptr) {
    std::cerr << "bench_desktop: no display\n";
    return 77;
  }
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  // Without an ini file ImGui neither reads nor writes saved window layout, so every run starts
  // from the same state.
  io.IniFilename = nullptr;
  const auto source = systemChineseFont();
  if (!source) {
    std::cerr << "bench_desktop: no Chinese UI font\n";
    return 77;
  }
  auto fonts = loadViewFonts(*io.Fonts, *source, 1.0F);
  if (!fonts) {
    std::cerr << "bench_desktop: " << fonts.error().text() << "\n";
    return 1;
  }
  unsigned char* pixels = nullptr;
  int atlasWidth = 0;
  int atlasHeight = 0;
  // Builds the font atlas now so its size can be printed; the pixel pointer is only an output the
  // call requires.
  io.Fonts->GetTexDataAsRGBA32(&pixels, &atlasWidth, &atlasHeight);
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  // GLSL version 130 matches the OpenGL 3.0 context requested in openWindow.
  ImGui_ImplOpenGL3_Init("#version 130");

  auto clock = std::make_shared<SetClock>();
  auto updater = std::make_shared<ScriptedUpdater>();
  updater->current = UpdateStatus{"downloading", true, "0.5.0", 0.4, false};
  ServiceReply current = connectedReply(*clock);
  DesktopDeps deps;
  deps.clock = clock;
  deps.gate = std::make_shared<Gate>(
      std::vector<ProcessGrant>{{"chrome.exe", 4120}, {"code.exe", 9316}, {"msedge.exe", 11204}});
  // Background tasks run inline on the calling thread, so each ui.background() has finished its
  // work by the time it returns.
  deps.startTask = [](std::function<void()> task) { task(); };
  // Every service call returns `current`, captured by reference, so a later change to it (as the
  // signed-out scene makes) is what the next poll receives.
  deps.serviceCall = [&current](const Context&, const ServiceRequest&) -> Result<ServiceReply> {
    return current;
  };
  deps.loadJob = [&](const Context&, const std::filesystem::path&) -> Result<LoadOutcome> {
    LoadOutcome o;
    o.config.connection_mode = "vpn";
    o.config.endpoint = "https://gateway.example";
    o.config.identity_email = "li.na@example.com";
    o.config.access_file = "access.json";
    o.connection = std::make_shared<Client>();
    o.updater = updater;
    return o;
  };
  // Loads the configuration, then runs background work twice with the clock moved forward one poll
  // period in between, so a second status poll is due before any frame is drawn.
  WindowUI ui(std::move(deps), "bench-conf.json", false);
  ui.loadConfig();
  ui.background();
  clock->now_ += kStatusPollPeriod;
  ui.background();

  // One full frame of the real window: events, a new ImGui frame, the UI's frame function, render,
  // clear, draw, swap and glFinish, the same steps for every measured scene.
  const auto draw = [&] {
    glfwPollEvents();
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    frame(ui, *fonts);
    ImGui::Render();
    int width = 0;
    int height = 0;
    glfwGetFramebufferSize(window, &width, &height);
    glViewport(0, 0, width, height);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window);
    glFinish();
  };
  // The first frame is drawn before the window is shown, and the time is taken right after it, so
  // the start figure ends with that frame complete.
  draw();
  const double firstFrame = millisSince(started);
  const double firstFrameProcessor = processorMillis();
  glfwShowWindow(window);

  std::printf(
      "start to first frame (window, fonts, toolkit, one frame): %.1f ms, processor time %.1f ms\n",
      firstFrame, firstFrameProcessor);
  // The atlas is reported at one byte per pixel (alpha) and four (RGBA); a 1024 x 1024 atlas would
  // print 1024 KiB and 4096 KiB.
  std::printf("font atlas: %d x %d, %d KiB as alpha (%d KiB as RGBA before upload)\n", atlasWidth,
              atlasHeight, atlasWidth * atlasHeight / 1024, atlasWidth * atlasHeight * 4 / 1024);

  std::vector<double> empty;
  // The baseline for the ratio: empty frames in the same window, the same number of rounds, taken
  // in this run.
  for (int i = 0; i < rounds; ++i) {
    const Steady::time_point t = Steady::now();
    glfwPollEvents();
    clearAndSwap(window);
    empty.push_back(millisSince(t));
  }
  const double emptyMs = median(empty);
  std::printf("%-40s %8.3f ms\n", "empty frame (clear and swap)", emptyMs);

  struct Scene {
    std::string_view name;
    std::function<void()> arrange;
  };
  // Scenes are arranged and measured in this order; the last one changes `current` and the clock
  // for good, so it has to come after the connected scenes.
  const std::vector<Scene> scenes{
      {"connection, connected", [&] { ui.tab = 0; }},
      {"usage, two budgets", [&] { ui.tab = 2; }},
      {"settings, update and grants",
       [&] {
         ui.tab = 3;
         ui.showAdvanced = true;
       }},
      {"connection, signed out",
       [&] {
         // The service now replies idle, unprotected and with no view; the clock moves one poll
         // period so a poll is due, and background runs twice so the window takes in the new state
         // before it is drawn.
         current.state = "idle";
         current.is_protected = false;
         current.view.reset();
         clock->now_ += kStatusPollPeriod;
         ui.background();
         ui.background();
         ui.tab = 0;
       }},
  };
  double busiest = 0;
  std::string_view busiestName;
  for (const Scene& scene : scenes) {
    scene.arrange();
    // Three unmeasured frames first, so layout done on the first frames after a page change stays
    // out of the timings.
    for (int i = 0; i < 3; ++i) {
      draw();  // the layout settles
    }
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
      const Steady::time_point t = Steady::now();
      draw();
      times.push_back(millisSince(t));
    }
    const double ms = median(times);
    std::printf("%-40s %8.3f ms\n", std::string(scene.name).c_str(), ms);
    // A strictly greater time is needed to replace the busiest, so on a tie the earlier scene is
    // kept.
    if (ms > busiest) {
      busiest = ms;
      busiestName = scene.name;
    }
  }
  std::printf("busiest page: %s, %.3f ms a frame\n", std::string(busiestName).c_str(), busiest);
  // The busiest page's median frame divided by the empty frame's median; 2.0 would mean the page
  // doubles the cost of a bare clear and swap.
  std::printf("ratio=%.2f\n", busiest / emptyMs);

  // The UI shuts down first, then the ImGui backends before the ImGui context, and the window
  // before GLFW itself.
  ui.shutdown();
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(window);
  glfwTerminate();
  return 0;
}

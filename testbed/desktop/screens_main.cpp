// desktop-screens: draws the desktop client's window in the states worth
// reviewing, against a scripted service and fake updater, proxy and grants
// (VPN mode), then a scripted gateway session (proxy mode),
// and writes one PNG per page, state and colour set into a directory.
// Needs a display (scripts/screenshots starts Xvfb). Never shipped.
//
//   desktop-screens <output directory>

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>
#include <stb_image_write.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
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

// A gateway client whose fields the scenes change between screenshots: valid for sessionValid,
// unavailable to simulate an outage, and refresh for what a refresh returns.
class Client final : public GatewayClient {
 public:
  [[nodiscard]] bool sessionValid() const override { return valid; }
  void close() override {}
  Status logout(const Context&) override { return {}; }
  // Proxy mode: the routes and budgets the gateway would send, or the
  // scripted outage.
  Result<SessionRefresh> refreshSession(const Context&, SessionUpkeep, std::string_view) override {
    if (unavailable) {
      return fail(Code::Unavailable);
    }
    return refresh;
  }
  bool valid = false;
  bool unavailable = false;
  SessionRefresh refresh;
};

// A local proxy with fixed loopback addresses that does nothing when closed.
class Proxy final : public LocalProxy {
 public:
  [[nodiscard]] std::vector<std::string> addresses() const override {
    return {"127.0.0.1:18080", "[::1]:18080"};
  }
  void close() override {}
};

// Builds a service reply carrying just a state, its protected flag and an optional error text.
ServiceReply stateReply(std::string state, bool isProtected, std::string error = "") {
  ServiceReply r;
  r.state = std::move(state);
  r.is_protected = isProtected;
  r.error = std::move(error);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: desktop-screens <output directory>\n";
    return 2;
  }
  const std::filesystem::path out = argv[1];
  // This overload throws if the directory cannot be created.
  std::filesystem::create_directories(out);
  if (glfwInit() == GLFW_FALSE) {
    std::cerr << "desktop-screens: no display\n";
    return 1;
  }
  // An OpenGL 3.0 context, matching the "#version 130" shaders given to the renderer below.
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  GLFWwindow* window = glfwCreateWindow(kWindowWidth, kWindowHeight, "D~U~Z", nullptr, nullptr);
  if (window == nullptr) {
    std::cerr << "desktop-screens: no window\n";
    return 1;
  }
  glfwMakeContextCurrent(window);
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  // With no ini file, ImGui neither loads nor saves window layout, so every run draws the same
  // way.
  io.IniFilename = nullptr;
  const auto source = systemChineseFont();
  if (!source) {
    std::cerr << "desktop-screens: no Chinese UI font\n";
    return 1;
  }
  auto fonts = loadViewFonts(*io.Fonts, *source, 1.0F);
  if (!fonts) {
    std::cerr << "desktop-screens: " << fonts.error().text() << "\n";
    return 1;
  }
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  ImGui_ImplOpenGL3_Init("#version 130");

  auto clock = std::make_shared<SetClock>();
  auto client = std::make_shared<Client>();
  auto updater = std::make_shared<ScriptedUpdater>();
  ServiceReply current = stateReply("idle", false);
  std::string mode = "vpn";
  DesktopDeps deps;
  deps.startProxy = [](GatewayClient&, const std::shared_ptr<ProcessGate>&,
                       const Config&) -> Result<std::shared_ptr<LocalProxy>> {
    return std::make_shared<Proxy>();
  };
  deps.clock = clock;
  deps.gate =
      std::make_shared<Gate>(std::vector<ProcessGrant>{{"chrome.exe", 4120}, {"code.exe", 9316}});
  // Tasks run inline, so background work has finished before the next step.
  deps.startTask = [](std::function<void()> task) { task(); };
  // The reply is read by reference at each call, so a scene changes what the service reports by
  // assigning to current.
  deps.serviceCall = [&current](const Context&, const ServiceRequest&) -> Result<ServiceReply> {
    return current;
  };
  // mode is read when a load runs, so setting it and calling loadConfig again switches the window
  // to proxy mode.
  deps.loadJob = [&](const Context&, const std::filesystem::path&) -> Result<LoadOutcome> {
    LoadOutcome o;
    o.config.connection_mode = mode;
    o.config.endpoint = "https://gateway.example";
    o.config.identity_email = "li.na@example.com";
    o.config.access_file = "access.json";
    o.connection = client;
    o.updater = updater;
    return o;
  };
  WindowUI ui(std::move(deps), out / "conf.json", false);
  ui.loadConfig();
  ui.background();

  // Draws one scene in light then dark colours and runs arrange before each, so arrange runs twice
  // per scene. State that a scene leaves behind carries into the next scene.
  const auto shoot = [&](const std::string& name, const std::function<void()>& arrange) {
    for (const bool dark : {false, true}) {
      arrange();
      clock->now_ += std::chrono::seconds(2);
      ui.background();  // asks for the status
      ui.background();  // takes the reply
      ui.dark = dark;
      std::vector<unsigned char> pixels;
      int width = 0;
      int height = 0;
      // Three frames are drawn and only the last is read back, after the two earlier frames have
      // let the layout settle.
      for (int i = 0; i < 3; ++i) {
        glfwPollEvents();
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
        frame(ui, *fonts);
        ImGui::Render();
        glfwGetFramebufferSize(window, &width, &height);
        glViewport(0, 0, width, height);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        if (i == 2) {
          // Four bytes per RGBA pixel, so an 800 by 600 framebuffer needs 1,920,000 bytes.
          pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
          // Alignment 1 packs the rows tightly, matching the stride of width * 4 given to the PNG
          // writer.
          glPixelStorei(GL_PACK_ALIGNMENT, 1);
          glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        }
        glfwSwapBuffers(window);
      }
      const std::filesystem::path file = out / (name + (dark ? "-dark.png" : "-light.png"));
      // OpenGL returns rows bottom to top, so the image is flipped to be written top to bottom.
      stbi_flip_vertically_on_write(1);
      if (stbi_write_png(file.c_str(), width, height, 4, pixels.data(), width * 4) == 0) {
        std::cerr << "desktop-screens: cannot write " << file << "\n";
        std::exit(1);
      }
      std::cout << file.string() << "\n";
    }
  };

  shoot("connection-signed-out", [&] {
    current = stateReply("idle", false);
    ui.tab = 0;
  });
  shoot("connection-connecting", [&] { current = stateReply("connecting", true); });
  shoot("connection-connected", [&] { current = connectedReply(*clock); });
  // This scene keeps the connected reply set by the previous one and only changes the tab.
  shoot("usage-connected", [&] { ui.tab = 2; });
  shoot("connection-blocked", [&] {
    current = stateReply("blocked", true, "网络保护尚未恢复，请重试断开或联系管理员。");
    ui.tab = 0;
  });
  shoot("connection-service-unavailable", [&] { current = stateReply("unknown", false); });
  shoot("settings-update-available", [&] {
    current = stateReply("idle", false);
    // These updater states show up on the settings tab, which is selected here.
    updater->current = UpdateStatus{"available", true, "0.5.0", 0, false};
    ui.tab = 3;
  });
  shoot("settings-grants", [&] {
    current = connectedReply(*clock);
    updater->current = UpdateStatus{"downloading", true, "0.5.0", 0.4, false};
    client->valid = true;
    ui.proxy = std::make_shared<Proxy>();
    ui.showAdvanced = true;
  });

  // Proxy mode: the same window after a load of a proxy-mode configuration,
  // signed in on a session that is still valid.
  mode = "proxy";
  // Undoes what the VPN scenes changed before the configuration is reloaded in proxy mode.
  client->valid = false;
  ui.proxy.reset();
  ui.showAdvanced = false;
  updater->current = UpdateStatus{};
  ui.loadConfig();
  ui.background();
  shoot("proxy-signed-out", [&] { ui.tab = 0; });
  const auto route = [&](std::string region, std::string endpoint, bool enabled) {
    Route r;
    r.id = region;
    r.region = std::move(region);
    r.endpoint = std::move(endpoint);
    r.modes = {"proxy"};
    r.enabled = enabled;
    r.expires = Time::fromSystem(clock->now() + std::chrono::hours(2));
    return r;
  };
  // Three routes, the third disabled, each expiring two hours after the scripted clock.
  client->refresh.network.routes = {route("东京", "https://gateway.example", true),
                                    route("新加坡", "https://sg.gateway.example", true),
                                    route("法兰克福", "https://fra.gateway.example", false)};
  // Reuses the usage from the connected reply and relabels each budget for proxy mode.
  client->refresh.budgets = *connectedReply(*clock).view->usage;
  for (Budget& b : client->refresh.budgets) {
    b.mode = "proxy";
  }
  shoot("proxy-connected", [&] {
    // Connects only on the first pass; on the dark pass the proxy already exists, so the same
    // connection is shown again.
    if (!ui.proxy) {
      client->valid = true;
      ui.clicks.connect = true;
      ui.handleActions();
      ui.background();
    }
    ui.tab = 0;
  });
  shoot("proxy-routes", [&] { ui.tab = 1; });
  shoot("proxy-usage", [&] { ui.tab = 2; });
  shoot("proxy-settings-grants", [&] {
    ui.tab = 3;
    ui.showAdvanced = true;
  });
  shoot("proxy-reconnecting", [&] {
    // Refreshes now fail with Code::Unavailable, and the clock moves 5 s on each pass before a
    // background step picks up the outage.
    client->unavailable = true;
    clock->now_ += std::chrono::seconds(5);
    ui.background();
    ui.tab = 0;
  });

  // The window UI is shut down before the ImGui backends and GLFW, which are torn down in the
  // reverse order of setup.
  ui.shutdown();
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(window);
  glfwTerminate();
  return 0;
}

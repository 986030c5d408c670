// vpn: the desktop client.
//
//   vpn [--first-run | --build-info]
//
// One instance runs per user; a second start brings the first window
// forward and ends with 0.

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/password_crypt.hpp"
#include "control/control_transport.hpp"
#include "control/service_protocol.hpp"
#include "desktop/desktop_window.hpp"
#include "desktop/load_job.hpp"
#include "desktop/single_instance.hpp"
#include "desktop/task_group.hpp"
#include "desktop/window_ui.hpp"
#include "feature_links.hpp"
#include "product/build_info.hpp"

namespace {

using namespace veraro;
using namespace veraro::desktop;

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // When handleBuildInfo yields an exit code, the program ends with it before taking the instance
  // lock.
  if (auto code = handleBuildInfo(args, std::cout)) {
    return *code;
  }
  // --first-run counts only as the sole argument; with any other argument present, firstRun stays
  // false.
  const bool firstRun = args.size() == 1 && args[0] == "--first-run";

  // If acquiring the lock fails outright, or another instance already holds it, the program ends
  // with 0.
  auto lock = acquireInstance(kInstanceName);
  if (!lock) {
    showInstanceFailure();
    return 0;
  }
  if (!*lock) {
    (void)activateExistingInstance();
    return 0;
  }

  auto window = createDesktopWindow();
  if (!window) {
    std::cerr << "vpn: " << window.error().text() << "\n";
    return 1;
  }
  DesktopWindow& shown = **window;
  const std::shared_ptr<ControlTransport> transport = makeSystemControlTransport();
  TaskGroup tasks;

  DesktopDeps deps;
  // The lambda captures the transport by shared pointer, so the call keeps it alive wherever deps
  // is moved.
  deps.serviceCall = [transport](const Context& ctx, const ServiceRequest& request) {
    return callVPNService(ctx, request, *transport);
  };
  deps.passwordLogin = identitySignIn();
  deps.crypt = makeSystemPasswordCrypt();
  // All three jobs share one password crypt, and each gets its own updater factory.
  deps.loadJob = makeLoadJob(deps.crypt, clientUpdaters());
  deps.openAccount = makeOpenAccountJob(deps.crypt, clientUpdaters());
  deps.newClient = makeNewClientJob(deps.crypt, clientUpdaters());
  deps.startProxy = proxyStarter();
  deps.gate = processGate();
  // Work started from the UI runs in the task group, which is joined only after the window's run
  // loop ends.
  deps.startTask = [&tasks](std::function<void()> task) { tasks.start(std::move(task)); };
  deps.wake = [&shown] { shown.wake(); };
  deps.closeWindow = [&shown] { shown.close(); };

  // A missing path makes the load job fail with the configuration error.
  std::filesystem::path configPath = defaultConfigPath().value_or(std::filesystem::path{});
  WindowUI ui(std::move(deps), std::move(configPath), firstRun);
  (*lock)->listen([&shown, &ui](InstanceMessage message) {
    if (message == InstanceMessage::Activate) {
      shown.activate();
    } else {
      ui.requestExit();
    }
  });
  ui.loadConfig();
  const Status ran = shown.run(ui);
  lock->reset();  // no message reaches the UI after this
  // Joining here makes every task finish before the window and UI they may use are destroyed.
  tasks.joinAll();
  if (!ran) {
    std::cerr << "vpn: " << ran.error().text() << "\n";
    return 1;
  }
  return 0;
}

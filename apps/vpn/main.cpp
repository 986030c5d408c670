// vpn: the desktop client.
//
//   vpn [--first-run | --build-info]
//
// One instance runs per user; a second start brings the first window
// forward and ends with 0.

#include <cstdlib>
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

// Identity sign-in is not part of this build yet: every sign-in fails with
// the sign-in error, so VPN-mode connects reach the user as that message.
Result<IdentityCredential> identityUnavailable(const Context&, const std::filesystem::path&,
                                               std::string_view, const SecretString&,
                                               std::string_view) {
  return fail(Code::IdentityLogin, "identity sign-in is not available in this build");
}

#ifdef VERARO_TEST_HOOKS
// Test builds only: a stand-in identity issuer from the environment, for the
// window tests against the testbed before the issuer exists there. The
// typed password must equal VERARO_TEST_IDENTITY_PASSWORD; the credential
// is the subject VERARO_TEST_IDENTITY_SUBJECT with "kiv:" and
// VERARO_TEST_IDENTITY_TOKEN.
PasswordLogin testIdentity() {
  const char* subject = std::getenv("VERARO_TEST_IDENTITY_SUBJECT");
  const char* token = std::getenv("VERARO_TEST_IDENTITY_TOKEN");
  const char* password = std::getenv("VERARO_TEST_IDENTITY_PASSWORD");
  if (subject == nullptr || token == nullptr || password == nullptr) {
    return {};
  }
  return [subject = std::string(subject), token = std::string(token),
          expected = SecretString(password)](const Context&, const std::filesystem::path&,
                                             std::string_view account, const SecretString& typed,
                                             std::string_view) -> Result<IdentityCredential> {
    if (typed.view() != expected.view() || account.find('@') == std::string_view::npos) {
      return fail(Code::IdentityPassword, "test identity: wrong password");
    }
    return IdentityCredential{subject, std::string(account), SecretString("kiv:" + token)};
  };
}
#endif

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto code = handleBuildInfo(args, std::cout)) {
    return *code;
  }
  const bool firstRun = args.size() == 1 && args[0] == "--first-run";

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
  deps.serviceCall = [transport](const Context& ctx, const ServiceRequest& request) {
    return callVPNService(ctx, request, *transport);
  };
  deps.passwordLogin = identityUnavailable;
#ifdef VERARO_TEST_HOOKS
  if (PasswordLogin stand_in = testIdentity()) {
    deps.passwordLogin = std::move(stand_in);
  }
#endif
  deps.crypt = makeSystemPasswordCrypt();
  deps.loadJob = makeLoadJob(deps.crypt, clientUpdaters());
  deps.gate = processGate();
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
  tasks.joinAll();
  if (!ran) {
    std::cerr << "vpn: " << ran.error().text() << "\n";
    return 1;
  }
  return 0;
}

// control-devserver: serves the control channel with the real protocol end
// and the real service controller, but with fake sessions, so that the
// control tool can be tried and tested before the real service exists.
// Runs as root until SIGTERM or SIGINT. Never shipped.
//
//   control-devserver -owner SID [-fake-session MODE] [-connect ACCOUNT]
//
// MODE is one of:
//   ok               sessions run until disconnected; disconnect takes 500 ms
//   fail-connect     building a session fails (sign-in refused)
//   fail-disconnect  sessions run, but every disconnect fails
//   slow-disconnect  like ok, but disconnect takes 3 s
// -connect starts a session for ACCOUNT at once, as a connect request from
// the owner would.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/options.hpp"
#include "base/time.hpp"
#include "control/control_transport.hpp"
#include "control/service_protocol.hpp"
#include "service/controller/controller.hpp"

namespace {

using namespace std::chrono_literals;
using veraro::Code;
using veraro::Context;
using veraro::Error;

struct FakeMode {
  bool connectFails = false;
  bool disconnectFails = false;
  std::chrono::milliseconds disconnectTakes = 500ms;
};

std::optional<FakeMode> parseMode(std::string_view word) {
  if (word == "ok") {
    return FakeMode{};
  }
  if (word == "fail-connect") {
    return FakeMode{.connectFails = true, .disconnectFails = false, .disconnectTakes = 500ms};
  }
  if (word == "fail-disconnect") {
    return FakeMode{.connectFails = false, .disconnectFails = true, .disconnectTakes = 500ms};
  }
  if (word == "slow-disconnect") {
    return FakeMode{.connectFails = false, .disconnectFails = false, .disconnectTakes = 3s};
  }
  return std::nullopt;
}

// A session that "connects" at once and holds the network until it is
// disconnected.
class DevSession : public veraro::ServiceSession, public veraro::ServiceViewSource {
 public:
  explicit DevSession(FakeMode mode) : mode_(mode) {}

  veraro::Status disconnect(const Context& ctx) override {
    if (ctx.waitFor(mode_.disconnectTakes)) {
      return veraro::fail(Error(Code::NetworkRecovery, "dev session: disconnect cut short")
                              .wrap(ctx.err().value_or(veraro::contextCanceled())));
    }
    if (mode_.disconnectFails) {
      return veraro::fail(Code::NetworkRecovery, "dev session: restoring the network failed");
    }
    std::cerr << "control-devserver: session disconnected\n";
    return {};
  }

  veraro::Status run(const Context& ctx) override {
    ctx.wait();
    return veraro::fail(ctx.err().value_or(veraro::contextCanceled()));
  }

  veraro::IPServiceStatus serviceStatus() const override {
    return {
        .State = veraro::ServiceState::Connected, .Failure = "", .Attempts = 1, .Protected = true};
  }

  veraro::ServiceView view() const override {
    veraro::ServiceView view;
    view.connected_at = connectedAt_;
    view.updated_at = connectedAt_;
    view.region = "devserver";
    return view;
  }

 private:
  FakeMode mode_;
  veraro::Time connectedAt_ = veraro::Time::now();
};

veraro::ServiceSessionFactory devFactory(FakeMode mode) {
  return [mode](const Context&, const std::string& account, const veraro::SecretString&) {
    veraro::ServiceSessionBuild built;
    if (mode.connectFails) {
      built.error = Error(Code::IdentityPassword, "dev session: sign-in refused");
      return built;
    }
    std::cerr << "control-devserver: session for " << account << " started\n";
    built.session = std::make_shared<DevSession>(mode);
    return built;
  };
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  veraro::OptionParser parser("control-devserver");
  std::string owner;
  std::string modeWord;
  std::string connectAccount;
  parser.addString("owner", &owner, "", "the owner's SID (canonical, not S-1-5-18)");
  parser.addString("fake-session", &modeWord, "ok",
                   "ok, fail-connect, fail-disconnect or slow-disconnect");
  parser.addString("connect", &connectAccount, "", "start a session for this account at once");
  const auto parsed = parser.parse(args);
  if (parsed.outcome == veraro::OptionParser::Outcome::Help) {
    std::cerr << parser.usage();
    return 0;
  }
  const std::optional<FakeMode> mode = parseMode(modeWord);
  if (parsed.outcome == veraro::OptionParser::Outcome::Invalid || !parsed.rest.empty() ||
      owner.empty() || !mode) {
    if (!parsed.problem.empty()) {
      std::cerr << parsed.problem << "\n";
    }
    std::cerr << parser.usage();
    return 2;
  }
  if (::geteuid() != 0) {
    std::cerr << "control-devserver: must run as root\n";
    return 1;
  }

  // Stop signals are taken by one thread only, which cancels the root
  // context; every other thread inherits the blocked mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  if (const int rc = pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr); rc != 0) {
    std::cerr << "control-devserver: " << Error::fromErrno("block signals", rc).text() << "\n";
    return 1;
  }
  const Context root = Context::withCancel(Context::background());
  std::jthread signalWaiter([&] {
    const timespec tick{.tv_sec = 0, .tv_nsec = 100'000'000};
    while (!root.done()) {
      if (const int signal = sigtimedwait(&stopSignals, nullptr, &tick); signal > 0) {
        std::cerr << "control-devserver: stopping on signal " << signal << "\n";
        root.cancel(Error::plain("stop signal"));
      }
    }
  });

  auto controller = veraro::ServiceController::create(root, devFactory(*mode));
  if (!controller) {
    std::cerr << "control-devserver: " << controller.error().text() << "\n";
    root.cancel();
    return 1;
  }
  if (!connectAccount.empty()) {
    veraro::ServiceRequest connect;
    connect.operation = std::string(veraro::kOperationConnect);
    connect.account = connectAccount;
    connect.password = "devserver";
    const veraro::ServiceReply started = (*controller)->handle(root, connect);
    if (veraro::parseServiceState(started.state) != veraro::ServiceState::Connecting) {
      std::cerr << "control-devserver: connect refused: " << started.state << " " << started.error
                << "\n";
      root.cancel();
      return 1;
    }
    // Serve only once the session is built (or has failed), so that the
    // first reply already shows its outcome.
    for (int i = 0; i < 500 && veraro::parseServiceState((*controller)->reply().state) ==
                                   veraro::ServiceState::Connecting;
         ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }

  const std::unique_ptr<veraro::ControlTransport> transport = veraro::makeSystemControlTransport();
  std::cerr << "control-devserver: serving for " << owner << "\n";
  const veraro::Status served = veraro::serveVPNService(
      root, owner,
      [&](const Context& ctx, const veraro::ServiceRequest& request) {
        veraro::ServiceReply reply = (*controller)->handleIPC(ctx, request);
        std::cerr << "control-devserver: " << request.operation << " -> " << reply.state << "\n";
        return reply;
      },
      *transport);
  const bool stoppedBySignal = root.done();
  root.cancel();
  int exitCode = 0;
  if (!stoppedBySignal) {
    std::cerr << "control-devserver: "
              << (served ? std::string("serving ended") : served.error().text()) << "\n";
    exitCode = 1;
  }
  if (auto stopped = (*controller)->waitStopped(Context::background()); !stopped) {
    std::cerr << "control-devserver: " << stopped.error().text() << "\n";
    exitCode = 1;
  }
  return exitCode;
}

// Proxy mode: the desktop runs the gateway session itself. The main button's
// rules, the connect, disconnect, refresh and route jobs, the refresh
// schedule with its back-off, and the end of a connection.

#include <string>
#include <utility>

#include "config/login.hpp"
#include "desktop/formats.hpp"
#include "desktop/window_ui.hpp"
#include "product/messages.hpp"

namespace veraro::desktop {

namespace {

// Builds the error for the base-class defaults below: a GatewayClient that does not override a
// call fails it with Code::Unavailable and names the call.
Error notSupported(std::string_view call) {
  return Error(Code::Unavailable, "this gateway client cannot " + std::string(call));
}

// Signs the client out within its own bound, also when the UI scope has
// already ended.
void signOut(GatewayClient& client, const Clock& clock) {
  // Derived from the background context, not the UI scope, so a cancelled connect still reaches
  // the gateway. The logout's result is ignored, and the limited context is cancelled once the
  // logout returns.
  const Context limited = clock.withTimeout(Context::background(), kSignOutLimit);
  (void)client.logout(limited);
  limited.cancel();
}

// What the connect job starts from, taken on the UI task.
struct ConnectRequest {
  // The client the connect starts from; enrollment may replace it inside the job.
  std::shared_ptr<GatewayClient> client;
  std::string user;
  // The password as typed. It is wiped after the job's run ends.
  SecretString typed;
  std::string code;
  RememberPassword remember = RememberPassword::No;
  std::filesystem::path path;
  Config config;
  // True unless the configuration allows the legacy test login. When true, the typed password and
  // code are first exchanged for a credential.
  bool identitySignIn = false;
  // Enrolls when an enrollment endpoint is set but there is no certificate file yet.
  bool enroll = false;
};

}  // namespace

Status GatewayClient::login(const Context&, std::string_view, const SecretString&) {
  return fail(notSupported("sign in"));
}
Status GatewayClient::logout(const Context&) {
  return fail(notSupported("sign out"));
}
Result<SessionRefresh> GatewayClient::refreshSession(const Context&, SessionUpkeep,
                                                     std::string_view) {
  return fail(notSupported("refresh the session"));
}
Result<Config> GatewayClient::routeConfig(const Route&) const {
  return fail(notSupported("choose a route"));
}

// Back-off after failed recoveries: 0 failures give 5 s, 1 gives 2 s, 2 gives 4 s, 3 gives 8 s, 4
// gives 16 s, and 5 or more give 30 s.
Clock::Duration refreshInterval(int recoveryFailures) {
  if (recoveryFailures <= 0) {
    return std::chrono::seconds(5);
  }
  if (recoveryFailures >= 5) {
    return std::chrono::seconds(30);
  }
  return std::chrono::seconds(2) * (1 << (recoveryFailures - 1));
}

bool WindowUI::refreshDue(Clock::TimePoint at) const {
  // lastRefresh is set when a refresh starts, so the interval counts from one start to the next.
  return !busy && proxy && connection && at - lastRefresh >= refreshInterval(recoveryFailures);
}

void WindowUI::refreshSession(Clock::TimePoint at) {
  if (busy || !proxy || !connection) {
    return;
  }
  lastRefresh = at;
  // A cancellable child of the UI scope. proxyConnectAction cancels it to cut a refresh short, and
  // the job uses it instead of its own context.
  refreshScope_ = Context::withCancel(ctx_);
  refreshRunning = true;
  job([client = connection, scope = *refreshScope_](const Context&) {
    JobResult r;
    r.kind = "refresh";
    // Uses Maintain here, unlike the connect's CheckOnly.
    auto refreshed = client->refreshSession(scope, SessionUpkeep::Maintain, "proxy");
    if (!refreshed) {
      r.err = refreshed.error();
      return r;
    }
    r.network = std::move(refreshed->network);
    r.usage = std::move(refreshed->budgets);
    return r;
  });
}

// Only the proxy and the connection state are cleared. The client in connection is kept, so the
// next press can connect again.
void WindowUI::endConnection(std::string_view text) {
  if (proxy) {
    proxy->close();
    proxy.reset();
  }
  connectedAt = {};
  recoveryFailures = 0;
  if (gate) {
    gate->clear();
  }
  status = std::string(text);
  restoreRememberedPassword();
}

void WindowUI::sessionEndedCheck() {
  // Acts only while a proxy runs and the client reports that its session is no longer valid.
  if (connection && proxy && !connection->sessionValid()) {
    endConnection("会话已结束，请重新连接");
    lastError = "会话已结束，请重新连接。";
  }
}

// The cases are tried in order. A running connect is cancelled and its job is left to finish. A
// running refresh is cancelled, the connection ends at once and disconnectPending is noted. Any
// other busy state ignores the press. Without a client, the configuration is loaded. A running
// proxy is disconnected. Otherwise a connect starts.
void WindowUI::proxyConnectAction() {
  if (connectRunning) {
    connectAborted = true;
    status = "正在取消";
    if (connectScope_) {
      connectScope_->cancel();
    }
    return;
  }
  if (busy && refreshRunning) {
    disconnectPending = true;
    if (refreshScope_) {
      refreshScope_->cancel();
    }
    endConnection("已断开");
    return;
  }
  if (busy) {
    return;
  }
  if (!connection) {
    loadConfig();
    return;
  }
  if (proxy) {
    status = "正在断开";
    startDisconnect(ProxyClosing::Close);
    return;
  }
  startConnect();
}

void WindowUI::startDisconnect(ProxyClosing closing) {
  // The proxy is captured only for ProxyClosing::Close. The job closes it before the logout, the
  // logout runs under the job's context, and a logout error becomes the result's error.
  job([client = connection,
       running = closing == ProxyClosing::Close ? proxy : nullptr](const Context& ctx) {
    if (running) {
      running->close();
    }
    JobResult r;
    r.kind = "disconnect";
    if (client) {
      if (auto out = client->logout(ctx); !out) {
        r.err = out.error();
      }
    }
    return r;
  });
}

void WindowUI::startConnect() {
  // With a valid session, the user and password may be empty, and the stored session is resumed.
  const bool valid = sessionValid();
  ConnectRequest in;
  in.user = std::string(trimSpace(username.text()));
  if (!valid && (in.user.empty() || password.empty())) {
    lastError = "请输入账号和密码。";
    tab = 0;
    return;
  }
  in.client = connection;
  in.typed = SecretString(std::string(password.text()));
  in.code = std::string(verificationCode.text());
  // The code and password fields are cleared as soon as they are copied, before the job runs.
  verificationCode.clear();
  password.clear();
  in.remember = remember ? RememberPassword::Yes : RememberPassword::No;
  in.path = configPath;
  in.config = config;
  in.identitySignIn = !config.allow_legacy_test_login;
  in.enroll = !config.enrollment_endpoint.empty() && config.cert_file.empty();

  // connectScope_ is what a second press cancels. The job runs every gateway call under it rather
  // than under its own context.
  connectScope_ = Context::withCancel(ctx_);
  connectRunning = true;
  connectAborted = false;
  status = "正在连接";
  lastError.clear();

  job([in = std::move(in), scope = *connectScope_, deps = deps_](const Context&) mutable {
    JobResult r;
    r.kind = "connect";
    // cell is the client the rest of the run works on: either the existing one or the enrolled
    // one.
    std::shared_ptr<GatewayClient> cell = in.client;
    std::shared_ptr<GatewayClient> enrolled;
    auto run = [&]() -> Status {
      const bool signedIn = cell->sessionValid();
      std::string user = in.user;
      SecretString secret = in.typed;
      if (in.identitySignIn && !signedIn) {
        auto credential = deps.passwordLogin(scope, in.path, user, in.typed, in.code);
        // The verification code is zeroed right after its one use, whatever the outcome.
        secureZero(in.code);
        if (!credential) {
          return fail(credential.error());
        }
        user = credential->account;
        secret = std::move(credential->password);
      }
      if (in.enroll && !signedIn) {
        if (!deps.openAccount) {
          return fail(Code::Config, "device enrollment is not available in this build");
        }
        auto opened = deps.openAccount(scope, in.path, user, secret);
        if (!opened) {
          return fail(opened.error());
        }
        // An enrolled client's connection, updater and config go into the result.
        enrolled = opened->connection;
        cell = enrolled;
        r.connection = enrolled;
        r.updater = std::move(opened->updater);
        r.config = std::move(opened->config);
      }
      if (!cell->sessionValid()) {
        // Checked only when a login is still needed; kMaxUserBytes bounds the name.
        if (user.empty() || user.size() > kMaxUserBytes) {
          return fail(Code::Auth, "the user name must be 1 to 128 bytes long");
        }
        if (auto loggedIn = cell->login(scope, user, secret); !loggedIn) {
          return loggedIn;
        }
        // The password as typed is what is remembered, never a token. With
        // nothing typed (a stored session resumed) the saved login stays.
        if (!in.typed.empty()) {
          if (!deps.crypt) {
            return fail(Code::Config, "no password protection to save the login with");
          }
          if (auto saved = saveLogin(in.path, user, "", in.typed, in.remember, *deps.crypt);
              !saved) {
            return saved;
          }
        }
      }
      // CheckOnly reads the network and budgets without the refresh job's Maintain upkeep.
      auto refreshed = cell->refreshSession(scope, SessionUpkeep::CheckOnly, "proxy");
      if (!refreshed) {
        return fail(refreshed.error());
      }
      r.network = std::move(refreshed->network);
      r.usage = std::move(refreshed->budgets);
      if (!deps.startProxy) {
        return fail(Code::Config, "the local proxy is not available in this build");
      }
      // An enrolled configuration takes precedence over the one the connect started from.
      const Config& used = r.config ? *r.config : in.config;
      auto started = deps.startProxy(*cell, deps.gate, used);
      if (!started) {
        return fail(started.error());
      }
      r.proxy = std::move(*started);
      return {};
    };
    Status outcome = run();
    in.typed.wipe();
    // A cancelled scope turns even a finished run into a failure, so a proxy started just before
    // the cancel is closed below.
    if (scope.done()) {
      outcome = fail(scope.err().value_or(contextCanceled()));
    }
    if (!outcome) {
      r.err = outcome.error();
      if (r.proxy) {
        r.proxy->close();
        r.proxy.reset();
      }
      // On any failure, the client the run used is signed out. An enrolled client is also closed,
      // and its connection, updater and config are dropped from the result.
      signOut(*cell, *deps.clock);
      if (enrolled) {
        enrolled->close();
        r.connection.reset();
        r.updater.reset();
        r.config.reset();
      }
    }
    // Ends the connect scope on success as well as on failure.
    scope.cancel();
    return r;
  });
}

void WindowUI::chooseRoute(std::size_t index) {
  // A job starts only for a route that is selectable now and is not the one already configured.
  if (busy || !connection || index >= network.routes.size() ||
      !routeSelectable(network.routes[index], deps_.clock->nowTime(), config.endpoint)) {
    return;
  }
  // The route's configuration is worked out on the UI task, so its error is shown at once without
  // starting a job.
  auto aimed = connection->routeConfig(network.routes[index]);
  if (!aimed) {
    lastError = std::string(message(aimed.error()));
    return;
  }
  job([make = deps_.newClient, aimed = std::move(*aimed)](const Context& ctx) {
    JobResult r;
    r.kind = "route";
    // The new client is made on the job by deps_.newClient; without it, a route cannot be chosen
    // in this build.
    if (!make) {
      r.err = Error(Code::Config, "route choice is not available in this build");
      return r;
    }
    auto made = make(ctx, aimed);
    if (!made) {
      r.err = made.error();
      return r;
    }
    r.connection = std::move(made->connection);
    r.updater = std::move(made->updater);
    r.config = std::move(made->config);
    return r;
  });
}

// Clean-up after a cancelled connect: sign the client out, and close it when
// the connect had made it.
void WindowUI::startConnectCancelled(std::shared_ptr<GatewayClient> client, ClientOrigin origin) {
  job([client = std::move(client), origin, clock = deps_.clock](const Context&) {
    signOut(*client, *clock);
    // Only a client that the connect itself made is closed; one the UI already had stays open.
    if (origin == ClientOrigin::MadeByConnect) {
      client->close();
    }
    JobResult r;
    r.kind = "connect-cancelled";
    return r;
  });
}

}  // namespace veraro::desktop

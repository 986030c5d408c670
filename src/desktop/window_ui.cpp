/*
 * Runs the desktop window's state: clicks recorded by the views are turned into background jobs,
 * and each job's result comes back through a bounded queue to be applied on the UI side. job()
 * starts at most one task at a time, setting busy, and receive() clears busy for every result kind
 * except a service poll. background() is the per-pass driver: it handles an exit request, drains
 * the queue into receive(), then schedules session refreshes and service polls. All tasks share
 * one cancellable context, so shutdown() releases any worker blocked on a full queue.
 */
#include "desktop/window_ui.hpp"

#include <charconv>
#include <tuple>
#include <utility>

#include "config/login.hpp"
#include "product/messages.hpp"

namespace veraro::desktop {

// Blocks until the queue has room or the context ends; returns false without queuing when
// cancelled, so the caller keeps ownership of what the result holds.
bool ResultQueue::put(const Context& ctx, JobResult result) {
  // Wake this waiter when the scope ends.
  const Context::Registration wake = ctx.onCancel([this] {
    // Locking before notifying keeps the wake from landing between a waiter's predicate check and
    // its sleep.
    std::scoped_lock lock(mu_);
    room_.notify_all();
  });
  std::unique_lock lock(mu_);
  room_.wait(lock, [&] { return ctx.done() || items_.size() < kResultCapacity; });
  if (ctx.done()) {
    return false;
  }
  items_.push_back(std::move(result));
  return true;
}

// Never blocks: an empty queue gives nullopt, and each pop wakes workers waiting in put for room.
std::optional<JobResult> ResultQueue::take() {
  std::scoped_lock lock(mu_);
  if (items_.empty()) {
    return std::nullopt;
  }
  JobResult out = std::move(items_.front());
  items_.pop_front();
  room_.notify_all();
  return out;
}

// ctx_ is a cancellable child of the background context; every job captures it, so one cancel in
// shutdown reaches all running tasks.
WindowUI::WindowUI(DesktopDeps deps, std::filesystem::path path, bool firstRun)
    : configPath(std::move(path)),
      gate(deps.gate),
      autoFirstRun(firstRun),
      deps_(std::move(deps)),
      ctx_(Context::withCancel(Context::background())) {}

WindowUI::~WindowUI() {
  shutdown();
}

// The proxy is closed before the connection it runs over, and the context is cancelled last; the
// pointers are reset so a second call, as from the destructor, skips the closes.
void WindowUI::shutdown() {
  if (proxy) {
    proxy->close();
    proxy.reset();
  }
  if (connection) {
    connection->close();
    connection.reset();
  }
  ctx_.cancel();
}

// The flag is atomic because it may be set off the UI thread; wake prompts a background pass that
// reads it.
void WindowUI::requestExit() {
  exitRequested_.store(true);
  deps_.wake();
}

// A request made while busy is dropped, not queued. The task captures copies of the context, queue
// and wake so it never touches WindowUI.
void WindowUI::job(std::function<JobResult(const Context&)> fn) {
  if (busy) {
    return;
  }
  busy = true;
  deps_.startTask([fn = std::move(fn), ctx = ctx_, results = results_, wake = deps_.wake] {
    JobResult r = fn(ctx);
    std::shared_ptr<GatewayClient> client = r.connection;
    std::shared_ptr<LocalProxy> started = r.proxy;
    // If the result cannot be queued it never reaches receive, so the client and proxy the job
    // opened are closed here instead.
    if (results->put(ctx, std::move(r))) {
      wake();
      return;
    }
    if (client) {
      client->close();
    }
    if (started) {
      started->close();
    }
  });
}

void WindowUI::cancelPoll() {
  if (servicePollCancel) {
    servicePollCancel->cancel();
    servicePollCancel.reset();
  }
}

void WindowUI::loadConfig() {
  // Raising the generation first makes receive ignore any poll result already queued.
  ++servicePollGeneration;
  cancelPoll();
  job([load = deps_.loadJob, path = configPath](const Context& ctx) {
    JobResult r;
    r.kind = "load";
    auto outcome = load(ctx, path);
    if (!outcome) {
      r.err = outcome.error();
      return r;
    }
    r.config = std::move(outcome->config);
    r.connection = std::move(outcome->connection);
    r.updater = std::move(outcome->updater);
    r.password = std::move(outcome->password);
    r.warning = std::move(outcome->warning);
    return r;
  });
}

namespace {
// What the window shows from the state a background pass may change.
std::tuple<std::string, std::string, std::string, bool, bool, bool, Time, Time, std::size_t, int,
           std::string, std::string>
shownState(const WindowUI& ui) {
  // Compared before and after each pass; a field missing here changes without background reporting
  // a redraw.
  return {ui.status,
          ui.lastError,
          ui.serviceState,
          ui.serviceKnown,
          ui.serviceProtected,
          ui.busy,
          ui.connectedAt,
          ui.usageUpdated,
          ui.usage.size(),
          ui.tab,
          std::string(ui.username.text()),
          ui.serviceRegion};
}
}  // namespace

bool WindowUI::background() {
  const auto before = shownState(*this);
  bool changed = false;
  // exchange clears the request so it acts once; in VPN mode the window waits for the service to
  // disconnect.
  if (exitRequested_.exchange(false)) {
    changed = true;
    if (vpnMode()) {
      serviceExitPending = true;
    } else {
      closeFromTray();
    }
  }
  // All finished results are applied before the refresh and poll checks, so those see current
  // state.
  while (auto r = results_->take()) {
    receive(std::move(*r));
  }
  sessionEndedCheck();
  if (refreshDue(now())) {
    refreshSession(now());
  }
  // A pending exit takes precedence over the periodic status poll, which repeats once
  // kStatusPollPeriod has passed since servicePoll.
  if (vpnMode() && !busy) {
    if (serviceExitPending) {
      requestService(kOperationDisconnect);
    } else if (now() - servicePoll >= kStatusPollPeriod) {
      requestService(kOperationStatus);
    }
  }
  return changed || shownState(*this) != before;
}

void WindowUI::closeFromTray() {
  deps_.closeWindow();
}

void WindowUI::receive(JobResult r) {
  // Poll results leave busy untouched; a matching generation is raised so a duplicate of the same
  // poll is dropped.
  if (r.kind == "service-poll") {
    if (r.pollGeneration != servicePollGeneration) {
      return;
    }
    ++servicePollGeneration;
    cancelPoll();
    receiveService(r);
    return;
  }
  busy = false;
  if (r.kind.size() >= 8 && r.kind.starts_with("service-")) {
    receiveService(r);
    return;
  }
  if (r.kind == "connect") {
    connectRunning = false;
    if (connectScope_) {
      connectScope_->cancel();
      connectScope_.reset();
    }
    // The user aborted mid-connect: the new proxy is closed and the cancel goes to the client the
    // job made, else to the current one.
    if (connectAborted) {
      connectAborted = false;
      if (r.proxy) {
        r.proxy->close();
      }
      status = "已取消";
      lastError.clear();
      if (r.connection) {
        startConnectCancelled(r.connection, ClientOrigin::MadeByConnect);
      } else if (connection) {
        startConnectCancelled(connection, ClientOrigin::Current);
      }
      return;
    }
    if (r.err) {
      status = "连接未成功";
    }
  }
  if (r.kind == "refresh") {
    lastRefresh = now();
    refreshRunning = false;
    if (refreshScope_) {
      refreshScope_->cancel();
      refreshScope_.reset();
    }
    if (disconnectPending) {
      disconnectPending = false;
      startDisconnect(ProxyClosing::AlreadyClosed);
      return;
    }
    // An Unavailable error during a live, valid session counts a recovery failure and keeps the
    // connection instead of ending it.
    if (proxy && sessionValid() && r.err && r.err->code() == Code::Unavailable) {
      ++recoveryFailures;
      status = "正在重连";
      lastError.clear();
      return;
    }
  }
  if (r.kind == "disconnect" || (r.kind == "refresh" && r.err)) {
    endConnection("已断开");
  }
  // Failed results stop here; the identity MFA code also asks the login view for verification.
  if (r.err) {
    lastError = std::string(message(*r.err));
    if (r.err->code() == Code::IdentityMFA) {
      verificationRequired = true;
    }
    return;
  }
  // On success the warning replaces any old error, and an empty warning clears it.
  lastError = r.warning;
  // Load and route replace the whole session: old proxy and connection closed, authorised
  // processes cleared, usage and clock reset.
  if (r.kind == "load" || r.kind == "route") {
    if (proxy) {
      proxy->close();
      proxy.reset();
    }
    if (connection) {
      connection->close();
    }
    if (gate) {
      gate->clear();
    }
    connection = std::move(r.connection);
    updater = std::move(r.updater);
    if (r.config) {
      config = std::move(*r.config);
    }
    usage.clear();
    usageUpdated = {};
    connectedAt = {};
    recoveryFailures = 0;
    status = "准备连接";
    tab = 0;
    if (r.kind == "load") {
      username.set(config.allow_legacy_test_login ? config.account : config.identity_email);
      password.set(r.password.view());
      remember = config.remember_password;
      network = {};
      routeButtons = 0;
      // On first run in VPN mode with an access file, the service status is asked for at once.
      if (autoFirstRun && vpnMode() && !config.access_file.empty()) {
        requestService(kOperationStatus);
      }
    }
  }
  if (r.kind == "connect") {
    // The connection is swapped only when the connect job made a new client.
    if (r.connection) {
      if (connection) {
        connection->close();
      }
      connection = std::move(r.connection);
      updater = std::move(r.updater);
      if (r.config) {
        config = std::move(*r.config);
      }
    }
    connectedAt = deps_.clock->nowTime();
    tab = 0;
    proxy = std::move(r.proxy);
    network = r.network.value_or(NetworkConfig{});
    usage = r.usage.value_or(std::vector<Budget>{});
    usageUpdated = deps_.clock->nowTime();
    routeButtons = network.routes.size();
    status = "已连接";
  }
  if (r.kind == "refresh") {
    recoveryFailures = 0;
    if (proxy) {
      status = "已连接";
    }
    if (r.network) {
      network = std::move(*r.network);
    }
    if (r.usage) {
      usage = std::move(*r.usage);
    }
    usageUpdated = deps_.clock->nowTime();
    routeButtons = network.routes.size();
  }
  lastRefresh = now();
}

// Keeps the account saved on disk, falling back to the one in memory, and writes an empty password
// with remembering off.
void WindowUI::rememberUnchecked() {
  std::string account = config.account;
  if (auto stored = decodeConfigFile(configPath)) {
    account = stored->account;
  }
  if (!deps_.crypt ||
      !saveLogin(configPath, account, "", SecretString{}, RememberPassword::No, *deps_.crypt)) {
    lastError = "无法清除已保存的密码，请检查配置目录的写入权限。";
  }
}

void WindowUI::handleActions() {
  // exchange empties the clicks so each one is handled exactly once.
  Clicks c = std::exchange(clicks, Clicks{});
  if (c.remember) {
    remember = *c.remember;
    if (!remember) {
      rememberUnchecked();
    }
  }
  // Only pages 0 to 3 exist; choose and back are read after, so they win when clicked in the same
  // frame.
  if (c.tab && *c.tab >= 0 && *c.tab <= 3) {
    tab = *c.tab;
  }
  if (c.choose) {
    tab = 1;
  }
  if (c.back || c.account) {
    tab = 0;
  }
  if (c.advanced) {
    showAdvanced = !showAdvanced;
  }
  // In VPN mode the early return skips the remaining clicks of this frame.
  if (c.connect) {
    if (vpnMode()) {
      if (!busy) {
        serviceConnectAction();
      }
      return;
    }
    proxyConnectAction();
  }
  if (c.allow && !busy) {
    const std::string_view text = pid.text();
    std::uint32_t value = 0;
    // Base 10 over the whole text: "12a" stops before 'a' and is rejected, and "4294967296"
    // overflows uint32 and sets ec.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) {
      lastError = "请输入需要授权的应用进程 ID。";
    } else if (!gate || !gate->allow(value)) {
      lastError = "无法授权此进程，请确认它正在运行且你有访问权限。";
    } else {
      lastError.clear();
      pid.clear();
    }
  }
  if (c.revoke && gate) {
    gate->clear();
  }
  if (c.refresh && !busy && connection) {
    if (vpnMode()) {
      requestService(kOperationStatus);
    } else {
      refreshSession(now());
    }
  }
  // Each update action calls job, which sets busy, so only the first of check, recover and install
  // runs per frame.
  if (c.check && !busy && updater) {
    job([u = updater](const Context& ctx) {
      JobResult r;
      r.kind = "check";
      if (auto s = u->check(ctx); !s) {
        r.err = s.error();
      }
      return r;
    });
  }
  if (c.recoverUpdate && !busy && updater) {
    job([u = updater](const Context& ctx) {
      JobResult r;
      r.kind = "recover-update";
      if (auto s = u->recover(ctx); !s) {
        r.err = s.error();
      }
      return r;
    });
  }
  if (c.install && !busy && updater) {
    // Installing is refused until the service reports idle; the return also skips a route click.
    if (vpnMode() && !serviceStateIs("idle")) {
      lastError = "请先断开 VPN，再安装更新。";
      return;
    }
    if (proxy) {
      proxy->close();
      proxy.reset();
    }
    status = "更新处理中";
    job([u = updater](const Context& ctx) {
      JobResult r;
      r.kind = "install";
      if (auto s = u->install(ctx); !s) {
        r.err = s.error();
      }
      return r;
    });
  }
  // A route choice is handled last, after every other click.
  if (c.route) {
    chooseRoute(*c.route);
  }
}

}  // namespace veraro::desktop

// The link to the VPN service in VPN mode: what is sent when, with which
// credentials, and how each reply becomes the status line, the message line
// and the main button.

#include <string>
#include <utility>

#include "config/login.hpp"
#include "desktop/window_ui.hpp"
#include "product/messages.hpp"

namespace veraro::desktop {
// Drives the window's exchange with the VPN service. requestService and pollService send requests
// from background tasks, receiveService folds each result into the window's state, and
// connectAction turns that state into the main button's label and enabled flag. A connect request
// trims the account and moves the typed password into a PendingServiceLogin. Unless the legacy
// test login is allowed, it then trades the password through the password login for the account
// and password actually sent. Every poll and every non-status request bumps servicePollGeneration.
// The pending login is saved only when a later reply shows the connected state for the same
// account. trimSpace strips ASCII whitespace and gives an empty view for all-space text.
std::string_view trimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

void WindowUI::requestService(std::string_view operation) {
  if (busy) {
    return;
  }
  // Status requests take the poll path, which has its own time limit and records its generation,
  // instead of the job below.
  if (operation == kOperationStatus) {
    pollService();
    return;
  }
  // The generation is bumped before cancelPoll, so a poll started earlier always carries a smaller
  // number than the current one.
  ++servicePollGeneration;
  cancelPoll();
  ServiceRequest request;
  request.operation = std::string(operation);
  SecretString typedPassword;
  // Only connect reads the form. When the trimmed account or the password is empty, only the
  // message is set and nothing is sent; the password field is left as typed.
  if (operation == kOperationConnect) {
    serviceAuthError = false;
    request.account = std::string(trimSpace(username.text()));
    typedPassword = SecretString(std::string(password.text()));
    if (request.account.empty() || typedPassword.empty()) {
      lastError = "请输入账号和密码。";
      return;
    }
    // The pending login keeps its own copy of the password for saving after a connected reply. Its
    // email stays empty until a sign-in result fills it in receiveService.
    serviceLogin = PendingServiceLogin{request.account, typedPassword, remember, ""};
    password.clear();
  }
  servicePoll = now();
  // The verification code is taken and cleared for every non-status request, not only for connect.
  std::string code(verificationCode.text());
  verificationCode.clear();

  // The choice is made here, on the UI side, so the job never reads config.
  const bool signIn = operation == kOperationConnect && !config.allow_legacy_test_login;
  job([request = std::move(request), typedPassword = std::move(typedPassword),
       code = std::move(code), signIn, path = configPath, login = deps_.passwordLogin,
       call = deps_.serviceCall, clock = deps_.clock](const Context& ctx) mutable {
    JobResult r;
    r.kind = "service-" + request.operation;
    std::string email;
    if (request.operation == kOperationConnect) {
      // With sign-in, the typed account, password and code become the account and password sent to
      // the service. A failed login returns kind "service-login" without any service call, and
      // receiveService treats that kind as an authentication error.
      if (signIn) {
        auto credential = login(ctx, path, request.account, typedPassword, code);
        secureZero(code);
        if (!credential) {
          r.kind = "service-login";
          r.err = credential.error();
          return r;
        }
        request.account = credential->account;
        request.password = credential->password.view();
        email = credential->email;
      } else {
        // With the legacy test login, the typed password goes to the service unchanged.
        request.password = typedPassword.view();
      }
      typedPassword.wipe();
    }
    // The service call runs under kServiceRequestLimit. The limited context is cancelled as soon
    // as the call returns, whether it succeeded or not.
    const Context limited = clock->withTimeout(ctx, kServiceRequestLimit);
    auto reply = call(limited, request);
    limited.cancel();
    // The password sent is zeroed and cleared before the result leaves the job, on both the
    // success and the failure path.
    secureZero(request.password);
    request.password.clear();
    if (reply) {
      r.service = std::move(*reply);
    } else {
      r.err = reply.error();
    }
    // This is the account actually sent; after sign-in it can differ from the typed text.
    // receiveService copies it into the pending login.
    r.loginAccount = request.account;
    r.loginEmail = std::move(email);
    return r;
  });
}

void WindowUI::pollService() {
  // Only one poll runs at a time, and no poll starts while a job is busy.
  if (pollInFlight() || busy) {
    return;
  }
  servicePoll = now();
  const std::uint64_t generation = ++servicePollGeneration;
  const Context limited = deps_.clock->withTimeout(ctx_, kStatusRequestLimit);
  // The limited context is kept in servicePollCancel, so the UI side holds a handle to the running
  // poll.
  servicePollCancel = limited;
  deps_.startTask([limited, generation, ui = ctx_, results = results_, call = deps_.serviceCall,
                   wake = deps_.wake] {
    ServiceRequest request;
    request.operation = std::string(kOperationStatus);
    auto reply = call(limited, request);
    limited.cancel();
    JobResult r;
    r.kind = "service-poll";
    r.pollGeneration = generation;
    if (reply) {
      r.service = std::move(*reply);
    } else {
      r.err = reply.error();
    }
    // The result is dropped once the UI context is done. wake runs only after a result has
    // actually been queued.
    if (!ui.done() && results->put(ui, std::move(r))) {
      wake();
    }
  });
}

void WindowUI::serviceConnectAction() {
  // An unknown state retries a status poll and idle connects. Every other state sends disconnect,
  // and that includes connecting and blocked.
  if (!serviceKnown) {
    requestService(kOperationStatus);
  } else if (serviceState == "idle") {
    requestService(kOperationConnect);
  } else {
    requestService(kOperationDisconnect);
  }
}

void WindowUI::saveServiceLogin(PendingServiceLogin& login, std::string_view replyAccount) {
  // Nothing is saved unless the reply's account equals the pending account. Without deps_.crypt
  // the status stays a Config failure, so the message line reports it. An email selects the
  // identity save.
  if (replyAccount == login.account) {
    const RememberPassword keep = login.remember ? RememberPassword::Yes : RememberPassword::No;
    Status saved = fail(Code::Config, "no secret protection");
    if (deps_.crypt) {
      saved = login.email.empty()
                  ? saveLogin(configPath, login.account, "", login.password, keep, *deps_.crypt)
                  : saveIdentityLogin(configPath, login.account, login.email, login.password, keep,
                                      *deps_.crypt);
    }
    if (!saved) {
      lastError = "已连接，但无法保存登录信息。";
    }
  }
  // The password copy is wiped on every path, saved or not.
  login.password.wipe();
}

void WindowUI::restoreRememberedPassword() {
  auto stored = decodeConfigFile(configPath);
  if (!stored || !deps_.crypt) {
    return;
  }
  const std::string_view shown = username.text();
  // The password field is filled only when the shown name matches the stored account or identity
  // email and the remembered password is not empty.
  if (shown.empty() || (shown != stored->account && shown != stored->identity_email)) {
    return;
  }
  if (auto remembered = rememberedPassword(*stored, *deps_.crypt);
      remembered && !remembered->empty()) {
    password.set(remembered->view());
  }
}

void WindowUI::receiveService(JobResult& r) {
  servicePoll = now();
  // A failed sign-in sets serviceAuthError, so a following idle reply keeps this message. The code
  // field is shown only for Code::IdentityMFA.
  if (r.kind == "service-login" && r.err) {
    serviceAuthError = true;
    serviceLogin.reset();
    status = "未登录";
    lastError = std::string(message(*r.err));
    verificationRequired = r.err->code() == Code::IdentityMFA;
    return;
  }
  // Any other error, or a result without a reply, makes the state unknown, so connectAction offers
  // a retry. Any pending exit is abandoned.
  if (r.err || !r.service) {
    serviceKnown = false;
    serviceLogin.reset();
    serviceExitPending = false;
    status = "服务暂不可用";
    lastError = "无法确认 VPN 服务状态，请重试。原有网络保护不会自动解除。";
    return;
  }
  const ServiceReply& reply = *r.service;
  // After a sign-in, the email becomes the shown username. The pending login follows the signed-in
  // identity that saveServiceLogin compares with reply.account.
  if (!r.loginEmail.empty() && serviceLogin) {
    serviceLogin->account = r.loginAccount;
    serviceLogin->email = r.loginEmail;
    username.set(r.loginEmail);
    verificationRequired = false;
  }
  if (reply.state != "idle") {
    autoFirstRun = false;
  }
  serviceKnown = true;
  serviceState = reply.state;
  serviceProtected = reply.is_protected;
  // The reply's error replaces the message, except when the reply is idle after an authentication
  // error. In that case the login failure stays visible.
  if (!(serviceAuthError && reply.state == "idle")) {
    lastError = reply.error;
  }
  if (!reply.account.empty()) {
    serviceAccount = reply.account;
    if (config.allow_legacy_test_login) {
      username.set(reply.account);
    }
  }
  const std::string& state = reply.state;
  if (state == "idle") {
    status = "准备连接";
    autoFirstRun = false;
    connectedAt = {};
    serviceLogin.reset();
    serviceAccount.clear();
    // After a disconnect reply reaches idle, an empty password field is refilled from the
    // remembered login.
    if (r.kind == "service-disconnect" && password.empty()) {
      restoreRememberedPassword();
    }
  } else if (state == "blocked") {
    status = reply.is_protected ? "网络已保护" : "连接已停止";
    serviceLogin.reset();
  } else if (state == "connected") {
    status = "已连接";
  } else if (state == "connecting") {
    status = "正在连接";
  } else if (state == "recovering") {
    status = "正在重连";
    lastError = "网络暂时中断，正在自动重连。";
  } else if (state == "disconnecting") {
    status = "正在恢复网络";
  } else {
    status = "服务状态待确认";
    serviceKnown = false;
    lastError = "请重试获取 VPN 状态。";
    serviceExitPending = false;
  }
  // View data is applied after the state branches, so it can set connectedAt again after idle
  // cleared it. A missing usage list becomes empty, and the truncation notice overrides any
  // earlier message.
  if (reply.view) {
    connectedAt = reply.view->connected_at;
    usage = reply.view->usage.value_or(std::vector<Budget>{});
    serviceRegion = reply.view->region;
    usageUpdated = reply.view->updated_at;
    if (reply.view->usage_truncated) {
      lastError = "当前显示前 8 项额度。";
    }
  }
  if (state == "connected" && serviceLogin) {
    // The login is moved out and reset before saving, so one pending login is saved at most once.
    // A connected reply with no pending login saves nothing.
    PendingServiceLogin login = std::move(*serviceLogin);
    serviceLogin.reset();
    saveServiceLogin(login, reply.account);
  }
  // While an exit is pending, idle closes the window and disconnecting keeps waiting. Any other
  // state cancels the exit with a message.
  if (serviceExitPending) {
    if (state == "idle") {
      serviceExitPending = false;
      closeFromTray();
    } else if (state != "disconnecting") {
      serviceExitPending = false;
      lastError = "网络尚未恢复，请重试断开后退出。";
    }
  }
}

ConnectAction WindowUI::connectAction() const {
  // In VPN mode the label follows the service state. Connected, recovering and any other unlisted
  // state fall through to disconnect.
  if (vpnMode()) {
    if (busy) {
      return {"正在处理…", false};
    }
    if (!serviceKnown) {
      return {"重试服务", true};
    }
    if (serviceState == "idle") {
      return {"连接", true};
    }
    if (serviceState == "blocked") {
      return {serviceProtected ? "恢复网络" : "返回登录", true};
    }
    if (serviceState == "connecting") {
      return {"取消连接", true};
    }
    if (serviceState == "disconnecting") {
      return {"正在恢复网络…", false};
    }
    return {"断开连接", true};
  }
  // The order matters outside VPN mode. A running connect comes first, then busy work other than a
  // refresh, then an open proxy, then a loaded connection; without any of these the button
  // reloads.
  if (connectRunning) {
    return connectAborted ? ConnectAction{"正在取消…", false} : ConnectAction{"取消连接", true};
  }
  if (busy && !refreshRunning) {
    return status == "正在断开" ? ConnectAction{"正在断开…", false}
                                : ConnectAction{"正在处理…", false};
  }
  if (proxy) {
    return {"断开连接", true};
  }
  if (connection) {
    return {"连接", true};
  }
  return {"重新加载", true};
}

}  // namespace veraro::desktop

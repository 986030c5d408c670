#pragma once

// The desktop's single state record and the rules of the UI task: the
// background jobs and their results, the result dispatch, the per-frame
// input handling, the service link of VPN mode and the exit paths. All of it
// runs on the UI task; other tasks reach it only through the result queue
// and the exit requests.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"
#include "base/time.hpp"
#include "config/config.hpp"
#include "control/service_protocol.hpp"
#include "desktop/desktop_seams.hpp"
#include "gateway/records.hpp"

namespace veraro::desktop {

inline constexpr std::size_t kResultCapacity = 8;
inline constexpr std::chrono::seconds kStatusPollPeriod{2};
inline constexpr std::chrono::seconds kStatusRequestLimit{3};
inline constexpr std::chrono::seconds kServiceRequestLimit{20};
// Sign-out after a failed or cancelled connect gets its own bound, apart
// from the UI scope.
inline constexpr std::chrono::seconds kSignOutLimit{5};
// User names the gateway takes.
inline constexpr std::size_t kMaxUserBytes = 128;

// How long after the last refresh the next one is due, by the number of
// consecutive refreshes that found the gateway unavailable: 5 s while all
// is well, then 2, 4, 8 and 16 s, and 30 s from the fifth failure on.
Clock::Duration refreshInterval(int recoveryFailures);

// A single-line editor's text in a fixed buffer that the toolkit edits in
// place; cleared by overwriting with zeros, so a typed password leaves no
// copy behind in freed memory.
template <std::size_t N>
class TextField {
 public:
  TextField() = default;
  TextField(const TextField&) = delete;
  TextField& operator=(const TextField&) = delete;
  ~TextField() { clear(); }

  [[nodiscard]] std::string_view text() const { return {buf_.data(), length()}; }
  [[nodiscard]] bool empty() const { return buf_[0] == '\0'; }
  // Text longer than the field is cut at a UTF-8 character boundary.
  void set(std::string_view text) {
    clear();
    std::size_t n = std::min(text.size(), N - 1);
    while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) {
      --n;
    }
    std::copy_n(text.data(), n, buf_.data());
  }
  void clear() { secureZero(buf_.data(), buf_.size()); }
  char* data() { return buf_.data(); }
  [[nodiscard]] static constexpr std::size_t capacity() { return N; }

 private:
  [[nodiscard]] std::size_t length() const {
    std::size_t n = 0;
    while (n < N && buf_[n] != '\0') {
      ++n;
    }
    return n;
  }
  std::array<char, N> buf_{};
};

// What a background job (or the status poll) hands back.
struct JobResult {
  std::string kind;
  std::optional<Error> err;
  std::shared_ptr<GatewayClient> connection;
  std::shared_ptr<Updater> updater;
  std::shared_ptr<LocalProxy> proxy;
  std::optional<Config> config;
  std::optional<NetworkConfig> network;
  std::optional<std::vector<Budget>> usage;
  SecretString password;
  std::string warning;
  std::optional<ServiceReply> service;
  std::string loginAccount;
  std::string loginEmail;
  std::uint64_t pollGeneration = 0;
};

// The credentials to save once the service reports "connected".
struct PendingServiceLogin {
  std::string account;
  SecretString password;
  bool remember = false;
  std::string email;
};

// Clicks recorded by the views during a frame; handleActions acts on them
// at the start of the next one.
struct Clicks {
  std::optional<int> tab;
  bool choose = false;
  bool back = false;
  bool account = false;
  bool advanced = false;
  bool connect = false;
  bool allow = false;
  bool revoke = false;
  bool refresh = false;
  bool check = false;
  bool recoverUpdate = false;
  bool install = false;
  std::optional<std::size_t> route;
  // The "保存密码" check box changed to this value.
  std::optional<bool> remember;
};

// The main button: its label and whether it takes clicks.
struct ConnectAction {
  std::string_view label;
  bool enabled = false;
  friend bool operator==(const ConnectAction&, const ConnectAction&) = default;
};

// The bounded result queue (capacity 8) between the tasks and the UI task.
class ResultQueue {
 public:
  // Waits for room; false (the result is dropped) when `ctx` ends first.
  bool put(const Context& ctx, JobResult result);
  std::optional<JobResult> take();

 private:
  std::mutex mu_;
  std::condition_variable room_;
  std::deque<JobResult> items_;
};

// Text without leading and trailing ASCII white space.
std::string_view trimSpace(std::string_view text);

class WindowUI {
 public:
  // newUI: the UI scope, an empty result queue, status "准备连接".
  WindowUI(DesktopDeps deps, std::filesystem::path configPath, bool autoFirstRun);
  ~WindowUI();
  WindowUI(const WindowUI&) = delete;
  WindowUI& operator=(const WindowUI&) = delete;

  // The load job.
  void loadConfig();
  // One background pass, run after every window event. True when it
  // changed what the window shows (a status poll that brings nothing new
  // does not).
  bool background();
  // Input handling at the start of a frame.
  void handleActions();
  // The tray's (or the setup message's) exit request, from any task.
  void requestExit();
  // Ends the UI scope: running jobs' late results are dropped.
  void shutdown();

  // Proxy mode: whether a refresh is due at `at`, and starting one.
  [[nodiscard]] bool refreshDue(Clock::TimePoint at) const;
  void refreshSession(Clock::TimePoint at);
  // Ends the proxy-mode connection (the gateway client stays) and shows
  // `text` as the status.
  void endConnection(std::string_view text);

  [[nodiscard]] ConnectAction connectAction() const;
  [[nodiscard]] bool vpnMode() const { return config.connection_mode == "vpn"; }
  [[nodiscard]] bool sessionValid() const { return connection && connection->sessionValid(); }
  [[nodiscard]] bool serviceStateIs(std::string_view state) const {
    return serviceKnown && serviceState == state;
  }
  [[nodiscard]] const Context& scope() const { return ctx_; }
  [[nodiscard]] Clock::TimePoint now() const { return deps_.clock->now(); }
  [[nodiscard]] bool pollInFlight() const { return servicePollCancel.has_value(); }

  // --- state (windowUI) ----------------------------------------------------
  bool busy = false;
  int tab = 0;
  bool showAdvanced = false;
  bool verificationRequired = false;
  bool serviceAuthError = false;
  std::filesystem::path configPath;
  bool remember = false;
  bool dark = false;
  Config config;
  std::shared_ptr<GatewayClient> connection;
  std::shared_ptr<Updater> updater;
  std::shared_ptr<LocalProxy> proxy;
  std::shared_ptr<ProcessGate> gate;
  NetworkConfig network;
  std::vector<Budget> usage;
  std::size_t routeButtons = 0;
  std::string status = "准备连接";
  bool refreshRunning = false;  // refreshCancel
  bool connectRunning = false;  // connectCancel
  bool connectAborted = false;
  bool disconnectPending = false;
  int recoveryFailures = 0;
  Clock::TimePoint lastRefresh{};
  Time usageUpdated;
  Time connectedAt;
  std::string lastError;
  bool serviceKnown = false;
  std::string serviceState;
  bool serviceProtected = false;
  std::string serviceAccount;
  std::string serviceRegion;
  Clock::TimePoint servicePoll{};
  std::optional<Context> servicePollCancel;
  std::uint64_t servicePollGeneration = 0;
  bool serviceExitPending = false;
  std::optional<PendingServiceLogin> serviceLogin;
  bool autoFirstRun = false;

  TextField<256> username;
  TextField<256> password;
  TextField<64> verificationCode;
  TextField<16> pid;

  Clicks clicks;

 private:
  void job(std::function<JobResult(const Context&)> fn);
  void receive(JobResult r);
  void requestService(std::string_view operation);
  void pollService();
  void receiveService(JobResult& r);
  void serviceConnectAction();
  void closeFromTray();
  void rememberUnchecked();
  void saveServiceLogin(PendingServiceLogin& login, std::string_view replyAccount);
  void restoreRememberedPassword();
  void cancelPoll();
  void proxyConnectAction();
  void startConnect();
  // Whether the disconnect job closes the proxy (a disconnect after a
  // cancelled refresh finds it closed already and only signs out).
  enum class ProxyClosing { Close, AlreadyClosed };
  // Whether the client the connect-cancelled job signs out came from the
  // connect job (enrollment), which then closes it too.
  enum class ClientOrigin { Current, MadeByConnect };
  void startDisconnect(ProxyClosing closing);
  void startConnectCancelled(std::shared_ptr<GatewayClient> client, ClientOrigin origin);
  void chooseRoute(std::size_t index);
  void sessionEndedCheck();

  DesktopDeps deps_;
  Context ctx_;
  std::shared_ptr<ResultQueue> results_ = std::make_shared<ResultQueue>();
  std::atomic<bool> exitRequested_{false};
  // The scopes of the running connect and refresh jobs (connectCancel,
  // refreshCancel).
  std::optional<Context> connectScope_;
  std::optional<Context> refreshScope_;
};

}  // namespace veraro::desktop

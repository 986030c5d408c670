// The single instance on Windows: the machine-wide mutex
// "Global\VERARO.Windows.Client.v1" and the registered messages
// "VERARO.Client.Activate.v1" (broadcast by a second start) and
// "VERARO.Setup.Exit.v1" (posted by the installer). The window procedure
// hands both to the handler of the lock (desktop_window_windows.cpp).

#include <windows.h>

#include <mutex>
#include <string>

#include "desktop/single_instance.hpp"
#include "desktop/windows/instance_messages.hpp"

namespace veraro::desktop {
namespace {

// Each byte becomes one wide unit, which is right only for ASCII names.
std::wstring wide(std::string_view text) {
  return std::wstring(text.begin(), text.end());  // the names are ASCII
}

// The handler slot is shared between the lock and any thread delivering messages; both are
// function-local statics guarded by one mutex.
std::mutex& handlerLock() {
  static std::mutex lock;
  return lock;
}
std::function<void(InstanceMessage)>& handlerSlot() {
  static std::function<void(InstanceMessage)> handler;
  return handler;
}

class MutexLock final : public InstanceLock {
 public:
  explicit MutexLock(HANDLE mutex) : mutex_(mutex) {}
  // The handler is cleared before the mutex is closed, so no message reaches a handler once the
  // lock is gone.
  ~MutexLock() override {
    {
      std::scoped_lock hold(handlerLock());
      handlerSlot() = nullptr;
    }
    CloseHandle(mutex_);
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  // A later call replaces the earlier handler.
  void listen(std::function<void(InstanceMessage)> handler) override {
    std::scoped_lock hold(handlerLock());
    handlerSlot() = std::move(handler);
  }

 private:
  HANDLE mutex_;
};

}  // namespace

void deliverInstanceMessage(InstanceMessage message) {
  std::function<void(InstanceMessage)> handler;
  {
    std::scoped_lock hold(handlerLock());
    // The handler is copied under the lock and called outside it, so a handler that calls listen
    // cannot deadlock on the non-recursive mutex.
    handler = handlerSlot();
  }
  if (handler) {
    handler(message);
  }
}

UINT registeredMessage(std::string_view name) {
  return RegisterWindowMessageW(wide(name).c_str());
}

Result<std::unique_ptr<InstanceLock>> acquireInstance(std::string_view name) {
  // Cleared first so the error read right after CreateMutexW belongs to that call.
  SetLastError(ERROR_SUCCESS);
  HANDLE mutex = CreateMutexW(nullptr, FALSE, wide(name).c_str());
  const DWORD error = GetLastError();
  // The name exists, so another instance holds it: the handle is closed and an empty pointer
  // returned, which is not an error.
  if (error == ERROR_ALREADY_EXISTS) {
    if (mutex != nullptr) {
      CloseHandle(mutex);
    }
    return std::unique_ptr<InstanceLock>{};
  }
  if (mutex == nullptr) {
    return fail(Error::fromWindows("CreateMutexW", error));
  }
  return std::make_unique<MutexLock>(mutex);
}

void showInstanceFailure() {
  const std::string text = "VPN 已在其他会话运行，或无法取得启动锁。请先退出已有客户端后重试。";
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wideText(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wideText.data(), n);
  MessageBoxW(nullptr, wideText.c_str(), L"ZEL VPN", MB_ICONERROR);
}

Status activateExistingInstance() {
  const UINT message = registeredMessage(kActivateMessage);
  if (message == 0) {
    return fail(Error::fromWindows("RegisterWindowMessageW", GetLastError()));
  }
  // Twelve broadcasts 100 ms apart keep trying for about 1.2 s, reaching a window that appears
  // within that time.
  for (int i = 0; i < 12; ++i) {
    PostMessageW(HWND_BROADCAST, message, 0, 0);
    Sleep(100);
  }
  return {};
}

Status postInstanceMessage(InstanceMessage message) {
  const UINT number =
      registeredMessage(message == InstanceMessage::Exit ? kSetupExitMessage : kActivateMessage);
  if (number == 0) {
    return fail(Error::fromWindows("RegisterWindowMessageW", GetLastError()));
  }
  // The running client's window is found by its class name; failing to find it is an error.
  HWND window = FindWindowW(kWindowClassName, nullptr);
  if (window == nullptr) {
    return fail(Error::plain("no running client window"));
  }
  if (PostMessageW(window, number, 0, 0) == FALSE) {
    return fail(Error::fromWindows("PostMessageW", GetLastError()));
  }
  return {};
}

}  // namespace veraro::desktop

// The control endpoint on Windows: one local, overlapped, byte-mode named
// pipe instance. The pipe's DACL admits LocalSystem, the Administrators and
// the owner; each request is then checked against the caller's token.

#include <windows.h>
// sddl.h needs the definitions of windows.h first.
#include <sddl.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "control/accounts.hpp"
#include "control/windows/control_pipe.hpp"

namespace veraro::windows_control {
namespace {

constexpr DWORD kPipeBufferSize = 8196;
constexpr DWORD kPipeDefaultTimeoutMs = 5000;
constexpr DWORD kCancelCheckMs = 50;
constexpr char kLocalSystemSID[] = "S-1-5-18";

std::wstring widen(std::string_view ascii) {
  return std::wstring(ascii.begin(), ascii.end());
}

// Waits for the overlapped operation `overlapped` on `handle`. When `ctx`
// ends, or the wait itself fails, the operation is cancelled and waited for
// before returning, so the OVERLAPPED and the buffer are no longer in use.
Status waitOverlapped(const Context& ctx, HANDLE handle, OVERLAPPED& overlapped) {
  for (;;) {
    const DWORD waited = ::WaitForSingleObject(overlapped.hEvent, kCancelCheckMs);
    if (waited == WAIT_OBJECT_0) {
      return {};
    }
    Error error = Error::plain("");
    if (waited == WAIT_TIMEOUT) {
      auto cause = ctx.err();
      if (!cause) {
        continue;
      }
      error = *cause;
    } else {
      error = Error::fromWindows("WaitForSingleObject", ::GetLastError());
    }
    ::CancelIoEx(handle, &overlapped);
    DWORD ignored = 0;
    ::GetOverlappedResult(handle, &overlapped, &ignored, TRUE);
    return fail(std::move(error));
  }
}

enum class PipeDirection { Read, Write };

Result<std::size_t> pipeIO(const Context& ctx, HANDLE pipe, PipeDirection direction, void* data,
                           std::size_t size) {
  const bool writing = direction == PipeDirection::Write;
  if (size == 0) {
    return std::size_t{0};
  }
  if (auto cause = ctx.err()) {
    return fail(*cause);
  }
  // Frames are at most a few KiB; larger requests are served in parts.
  const auto length = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 20));
  UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.valid()) {
    return fail(Error::fromWindows("CreateEventW", ::GetLastError()));
  }
  OVERLAPPED overlapped{};
  overlapped.hEvent = event.get();
  DWORD done = 0;
  BOOL ok = writing ? ::WriteFile(pipe, data, length, &done, &overlapped)
                    : ::ReadFile(pipe, data, length, &done, &overlapped);
  DWORD error = ok ? ERROR_SUCCESS : ::GetLastError();
  if (!ok && error == ERROR_IO_PENDING) {
    if (auto waited = waitOverlapped(ctx, pipe, overlapped); !waited) {
      return fail(waited.error());
    }
    ok = ::GetOverlappedResult(pipe, &overlapped, &done, FALSE);
    error = ok ? ERROR_SUCCESS : ::GetLastError();
  }
  if (!ok) {
    if (error == ERROR_BROKEN_PIPE) {
      return std::size_t{0};  // the other end closed: end of input
    }
    return fail(Error::fromWindows(
        writing ? "WriteFile on the control pipe" : "ReadFile on the control pipe", error));
  }
  return std::size_t{done};
}

class LocalMemory {
 public:
  LocalMemory() = default;
  LocalMemory(const LocalMemory&) = delete;
  LocalMemory& operator=(const LocalMemory&) = delete;
  ~LocalMemory() {
    if (memory_ != nullptr) {
      ::LocalFree(memory_);
    }
  }
  void** out() { return &memory_; }
  [[nodiscard]] void* get() const { return memory_; }

 private:
  void* memory_ = nullptr;
};

class PipeServerConnection final : public ControlServerConnection {
 public:
  explicit PipeServerConnection(HANDLE pipe) : pipe_(pipe) {}
  PipeServerConnection(const PipeServerConnection&) = delete;
  PipeServerConnection& operator=(const PipeServerConnection&) = delete;
  ~PipeServerConnection() override { ::DisconnectNamedPipe(pipe_); }

  Result<std::size_t> read(const Context& ctx, std::span<std::uint8_t> buffer) override {
    return pipeRead(ctx, pipe_, buffer);
  }
  Result<std::size_t> write(const Context& ctx, std::span<const std::uint8_t> data) override {
    return pipeWrite(ctx, pipe_, data);
  }
  Result<CallerIdentity> callerIdentity() override { return pipeCallerIdentity(pipe_); }

 private:
  HANDLE pipe_;  // owned by the listener
};

class PipeListener final : public ControlListener {
 public:
  PipeListener(UniqueHandle pipe, std::unique_ptr<LocalMemory> descriptor)
      : pipe_(std::move(pipe)), descriptor_(std::move(descriptor)) {}

  Result<std::unique_ptr<ControlServerConnection>> accept(const Context& ctx) override {
    if (auto cause = ctx.err()) {
      return fail(*cause);
    }
    UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event.valid()) {
      return fail(Error::fromWindows("CreateEventW", ::GetLastError()));
    }
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();
    if (!::ConnectNamedPipe(pipe_.get(), &overlapped)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_IO_PENDING) {
        if (auto waited = waitOverlapped(ctx, pipe_.get(), overlapped); !waited) {
          return fail(waited.error());
        }
        DWORD ignored = 0;
        if (!::GetOverlappedResult(pipe_.get(), &overlapped, &ignored, FALSE)) {
          return fail(Error::fromWindows("ConnectNamedPipe", ::GetLastError()));
        }
      } else if (error != ERROR_PIPE_CONNECTED && error != ERROR_NO_DATA) {
        // ERROR_PIPE_CONNECTED: a client came before the call. ERROR_NO_DATA:
        // one came and has closed already; its connection ends at once (a
        // read sees the end of input) and is disconnected as any other, so a
        // client that leaves early never ends the serving.
        return fail(Error::fromWindows("ConnectNamedPipe", error));
      }
    }
    return std::make_unique<PipeServerConnection>(pipe_.get());
  }

 private:
  UniqueHandle pipe_;
  std::unique_ptr<LocalMemory> descriptor_;  // the pipe's security descriptor
};

class PipeClientConnection final : public ControlClientConnection {
 public:
  explicit PipeClientConnection(UniqueHandle pipe) : pipe_(std::move(pipe)) {}

  Result<std::size_t> read(const Context& ctx, std::span<std::uint8_t> buffer) override {
    return pipeRead(ctx, pipe_.get(), buffer);
  }
  Result<std::size_t> write(const Context& ctx, std::span<const std::uint8_t> data) override {
    return pipeWrite(ctx, pipe_.get(), data);
  }
  bool serverIsInstalledService() override {
    ULONG pid = 0;
    return ::GetNamedPipeServerProcessId(pipe_.get(), &pid) && installedServicePID(pid);
  }

 private:
  UniqueHandle pipe_;
};

// True when this process runs as LocalSystem.
Status checkRunningAsSystem() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return fail(Error(Code::Denied, "read the service's token")
                    .wrap(Error::fromWindows("OpenProcessToken", ::GetLastError())));
  }
  UniqueHandle token(raw);
  auto user = tokenUserSID(token.get());
  if (!user) {
    return fail(user.error());
  }
  if (*user != kLocalSystemSID) {
    return fail(Code::Denied, "the control pipe must be served by LocalSystem");
  }
  return {};
}

// The owner SID must parse and read back as the same text.
Status checkCanonicalSID(std::string_view text) {
  PSID sid = nullptr;
  if (!::ConvertStringSidToSidA(std::string(text).c_str(), &sid)) {
    return fail(Error(Code::Config, "owner SID")
                    .wrap(Error::fromWindows("ConvertStringSidToSidA", ::GetLastError())));
  }
  auto back = sidText(sid);
  ::LocalFree(sid);
  if (!back || *back != text || text == kLocalSystemSID) {
    return fail(Code::Config, "owner SID \"" + std::string(text) + "\" is not canonical");
  }
  return {};
}

class PipeTransport final : public ControlTransport {
 public:
  Result<std::unique_ptr<ControlListener>> listen(std::string_view ownerSID) override {
    if (auto canonical = checkCanonicalSID(ownerSID); !canonical) {
      return fail(canonical.error());
    }
    if (auto system = checkRunningAsSystem(); !system) {
      return fail(system.error());
    }
    return createControlPipe(ownerSID);
  }

  Result<std::unique_ptr<ControlClientConnection>> connect(const Context& ctx) override {
    if (auto cause = ctx.err()) {
      return fail(*cause);
    }
    // Identification level: the service may learn who we are but cannot act
    // as us.
    UniqueHandle pipe(::CreateFileW(
        pipePath().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (!pipe.valid()) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_PIPE_BUSY) {
        return nullptr;
      }
      return fail(Error::fromWindows("open the control pipe", error));
    }
    return std::make_unique<PipeClientConnection>(std::move(pipe));
  }
};

}  // namespace

std::wstring pipePath() {
  return L"\\\\.\\pipe\\" + widen(kControlEndpointName);
}

Result<std::size_t> pipeRead(const Context& ctx, HANDLE pipe, std::span<std::uint8_t> buffer) {
  return pipeIO(ctx, pipe, PipeDirection::Read, buffer.data(), buffer.size());
}

Result<std::size_t> pipeWrite(const Context& ctx, HANDLE pipe, std::span<const std::uint8_t> data) {
  // WriteFile does not change the buffer; the shared helper takes void*.
  return pipeIO(ctx, pipe, PipeDirection::Write, const_cast<std::uint8_t*>(data.data()),
                data.size());
}

Result<std::unique_ptr<ControlListener>> createControlPipe(std::string_view ownerSID) {
  const std::wstring sddl =
      L"D:P(A;;GA;;;SY)(A;;0x12019B;;;BA)(A;;0x12019B;;;" + widen(ownerSID) + L")";
  auto descriptor = std::make_unique<LocalMemory>();
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              descriptor->out(), nullptr)) {
    return fail(
        Error::fromWindows("build the control pipe's security descriptor", ::GetLastError()));
  }
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof attributes;
  attributes.lpSecurityDescriptor = descriptor->get();
  attributes.bInheritHandle = FALSE;
  UniqueHandle pipe(::CreateNamedPipeW(
      pipePath().c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
      kPipeBufferSize, kPipeBufferSize, kPipeDefaultTimeoutMs, &attributes));
  if (!pipe.valid()) {
    const DWORD error = ::GetLastError();
    return fail(Error::fromWindows("create the control pipe", error));
  }
  return std::make_unique<PipeListener>(std::move(pipe), std::move(descriptor));
}

Result<CallerIdentity> pipeCallerIdentity(HANDLE pipe) {
  // Everything that can be prepared is prepared before impersonating, so the
  // thread acts as the client for as short as possible.
  BYTE admins_buffer[SECURITY_MAX_SID_SIZE];
  DWORD admins_size = sizeof admins_buffer;
  if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins_buffer, &admins_size)) {
    return fail(Error(Code::Denied, "the Administrators SID")
                    .wrap(Error::fromWindows("CreateWellKnownSid", ::GetLastError())));
  }
  if (!::ImpersonateNamedPipeClient(pipe)) {
    return fail(Error(Code::Denied, "identify the control pipe client")
                    .wrap(Error::fromWindows("ImpersonateNamedPipeClient", ::GetLastError())));
  }
  // From here until RevertToSelf this thread acts as the client. The token
  // is opened as the service itself (OpenAsSelf).
  Result<CallerIdentity> identity = fail(Code::Denied, "identify the control pipe client");
  HANDLE raw_token = nullptr;
  if (::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &raw_token)) {
    UniqueHandle token(raw_token);
    auto user = tokenUserSID(token.get());
    BOOL member = FALSE;
    if (!user) {
      identity = fail(user.error());
    } else if (!::CheckTokenMembership(token.get(), admins_buffer, &member)) {
      identity = fail(Error(Code::Denied, "identify the control pipe client")
                          .wrap(Error::fromWindows("CheckTokenMembership", ::GetLastError())));
    } else {
      identity = CallerIdentity{std::move(*user), member != FALSE};
    }
  } else {
    identity = fail(Error(Code::Denied, "identify the control pipe client")
                        .wrap(Error::fromWindows("OpenThreadToken", ::GetLastError())));
  }
  if (!::RevertToSelf()) {
    // Never go on under the caller's identity.
    ::TerminateProcess(::GetCurrentProcess(), ERROR_ACCESS_DENIED);
    std::abort();
  }
  return identity;
}

}  // namespace veraro::windows_control

namespace veraro {

std::unique_ptr<ControlTransport> makeSystemControlTransport() {
  return std::make_unique<windows_control::PipeTransport>();
}

}  // namespace veraro

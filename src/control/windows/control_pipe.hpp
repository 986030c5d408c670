#pragma once

// The control pipe's Windows pieces, shared by the transport, the account
// queries and their tests.

#include <windows.h>

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "control/control_transport.hpp"

namespace veraro::windows_control {

// Owns a kernel handle (CloseHandle).
class UniqueHandle {
 public:
  explicit UniqueHandle(HANDLE handle = nullptr) : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  [[nodiscard]] HANDLE get() const { return handle_; }
  [[nodiscard]] bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE out = handle_;
    handle_ = nullptr;
    return out;
  }
  void reset(HANDLE handle = nullptr) {
    if (valid()) {
      ::CloseHandle(handle_);
    }
    handle_ = handle;
  }

 private:
  HANDLE handle_;
};

// L"\\.\pipe\VERARO.Control.v1".
std::wstring pipePath();

// One overlapped read or write on `pipe`, cancelled when `ctx` ends (checked
// every 50 ms). A zero-byte request returns at once; a broken pipe is end of
// input (0 bytes).
Result<std::size_t> pipeRead(const Context& ctx, HANDLE pipe, std::span<std::uint8_t> buffer);
Result<std::size_t> pipeWrite(const Context& ctx, HANDLE pipe, std::span<const std::uint8_t> data);

// Creates the one pipe instance with the security descriptor for `ownerSID`
// and returns the listener that serves it; creation fails when the name
// exists. Does not check who this process runs as (listen() does that first).
Result<std::unique_ptr<ControlListener>> createControlPipe(std::string_view ownerSID);

// Who is connected to the server end of `pipe`: impersonates the client on
// the calling thread, reads the token, and reverts (ending the process if
// reverting fails). Failures are Code::Denied.
Result<CallerIdentity> pipeCallerIdentity(HANDLE pipe);

// The canonical text of a SID, and the user SID of a token.
Result<std::string> sidText(PSID sid);
Result<std::string> tokenUserSID(HANDLE token);

}  // namespace veraro::windows_control

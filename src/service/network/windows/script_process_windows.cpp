// The network script's process: CreateProcessW without a window, the three
// standard streams on anonymous pipes that only the child inherits, both
// output pipes read at the same time on threads of their own while the
// input is written, then the exit code.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include "service/network/windows/script_process_windows.hpp"

#include <windows.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/windows_command_line.hpp"

namespace veraro {
namespace {

std::wstring widen(std::string_view text) {
  if (text.empty()) {
    return {};
  }
  const int size =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
  if (size > 0) {
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                          size);
  }
  return wide;
}

// A handle closed once, on destruction or on request.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
  OwnedHandle(OwnedHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { close(); }

  [[nodiscard]] HANDLE get() const { return handle_; }
  void close() {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) {
      ::CloseHandle(handle_);
    }
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

struct Pipe {
  OwnedHandle read;
  OwnedHandle write;
};

// A pipe whose `child_end` (the read end for input, the write end for
// output) can be inherited; the parent's end cannot.
enum class ChildEnd { Read, Write };

Result<Pipe> makePipe(ChildEnd child_end) {
  SECURITY_ATTRIBUTES inheritable{};
  inheritable.nLength = sizeof inheritable;
  inheritable.bInheritHandle = TRUE;
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (::CreatePipe(&read, &write, &inheritable, 0) == 0) {
    return fail(Error::fromWindows("CreatePipe", ::GetLastError()));
  }
  Pipe pipe{OwnedHandle(read), OwnedHandle(write)};
  HANDLE parent_end = child_end == ChildEnd::Read ? write : read;
  if (::SetHandleInformation(parent_end, HANDLE_FLAG_INHERIT, 0) == 0) {
    return fail(Error::fromWindows("SetHandleInformation", ::GetLastError()));
  }
  return pipe;
}

// Reads `pipe` to its end into `sink`. When the sink refuses a write, the
// pipe is closed, so that the child's further writes fail instead of
// blocking, and the refusal is kept.
void drain(OwnedHandle pipe, LimitedNetworkOutput& sink, std::optional<Error>& failure) {
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    DWORD got = 0;
    if (::ReadFile(pipe.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) ==
        0) {
      const DWORD error = ::GetLastError();
      if (error != ERROR_BROKEN_PIPE) {
        failure = Error::fromWindows("ReadFile", error);
      }
      return;
    }
    if (got == 0) {
      continue;
    }
    if (auto written = sink.write(std::string_view(buffer.data(), got)); !written) {
      failure = written.error();
      return;
    }
  }
}

// Writes the whole input; a child that ends or closes its input early is
// not a failure of the run (its exit code tells).
Status feed(HANDLE pipe, std::string_view input) {
  while (!input.empty()) {
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(input.size(), 64 * 1024));
    DWORD written = 0;
    if (::WriteFile(pipe, input.data(), chunk, &written, nullptr) == 0) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA) {
        return {};
      }
      return fail(Error::fromWindows("WriteFile", error));
    }
    input.remove_prefix(written);
  }
  return {};
}

// The attribute list that limits inheritance to the child's three handles,
// so that handles other threads open meanwhile stay in this process.
class InheritList {
 public:
  Status init(std::array<HANDLE, 3>& handles) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (::InitializeProcThreadAttributeList(list_, 1, 0, &size) == 0) {
      list_ = nullptr;
      return fail(Error::fromWindows("InitializeProcThreadAttributeList", ::GetLastError()));
    }
    if (::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                    handles.size() * sizeof(HANDLE), nullptr, nullptr) == 0) {
      return fail(Error::fromWindows("UpdateProcThreadAttribute", ::GetLastError()));
    }
    return {};
  }
  InheritList() = default;
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
  ~InheritList() {
    if (list_ != nullptr) {
      ::DeleteProcThreadAttributeList(list_);
    }
  }
  [[nodiscard]] LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

class SystemScriptProcess final : public ScriptProcess {
 public:
  Result<std::uint32_t> run(const std::filesystem::path& program,
                            std::span<const std::string> arguments, std::string_view input,
                            LimitedNetworkOutput& output, LimitedNetworkOutput& error) override {
    auto in = makePipe(ChildEnd::Read);
    if (!in) {
      return fail(in.error());
    }
    auto out = makePipe(ChildEnd::Write);
    if (!out) {
      return fail(out.error());
    }
    auto err = makePipe(ChildEnd::Write);
    if (!err) {
      return fail(err.error());
    }

    std::array<HANDLE, 3> inherited = {in->read.get(), out->write.get(), err->write.get()};
    InheritList inherit;
    if (auto status = inherit.init(inherited); !status) {
      return fail(status.error());
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = in->read.get();
    startup.StartupInfo.hStdOutput = out->write.get();
    startup.StartupInfo.hStdError = err->write.get();
    startup.lpAttributeList = inherit.get();

    std::vector<std::wstring> wide_arguments;
    wide_arguments.reserve(arguments.size());
    for (const std::string& argument : arguments) {
      wide_arguments.push_back(widen(argument));
    }
    std::wstring command_line = windowsCommandLine(program.native(), wide_arguments);
    PROCESS_INFORMATION started{};
    if (::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                         CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                         &startup.StartupInfo, &started) == 0) {
      return fail(
          Error::fromWindows("CreateProcessW " + std::string(program.string()), ::GetLastError()));
    }
    OwnedHandle process(started.hProcess);
    OwnedHandle thread(started.hThread);
    // Only the child holds these ends now: the outputs end when it does.
    in->read.close();
    out->write.close();
    err->write.close();

    std::optional<Error> output_failure;
    std::optional<Error> error_failure;
    std::thread output_reader(drain, std::move(out->read), std::ref(output),
                              std::ref(output_failure));
    std::thread error_reader(drain, std::move(err->read), std::ref(error), std::ref(error_failure));
    const Status fed = feed(in->write.get(), input);
    in->write.close();
    output_reader.join();
    error_reader.join();

    DWORD exit_code = 0;
    const bool waited = ::WaitForSingleObject(process.get(), INFINITE) == WAIT_OBJECT_0 &&
                        ::GetExitCodeProcess(process.get(), &exit_code) != 0;
    const DWORD wait_error = waited ? ERROR_SUCCESS : ::GetLastError();
    if (output_failure) {
      return fail(*output_failure);
    }
    if (error_failure) {
      return fail(*error_failure);
    }
    if (!fed) {
      return fail(fed.error());
    }
    if (!waited) {
      return fail(Error::fromWindows("wait for the script", wait_error));
    }
    return static_cast<std::uint32_t>(exit_code);
  }
};

}  // namespace

std::unique_ptr<ScriptProcess> makeSystemScriptProcess() {
  return std::make_unique<SystemScriptProcess>();
}

}  // namespace veraro

// desktop-message: posts a window message to every top-level window of each
// running vpn.exe, for the window tests under Wine. Windows only; a test
// helper, never shipped.
//
//   desktop-message.exe exit    the installer's exit request: registers
//                               "VERARO.Setup.Exit.v1", posts it with both
//                               parameters zero, then checks every 100 ms
//                               for at most 8 s whether the clients ended
//                               (exit code 0 when all did or none ran, 1
//                               when one still runs)
//   desktop-message.exe close   WM_CLOSE, as the window's close button
//
// Exit code 2: bad arguments or the message could not be registered.

#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <cwchar>
#include <iostream>
#include <string>
#include <vector>

#include "desktop/single_instance.hpp"

namespace {

struct Target {
  DWORD pid = 0;
  HANDLE process = nullptr;
  int posted = 0;
};

std::vector<Target> clients() {
  std::vector<Target> out;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    return out;
  }
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more != FALSE;
       more = Process32NextW(snapshot, &entry)) {
    if (_wcsicmp(entry.szExeFile, L"vpn.exe") == 0) {
      HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, entry.th32ProcessID);
      if (process != nullptr) {
        out.push_back({entry.th32ProcessID, process, 0});
      }
    }
  }
  CloseHandle(snapshot);
  return out;
}

struct Posting {
  std::vector<Target>* targets;
  UINT message;
};

BOOL CALLBACK postToWindow(HWND window, LPARAM data) {
  auto* posting = reinterpret_cast<Posting*>(data);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  for (Target& target : *posting->targets) {
    if (target.pid == owner && PostMessageW(window, posting->message, 0, 0) != FALSE) {
      ++target.posted;
    }
  }
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc == 2 ? argv[1] : "";
  if (command != "exit" && command != "close") {
    std::cerr << "usage: desktop-message.exe exit|close\n";
    return 2;
  }
  UINT message = WM_CLOSE;
  if (command == "exit") {
    const std::wstring name(veraro::desktop::kSetupExitMessage.begin(),
                            veraro::desktop::kSetupExitMessage.end());
    message = RegisterWindowMessageW(name.c_str());
    if (message == 0) {
      std::cerr << "desktop-message: cannot register the exit message\n";
      return 2;
    }
  }
  std::vector<Target> targets = clients();
  Posting posting{&targets, message};
  EnumWindows(postToWindow, reinterpret_cast<LPARAM>(&posting));
  for (const Target& target : targets) {
    std::cout << "vpn.exe " << target.pid << ": posted to " << target.posted << " window(s)\n";
  }
  if (command == "close") {
    for (const Target& target : targets) {
      CloseHandle(target.process);
    }
    return 0;
  }
  int running = 0;
  for (int i = 0; i <= 80; ++i) {
    running = 0;
    for (const Target& target : targets) {
      if (WaitForSingleObject(target.process, 0) == WAIT_TIMEOUT) {
        ++running;
      }
    }
    if (running == 0) {
      break;
    }
    Sleep(100);
  }
  for (const Target& target : targets) {
    DWORD code = 0;
    if (GetExitCodeProcess(target.process, &code) != FALSE && code != STILL_ACTIVE) {
      std::cout << "vpn.exe " << target.pid << ": ended with " << code << "\n";
    }
    CloseHandle(target.process);
  }
  if (running > 0) {
    std::cerr << "desktop-message: " << running << " client(s) still running after 8 s\n";
    return 1;
  }
  return 0;
}

// The Windows window: a Win32 window drawn with Direct3D 11 and the
// toolkit's Win32 and Direct3D 11 backends, with the notification-area icon
// (Shell_NotifyIconW: its menu, its tip) and the registered messages
// "VERARO.Client.Activate.v1", "VERARO.Setup.Exit.v1" and "TaskbarCreated".
// Closing the window hides it while the icon exists; the client ends by the
// icon's exit command, the installer's exit message, the end of the Windows
// session, or a close for real from the UI task.
//
// The process is aware of each monitor's density (per-monitor v2 where
// Windows has it): the views lay out in dp, the fonts are rasterised at the
// window's density, and each frame's drawing is scaled from dp to pixels.

#include <backends/imgui_impl_dx11.h>
#include <backends/imgui_impl_win32.h>
#include <d3d11.h>
#include <imgui.h>
#include <shellapi.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cfloat>
#include <chrono>
#include <string>

#include "desktop/desktop_window.hpp"
#include "desktop/fonts.hpp"
#include "desktop/views.hpp"
#include "desktop/windows/instance_messages.hpp"

// The toolkit's Win32 input handler: procedure hands it each message once a toolkit context
// exists, and a non-zero result means the toolkit used the message, which then counts as input.
extern IMGUI_IMPL_API LRESULT ImGui_ImplWin32_WndProcHandler(HWND window, UINT message,
                                                             WPARAM wParam, LPARAM lParam);

namespace veraro::desktop {
namespace {

// The icon's callback message; with NOTIFYICON_VERSION_4 set in addIcon, the mouse or key event
// arrives in LOWORD(lParam), which is what handle switches on.
constexpr UINT kTrayCallback = WM_APP + 0x49;
// Posted by wake() from any task only to end run's wait; handle returns 0 for it and run does not
// count it as input, so it draws nothing unless background reports a change.
constexpr UINT kWake = WM_APP + 1;
// Posted by activate(): handle shows and raises the window and marks input so frames are drawn.
constexpr UINT kActivate = WM_APP + 2;
constexpr UINT kTrayID = 1;
// TrackPopupMenu with TPM_RETURNCMD returns 0 when the menu is dismissed, so neither command id
// may be 0.
constexpr UINT kMenuOpen = 1;
constexpr UINT kMenuExit = 2;
// The size of szTip in UTF-16 units; setTip copies at most 127 and keeps the last for the
// terminator.
constexpr std::size_t kTipUnits = 128;
// The density at which one dp is one pixel; scale_ is dpi / 96, so 144 dpi gives 1.5 and 120 dpi
// gives 1.25.
constexpr UINT kBaseDpi = 96;

// Per-monitor v2 where Windows has it (10 1703+), else per-monitor (8.1),
// else system-wide awareness. Looked up at run time: older systems lack the
// newer calls.
void enableDpiAwareness() {
  using SetContext = BOOL(WINAPI*)(HANDLE);
  using SetAwareness = HRESULT(WINAPI*)(int);
  // user32 is already loaded in any process with windows, so no LoadLibrary is needed here.
  const HMODULE user32 = GetModuleHandleW(L"user32.dll");
  if (user32 != nullptr) {
    if (auto set = reinterpret_cast<SetContext>(
            reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDpiAwarenessContext")));
        set != nullptr && set(reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-4))) != FALSE) {
      return;  // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
    }
  }
  // Reached when the v2 call is missing or refused.
  if (const HMODULE shcore = LoadLibraryW(L"shcore.dll"); shcore != nullptr) {
    if (auto set = reinterpret_cast<SetAwareness>(
            reinterpret_cast<void*>(GetProcAddress(shcore, "SetProcessDpiAwareness")));
        set != nullptr && SUCCEEDED(set(2))) {
      return;  // PROCESS_PER_MONITOR_DPI_AWARE
    }
  }
  // Last resort: system-wide awareness, where every monitor is taken to have the primary screen's
  // density.
  SetProcessDPIAware();
}

// The window's density in dots per inch: its monitor's where Windows tells
// it, else the screen's.
UINT windowDpi(HWND window) {
  using GetDpi = UINT(WINAPI*)(HWND);
  const HMODULE user32 = GetModuleHandleW(L"user32.dll");
  if (user32 != nullptr) {
    if (auto get = reinterpret_cast<GetDpi>(
            reinterpret_cast<void*>(GetProcAddress(user32, "GetDpiForWindow")));
        get != nullptr) {
      // GetDpiForWindow returns 0 for an invalid window; that falls through to the screen's
      // density.
      if (const UINT dpi = get(window); dpi != 0) {
        return dpi;
      }
    }
  }
  UINT dpi = kBaseDpi;
  if (HDC screen = GetDC(nullptr); screen != nullptr) {
    dpi = static_cast<UINT>(GetDeviceCaps(screen, LOGPIXELSX));
    ReleaseDC(nullptr, screen);
  }
  // A zero from GetDeviceCaps becomes 96, so scale_ never comes out as 0.
  return dpi != 0 ? dpi : kBaseDpi;
}

// The outer size of a window whose client area is `width` x `height` dp.
SIZE outerSize(int width, int height, float scale) {
  // Rounds to the nearest pixel: 401 dp at 1.5 is 601.5, plus 0.5 and truncated gives 602.
  RECT frame{0, 0, static_cast<LONG>(static_cast<float>(width) * scale + 0.5F),
             static_cast<LONG>(static_cast<float>(height) * scale + 0.5F)};
  // Grows the rectangle by the caption and borders of the same style the window is created with
  // (no menu), giving the outer size that SetWindowPos and the minimum track size need.
  AdjustWindowRect(&frame, WS_OVERLAPPEDWINDOW, FALSE);
  return {frame.right - frame.left, frame.bottom - frame.top};
}

// A frame laid out in dp, drawn in pixels.
void scaleDrawData(ImDrawData& data, float scale) {
  // At scale 1 dp already equal pixels and the draw data is left as the toolkit made it.
  if (scale == 1.0F) {
    return;
  }
  for (int i = 0; i < data.CmdListsCount; ++i) {
    // Only positions are scaled; texture coordinates and colours stay, so glyphs keep their
    // rasterised size in the atlas.
    for (ImDrawVert& vertex : data.CmdLists[i]->VtxBuffer) {
      vertex.pos.x *= scale;
      vertex.pos.y *= scale;
    }
  }
  // Clip rectangles must be scaled with the vertices, or the scissor test would cut in dp against
  // a pixel-sized target.
  data.ScaleClipRects(ImVec2(scale, scale));
  data.DisplayPos = ImVec2(data.DisplayPos.x * scale, data.DisplayPos.y * scale);
  // The DX11 backend builds its projection from DisplayPos and DisplaySize, so these must describe
  // the back buffer in pixels.
  data.DisplaySize = ImVec2(data.DisplaySize.x * scale, data.DisplaySize.y * scale);
  // Positions and clip rectangles are already in pixels; a framebuffer scale other than 1 would
  // scale the clip rectangles a second time.
  data.FramebufferScale = ImVec2(1, 1);
}

// UTF-8 to UTF-16 in two passes: the first call measures, the second converts. Empty input returns
// early; if the measuring call returns 0 the result is empty too.
std::wstring widen(std::string_view text) {
  if (text.empty()) {
    return {};
  }
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(std::max(n, 0)), L'\0');
  if (n > 0) {
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  }
  return out;
}

// Releases a COM object and clears the pointer, so releaseDevice and drawFrame may call it on an
// already released one.
template <class T>
void release(T*& object) {
  if (object != nullptr) {
    object->Release();
    object = nullptr;
  }
}

// One top-level window with its Direct3D device and tray icon; create and run must run on the same
// thread, since only the creating thread receives the window's messages.
class Win32Window final : public DesktopWindow {
 public:
  Win32Window() = default;
  // run clears window_ after WM_DESTROY, so DestroyWindow here only runs for a window that run
  // never ended.
  ~Win32Window() override {
    releaseDevice();
    if (window_ != nullptr) {
      DestroyWindow(window_);
    }
  }
  Win32Window(const Win32Window&) = delete;
  Win32Window& operator=(const Win32Window&) = delete;

  Status create();
  void wake() override { PostMessageW(window_, kWake, 0, 0); }
  // exiting_ is set before posting so the WM_CLOSE case destroys the window instead of hiding it.
  void close() override {
    exiting_ = true;
    PostMessageW(window_, WM_CLOSE, 0, 0);
  }
  void activate() override { PostMessageW(window_, kActivate, 0, 0); }
  Status run(WindowUI& ui) override;

 private:
  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT handle(UINT message, WPARAM wParam, LPARAM lParam);
  bool createDevice();
  void releaseDevice();
  void createTarget();
  void open();
  bool addIcon();
  void setTip(std::string_view status);
  void menu();
  void exitCommand();
  void drawFrame(WindowUI& ui, const ViewFonts& fonts);
  Result<ViewFonts> loadFonts();

  HWND window_ = nullptr;
  // Set from the window's dpi in create and WM_DPICHANGED; drawFrame divides input by it and
  // scaleDrawData multiplies output by it.
  float scale_ = 1.0F;  // pixels per dp
  // Set by WM_DPICHANGED; run rebuilds the font atlas before the next frame and clears it.
  bool fontsStale_ = false;
  ID3D11Device* device_ = nullptr;
  ID3D11DeviceContext* context_ = nullptr;
  IDXGISwapChain* swapChain_ = nullptr;
  ID3D11RenderTargetView* target_ = nullptr;
  // A pending client size in pixels from WM_SIZE; drawFrame resizes the swap chain when both are
  // non-zero and then zeroes them.
  UINT resizeWidth_ = 0;
  UINT resizeHeight_ = 0;

  // The tray (windowTray).
  NOTIFYICONDATAW data_{};
  // Registered message numbers are known only at run time, so handle compares them before its
  // switch; 0 means registration failed and the message is ignored.
  UINT taskbarCreated_ = 0;
  UINT setupExit_ = 0;
  UINT activateMessage_ = 0;
  // Whether the icon is in the notification area; WM_CLOSE hides the window only when it is, and
  // WM_DESTROY removes it.
  bool added_ = false;
  // Once set, WM_CLOSE destroys the window, activate requests are ignored and run stops updating
  // the tip.
  bool exiting_ = false;
  // The status the tip last showed; run compares it with ui.status each pass and updates the icon
  // only on a change.
  std::string tipStatus_;

  // Set by anything that should redraw; run turns it into three owed frames and clears it each
  // pass.
  bool input_ = false;
  // Set by WM_DESTROY; ends run's loop.
  bool destroyed_ = false;
};

// Registers the class, creates the window at 96 dpi size, resizes it for its monitor, creates the
// device and prepares the icon data; the icon itself is added by run.
Status Win32Window::create() {
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.style = CS_CLASSDC;
  windowClass.lpfnWndProc = procedure;
  windowClass.hInstance = instance;
  windowClass.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
  windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  windowClass.lpszClassName = kWindowClassName;
  if (RegisterClassExW(&windowClass) == 0) {
    return fail(Error::fromWindows("RegisterClassExW", GetLastError()));
  }
  // The density is known only once the window exists, so it is created at scale 1 and resized
  // below.
  const SIZE initial = outerSize(kWindowWidth, kWindowHeight, 1.0F);
  const std::wstring title = widen(kWindowTitle);
  // this goes in as the creation parameter; procedure stores it at WM_NCCREATE, before
  // CreateWindowExW returns.
  window_ =
      CreateWindowExW(0, kWindowClassName, title.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                      CW_USEDEFAULT, initial.cx, initial.cy, nullptr, nullptr, instance, this);
  if (window_ == nullptr) {
    return fail(Error::fromWindows("CreateWindowExW", GetLastError()));
  }
  // The monitor the window opened on decides its first size.
  scale_ = static_cast<float>(windowDpi(window_)) / static_cast<float>(kBaseDpi);
  if (scale_ != 1.0F) {
    const SIZE scaled = outerSize(kWindowWidth, kWindowHeight, scale_);
    SetWindowPos(window_, nullptr, 0, 0, scaled.cx, scaled.cy,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  if (!createDevice()) {
    return fail(Error::plain("Direct3D 11 is not available"));
  }
  // The tray: the registered messages, the icon data, the icon.
  activateMessage_ = registeredMessage(kActivateMessage);
  taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
  setupExit_ = registeredMessage(kSetupExitMessage);
  // The icon falls back from the window's small icon to the class icon, the executable's resource
  // and finally the stock application icon, so hIcon is set whenever any of them loads.
  HICON icon = reinterpret_cast<HICON>(SendMessageW(window_, WM_GETICON, ICON_SMALL, 0));
  if (icon == nullptr) {
    icon = reinterpret_cast<HICON>(GetClassLongPtrW(window_, GCLP_HICON));
  }
  if (icon == nullptr) {
    icon = LoadIconW(instance, MAKEINTRESOURCEW(1));
  }
  if (icon == nullptr) {
    icon = LoadIconW(nullptr, IDI_APPLICATION);
  }
  data_.cbSize = sizeof data_;
  data_.hWnd = window_;
  data_.uID = kTrayID;
  // With version 4, NIF_SHOWTIP is needed for the standard tip to appear.
  data_.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  data_.uCallbackMessage = kTrayCallback;
  data_.hIcon = icon;
  // Only fills szTip; addIcon sends it with the rest of data_.
  setTip("未连接");
  return {};
}

bool Win32Window::createDevice() {
  DXGI_SWAP_CHAIN_DESC description{};
  // Two buffers with the discard effect; DXGI_FORMAT_UNKNOWN and 0 in drawFrame's ResizeBuffers
  // keep this format and count.
  description.BufferCount = 2;
  description.BufferDesc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  description.BufferDesc.RefreshRate.Numerator = 60;
  description.BufferDesc.RefreshRate.Denominator = 1;
  description.Flags = DXGI_SWAP_CHAIN_FLAG_ALLOW_MODE_SWITCH;
  description.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
  description.OutputWindow = window_;
  description.SampleDesc.Count = 1;
  description.Windowed = TRUE;
  description.SwapEffect = DXGI_SWAP_EFFECT_DISCARD;
  const std::array<D3D_FEATURE_LEVEL, 2> levels{D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_0};
  D3D_FEATURE_LEVEL level{};
  // Hardware first, then the WARP software rasteriser, so machines without a usable GPU still get
  // a device.
  for (const D3D_DRIVER_TYPE type : {D3D_DRIVER_TYPE_HARDWARE, D3D_DRIVER_TYPE_WARP}) {
    if (SUCCEEDED(D3D11CreateDeviceAndSwapChain(
            nullptr, type, nullptr, 0, levels.data(), static_cast<UINT>(levels.size()),
            D3D11_SDK_VERSION, &description, &swapChain_, &device_, &level, &context_))) {
      createTarget();
      return true;
    }
  }
  return false;
}

void Win32Window::createTarget() {
  ID3D11Texture2D* buffer = nullptr;
  // If the buffer cannot be had, target_ stays null.
  if (SUCCEEDED(swapChain_->GetBuffer(0, IID_PPV_ARGS(&buffer)))) {
    device_->CreateRenderTargetView(buffer, nullptr, &target_);
    buffer->Release();
  }
}

// The view goes before the swap chain whose buffer it references, and the context before the
// device.
void Win32Window::releaseDevice() {
  release(target_);
  release(swapChain_);
  release(context_);
  release(device_);
}

void Win32Window::open() {
  // SW_RESTORE shows a hidden window and restores a minimised one.
  ShowWindow(window_, SW_RESTORE);
  SetForegroundWindow(window_);
}

bool Win32Window::addIcon() {
  // NIM_ADD fails when an icon with this window and id is already present; NIM_MODIFY then updates
  // it, and either success counts as added.
  if (Shell_NotifyIconW(NIM_ADD, &data_) == FALSE &&
      Shell_NotifyIconW(NIM_MODIFY, &data_) == FALSE) {
    return false;
  }
  added_ = true;
  // Version 4 changes the callback: the event is in LOWORD(lParam), as the kTrayCallback case
  // reads it.
  data_.uVersion = NOTIFYICON_VERSION_4;
  Shell_NotifyIconW(NIM_SETVERSION, &data_);
  return true;
}

void Win32Window::setTip(std::string_view status) {
  // The tip is "title · status", cut to 127 units; zero-filling first leaves no tail of a longer
  // earlier tip. Callers send NIM_MODIFY themselves.
  tipStatus_ = std::string(status);
  const std::wstring tip = widen(std::string(kWindowTitle) + " · " + tipStatus_);
  std::fill(std::begin(data_.szTip), std::end(data_.szTip), L'\0');
  std::copy_n(tip.begin(), std::min(tip.size(), kTipUnits - 1), data_.szTip);
}

void Win32Window::menu() {
  HMENU popup = CreatePopupMenu();
  if (popup == nullptr) {
    return;
  }
  AppendMenuW(popup, MF_STRING, kMenuOpen, widen("打开 D~U~Z").c_str());
  AppendMenuW(popup, MF_STRING, kMenuExit, widen("退出（断开连接）").c_str());
  POINT cursor{};
  GetCursorPos(&cursor);
  // Windows requires the owner to be foreground before TrackPopupMenu, and the WM_NULL posted
  // after it, for the menu to close when the user clicks elsewhere.
  SetForegroundWindow(window_);
  const UINT chosen = static_cast<UINT>(TrackPopupMenu(popup, TPM_RETURNCMD | TPM_RIGHTBUTTON,
                                                       cursor.x, cursor.y, 0, window_, nullptr));
  PostMessageW(window_, WM_NULL, 0, 0);
  if (chosen == kMenuOpen) {
    open();
  } else if (chosen == kMenuExit) {
    // Both the menu's exit and the installer's message go through exitCommand.
    exitCommand();
  }
  DestroyMenu(popup);
}

// Does not close the window: the Exit request goes to the handler installed by
// InstanceLock::listen, which decides how the client ends.
void Win32Window::exitCommand() {
  deliverInstanceMessage(InstanceMessage::Exit);
}

LRESULT CALLBACK Win32Window::procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // WM_NCCREATE is sent during CreateWindowExW; storing the owner here makes window_ valid for the
  // creation messages that follow. Messages before it, such as the first WM_GETMINMAXINFO, find no
  // owner and go to DefWindowProcW.
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
    auto* owner = static_cast<Win32Window*>(create->lpCreateParams);
    owner->window_ = window;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(owner));
  }
  auto* self = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self == nullptr) {
    return DefWindowProcW(window, message, wParam, lParam);
  }
  // The toolkit gets first chance at each message; a consumed message counts as input and goes no
  // further.
  if (ImGui::GetCurrentContext() != nullptr &&
      ImGui_ImplWin32_WndProcHandler(window, message, wParam, lParam) != 0) {
    self->input_ = true;
    return TRUE;
  }
  return self->handle(message, wParam, lParam);
}

LRESULT Win32Window::handle(UINT message, WPARAM wParam, LPARAM lParam) {
  if (setupExit_ != 0 && message == setupExit_) {
    exitCommand();
    return 0;
  }
  // Ignored once exiting, so a second start does not reopen a client that is closing.
  if (activateMessage_ != 0 && message == activateMessage_) {
    if (!exiting_) {
      deliverInstanceMessage(InstanceMessage::Activate);
    }
    return 0;
  }
  // The taskbar was recreated and the icon is gone; it is added again, and if that fails the
  // window is shown so the client stays reachable.
  if (taskbarCreated_ != 0 && message == taskbarCreated_) {
    added_ = false;
    if (!addIcon()) {
      open();
    }
    return 0;
  }
  switch (message) {
    case kWake:
      return 0;
    case kActivate:
      open();
      input_ = true;
      return 0;
    case WM_SIZE:
      // A minimised window reports a 0 x 0 client area; skipping it keeps the swap chain from
      // being resized to nothing.
      if (wParam != SIZE_MINIMIZED) {
        resizeWidth_ = LOWORD(lParam);
        resizeHeight_ = HIWORD(lParam);
      }
      input_ = true;
      return 0;
    case WM_GETMINMAXINFO: {
      // The minimum is given in pixels, so the dp minimum is converted at the current scale.
      const SIZE least = outerSize(kWindowMinWidth, kWindowMinHeight, scale_);
      auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
      info->ptMinTrackSize.x = least.cx;
      info->ptMinTrackSize.y = least.cy;
      return 0;
    }
    case WM_DPICHANGED: {
      // Moved to a monitor of another density: the size Windows suggests,
      // and fonts rasterised anew before the next frame.
      const float scale = static_cast<float>(LOWORD(wParam)) / static_cast<float>(kBaseDpi);
      if (scale > 0 && scale != scale_) {
        scale_ = scale;
        fontsStale_ = true;
      }
      const auto* suggested = reinterpret_cast<const RECT*>(lParam);
      // Windows suggests a rectangle sized for the new density; applying it sends WM_SIZE with the
      // new pixel size.
      SetWindowPos(window_, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      input_ = true;
      return 0;
    }
    case WM_CLOSE:
      if (!exiting_) {
        // While not exiting the window only hides if the icon is there or can be added, else
        // minimises so it stays on the taskbar; returning 0 keeps DefWindowProcW from destroying
        // it.
        ShowWindow(window_, added_ || addIcon() ? SW_HIDE : SW_MINIMIZE);
        return 0;
      }
      DestroyWindow(window_);
      return 0;
    case kTrayCallback:
      switch (LOWORD(lParam)) {
        case WM_CONTEXTMENU:
        case WM_RBUTTONUP:
          menu();
          break;
        case WM_LBUTTONUP:
        case WM_LBUTTONDBLCLK:
        case NIN_SELECT:
        case NIN_KEYSELECT:
          open();
          break;
        default:
          break;
      }
      return 0;
    case WM_ENDSESSION:
      // wParam non-zero means the session really ends; the window is closed for real, and the
      // message still reaches DefWindowProcW.
      if (wParam != 0) {
        exiting_ = true;
        PostMessageW(window_, WM_CLOSE, 0, 0);
      }
      break;
    case WM_DESTROY:
      exiting_ = true;
      if (added_) {
        // The icon is removed here, where window and icon still exist, and added_ cleared.
        Shell_NotifyIconW(NIM_DELETE, &data_);
        added_ = false;
      }
      // PostQuitMessage posts WM_QUIT, but run's loop ends on destroyed_, not on WM_QUIT.
      destroyed_ = true;
      PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(window_, message, wParam, lParam);
}

void Win32Window::drawFrame(WindowUI& ui, const ViewFonts& fonts) {
  if (resizeWidth_ != 0 && resizeHeight_ != 0) {
    // The view references the back buffer and must be released before ResizeBuffers; it is made
    // anew afterwards.
    release(target_);
    swapChain_->ResizeBuffers(0, resizeWidth_, resizeHeight_, DXGI_FORMAT_UNKNOWN, 0);
    resizeWidth_ = resizeHeight_ = 0;
    createTarget();
  }
  ImGui_ImplDX11_NewFrame();
  ImGui_ImplWin32_NewFrame();
  // The backend reports pixels; the views work in dp.
  ImGuiIO& io = ImGui::GetIO();
  // The backend sets DisplaySize in pixels; dividing gives dp, so 1200 pixels at 1.5 become 800 dp
  // for the views.
  io.DisplaySize = ImVec2(io.DisplaySize.x / scale_, io.DisplaySize.y / scale_);
  // -FLT_MAX marks an unknown mouse position and must not be divided.
  if (io.MousePos.x != -FLT_MAX && io.MousePos.y != -FLT_MAX) {
    io.MousePos = ImVec2(io.MousePos.x / scale_, io.MousePos.y / scale_);
  }
  ImGui::NewFrame();
  frame(ui, fonts);
  ImGui::Render();
  // The views laid out in dp; the draw data is turned back into pixels for the back buffer.
  scaleDrawData(*ImGui::GetDrawData(), scale_);
  const std::array<float, 4> clear{1, 1, 1, 1};
  context_->OMSetRenderTargets(1, &target_, nullptr);
  context_->ClearRenderTargetView(target_, clear.data());
  ImGui_ImplDX11_RenderDrawData(ImGui::GetDrawData());
  // Waits for one vertical blank, which also limits the loop's drawing to the display's rate.
  swapChain_->Present(1, 0);
}

// The system's Chinese UI font at the window's density, else the toolkit's
// own font (Chinese then shows as the fallback glyph).
Result<ViewFonts> Win32Window::loadFonts() {
  ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  // Starts as an error, so a missing system font and a failed load both fall to the toolkit's
  // font; only if that too fails does the error reach run.
  Result<ViewFonts> fonts = fail(Error::plain("no Chinese UI font"));
  if (const std::optional<FontSource> source = systemChineseFont()) {
    fonts = loadViewFonts(atlas, *source, scale_);
  }
  if (!fonts) {
    fonts = defaultViewFonts(atlas);
  }
  return fonts;
}

Status Win32Window::run(WindowUI& ui) {
  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  // No settings or log file is written.
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.ConfigInputTextCursorBlink = false;
  Result<ViewFonts> fonts = loadFonts();
  if (!fonts) {
    ImGui::DestroyContext();
    return std::unexpected(fonts.error());
  }
  ImGui_ImplWin32_Init(window_);
  ImGui_ImplDX11_Init(device_, context_);
  // Builds the font texture from the atlas; ClearTexData then frees the atlas's own pixel copy.
  ImGui_ImplDX11_CreateDeviceObjects();
  io.Fonts->ClearTexData();

  // Without an icon the window still runs; closing it then minimises instead of hiding.
  if (!addIcon()) {
    ui.lastError = "托盘暂不可用，请保持窗口打开。";
  }
  ShowWindow(window_, SW_SHOWDEFAULT);
  UpdateWindow(window_);

  using Steady = std::chrono::steady_clock;
  // Frames still owed: input owes three, a change from background at least one. Starting at 2
  // draws the first frames without waiting for input.
  int owed = 2;
  Steady::time_point lastFrame{};
  while (!destroyed_) {
    if (owed == 0) {
      // Sleeps only when no frame is owed, until any message arrives or one second passes, so
      // background still runs about once a second when idle.
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 1000, QS_ALLINPUT);
    }
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE) != FALSE) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
      // Messages other than wake requests and timers count as input and cause frames.
      if (message.message != kWake && message.message != WM_TIMER) {
        input_ = true;
      }
    }
    // The window may be destroyed during dispatch; the loop stops before touching the device or
    // the UI again.
    if (destroyed_) {
      break;
    }
    const bool changed = ui.background();
    // The tip follows the status line; once exiting the icon is left as it is.
    if (!exiting_ && tipStatus_ != ui.status) {
      setTip(ui.status);
      if (added_) {
        Shell_NotifyIconW(NIM_MODIFY, &data_);
      }
    }
    // At most one frame per second for views that show a running clock, even with nothing owed.
    const bool tick = Steady::now() - lastFrame >= std::chrono::seconds(1) && needsClockFrames(ui);
    if (input_) {
      owed = 3;
    } else if (changed) {
      owed = std::max(owed, 1);
    }
    input_ = false;
    // Device objects are dropped, the atlas rebuilt at the new scale and the texture made again;
    // if the new load fails the earlier fonts stay.
    if (fontsStale_) {
      fontsStale_ = false;
      ImGui_ImplDX11_InvalidateDeviceObjects();
      if (Result<ViewFonts> scaled = loadFonts()) {
        fonts = std::move(scaled);
      }
      ImGui_ImplDX11_CreateDeviceObjects();
      ImGui::GetIO().Fonts->ClearTexData();
      owed = std::max(owed, 1);
    }
    // A minimised window draws nothing, but owed still counts down so frames do not pile up.
    if ((owed > 0 || tick) && IsIconic(window_) == FALSE) {
      drawFrame(ui, *fonts);
      lastFrame = Steady::now();
    }
    if (owed > 0) {
      --owed;
    }
  }
  // The UI scope ends first, so late job results are dropped, then the backends and the toolkit
  // context.
  ui.shutdown();
  ImGui_ImplDX11_Shutdown();
  ImGui_ImplWin32_Shutdown();
  ImGui::DestroyContext();
  // WM_DESTROY already destroyed the window; clearing window_ keeps the destructor from destroying
  // it again.
  window_ = nullptr;  // destroyed
  return {};
}

}  // namespace

Result<std::unique_ptr<DesktopWindow>> createDesktopWindow() {
  // Awareness applies to the process and must be set before the first window is created.
  enableDpiAwareness();
  auto window = std::make_unique<Win32Window>();
  if (auto created = window->create(); !created) {
    return std::unexpected(created.error());
  }
  return std::unique_ptr<DesktopWindow>(std::move(window));
}

}  // namespace veraro::desktop

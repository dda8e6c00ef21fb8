// The notification-area icon and its menu, behind platform/tray.h.
//
// A hidden message-only window of the class KelvraSyncSrvWnd owns the icon;
// its procedure, run by the main thread's message loop, opens the menu
// when the icon is clicked (left or right button, on release), and runs
// the quit sequence on WM_CLOSE or WM_DESTROY: the quit command (StopFlag),
// the icon removed, the quit message posted, after which the loop ends.
// windows.h first: the other Windows headers need its types.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include "platform/tray.h"
#include "platform/windows/wide_text.h"

namespace kelvra::platform {

namespace {

constexpr UINT TrayCallbackMessage = WM_APP + 42;  // 32810
constexpr UINT_PTR OpenStatusPageCommand = 1;
constexpr UINT_PTR QuitCommand = 9;

// Main thread only, for the process's life.
TrayHandlers Handlers;
NOTIFYICONDATAW Icon;

void ShowMenu(HWND window) {
  HMENU menu = CreatePopupMenu();
  AppendMenuW(menu, MF_STRING, OpenStatusPageCommand, L"打开状态页");
  AppendMenuW(menu, MF_STRING, QuitCommand, L"退出");
  POINT at;
  GetCursorPos(&at);
  SetForegroundWindow(window);
  UINT_PTR chosen = static_cast<UINT_PTR>(
      TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY, at.x, at.y, 0, window, nullptr));
  DestroyMenu(menu);
  if (chosen == QuitCommand) {
    PostMessageW(window, WM_CLOSE, 0, 0);
  } else if (chosen == OpenStatusPageCommand) {
    ShellExecuteW(nullptr, L"open", Utf8ToWide(Handlers.status_page_address).c_str(), nullptr,
                  nullptr, SW_SHOW);
  }
}

LRESULT CALLBACK TrayWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_DESTROY || message == WM_CLOSE) {
    if (Handlers.on_quit) Handlers.on_quit();
    Shell_NotifyIconW(NIM_DELETE, &Icon);
    PostQuitMessage(0);
    return 0;
  }
  if (message == TrayCallbackMessage && (lparam == WM_RBUTTONUP || lparam == WM_LBUTTONUP)) {
    ShowMenu(window);
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

void ShowTray(const TrayHandlers& handlers) {
  Handlers = handlers;
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = TrayWindowProc;
  window_class.hInstance = instance;
  window_class.lpszClassName = L"KelvraSyncSrvWnd";
  RegisterClassW(&window_class);
  HWND window = CreateWindowExW(0, L"KelvraSyncSrvWnd", L"KelvraSyncServer", 0, 0, 0, 0, 0,
                                HWND_MESSAGE, nullptr, instance, nullptr);
  Icon = NOTIFYICONDATAW{};
  Icon.cbSize = sizeof(NOTIFYICONDATAW);
  Icon.hWnd = window;
  Icon.uID = 1;
  Icon.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  Icon.uCallbackMessage = TrayCallbackMessage;
  Icon.hIcon = LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION
  lstrcpynW(Icon.szTip, L"Kelvra 同步服务端", 128);
  // Without a notification area (a server without a desktop) this fails,
  // and the server serves all the same.
  Shell_NotifyIconW(NIM_ADD, &Icon);
}

void RunTrayLoop() {
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

}  // namespace kelvra::platform

// Posts a message to the server's hidden message-only window (class
// KelvraSyncSrvWnd), as the tray's menu or the system would:
//   post_window_message close            WM_CLOSE: the quit sequence
//   post_window_message close-all        WM_CLOSE to every such window
//   post_window_message tray MOUSEMSG    the icon's callback message with
//                                        lparam MOUSEMSG (decimal, e.g. 512
//                                        for a mouse move)
// Exit code 0 when the window was found and the message posted, 1 when no
// such window exists, 2 on a usage error.
#include <windows.h>

#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  HWND window = nullptr;
  // The server may still be making its window: look for a few seconds.
  for (int attempt = 0; attempt < 100 && window == nullptr; ++attempt) {
    window = FindWindowExW(HWND_MESSAGE, nullptr, L"KelvraSyncSrvWnd", nullptr);
    if (window == nullptr) Sleep(50);
  }
  if (window == nullptr) return 1;
  if (std::strcmp(argv[1], "close") == 0) return PostMessageW(window, WM_CLOSE, 0, 0) ? 0 : 1;
  if (std::strcmp(argv[1], "close-all") == 0) {
    for (; window != nullptr;
         window = FindWindowExW(HWND_MESSAGE, window, L"KelvraSyncSrvWnd", nullptr)) {
      PostMessageW(window, WM_CLOSE, 0, 0);
    }
    return 0;
  }
  if (std::strcmp(argv[1], "tray") == 0 && argc == 3) {
    LPARAM mouse = static_cast<LPARAM>(std::atol(argv[2]));
    return PostMessageW(window, WM_APP + 42, 1, mouse) ? 0 : 1;
  }
  return 2;
}

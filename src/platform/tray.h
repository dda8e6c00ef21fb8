// The server's user interface: an icon in the notification area with a
// two-item menu (open the status page, quit) on desktop builds; on a build
// without a notification area, the system's quit requests (SIGINT and
// SIGTERM on POSIX) are the only command.
//
// ShowTray runs once during start-up, on the main thread: it makes the
// hidden window and adds the icon (where there is one); a failure to show
// anything is no failure of the server. RunTrayLoop then runs the main
// thread's loop and returns once the user asked to quit: `on_quit` has run
// by then. Main thread only.
#pragma once

#include <functional>
#include <string>

namespace kelvra::platform {

struct TrayHandlers {
  // What "open status page" opens in the default browser.
  std::string status_page_address;
  // The quit command; the loop ends after it.
  std::function<void()> on_quit;
};

void ShowTray(const TrayHandlers& handlers);
void RunTrayLoop();

}  // namespace kelvra::platform

// This build has no notification area: the quit signals are the only menu
// item, and the status page address is in the README instead.
#include "platform/process.h"
#include "platform/tray.h"

namespace kelvra::platform {

namespace {

TrayHandlers Handlers;  // main thread only

}  // namespace

void ShowTray(const TrayHandlers& handlers) { Handlers = handlers; }

void RunTrayLoop() {
  WaitForQuitRequest();
  if (Handlers.on_quit) Handlers.on_quit();
}

}  // namespace kelvra::platform

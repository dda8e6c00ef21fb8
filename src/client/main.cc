// kelvra-sync: keeps a folder in step with an account on a sync server.
// See client/command_line.h for the commands.
#include <cstdio>

#include "client/command_line.h"
#include "client/init_command.h"
#include "client/report.h"
#include "client/status_command.h"
#include "client/sync_pass.h"
#include "client/watch_command.h"
#include "platform/client_watch.h"
#include "platform/net.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  using namespace kelvra;
  std::vector<std::string> args = platform::CommandLineArguments(argc, argv);
  if (!args.empty()) args.erase(args.begin());
  client::CommandLine line = client::ParseCommandLine(args);
  switch (line.command) {
    case client::Command::Help:
      std::fputs(client::UsageText, stdout);
      return 0;
    case client::Command::Invalid:
      client::Error(line.error);
      std::fputs(client::UsageText, stderr);
      return 2;
    case client::Command::Init:
      platform::StartNetworking();
      return client::RunInit(line.init);
    case client::Command::Sync:
      platform::StartNetworking();
      // Ctrl-C and SIGTERM end a pass cleanly instead of killing it.
      platform::CatchQuitRequests();
      return client::RunSyncPass(line.root, line.sync);
    case client::Command::Watch:
      platform::StartNetworking();
      platform::CatchQuitRequests();
      return client::RunWatch(line.watch);
    case client::Command::Status:
      platform::StartNetworking();
      return client::RunStatus(line.root);
  }
  return 2;
}

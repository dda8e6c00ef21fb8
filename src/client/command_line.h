// Reading kelvra-sync's command line:
//
//   kelvra-sync init DIR --server URL --account NAME [--device NAME] [--register]
//   kelvra-sync sync DIR [--allow-mass-delete]
//   kelvra-sync watch DIR [--interval SECONDS]
//   kelvra-sync status DIR
//   kelvra-sync help
//
// Options take their value as the next argument or after "=". Pure.
#pragma once

#include <string>
#include <vector>

#include "client/init_command.h"
#include "client/sync_pass.h"
#include "client/watch_command.h"

namespace kelvra::client {

enum class Command { Help, Init, Sync, Watch, Status, Invalid };

struct CommandLine {
  Command command = Command::Invalid;
  InitOptions init;
  std::string root;  // sync, watch and status: the folder
  SyncOptions sync;
  WatchOptions watch;
  std::string error;  // for Invalid: what is wrong
};

// `args` without the program's own name.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

extern const char* const UsageText;

}  // namespace kelvra::client

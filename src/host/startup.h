// Process entry: configuration from the command line, start-up in its fixed
// order, the main loop, and shut-down.
//
// RunServer returns only for early ends (exit code 1 when the port cannot
// be used); a second instance on the same port and a normal quit end the
// process from inside it with exit code 0. Main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/process_state.h"

namespace kelvra {

// The command line: options (arguments that begin with "--", until a lone
// "--") and, in order, the data directory and the port, whose meaning the
// options leave untouched.
struct CommandLine {
  std::optional<std::string> data_dir;
  std::optional<std::string> port;
  bool help = false;
  bool version = false;
  bool metrics = true;
  uint64_t disk_reserve = DefaultDiskReserveBytes;
  std::string listen;         // dotted IPv4; empty: every address
  std::string trusted_proxy;  // dotted IPv4; empty: none
  bool registration_closed = false;
  uint32_t password_rounds = DefaultPasswordRounds;
  std::string error;  // a wrong option
};
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// The port argument read like _wtoi (leading white space, optional sign,
// digits); a result below 1 gives the default port.
int ParsePortArgument(std::string_view text);

int RunServer(int argc, char** argv);

}  // namespace kelvra

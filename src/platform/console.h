// What the sync client asks of its surroundings: the machine's name, the
// environment, a secret typed at the terminal without being shown, and
// whether its output goes to a terminal (where a progress line may be
// redrawn in place).
//
// Thread-safe except ReadSecret, which the main thread calls before any
// other thread starts. Failures are plain values.
#pragma once

#include <optional>
#include <string>

namespace kelvra::platform {

// The machine's host name; empty when it cannot be read.
std::string HostName();

// The value of an environment variable, or nothing when it is not set.
std::optional<std::string> EnvironmentVariable(const std::string& name);

// Shows `prompt` on the terminal and reads one line without echoing it (the
// line end is not part of it). Nothing when there is no terminal to ask or
// the input ends first. The terminal's echo is restored either way.
std::optional<std::string> ReadSecret(const std::string& prompt);

// True when standard output is a terminal (not a file, pipe or nothing).
bool StandardOutputIsTerminal();

}  // namespace kelvra::platform

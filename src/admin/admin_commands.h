// kelvra-admin DATADIR COMMAND: the operator's tool, working on a data
// directory while the server runs (SQLite's write-ahead log lets both use
// relay.db; every change goes through transactions the server respects).
//
// Commands print one record a line, tab-separated, names escaped as in the
// service log (readable by a person, parseable by a script), and end with
// exit code 0 (done), 1 (failed, with a message on standard error) or 2
// (usage). The tool refuses a data directory the user running it does not
// own (files it created, such as a root-owned relay.db-wal, would lock the
// service out). Garbage collection, repair and backup hold the maintenance
// lock (DATADIR/maintenance.lock), so no two of them overlap. Main thread
// only.
#pragma once

#include <string>
#include <vector>

namespace kelvra {

inline constexpr int AdminDone = 0;
inline constexpr int AdminFailed = 1;
inline constexpr int AdminUsage = 2;
inline constexpr int DefaultGraceHours = 24;

// Runs the command line (program name first); returns the exit code.
int RunAdmin(const std::vector<std::string>& args);

}  // namespace kelvra

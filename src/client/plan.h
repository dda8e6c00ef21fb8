// What a pass would do with every path it knows of: the union of the
// folder's records, the server's versions and the local scan, each decided
// by Decide (client/decide.h). Used by the pass to act and by `status` to
// tell what is pending, so both read the folder the same way.
//
// Paths the ignore rules leave alone are skipped silently; paths the scan
// cannot read (or that hold something other than a file) and server
// versions that cannot be written here are skipped and listed in the
// PlanNotes. Pure given its inputs; not thread-safe.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "client/decide.h"
#include "client/local_scan.h"
#include "client/state_db.h"

namespace kelvra::client {

struct Step {
  std::string path;
  Action action;
};

struct PlanNotes {
  // Server versions refused: path and why ("has a '..' component", ...).
  std::vector<std::pair<std::string, std::string>> refused;
  // New server versions not written because something here is in the way.
  std::vector<std::string> blocked;
};

// Steps in path order; Action::None is left out, AdoptBase is included.
std::vector<Step> PlanFolder(const std::map<std::string, FileRecord>& files,
                             const std::map<std::string, RemoteVersion>& remote,
                             const FolderScan& scan, PlanNotes* notes);

// Why a version from the server cannot be written here, or "".
std::string RemoteProblem(const RemoteVersion& version);

}  // namespace kelvra::client

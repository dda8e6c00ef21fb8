/*
 * Finds and reads the link between a folder and its account: the state folder under the root,
 * state.db inside it, and the settings server, account, device and token. OpenLinkedFolder checks
 * the root, the state folder and the database file in that order, so each message names the first
 * missing piece and the command to run. Only then is the database opened and the settings read.
 * SaveLink writes the same four settings, and InitCommand rebuilds the command that recreates a
 * link.
 */
#include "client/folder_link.h"

#include "client/paths.h"
#include "client/report.h"
#include "platform/client_fs.h"
#include "platform/fs.h"

namespace kelvra::client {

std::string StateFolderPath(const std::string& root) {
  return platform::JoinPath(root, StateFolderName);
}

std::string StateDbPath(const std::string& root) {
  return platform::JoinPath(StateFolderPath(root), "state.db");
}

std::string InitCommand(const std::string& root, const FolderLink& link) {
  std::string command = "kelvra-sync init " + Printable(root) + " --server " +
                        Printable(link.server_url) + " --account " + Printable(link.account);
  // The device is added only when set.
  if (!link.device.empty()) command += " --device " + Printable(link.device);
  return command;
}

std::unique_ptr<StateDb> OpenLinkedFolder(const std::string& root, FolderLink* link,
                                          std::string* error) {
  platform::EntryInfo info;
  platform::InspectEntry(root, &info);
  if (info.kind != platform::EntryKind::Directory) {
    *error = Quoted(root) +
             " is not a folder: it was moved, or the disk that holds it is not mounted. Nothing "
             "was changed";
    return nullptr;
  }
  // A missing state folder stops the pass with a message instead of letting the folder's files be
  // taken as deleted.
  platform::InspectEntry(StateFolderPath(root), &info);
  if (info.kind != platform::EntryKind::Directory) {
    *error = Quoted(root) + " has no " + std::string(StateFolderName) +
             " folder: it is not linked to an account, or the disk that holds it is not "
             "mounted. Nothing was read as deleted and nothing was changed. Link it with: "
             "kelvra-sync init " +
             Printable(root) + " --server URL --account NAME";
    return nullptr;
  }
  platform::InspectEntry(StateDbPath(root), &info);
  if (info.kind != platform::EntryKind::Regular) {
    *error = Quoted(root) + " is not linked yet: run kelvra-sync init " + Printable(root) +
             " --server URL --account NAME";
    return nullptr;
  }
  std::string why;
  std::unique_ptr<StateDb> state = StateDb::Open(StateDbPath(root), false, &why);
  if (!state) {
    *error = "cannot open the folder's state: " + why;
    return nullptr;
  }
  // Absent settings become "", so the single check below catches each of them.
  link->server_url = state->Setting("server").value_or("");
  link->account = state->Setting("account").value_or("");
  link->device = state->Setting("device").value_or("");
  link->token = state->Setting("token").value_or("");
  // The stored URL is parsed here too, filling link->address. A URL that no longer parses counts
  // as an incomplete link.
  if (link->server_url.empty() || link->account.empty() || link->device.empty() ||
      link->token.empty() || !ParseServerUrl(link->server_url, &link->address, &why)) {
    *error = Quoted(root) + " is not fully linked: run kelvra-sync init " + Printable(root) +
             " --server URL --account NAME";
    return nullptr;
  }
  return state;
}

// The && chain stops at the first failed write, so false may leave some settings new and the rest
// old.
bool SaveLink(StateDb& state, const FolderLink& link) {
  return state.SetSetting("server", link.server_url) && state.SetSetting("account", link.account) &&
         state.SetSetting("device", link.device) && state.SetSetting("token", link.token);
}

}  // namespace kelvra::client

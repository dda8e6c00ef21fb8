// The link between a folder and an account: DIR/.kelvra/ and the settings
// in its state.db (server, account, device, token). `init` makes it, every
// pass reads it. The password is never stored; the token is, as only this
// folder's state. Not thread-safe.
#pragma once

#include <memory>
#include <string>

#include "client/http_client.h"
#include "client/state_db.h"

namespace kelvra::client {

struct FolderLink {
  std::string server_url;
  ServerAddress address;
  std::string account;
  std::string device;
  std::string token;
};

std::string StateFolderPath(const std::string& root);
std::string StateDbPath(const std::string& root);

// Opens the state of a linked folder and reads its link. Nothing (and a
// message saying what to do in *error) when the folder is missing, its
// .kelvra is missing (never linked, or the disk holding it is not
// mounted), or the link is incomplete.
std::unique_ptr<StateDb> OpenLinkedFolder(const std::string& root, FolderLink* link,
                                          std::string* error);

bool SaveLink(StateDb& state, const FolderLink& link);

// The command that links `root` again, for messages.
std::string InitCommand(const std::string& root, const FolderLink& link);

}  // namespace kelvra::client

// `kelvra-sync init DIR --server URL --account NAME [--device NAME]
// [--register]`: links a folder to an account. Logs in (or registers) with
// the password from KELVRA_PASSWORD or a prompt without echo, and keeps the
// token, never the password, in DIR/.kelvra/state.db. Linking a folder
// again (after its session ended) keeps what it knows of its files, unless
// the server or account changed. Main thread only.
#pragma once

#include <string>

namespace kelvra::client {

struct InitOptions {
  std::string root;
  std::string server_url;
  std::string account;
  std::string device;  // empty: the host name
  bool register_account = false;
};

// The exit code: 0 linked, 1 failed (the reason said on standard error).
int RunInit(const InitOptions& options);

}  // namespace kelvra::client

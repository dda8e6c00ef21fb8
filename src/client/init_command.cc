/*
 * Links a folder to an account. RunInit checks the server URL, the device name and the target
 * path, takes the password from the environment or a no-echo prompt, and logs in or registers
 * through ServerApi. It then checks that the answer carries a session token, and only then creates
 * the folder and writes the link into its state database through WriteLink. Each failure prints
 * one error and returns 1. Because the folder is made after the server accepts, a refused log-in
 * leaves no folder behind.
 */
#include "client/init_command.h"

#include <memory>

#include "client/folder_link.h"
#include "client/report.h"
#include "client/server_api.h"
#include "common/numbers.h"
#include "platform/client_fs.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "wire/request_document.h"

namespace kelvra::client {

namespace {

// The variable is read before any prompt, so scripts can run init without a terminal.
constexpr const char* PasswordVariable = "KELVRA_PASSWORD";

// Turns known server refusal codes into advice; any other refusal falls back to Describe.
// registering only changes the wording of the invalid_input message.
std::string RefusalText(const ApiResult& result, bool registering) {
  if (result.error == "bad_credentials") return "wrong account name or password";
  if (result.error == "account_exists") {
    return "the account exists already; run init without --register to log in to it";
  }
  if (result.error == "invalid_input") {
    return std::string("the server refused the ") + (registering ? "registration" : "log-in") +
           " (an account name takes 1 to 64 bytes, a password at least 6, a device name 1 to "
           "128)";
  }
  return Describe(result);
}

// Opens (or makes) the state and records the link; false on failure.
bool WriteLink(const InitOptions& options, const FolderLink& link) {
  // One call creates both the state folder and its tmp subfolder inside it.
  platform::Status made =
      platform::MakeDirectories(platform::JoinPath(StateFolderPath(options.root), "tmp"));
  if (!made.ok()) {
    Error("cannot make " + Printable(StateFolderPath(options.root)) + ": " + made.ToString());
    return false;
  }
  std::string error;
  std::unique_ptr<StateDb> state = StateDb::Open(StateDbPath(options.root), true, &error);
  if (!state) {
    Error("cannot create the folder's state: " + error);
    return false;
  }
  // value_or makes a missing setting count as a match, so a fresh database is treated as the same
  // account and nothing is forgotten.
  bool same_account = state->Setting("server").value_or(link.server_url) == link.server_url &&
                      state->Setting("account").value_or(link.account) == link.account;
  // What the folder knew of another account's files means nothing here.
  bool ok =
      state->Begin() && (same_account || state->ForgetEverything()) && SaveLink(*state, link) &&
      (state->Setting("cursor").has_value() || state->SetSetting("cursor", "0")) && state->Commit();
  // The steps run inside one transaction and stop at the first false. The cursor is set to "0"
  // only when none is stored, so relinking the same account keeps its position.
  if (!ok) {
    Error("cannot write the folder's state: " + state->last_error());
    return false;
  }
  return true;
}

}  // namespace

int RunInit(const InitOptions& options) {
  FolderLink link;
  link.server_url = options.server_url;
  link.account = options.account;
  // When no --device is given, the host name is used; an unreadable host name is caught just
  // below.
  link.device = options.device.empty() ? platform::HostName() : options.device;
  std::string error;
  if (!ParseServerUrl(options.server_url, &link.address, &error)) {
    Error(error);
    return 1;
  }
  if (link.device.empty()) {
    Error("the host name cannot be read; name this device with --device NAME");
    return 1;
  }
  platform::EntryInfo info;
  platform::InspectEntry(options.root, &info);
  // A missing path is accepted because the folder is created later; anything other than a
  // directory is refused.
  if (info.kind != platform::EntryKind::Directory && info.kind != platform::EntryKind::Missing) {
    Error(Quoted(options.root) + " is not a folder");
    return 1;
  }
  // The environment variable wins, and a prompt is shown only when it is unset.
  std::optional<std::string> password = platform::EnvironmentVariable(PasswordVariable);
  if (!password) {
    password = platform::ReadSecret("Password for " + Printable(options.account) + " at " +
                                    link.address.Url() + ": ");
  }
  if (!password) {
    Error(std::string("no password: set ") + PasswordVariable + " or run init at a terminal");
    return 1;
  }
  ServerApi api(link.address, "");
  ApiResult reply = options.register_account ? api.Register(options.account, *password, link.device)
                                             : api.Login(options.account, *password, link.device);
  if (!reply.ok()) {
    // Refused replies get the specific text from RefusalText; every other failure uses the general
    // Describe.
    Error(reply.status == ApiStatus::Refused ? RefusalText(reply, options.register_account)
                                             : Describe(reply));
    return 1;
  }
  // A missing "token" field yields "", which fails the lower-case hex SHA-256 form check, as does
  // any malformed value.
  link.token = FieldText(reply.reply, "token", "");
  if (!IsLowerHexSha256(link.token)) {
    Error("the server's answer carries no session token");
    return 1;
  }
  // The folder is made only after the server has accepted the credentials.
  platform::Status made = platform::MakeDirectories(options.root);
  if (!made.ok()) {
    Error("cannot make " + Quoted(options.root) + ": " + made.ToString());
    return 1;
  }
  // WriteLink has already printed its own error, so this only returns the exit code.
  if (!WriteLink(options, link)) return 1;
  Say(std::string(options.register_account ? "registered " : "logged in to ") +
      Printable(options.account) + " at " + link.address.Url() + " as device " +
      Quoted(link.device) + "; " + Quoted(options.root) +
      " is linked. Sync it with: kelvra-sync sync " + Printable(options.root));
  return 0;
}

}  // namespace kelvra::client

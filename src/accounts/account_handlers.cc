/*
 * Serves registration and login, the two requests that arrive without a session. Both read the
 * same four fields through ReadCredentials and end in SessionReply once a session token is stored.
 * Registration validates the fields, rejects a taken name, creates the account and records the
 * device. Login validates, asks the shared LoginThrottle whether to refuse, checks the password
 * (or spends the same time when the account is unknown), reports the outcome back to the throttle,
 * refreshes an outdated stored hash, records the device and lists the account's devices in the
 * reply.
 */
#include "accounts/account_handlers.h"

#include <string>

#include "accounts/account_admin.h"
#include "accounts/devices.h"
#include "accounts/login_throttle.h"
#include "accounts/passwords.h"
#include "accounts/sessions.h"
#include "common/clock.h"
#include "common/numbers.h"
#include "common/process_state.h"
#include "common/text_limits.h"
#include "db/relay_db.h"
#include "db/stamp_clock.h"
#include "log/service_log.h"

namespace kelvra {

namespace {

// The limit is in bytes, not characters, so a multi-byte name reaches it sooner.
constexpr size_t MaxAccountBytes = 64;

struct Credentials {
  std::string account;
  std::string password;
  std::string device;
  std::string env;
};

// Missing fields read as empty text, which the handlers' checks turn into "invalid_input" or
// "bad_credentials"; only env has a default.
Credentials ReadCredentials(const RequestDocument& doc) {
  return {FieldText(doc, "account", ""), FieldText(doc, "password", ""),
          FieldText(doc, "device", ""), FieldText(doc, "env", "other")};
}

// serverTime lets the client align its clock with the one that stamps the server's records.
ReplyDocument SessionReply(const std::string& token) {
  ReplyDocument reply = ReplyDocument::object();
  reply["ok"] = true;
  reply["token"] = token;
  reply["serverTime"] = HandOutServerTime();
  return reply;
}

}  // namespace

ReplyDocument HandleRegister(const RequestDocument& doc) {
  if (RegistrationClosed) return FailureReply("invalid_input");
  Credentials c = ReadCredentials(doc);
  if (c.account.empty() || c.account.size() > MaxAccountBytes ||
      c.password.size() < MinPasswordBytes || c.device.empty() || !DeviceNameFits(c.device) ||
      !EnvFits(c.env)) {
    return FailureReply("invalid_input");
  }
  // A taken name is answered before CreateAccount, which is handed the password and stores its
  // derived form, so the costly derivation is skipped in the common case.
  if (!DbQuery("SELECT 1 FROM users WHERE account=?", {c.account}).empty()) {
    return FailureReply("account_exists");
  }
  AccountCreation created = CreateAccount(c.account, c.password);
  // Still reachable: another registration of the same name can land between the check above and
  // the insert.
  if (created.outcome == AccountCreation::Outcome::Exists) return FailureReply("account_exists");
  if (created.outcome != AccountCreation::Outcome::Created) return FailureReply("io");
  // The device is recorded before the session. If CreateSession then fails, the account and device
  // stay stored, so a later login with the same credentials works.
  UpsertDevice(created.user_id, c.device, c.env);
  LogMessage("注册账号: " + EscapeForLog(c.account) + " 设备: " + EscapeForLog(c.device));
  std::string token = CreateSession(created.user_id, c.device);
  if (token.empty()) return FailureReply("io");
  return SessionReply(token);
}

LoginAnswer HandleLogin(const RequestDocument& doc, std::string_view client) {
  Credentials c = ReadCredentials(doc);
  if (!DeviceNameFits(c.device) || !EnvFits(c.env)) return {FailureReply("invalid_input")};
  // No account was ever made without a name or with a shorter password, so
  // such a login cannot match: it is no guess to count and not worth a KDF.
  if (c.account.empty() || c.password.size() < MinPasswordBytes) {
    return {FailureReply("bad_credentials")};
  }
  LoginThrottle& throttle = ServerLoginThrottle();
  // Checked before the database is read or a key derived, so a refused guess costs no KDF. The
  // reply is the same as for a wrong password; only the delay differs.
  if (std::optional<int> delay = throttle.Refusal(client, c.account, NowMillis())) {
    return {FailureReply("bad_credentials"), *delay};
  }
  DbRows rows = DbQuery("SELECT id,pass_hash FROM users WHERE account=?", {c.account});
  PasswordCheck check = PasswordCheck::Mismatch;
  if (rows.empty()) {
    // The reply for an unknown account takes as long as a real check, so its timing does not tell
    // which accounts exist.
    SpendPasswordCheckTime(c.password);
  } else {
    check = CheckPassword(rows[0][1], c.password);
  }
  if (check == PasswordCheck::Mismatch) {
    // Unknown account and wrong password are counted alike; Failed returns the delay for this
    // address and account.
    return {FailureReply("bad_credentials"), throttle.Failed(client, c.account, NowMillis())};
  }
  // Clears only this address's count for this account; the per-address and total counts keep their
  // failures.
  throttle.Succeeded(client, c.account);
  int32_t user_id = ParseLeadingInt32(rows[0][0]);
  // The hash that was read is passed along, so a password changed meanwhile, for example by the
  // admin tool, is not overwritten.
  if (check == PasswordCheck::MatchOutdated) RenewPasswordHash(user_id, rows[0][1], c.password);
  UpsertDevice(user_id, c.device, c.env);
  std::string token = CreateSession(user_id, c.device);
  if (token.empty()) return {FailureReply("io")};
  ReplyDocument reply = SessionReply(token);
  // Listed after UpsertDevice, so the device logging in appears first, as the most recently seen.
  reply["devices"] = ListDevices(user_id);
  return {std::move(reply)};
}

}  // namespace kelvra

// Registration and login, the two API operations that need no session.
//
// Both read "account", "password", "device" and "env" (default "other"),
// record the device and hand out a new session token. Registration
// validates by bytes (account 1..64, password >= 6, device 1..128, env at
// most 64) and logs "注册账号: <account> 设备: <device>" on success, the names
// escaped for the log (EscapeForLog). Login refuses a device name or env
// over those bounds with "invalid_input", and an unknown account and a
// wrong password with the same "bad_credentials" reply. When the database fails (no row to read
// back, no session stored) the reply is {"err":"io","ok":false}, never a token that does not work.
//
// Passwords are kept as accounts/passwords.h says: both derive a key (a
// tenth of a second or more of one core), so they run on the costly pool.
// Registration answers "invalid_input" while RegistrationClosed. Login is
// throttled per client address (accounts/login_throttle.h): its answer
// carries the delay to send it after. A login that matches an outdated
// stored form stores the password's new form. Thread-safe.
#pragma once

#include <string_view>

#include "wire/reply_document.h"
#include "wire/request_document.h"

namespace kelvra {

ReplyDocument HandleRegister(const RequestDocument& doc);

struct LoginAnswer {
  ReplyDocument reply;
  int delay_ms = 0;  // send the reply no sooner than this
};
// `client`: the address the request came from (see api's client address).
LoginAnswer HandleLogin(const RequestDocument& doc, std::string_view client);

}  // namespace kelvra

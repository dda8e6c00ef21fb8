// The sync server's API as typed calls: registration, log-in, heartbeat,
// manifest pages, pushes, chunk uploads and downloads.
//
// A call that cannot reach the server, or that the server answers "io"
// (its storage failed for now), is tried again after 0.25, 0.5, 1, 2, 4
// and 8 seconds, so a server restarting mid-pass is waited for; then it
// reports Unreachable (at once, when retries are off or the client was
// asked to quit). Repeating any of these calls is safe: pushes carry their
// base, uploads are stored once. A 401 is Unauthorized (the session ended)
// and never retried. One ServerApi per thread (it owns a
// connection); failures are values.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "client/http_client.h"
#include "client/state_db.h"

namespace kelvra::client {

enum class ApiStatus {
  Ok,
  Unreachable,   // no answer after the retries
  Unauthorized,  // 401: the token is unknown or expired
  Refused,       // {"ok":false,"err":word}: `error` holds the word
  NotFound,      // 404 on a chunk download
  BadReply,      // an answer that is not what the API promises
};

struct ApiResult {
  ApiStatus status = ApiStatus::BadReply;
  std::string error;     // the refusal word, or what went wrong
  nlohmann::json reply;  // the parsed JSON reply (Ok, Refused)
  std::string bytes;     // a downloaded chunk's bytes (Ok)
  bool ok() const { return status == ApiStatus::Ok; }
};

// How a failed call reads to a person.
std::string Describe(const ApiResult& result);

class ServerApi {
 public:
  ServerApi(ServerAddress address, std::string token)
      : http_(std::move(address)), token_(std::move(token)) {}

  // Replies carry "token" on success.
  ApiResult Register(const std::string& account, const std::string& password,
                     const std::string& device);
  ApiResult Login(const std::string& account, const std::string& password,
                  const std::string& device);
  ApiResult Heartbeat(const std::string& device);
  ApiResult Manifest(int64_t since);
  // `document` is {"device":..,"changes":[..]}.
  ApiResult Push(const nlohmann::json& document);
  ApiResult Upload(const std::string& sha256, std::string_view bytes);
  ApiResult Download(const std::string& sha256);

  // How many times calls were tried again (for the pass's summary).
  int retries() const { return retries_; }
  // Off: one attempt per call, for a quick look that must not wait.
  void set_retries(bool on) { retry_ = on; }

 private:
  ApiResult Call(const std::string& method, const std::string& target, std::string_view body,
                 bool json_reply);
  ApiResult CallOnce(const std::string& method, const std::string& target, std::string_view body,
                     bool json_reply);

  HttpClient http_;
  std::string token_;
  int retries_ = 0;
  bool retry_ = true;
};

// The JSON text of a document as the wire wants it: compact, invalid UTF-8
// replaced rather than failing.
std::string JsonText(const nlohmann::json& document);

// One entry of a manifest page, read field by field (a missing or mistyped
// field takes its default; the caller checks what it means to use).
RemoteVersion ReadManifestEntry(const nlohmann::json& entry);

}  // namespace kelvra::client

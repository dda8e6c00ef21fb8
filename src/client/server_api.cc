/*
 * Turns each API call into one HTTP exchange over the object's HttpClient and classifies the
 * answer as an ApiResult. Every public method builds its target and body and goes through Call.
 * Call runs CallOnce and, while retries are on and the result is Retriable, waits through
 * RetryDelaysMs between attempts, counting each attempt in retries_. CallOnce adds the token and
 * content type, maps transport failure, 401, 404 and other non-200 statuses, and reads "ok" and
 * "err" from JSON replies. ReadManifestEntry and Describe turn replies into records and readable
 * text.
 */
#include "client/server_api.h"

#include "client/report.h"
#include "platform/client_watch.h"
#include "wire/request_document.h"

namespace kelvra::client {

namespace {

// Six waits, so one call makes at most seven attempts, with 15.75 s of waiting in all.
constexpr int RetryDelaysMs[] = {250, 500, 1000, 2000, 4000, 8000};

// The environment a device reports with heartbeats and registration.
constexpr const char* DeviceEnvironment = "linux";

bool Retriable(const ApiResult& r) {
  // Only a transport failure or an "io" refusal is retried; other refusals, 401, 404 and bad
  // replies are returned at once.
  return r.status == ApiStatus::Unreachable || (r.status == ApiStatus::Refused && r.error == "io");
}

}  // namespace

std::string JsonText(const nlohmann::json& document) {
  // Indent -1 gives compact text. The replace handler substitutes invalid UTF-8 instead of
  // throwing, so a file name holding any bytes cannot abort the request.
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

RemoteVersion ReadManifestEntry(const nlohmann::json& entry) {
  RemoteVersion v;
  v.path = FieldText(entry, "path", "");
  v.stamp = FieldInteger(entry, "updatedAt", 0);
  v.deleted = FieldFlag(entry, "deleted", 0) != 0;
  v.sha256 = FieldText(entry, "sha256", "");
  int64_t size = FieldInteger(entry, "size", 0);
  // A negative or missing size becomes 0 rather than wrapping to a huge unsigned value.
  v.size = size > 0 ? static_cast<uint64_t>(size) : 0;
  v.mtime = FieldInteger(entry, "mtime", 0);
  v.origin = FieldText(entry, "origin", "");
  // Chunks are appended in the order WalkList visits them; a non-positive chunk size is taken as
  // 0.
  WalkList(FieldList(entry, "chunks"), [&](const nlohmann::json& chunk) {
    int64_t chunk_size = FieldInteger(chunk, "size", 0);
    v.chunks.push_back(
        {FieldText(chunk, "sha256", ""), chunk_size > 0 ? static_cast<uint64_t>(chunk_size) : 0});
    return true;
  });
  return v;
}

std::string Describe(const ApiResult& result) {
  switch (result.status) {
    case ApiStatus::Ok:
      return "ok";
    case ApiStatus::Unreachable:
      return "the server could not be reached (" + result.error + ")";
    case ApiStatus::Unauthorized:
      return "the server no longer accepts this device's session";
    case ApiStatus::Refused:
      return "the server refused: " + result.error;
    case ApiStatus::NotFound:
      return "the server does not have it";
    case ApiStatus::BadReply:
      return "the server's answer was not understood (" + result.error + ")";
  }
  // Reached only for a status outside the listed cases; the raw error text is shown then.
  return result.error;
}

ApiResult ServerApi::Register(const std::string& account, const std::string& password,
                              const std::string& device) {
  nlohmann::json doc = {
      {"account", account}, {"password", password}, {"device", device}, {"env", DeviceEnvironment}};
  return Call("POST", "/api/register.php", JsonText(doc), true);
}

ApiResult ServerApi::Login(const std::string& account, const std::string& password,
                           const std::string& device) {
  nlohmann::json doc = {
      {"account", account}, {"password", password}, {"device", device}, {"env", DeviceEnvironment}};
  return Call("POST", "/api/login.php", JsonText(doc), true);
}

ApiResult ServerApi::Heartbeat(const std::string& device) {
  nlohmann::json doc = {{"device", device}, {"env", DeviceEnvironment}};
  return Call("POST", "/api/heartbeat.php", JsonText(doc), true);
}

ApiResult ServerApi::Manifest(int64_t since) {
  // The cursor goes in the query string and no body is sent.
  return Call("GET", "/api/manifest.php?since=" + std::to_string(since), "", true);
}

ApiResult ServerApi::Push(const nlohmann::json& document) {
  return Call("POST", "/api/push.php", JsonText(document), true);
}

ApiResult ServerApi::Upload(const std::string& sha256, std::string_view bytes) {
  // The chunk's bytes form the raw PUT body. Only POST gets the JSON content type, yet the reply
  // is still parsed as JSON.
  return Call("PUT", "/api/chunk.php?sha256=" + sha256 + "&size=" + std::to_string(bytes.size()),
              bytes, true);
}

ApiResult ServerApi::Download(const std::string& sha256) {
  // json_reply false: the body comes back in result.bytes unparsed.
  return Call("GET", "/api/chunk.php?sha256=" + sha256, "", false);
}

ApiResult ServerApi::Call(const std::string& method, const std::string& target,
                          std::string_view body, bool json_reply) {
  ApiResult result = CallOnce(method, target, body, json_reply);
  // Example with retries on and the server down: attempt 1 fails, one warning is printed, and
  // further attempts follow after 250, 500, 1000, 2000, 4000 and 8000 ms. The seventh failure is
  // returned.
  for (int delay : RetryDelaysMs) {
    if (!retry_ || !Retriable(result) || platform::QuitRequested()) break;
    // Only the first delay equals RetryDelaysMs[0], so a call warns at most once.
    if (delay == RetryDelaysMs[0]) Warn(Describe(result) + "; trying again");
    // A true return ends the retries with the last result, and no new attempt is made.
    if (platform::SleepUnlessQuitRequested(delay)) break;
    ++retries_;
    result = CallOnce(method, target, body, json_reply);
  }
  return result;
}

ApiResult ServerApi::CallOnce(const std::string& method, const std::string& target,
                              std::string_view body, bool json_reply) {
  HttpRequest request;
  request.method = method;
  request.target = target;
  request.body = body;
  // An empty token sends no auth header.
  if (!token_.empty()) request.headers["x-auth-token"] = token_;
  if (method == "POST") request.headers["Content-Type"] = "application/json";
  HttpReply reply;
  HttpOutcome outcome = http_.Exchange(request, &reply);
  ApiResult result;
  // Failure before any HTTP status exists becomes Unreachable, carrying the client's error text;
  // Call may retry it.
  if (!outcome.ok) {
    result.status = ApiStatus::Unreachable;
    result.error = outcome.error;
    return result;
  }
  if (reply.status == 401) {
    result.status = ApiStatus::Unauthorized;
    return result;
  }
  if (reply.status == 404) {
    result.status = ApiStatus::NotFound;
    return result;
  }
  // Any other status, such as 500, becomes BadReply with "status 500" and is never retried.
  if (reply.status != 200) {
    result.status = ApiStatus::BadReply;
    result.error = "status " + std::to_string(reply.status);
    return result;
  }
  if (!json_reply) {
    result.status = ApiStatus::Ok;
    result.bytes = std::move(reply.body);
    return result;
  }
  // With false as the last argument, parse returns a discarded value instead of throwing, and
  // is_object rejects that value.
  result.reply = nlohmann::json::parse(reply.body, nullptr, false);
  if (!result.reply.is_object()) {
    result.status = ApiStatus::BadReply;
    result.error = "not a JSON object";
    return result;
  }
  const auto ok = result.reply.find("ok");
  if (ok == result.reply.end() || !ok->is_boolean()) {
    result.status = ApiStatus::BadReply;
    result.error = "no \"ok\"";
  } else if (ok->get<bool>()) {
    result.status = ApiStatus::Ok;
  } else {
    result.status = ApiStatus::Refused;
    const auto err = result.reply.find("err");
    // A refusal without a string "err" reads as "?", which Retriable does not retry.
    result.error = err != result.reply.end() && err->is_string() ? err->get<std::string>() : "?";
  }
  return result;
}

}  // namespace kelvra::client

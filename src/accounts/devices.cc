/*
 * Keeps one row per account and device name with its env and last-seen time in milliseconds, and
 * answers heartbeats. UpsertDevice writes, ListDevices reads newest first, and HandleHeartbeat
 * combines an optional upsert with the list.
 */
#include "accounts/devices.h"

#include <string>

#include "common/clock.h"
#include "common/numbers.h"
#include "common/text_limits.h"
#include "db/relay_db.h"
#include "db/stamp_clock.h"

namespace kelvra {

void UpsertDevice(int32_t user_id, std::string_view name, std::string_view env) {
  // The conflict target (user_id,name) makes a repeated name update its row in place, so a device
  // never appears twice.
  DbRun(
      "INSERT INTO devices(user_id,name,env,last_seen) VALUES(?,?,?,?) "
      "ON CONFLICT(user_id,name) DO UPDATE SET env=excluded.env,last_seen=excluded.last_seen",
      {std::to_string(user_id), name, env, std::to_string(NowMillis())});
}

nlohmann::json ListDevices(int32_t user_id) {
  nlohmann::json list = nlohmann::json::array();
  DbRows rows =
      DbQuery("SELECT name,env,last_seen FROM devices WHERE user_id=? ORDER BY last_seen DESC",
              {std::to_string(user_id)});
  for (const DbRow& row : rows) {
    nlohmann::json device = nlohmann::json::object();
    device["name"] = row[0];
    device["env"] = row[1];
    // last_seen is stored as text; it is parsed back into a number for the JSON reply.
    device["lastSeen"] = ParseLeadingInt64(row[2]);
    list.push_back(std::move(device));
  }
  return list;
}

ReplyDocument HandleHeartbeat(int32_t user_id, const RequestDocument& doc) {
  std::string device = FieldText(doc, "device", "");
  // A heartbeat without a device name only lists; the list covers every recorded device of the
  // account, not just recent ones.
  if (!device.empty()) {
    std::string env = FieldText(doc, "env", "other");
    if (!DeviceNameFits(device) || !EnvFits(env)) return FailureReply("invalid_input");
    UpsertDevice(user_id, device, env);
  }
  ReplyDocument reply = ReplyDocument::object();
  reply["ok"] = true;
  reply["online"] = ListDevices(user_id);
  reply["serverTime"] = HandOutServerTime();
  return reply;
}

}  // namespace kelvra

/*
 * Reads and writes the pass record as rows of the folder's settings table. ReadPassRecord turns
 * each stored text back into a field, and a missing row reads as zero or empty. SavePassRecord
 * writes every row of one pass inside a single transaction, so a reader never sees half a record.
 */
#include "client/pass_record.h"

#include <nlohmann/json.hpp>

#include "client/server_api.h"
#include "common/numbers.h"

namespace kelvra::client {

PassRecord ReadPassRecord(StateDb& state) {
  PassRecord record;
  // A missing row reads as "0", so a folder with no pass yet gets 0, which PassRecord takes as
  // none yet.
  record.last_pass_ms = ParseLeadingInt64(state.Setting("last_pass_ms").value_or("0"));
  record.last_pass_completed = state.Setting("last_pass_completed").value_or("") == "1";
  record.last_pass_summary = state.Setting("last_pass_summary").value_or("");
  record.last_completed_ms = ParseLeadingInt64(state.Setting("last_completed_ms").value_or("0"));
  record.last_completed_summary = state.Setting("last_completed_summary").value_or("");
  record.paused = state.Setting("paused").value_or("");
  // Parsed with exceptions off: text that is not JSON gives a discarded value, which fails
  // is_array, so errors stay empty; entries that are not strings are skipped.
  nlohmann::json errors =
      nlohmann::json::parse(state.Setting("last_pass_errors").value_or("[]"), nullptr, false);
  if (errors.is_array()) {
    for (const nlohmann::json& line : errors) {
      if (line.is_string()) record.errors.push_back(line.get<std::string>());
    }
  }
  return record;
}

bool SavePassRecord(StateDb& state, int64_t now_ms, bool completed, const std::string& summary,
                    const std::vector<std::string>& errors, const std::string& pause_reason) {
  std::string stamp = std::to_string(now_ms);
  // Each write runs only if the one before it succeeded, and any failure falls through to
  // Rollback, so no row changes.
  bool ok = state.Begin() && state.SetSetting("last_pass_ms", stamp) &&
            state.SetSetting("last_pass_completed", completed ? "1" : "0") &&
            state.SetSetting("last_pass_summary", summary) &&
            state.SetSetting("last_pass_errors", JsonText(nlohmann::json(errors)));
  if (ok && completed) {
    ok = state.SetSetting("last_completed_ms", stamp) &&
         state.SetSetting("last_completed_summary", summary) && state.SetSetting("paused", "");
  }
  // Set after the completed branch clears the pause, so a non-empty reason leaves passes paused
  // even when `completed` is true.
  if (ok && !pause_reason.empty()) ok = state.SetSetting("paused", pause_reason);
  if (ok && state.Commit()) return true;
  state.Rollback();
  return false;
}

}  // namespace kelvra::client

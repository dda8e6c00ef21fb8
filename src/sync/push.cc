#include "sync/push.h"

#include <chrono>
#include <thread>
#include <vector>

#include "common/numbers.h"
#include "db/relay_db.h"
#include "db/stamp_clock.h"
#include "platform/process.h"

namespace kelvra {

namespace {

// Between two batches the push steps aside this long, so that requests
// waiting for the database get it before the next batch does.
constexpr auto BatchPause = std::chrono::milliseconds(1);

enum class Outcome { Accepted, Skipped, Conflict };

struct ChangeResult {
  Outcome outcome = Outcome::Skipped;
  int64_t stamp = 0;  // of the version written; 0 when none was
  bool carried_base = false;
  std::string path;  // normalised
};

struct PushContext {
  int32_t user;
  std::string user_id;
  std::string device;
  int64_t next_stamp = 0;  // for the next row written
  std::vector<std::string>* need_chunks;
};

// The stored version of a path: id, updated_at, deleted, sha256, size.
DbRows StoredVersion(const PushContext& ctx, const std::string& path) {
  return DbQuery("SELECT id,updated_at,deleted,sha256,size FROM files WHERE user_id=? AND path=?",
                 {ctx.user_id, path});
}

bool SameContent(const DbRow& stored, bool deleted, const std::string& sha256,
                 const nlohmann::json& change) {
  if (deleted) return ParseLeadingInt64(stored[2]) != 0;
  return ParseLeadingInt64(stored[2]) == 0 && stored[3] == sha256 &&
         ParseLeadingInt64(stored[4]) == FieldInteger(change, "size", 0);
}

// True when a change that carries `base` may replace `stored` (empty: no
// version stored yet).
bool BaseAllows(const DbRows& stored, int64_t base, bool deleted, const std::string& sha256,
                const nlohmann::json& change) {
  if (stored.empty()) return base == 0;
  if (base != 0 && ParseLeadingInt64(stored[0][1]) == base) return true;
  return SameContent(stored[0], deleted, sha256, change);
}

// Writes the chunk rows of a live file. Returns Skipped when the walk stops
// at an invalid entry (what came before stays), or sets *failed when a row
// could not be written.
Outcome WriteChunkList(const PushContext& ctx, const std::string& file_id,
                       const nlohmann::json& chunks, bool* failed) {
  Outcome outcome = Outcome::Accepted;
  int64_t idx = 0;
  WalkList(chunks, [&](const nlohmann::json& entry) {
    std::string sha256 = FieldText(entry, "sha256", "");
    int64_t size = FieldInteger(entry, "size", 0);
    if (size <= 0 || sha256.size() != 64) {
      outcome = Outcome::Skipped;
      return false;
    }
    if (DbRun("INSERT INTO file_chunks(file_id,idx,sha256,size) VALUES(?,?,?,?)",
              {file_id, std::to_string(idx), sha256, std::to_string(size)}) != 1) {
      *failed = true;
      return false;
    }
    if (DbQuery("SELECT 1 FROM chunks WHERE sha256=?", {sha256}).empty()) {
      ctx.need_chunks->push_back(sha256);
    }
    ++idx;
    return true;
  });
  return outcome;
}

// Writes the file row and its chunk list under the next stamp.
bool WriteVersion(PushContext& ctx, const std::string& path, bool deleted,
                  const std::string& sha256, const nlohmann::json& change, ChangeResult* result) {
  std::string size = deleted ? "0" : std::to_string(FieldInteger(change, "size", 0));
  std::string mtime = std::to_string(FieldInteger(change, "mtime", 0));
  int64_t stamp = ctx.next_stamp++;
  if (DbRun("INSERT INTO files(user_id,path,size,mtime,sha256,deleted,origin,updated_at) "
            "VALUES(?,?,?,?,?,?,?,?) ON CONFLICT(user_id,path) DO UPDATE SET "
            "size=excluded.size,mtime=excluded.mtime,sha256=excluded.sha256,"
            "deleted=excluded.deleted,origin=excluded.origin,updated_at=excluded.updated_at",
            {ctx.user_id, path, size, mtime, sha256, deleted ? "1" : "0", ctx.device,
             std::to_string(stamp)}) != 1) {
    return false;
  }
  DbRows ids = DbQuery("SELECT id FROM files WHERE user_id=? AND path=?", {ctx.user_id, path});
  if (ids.empty()) return false;
  const std::string& file_id = ids[0][0];
  if (DbRun("DELETE FROM file_chunks WHERE file_id=?", {file_id}) < 0) return false;
  result->stamp = stamp;
  result->outcome = Outcome::Accepted;
  if (deleted) return true;
  bool failed = false;
  result->outcome = WriteChunkList(ctx, file_id, FieldList(change, "chunks"), &failed);
  return !failed;
}

// The body of one change's savepoint; false when it must be rolled back.
bool WriteChange(PushContext& ctx, const nlohmann::json& change, ChangeResult* result) {
  bool deleted = FieldFlag(change, "deleted", 0) != 0;
  std::string sha256 = deleted ? std::string() : FieldText(change, "sha256", "");
  if (!deleted && sha256.size() != 64) return false;
  const nlohmann::json* base = FieldMember(change, "base");
  if (base != nullptr && !base->is_number()) return false;
  DbRows stored = StoredVersion(ctx, result->path);
  if (base != nullptr &&
      !BaseAllows(stored, FieldInteger(change, "base", 0), deleted, sha256, change)) {
    result->outcome = Outcome::Conflict;
    return false;
  }
  return WriteVersion(ctx, result->path, deleted, sha256, change, result);
}

// One change inside a batch's transaction. A change that is skipped or
// fails leaves nothing behind: its savepoint is rolled back.
ChangeResult ApplyChange(PushContext& ctx, const nlohmann::json& change) {
  ChangeResult result;
  result.carried_base = FieldMember(change, "base") != nullptr;
  result.path = NormalizePushPath(FieldText(change, "path", ""));
  if (!PushPathAllowed(result.path)) return result;
  size_t needed_before = ctx.need_chunks->size();
  DbSavepoint part;
  if (part.ok() && WriteChange(ctx, change, &result) && part.Release()) return result;
  ctx.need_chunks->resize(needed_before);
  if (result.outcome != Outcome::Conflict) result.outcome = Outcome::Skipped;
  result.stamp = 0;
  return result;
}

// Applies changes from `next` on in one transaction until PushBatchMs have
// passed. Returns the index after the last change it walked.
size_t RunBatch(PushContext& ctx, const std::vector<const nlohmann::json*>& changes, size_t next,
                std::vector<ChangeResult>& results) {
  size_t first = next;
  size_t needed_before = ctx.need_chunks->size();
  int64_t deadline = platform::MonotonicMillis() + PushBatchMs;
  DbTransaction txn(DbTransaction::Mode::Write);
  if (!txn.ok()) {
    // The database refuses writes: nothing of the rest can be recorded.
    for (; next < changes.size(); ++next) {
      results[next].carried_base = FieldMember(*changes[next], "base") != nullptr;
    }
    return next;
  }
  ctx.next_stamp = NextVersionStamp(ctx.user);
  do {
    results[next] = ApplyChange(ctx, *changes[next]);
    ++next;
  } while (next < changes.size() && platform::MonotonicMillis() < deadline);
  if (!txn.Commit()) {
    for (size_t i = first; i < next; ++i) {
      bool carried_base = results[i].carried_base;
      results[i] = ChangeResult();
      results[i].carried_base = carried_base;
    }
    ctx.need_chunks->resize(needed_before);
  }
  return next;
}

ReplyDocument BuildReply(const std::vector<ChangeResult>& results,
                         std::vector<std::string> need_chunks) {
  int64_t accepted = 0;
  bool any_base = false;
  nlohmann::json conflicts = nlohmann::json::array();
  nlohmann::json stamps = nlohmann::json::array();
  for (const ChangeResult& r : results) {
    if (r.outcome == Outcome::Accepted) ++accepted;
    if (r.outcome == Outcome::Conflict) conflicts.push_back(r.path);
    any_base = any_base || r.carried_base;
    stamps.push_back(r.stamp);
  }
  ReplyDocument reply = ReplyDocument::object();
  reply["accepted"] = accepted;
  reply["needChunks"] = std::move(need_chunks);
  reply["ok"] = true;
  reply["skipped"] = static_cast<int64_t>(results.size()) - accepted;
  if (any_base) {
    reply["conflicts"] = std::move(conflicts);
    reply["updatedAt"] = std::move(stamps);
  }
  return reply;
}

}  // namespace

std::string NormalizePushPath(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  size_t slashes = out.find_first_not_of('/');
  out.erase(0, slashes == std::string::npos ? out.size() : slashes);
  return out;
}

bool PushPathAllowed(std::string_view normalized) {
  return !normalized.empty() && normalized.size() <= MaxPathBytes &&
         normalized.find("..") == std::string_view::npos;
}

ReplyDocument HandlePush(int32_t user_id, const RequestDocument& doc) {
  std::vector<const nlohmann::json*> changes;
  WalkList(FieldList(doc, "changes"), [&](const nlohmann::json& change) {
    changes.push_back(&change);
    return true;
  });
  std::vector<ChangeResult> results(changes.size());
  std::vector<std::string> need_chunks;
  PushContext ctx{user_id, std::to_string(user_id), FieldText(doc, "device", ""), 0, &need_chunks};
  for (size_t next = 0; next < changes.size();) {
    if (next > 0) std::this_thread::sleep_for(BatchPause);
    next = RunBatch(ctx, changes, next, results);
  }
  return BuildReply(results, std::move(need_chunks));
}

}  // namespace kelvra

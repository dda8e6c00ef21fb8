#include "sync/push.h"

#include <chrono>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "chunkstore/chunk_store.h"
#include "common/numbers.h"
#include "common/text_limits.h"
#include "db/relay_db.h"
#include "db/stamp_clock.h"
#include "platform/process.h"
#include "sync/push_rules.h"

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

// The sizes of the chunk files a push references (-1: none), read before
// its batches, outside the database lock.
using ChunkFileSizes = std::unordered_map<std::string, int64_t>;

struct PushContext {
  int32_t user;
  std::string user_id;
  std::string device;
  int64_t next_stamp = 0;  // for the next row written
  std::vector<std::string>* need_chunks;
  const ChunkFileSizes* on_disk;
};

struct ChunkEntry {
  std::string sha256;
  int64_t size;
};

// The live version a change describes, read and checked whole before
// anything of it is written.
struct LiveVersion {
  std::string sha256;
  int64_t size = 0;
  std::vector<ChunkEntry> chunks;
};

// False when any entry is invalid: a version whose chunk list stops short
// would be rebuilt into another file than its hash names.
bool ReadChunkList(const nlohmann::json& list, std::vector<ChunkEntry>* chunks) {
  bool valid = true;
  WalkList(list, [&](const nlohmann::json& entry) {
    ChunkEntry chunk{FieldText(entry, "sha256", ""), FieldInteger(entry, "size", 0)};
    valid = IsLowerHexSha256(chunk.sha256) && ValidChunkSize(chunk.size);
    if (valid) chunks->push_back(std::move(chunk));
    return valid;
  });
  return valid;
}

bool ReadLiveVersion(const nlohmann::json& change, LiveVersion* live) {
  live->sha256 = FieldText(change, "sha256", "");
  live->size = FieldInteger(change, "size", 0);
  return IsLowerHexSha256(live->sha256) && ValidFileSize(live->size) &&
         ReadChunkList(FieldList(change, "chunks"), &live->chunks);
}

// The stored version of a path: id, updated_at, deleted, sha256, size.
DbRows StoredVersion(const PushContext& ctx, const std::string& path) {
  return DbQuery("SELECT id,updated_at,deleted,sha256,size FROM files WHERE user_id=? AND path=?",
                 {ctx.user_id, path});
}

// `live` is null for a deletion.
bool SameContent(const DbRow& stored, const LiveVersion* live) {
  if (live == nullptr) return ParseLeadingInt64(stored[2]) != 0;
  return ParseLeadingInt64(stored[2]) == 0 && stored[3] == live->sha256 &&
         ParseLeadingInt64(stored[4]) == live->size;
}

// True when a change that carries `base` may replace `stored` (empty: no
// version stored yet).
bool BaseAllows(const DbRows& stored, int64_t base, const LiveVersion* live) {
  if (stored.empty()) return base == 0;
  if (base != 0 && ParseLeadingInt64(stored[0][1]) == base) return true;
  return SameContent(stored[0], live);
}

// True when the store holds the chunk: its row, and its file at the row's
// size. A row whose file is gone or damaged is forgotten, so that the chunk
// is asked for (and stored) again.
bool ChunkStored(const PushContext& ctx, const std::string& sha256) {
  DbRows row = DbQuery("SELECT size FROM chunks WHERE sha256=?", {sha256});
  if (row.empty()) return false;
  int64_t expected = ParseLeadingInt64(row[0][0]);
  auto seen = ctx.on_disk->find(sha256);
  if (seen != ctx.on_disk->end() && seen->second == expected) return true;
  // Looked at again: an upload may have stored it since the push began.
  return !ForgetChunkIfLost(sha256);
}

// Writes the chunk rows of a live file and notes the chunks the store
// lacks. False when a row could not be written.
bool WriteChunkList(const PushContext& ctx, const std::string& file_id,
                    const std::vector<ChunkEntry>& chunks) {
  int64_t idx = 0;
  for (const ChunkEntry& chunk : chunks) {
    if (DbRun("INSERT INTO file_chunks(file_id,idx,sha256,size) VALUES(?,?,?,?)",
              {file_id, std::to_string(idx++), chunk.sha256, std::to_string(chunk.size)}) != 1) {
      return false;
    }
    if (!ChunkStored(ctx, chunk.sha256)) ctx.need_chunks->push_back(chunk.sha256);
  }
  return true;
}

// Writes the file row and its chunk list under the next stamp.
bool WriteVersion(PushContext& ctx, const std::string& path, const LiveVersion* live,
                  const nlohmann::json& change, ChangeResult* result) {
  bool deleted = live == nullptr;
  std::string sha256 = deleted ? std::string() : live->sha256;
  std::string size = deleted ? "0" : std::to_string(live->size);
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
  if (!deleted && !WriteChunkList(ctx, file_id, live->chunks)) return false;
  result->stamp = stamp;
  result->outcome = Outcome::Accepted;
  return true;
}

// The body of one change's savepoint; false when it must be rolled back.
bool WriteChange(PushContext& ctx, const nlohmann::json& change, bool path_allowed,
                 ChangeResult* result) {
  bool deleted = FieldFlag(change, "deleted", 0) != 0;
  LiveVersion live;
  if (!deleted && !ReadLiveVersion(change, &live)) return false;
  const nlohmann::json* base = FieldMember(change, "base");
  if (base != nullptr && !base->is_number()) return false;
  DbRows stored = StoredVersion(ctx, result->path);
  // A path the rules refuse may still be deleted when it is stored: a
  // version written under older rules can be cleared.
  if (!path_allowed && stored.empty()) return false;
  const LiveVersion* version = deleted ? nullptr : &live;
  if (base != nullptr && !BaseAllows(stored, FieldInteger(change, "base", 0), version)) {
    result->outcome = Outcome::Conflict;
    return false;
  }
  return WriteVersion(ctx, result->path, version, change, result);
}

// One change inside a batch's transaction. A change that is skipped or
// fails leaves nothing behind: its savepoint is rolled back.
ChangeResult ApplyChange(PushContext& ctx, const nlohmann::json& change) {
  ChangeResult result;
  result.carried_base = FieldMember(change, "base") != nullptr;
  result.path = NormalizePushPath(FieldText(change, "path", ""));
  bool path_allowed = PushPathAllowed(result.path);
  bool deletion = FieldFlag(change, "deleted", 0) != 0;
  if (!path_allowed && (!deletion || result.path.empty() || result.path.size() > MaxPathBytes)) {
    return result;
  }
  size_t needed_before = ctx.need_chunks->size();
  DbSavepoint part;
  if (part.ok() && WriteChange(ctx, change, path_allowed, &result) && part.Release()) {
    return result;
  }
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

// The chunk files a push references, looked at once each before its batches.
ChunkFileSizes StatReferencedChunks(const std::vector<const nlohmann::json*>& changes) {
  ChunkFileSizes sizes;
  for (const nlohmann::json* change : changes) {
    if (FieldFlag(*change, "deleted", 0) != 0) continue;
    WalkList(FieldList(*change, "chunks"), [&](const nlohmann::json& entry) {
      std::string sha256 = FieldText(entry, "sha256", "");
      if (IsLowerHexSha256(sha256) && sizes.find(sha256) == sizes.end()) {
        int64_t size = StoredChunkFileSize(sha256);
        sizes.emplace(std::move(sha256), size);
      }
      return true;
    });
  }
  return sizes;
}

// The account's quota, when it has one.
std::optional<int64_t> AccountQuota(int32_t user_id) {
  DbRows rows = DbQuery("SELECT quota_bytes FROM users WHERE id=?", {std::to_string(user_id)});
  if (rows.empty() || rows[0][0].empty()) return std::nullopt;
  return ParseLeadingInt64(rows[0][0]);
}

// The whole push in one transaction, kept only when it does not take the
// account past its quota (a push that frees space, or stays within it, is
// kept). False when it would have: then nothing of it was written.
bool RunUnderQuota(PushContext& ctx, const std::vector<const nlohmann::json*>& changes,
                   std::vector<ChangeResult>& results, int64_t quota) {
  DbTransaction txn(DbTransaction::Mode::Write);
  if (!txn.ok()) return true;  // nothing recorded: every change counts as skipped
  int64_t before = ReferencedBytes(ctx.user);
  ctx.next_stamp = NextVersionStamp(ctx.user);
  for (size_t i = 0; i < changes.size(); ++i) results[i] = ApplyChange(ctx, *changes[i]);
  int64_t after = ReferencedBytes(ctx.user);
  if (after > quota && after > before) return false;  // rolled back
  if (!txn.Commit()) {
    results.assign(results.size(), ChangeResult());
    ctx.need_chunks->clear();
  }
  return true;
}

}  // namespace

int64_t ReferencedBytes(int32_t user_id) {
  DbRows rows = DbQuery(
      "SELECT COALESCE(SUM(size),0) FROM (SELECT fc.sha256,MAX(fc.size) AS size FROM files f "
      "JOIN file_chunks fc ON fc.file_id=f.id WHERE f.user_id=? AND f.deleted=0 "
      "GROUP BY fc.sha256)",
      {std::to_string(user_id)});
  return rows.empty() ? 0 : ParseLeadingInt64(rows[0][0]);
}

ReplyDocument HandlePush(int32_t user_id, const RequestDocument& doc) {
  std::string device = FieldText(doc, "device", "");
  if (!DeviceNameFits(device)) return FailureReply("invalid_input");
  std::vector<const nlohmann::json*> changes;
  WalkList(FieldList(doc, "changes"), [&](const nlohmann::json& change) {
    changes.push_back(&change);
    return true;
  });
  std::vector<ChangeResult> results(changes.size());
  std::vector<std::string> need_chunks;
  ChunkFileSizes on_disk = StatReferencedChunks(changes);
  PushContext ctx{user_id, std::to_string(user_id), std::move(device), 0, &need_chunks, &on_disk};
  if (std::optional<int64_t> quota = AccountQuota(user_id)) {
    if (!RunUnderQuota(ctx, changes, results, *quota)) return FailureReply("quota_exceeded");
    return BuildReply(results, std::move(need_chunks));
  }
  for (size_t next = 0; next < changes.size();) {
    if (next > 0) std::this_thread::sleep_for(BatchPause);
    next = RunBatch(ctx, changes, next, results);
  }
  return BuildReply(results, std::move(need_chunks));
}

}  // namespace kelvra

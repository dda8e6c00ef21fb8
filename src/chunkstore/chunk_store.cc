#include "chunkstore/chunk_store.h"

#include <atomic>
#include <optional>
#include <system_error>
#include <thread>

#include "common/clock.h"
#include "common/numbers.h"
#include "common/process_state.h"
#include "common/sha256.h"
#include "db/relay_db.h"
#include "log/service_log.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace kelvra {

namespace {

constexpr std::string_view TempSuffix = ".tmp";

std::atomic<uint64_t> TempSequence{0};

std::string UniqueTempPath(const std::string& final_path) {
  return final_path + "." + std::to_string(platform::ProcessId()) + "-" +
         std::to_string(TempSequence.fetch_add(1)) + std::string(TempSuffix);
}

// A chunk written and flushed under a temp name, waiting for its verdict.
// The file stays open (and locked) until it has its final name; it is open
// exactly when the chunk was written whole. `failure` says why it was not.
struct TempChunk {
  std::string path;
  platform::WritableFile file;
  platform::Status failure;
};

void DiscardTempChunk(TempChunk& temp) {
  if (!temp.file.ok()) return;
  temp.file.Close();
  platform::RemoveFile(temp.path);
}

// Writes `bytes` to a fresh temp file next to `final_path` and flushes it.
// On failure the temp file is already gone.
TempChunk WriteTempChunk(const std::string& final_path, std::string_view bytes) {
  TempChunk temp{UniqueTempPath(final_path), {}, {}};
  temp.file = platform::WritableFile::CreateExclusive(temp.path, &temp.failure);
  if (!temp.file.ok()) return temp;
  temp.failure = temp.file.Append(bytes.data(), bytes.size());
  if (temp.failure.ok()) temp.failure = temp.file.Sync();
  if (!temp.failure.ok()) DiscardTempChunk(temp);
  return temp;
}

// Gives a written temp file its final name and flushes the directory, so
// the name survives a crash too. On failure nothing is left behind.
platform::Status CommitTempChunk(TempChunk& temp, const std::string& final_path) {
  if (!temp.file.ok()) return temp.failure;
  platform::Status status = platform::RenameReplacing(temp.path, final_path);
  if (!status.ok()) {
    DiscardTempChunk(temp);
    return status;
  }
  status = temp.file.Close();
  if (!status.ok()) return status;
  return platform::SyncDirectory(ChunkDirectory());
}

enum class Stored { Yes, HashMismatch, Failed };

// Below this size a second thread costs more than it saves.
constexpr size_t OverlapBytes = 1 << 20;

// Verifies `bytes` against `sha256` and stores them at `final_path`. The
// hash and the write with its flush take about as long each, so for large
// chunks another thread writes while this one hashes, and the upload takes
// the longer of the two rather than their sum. The file gets its final
// name only once the hash matched; a mismatch leaves nothing behind. A
// failure is reported to the operator (LogIoFailure).
Stored VerifyAndStore(const std::string& final_path, std::string_view bytes,
                      const std::string& sha256) {
  TempChunk temp;
  bool matches = false;
  {
    std::optional<std::jthread> writer;
    if (bytes.size() >= OverlapBytes) {
      try {
        writer.emplace([&] { temp = WriteTempChunk(final_path, bytes); });
      } catch (const std::system_error&) {
        // No thread to be had: do both here, one after the other.
      }
    }
    matches = Sha256Hex(bytes) == sha256;
    if (!writer && matches) temp = WriteTempChunk(final_path, bytes);
  }  // the writer has finished here
  if (!matches) {
    DiscardTempChunk(temp);
    return Stored::HashMismatch;
  }
  platform::Status status = CommitTempChunk(temp, final_path);
  if (status.ok()) return Stored::Yes;
  LogIoFailure(status);
  return Stored::Failed;
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Upload outcomes since start, for the metrics.
std::atomic<uint64_t> OutcomeCounts[static_cast<int>(UploadOutcome::Count)];

ReplyDocument Refuse(UploadOutcome outcome, std::string_view word) {
  OutcomeCounts[static_cast<int>(outcome)].fetch_add(1, std::memory_order_relaxed);
  return FailureReply(word);
}

}  // namespace

std::string ChunkDirectory() { return platform::JoinPath(DataDir, "chunks"); }

std::string ChunkPath(std::string_view sha256) {
  std::string name(sha256);
  name.append(".bin");
  return platform::JoinPath(ChunkDirectory(), name);
}

std::optional<ReplyDocument> CheckUploadHead(std::string_view sha256, int64_t size,
                                             int64_t body_length) {
  if (sha256.size() != 64 || size < 1 || size > MaxChunkBytes) {
    return Refuse(UploadOutcome::Invalid, "invalid");
  }
  if (body_length >= 0 && body_length != size) {
    return Refuse(UploadOutcome::SizeMismatch, "size_mismatch");
  }
  // A digest is 64 lower-case hex digits, so anything else cannot match it.
  // Past this test the hash is safe to use as a file name.
  if (!IsLowerHexSha256(sha256)) return Refuse(UploadOutcome::HashMismatch, "hash_mismatch");
  return std::nullopt;
}

namespace {

// True when writing `size` more bytes keeps the reserve of free space
// (DiskReserveBytes), so that the database, beside the chunks, can always
// commit. A file system that cannot tell its free space is trusted.
bool KeepsTheReserve(int64_t size) {
  uint64_t free_bytes = 0;
  if (!platform::FreeDiskBytes(ChunkDirectory(), &free_bytes)) return true;
  return free_bytes >= static_cast<uint64_t>(size) + DiskReserveBytes;
}

enum class Recorded { Yes, FileGone, Failed };

// The row, written in a write transaction that first looks at the file
// again: garbage collection or a repair (another process perhaps) may have
// removed it since it was put in place, and a row must never outlive its
// file. They remove files inside a write transaction too, so the look and
// the row cannot fall between theirs.
Recorded RecordChunk(const std::string& sha256, int64_t size) {
  DbTransaction txn(DbTransaction::Mode::Write);
  if (!txn.ok()) return Recorded::Failed;
  if (StoredChunkFileSize(sha256) != size) return Recorded::FileGone;
  if (DbRun("INSERT OR IGNORE INTO chunks(sha256,size,created_at) VALUES(?,?,?)",
            {sha256, std::to_string(size), std::to_string(NowMillis())}) < 0) {
    return Recorded::Failed;
  }
  return txn.Commit() ? Recorded::Yes : Recorded::Failed;
}

}  // namespace

ReplyDocument HandleChunkUpload(std::string_view sha256_text, int64_t size, std::string_view body) {
  std::optional<ReplyDocument> refusal =
      CheckUploadHead(sha256_text, size, static_cast<int64_t>(body.size()));
  if (refusal) return std::move(*refusal);
  std::string sha256(sha256_text);
  platform::MakeDirectory(ChunkDirectory());
  std::string path = ChunkPath(sha256);
  // The file is put in place (unless it is there already), then recorded;
  // when it vanished in between, it is put in place again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    platform::PathInfo present = platform::StatPath(path);
    if (present.regular && present.size == static_cast<uint64_t>(size)) {
      // Stored before: only the hash to check.
      if (Sha256Hex(body) != sha256) return Refuse(UploadOutcome::HashMismatch, "hash_mismatch");
    } else {
      if (!KeepsTheReserve(size)) {
        LogIoFailure(platform::Status::Failure("reserve", ChunkDirectory(),
                                               "free space is below the disk reserve"));
        return Refuse(UploadOutcome::Io, "io");
      }
      Stored stored = VerifyAndStore(path, body, sha256);
      if (stored == Stored::HashMismatch)
        return Refuse(UploadOutcome::HashMismatch, "hash_mismatch");
      if (stored == Stored::Failed) return Refuse(UploadOutcome::Io, "io");
    }
    Recorded recorded = RecordChunk(sha256, size);
    if (recorded == Recorded::Yes) {
      OutcomeCounts[static_cast<int>(UploadOutcome::Ok)].fetch_add(1, std::memory_order_relaxed);
      ReplyDocument reply = ReplyDocument::object();
      reply["ok"] = true;
      return reply;
    }
    if (recorded == Recorded::Failed) break;
  }
  LogIoFailure(platform::Status::Failure("record chunk", sha256, "the database refused it"));
  return Refuse(UploadOutcome::Io, "io");
}

uint64_t UploadOutcomeCount(UploadOutcome outcome) {
  return OutcomeCounts[static_cast<int>(outcome)].load(std::memory_order_relaxed);
}

platform::ReadableFile OpenStoredChunk(std::string_view sha256) {
  if (!IsLowerHexSha256(sha256)) return platform::ReadableFile();
  platform::ReadableFile file = platform::ReadableFile::OpenRegular(ChunkPath(sha256));
  if (!file.ok()) ForgetChunkIfLost(sha256);
  return file;
}

int64_t StoredChunkFileSize(std::string_view sha256) {
  if (!IsLowerHexSha256(sha256)) return -1;
  platform::PathInfo info = platform::StatPath(ChunkPath(sha256));
  return info.regular ? static_cast<int64_t>(info.size) : -1;
}

bool ForgetChunkIfLost(std::string_view sha256) {
  std::lock_guard<std::recursive_mutex> hold(DbLock());
  // Most downloads that find no file ask for a chunk never stored: no row,
  // and no reason to take the write lock.
  if (DbQuery("SELECT 1 FROM chunks WHERE sha256=?", {sha256}).empty()) return true;
  std::optional<DbTransaction> txn;
  if (!DbInTransaction()) {
    txn.emplace(DbTransaction::Mode::Write);
    if (!txn->ok()) return false;
  }
  DbRows row = DbQuery("SELECT size FROM chunks WHERE sha256=?", {sha256});
  if (row.empty()) return true;
  if (StoredChunkFileSize(sha256) == ParseLeadingInt64(row[0][0])) return false;
  if (DbRun("DELETE FROM chunks WHERE sha256=?", {sha256}) != 1) return false;
  return !txn || txn->Commit();
}

int RemoveStaleTempFiles() {
  int removed = 0;
  std::string directory = ChunkDirectory();
  for (const std::string& name : platform::ListDirectory(directory)) {
    if (EndsWith(name, TempSuffix) &&
        platform::RemoveIfUnlocked(platform::JoinPath(directory, name))) {
      ++removed;
    }
  }
  return removed;
}

}  // namespace kelvra

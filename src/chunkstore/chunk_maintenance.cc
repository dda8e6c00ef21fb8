#include "chunkstore/chunk_maintenance.h"

#include <map>
#include <optional>
#include <set>

#include "chunkstore/chunk_store.h"
#include "common/clock.h"
#include "common/numbers.h"
#include "common/sha256.h"
#include "db/relay_db.h"
#include "platform/fs.h"

namespace kelvra {

namespace {

constexpr const char* Unreferenced =
    "NOT EXISTS (SELECT 1 FROM file_chunks WHERE file_chunks.sha256=chunks.sha256)";

// Notes the chunks without references that were not noted yet, and forgets
// the notes of chunks referenced again (or gone).
bool NoteUnreferenced(int64_t now) {
  DbTransaction txn(DbTransaction::Mode::Write);
  std::string note = std::string(
                         "INSERT OR IGNORE INTO chunk_orphans(sha256,since) SELECT "
                         "sha256,? FROM chunks WHERE ") +
                     Unreferenced;
  return txn.ok() &&
         DbRun(
             "DELETE FROM chunk_orphans WHERE NOT EXISTS (SELECT 1 FROM chunks WHERE "
             "chunks.sha256=chunk_orphans.sha256) OR EXISTS (SELECT 1 FROM file_chunks WHERE "
             "file_chunks.sha256=chunk_orphans.sha256)") >= 0 &&
         DbRun(note, {std::to_string(now)}) >= 0 && txn.Commit();
}

// Removes a chunk's row and file in one write transaction, when `may_go`
// (asked inside it) still says so. Returns true when it went.
template <typename MayGo>
bool RemoveChunk(const std::string& sha256, MayGo may_go) {
  DbTransaction txn(DbTransaction::Mode::Write);
  if (!txn.ok() || !may_go()) return false;
  if (DbRun("DELETE FROM chunks WHERE sha256=?", {sha256}) < 0 ||
      DbRun("DELETE FROM chunk_orphans WHERE sha256=?", {sha256}) < 0) {
    return false;
  }
  platform::RemoveFile(ChunkPath(sha256));
  // Should the commit fail now, the row outlives its file: the next push
  // or download that meets it forgets it (the chunk store heals).
  return txn.Commit();
}

bool StillUnreferenced(const std::string& sha256) {
  return DbQuery("SELECT 1 FROM file_chunks WHERE sha256=? LIMIT 1", {sha256}).empty();
}

// The SHA-256 of a chunk file, read in pieces; empty when it cannot be read.
std::string HashOfFile(const std::string& path, uint64_t* size) {
  platform::ReadableFile file = platform::ReadableFile::OpenRegular(path);
  if (!file.ok()) return std::string();
  Sha256 digest;
  std::string buffer(1 << 20, '\0');
  uint64_t offset = 0;
  for (;;) {
    size_t got = 0;
    if (!file.ReadAt(offset, buffer.data(), buffer.size(), &got).ok()) return std::string();
    if (got == 0) break;
    digest.Update(std::string_view(buffer.data(), got));
    offset += got;
  }
  *size = offset;
  return digest.HexDigest();
}

std::map<std::string, int64_t> RecordedChunks() {
  std::map<std::string, int64_t> rows;
  DbForEachRow("SELECT sha256,size FROM chunks", {}, [&](const DbCells& row) {
    rows.emplace(std::string(row[0]), ParseLeadingInt64(row[1]));
  });
  return rows;
}

bool EndsWith(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(),
                                                      suffix.data(), suffix.size()) == 0;
}

// One chunk file: its content and size against its name and row.
void VerifyChunkFile(const std::string& sha256, const std::map<std::string, int64_t>& rows,
                     bool repair, VerifyReport* report) {
  auto row = rows.find(sha256);
  if (row == rows.end()) {
    ChunkFinding finding{ChunkProblem::FileWithoutRow, sha256, false};
    if (repair) {
      // Unless an upload recorded it meanwhile: then it is a chunk.
      finding.repaired = RemoveChunk(
          sha256, [&] { return DbQuery("SELECT 1 FROM chunks WHERE sha256=?", {sha256}).empty(); });
    }
    report->findings.push_back(finding);
    return;
  }
  uint64_t size = 0;
  std::string hash = HashOfFile(ChunkPath(sha256), &size);
  ++report->checked;
  std::optional<ChunkProblem> problem;
  // A file of the wrong size has the wrong content too; its size says more.
  if (hash != sha256) problem = ChunkProblem::WrongContent;
  if (static_cast<int64_t>(size) != row->second) problem = ChunkProblem::WrongSize;
  if (!problem) return;
  ChunkFinding finding{*problem, sha256, false};
  if (repair) {
    // Looked at again under the lock: an upload may have mended it since.
    finding.repaired = RemoveChunk(sha256, [&] {
      uint64_t now_size = 0;
      return HashOfFile(ChunkPath(sha256), &now_size) != sha256;
    });
  }
  report->findings.push_back(finding);
}

}  // namespace

GarbageReport CollectGarbage(int64_t grace_ms, bool dry_run) {
  GarbageReport report;
  int64_t now = NowMillis();
  if (!NoteUnreferenced(now)) {
    report.ok = false;
    return report;
  }
  std::vector<ChunkSummary> due;
  DbForEachRow(
      "SELECT o.sha256,c.size,o.since FROM chunk_orphans o JOIN chunks c ON c.sha256=o.sha256 "
      "ORDER BY o.sha256",
      {}, [&](const DbCells& row) {
        if (ParseLeadingInt64(row[2]) > now - grace_ms) {
          ++report.waiting;
          return;
        }
        due.push_back({std::string(row[0]), ParseLeadingInt64(row[1])});
      });
  for (ChunkSummary& chunk : due) {
    if (!dry_run && !RemoveChunk(chunk.sha256, [&] { return StillUnreferenced(chunk.sha256); })) {
      continue;  // referenced again meanwhile, or the database refused
    }
    report.bytes += chunk.size;
    report.removed.push_back(std::move(chunk));
  }
  return report;
}

VerifyReport VerifyChunkStore(bool repair) {
  VerifyReport report;
  std::map<std::string, int64_t> rows = RecordedChunks();
  std::set<std::string> files;
  for (const std::string& name : platform::ListDirectory(ChunkDirectory())) {
    std::string sha256 = name.size() == 68 && EndsWith(name, ".bin") ? name.substr(0, 64) : "";
    if (IsLowerHexSha256(sha256)) {
      files.insert(sha256);
      VerifyChunkFile(sha256, rows, repair, &report);
    } else if (EndsWith(name, ".tmp")) {
      // A live upload holds its temp file locked; only a dead one's goes.
      bool removed =
          repair && platform::RemoveIfUnlocked(platform::JoinPath(ChunkDirectory(), name));
      report.findings.push_back({ChunkProblem::TempFile, name, removed});
    } else {
      report.findings.push_back({ChunkProblem::StrayEntry, name, false});
    }
  }
  for (const auto& [sha256, size] : rows) {
    if (files.count(sha256) != 0) continue;
    ChunkFinding finding{ChunkProblem::RowWithoutFile, sha256, false};
    if (repair) finding.repaired = ForgetChunkIfLost(sha256);
    report.findings.push_back(finding);
  }
  return report;
}

const char* ChunkProblemName(ChunkProblem problem) {
  switch (problem) {
    case ChunkProblem::WrongContent:
      return "wrong-content";
    case ChunkProblem::WrongSize:
      return "wrong-size";
    case ChunkProblem::RowWithoutFile:
      return "row-without-file";
    case ChunkProblem::FileWithoutRow:
      return "file-without-row";
    case ChunkProblem::TempFile:
      return "temp-file";
    case ChunkProblem::StrayEntry:
      return "stray-entry";
  }
  return "?";
}

}  // namespace kelvra

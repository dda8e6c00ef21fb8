/*
 * Runs one sync pass over a linked folder. It pulls the server's manifest pages into the state
 * database, scans the folder and saves the new hashes, then runs up to MaxPushRounds rounds of
 * pull, plan, deletion-limit check, conflict copies and push. A final plan is then applied by
 * downloading new versions on several threads and deleting local files. The Pass object keeps the
 * file records (files_) and server versions (remote_), which Reload re-reads from StateDb after
 * each write phase, and stop_, the first reason the pass ends early. Finish turns the counters and
 * stop_ into a PassOutcome and saves a pass record. RunPass opens the linked folder and takes its
 * lock before running the pass.
 */
#include "client/sync_pass.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "client/decide.h"
#include "client/folder_link.h"
#include "client/folder_writer.h"
#include "client/ignore_rules.h"
#include "client/local_scan.h"
#include "client/pass_record.h"
#include "client/paths.h"
#include "client/plan.h"
#include "client/progress.h"
#include "client/report.h"
#include "client/server_api.h"
#include "common/numbers.h"
#include "common/sha256.h"
#include "platform/client_fs.h"
#include "platform/client_watch.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "wire/request_document.h"

namespace kelvra::client {

namespace {

// Why a pass ends early.
enum class Stop {
  // No stop yet; Fail replaces this only once, so the first reason reported is the one kept.
  None,
  // The server answered Unauthorized; Finish tells the user to link the folder again.
  SessionEnded,
  // The server could not be reached; Fail turns this into Interrupted when a quit request is what
  // cut the request short.
  Unreachable,
  // WithinDeletionLimit refused the plan; Finish reports PassResult::MassDeletion with this
  // detail.
  MassDelete,
  StateFailed,
  // The heartbeat or a push was answered Refused.
  ServerRefused,
  LocalProblem,  // the detail is the whole message
  Interrupted,
};

// One change of a push, and what to record once the server took it.
struct PushItem {
  std::string path;
  bool deleted = false;
  // Stamp of the server version this change was based on (from BaseFor), sent as "base".
  int64_t base = 0;
  // Points into scan_.files; null for a deletion.
  const LocalFile* file = nullptr;  // a live change's content
  // The record's upload_pending before this push, restored when the server does not take the
  // change.
  bool was_pending = false;
};

// Where a chunk of a pushed file is read from for its upload: the file as
// it was when hashed.
struct ChunkSource {
  std::string path;
  // Sum of the sizes of the file's earlier chunks; for chunks of 4, 4 and 2 bytes the third starts
  // at 8.
  uint64_t offset = 0;
  uint64_t size = 0;
  // Entry info when hashed; compared with SameFile before the chunk is read.
  platform::EntryInfo info;
};

// Equal only when size, mtime and inode all match.
bool SameFile(const platform::EntryInfo& a, const platform::EntryInfo& b) {
  return a.size == b.size && a.mtime_ns == b.mtime_ns && a.inode == b.inode;
}

// What fetching chunks found, counted per thread and added up by the pass.
struct Fetched {
  int from_server = 0;
  int from_local = 0;
  // Bytes obtained either way, used to settle progress for whatever part of a file was never
  // fetched.
  uint64_t bytes = 0;
  Stop stop = Stop::None;  // the server ended the fetching: session ended, unreachable
  std::string detail;
};

// Local places that held a chunk when last hashed, by chunk.
using LocalSources = std::map<std::string, std::vector<LocalChunk>>;

// A version for the download threads to write, and what the scan saw at
// its path.
struct DownloadJob {
  std::string path;
  // Points into remote_, which the download threads only read.
  const RemoteVersion* version = nullptr;
  // Given to the writer as what should be at the path; left default when the scan found nothing
  // there.
  platform::EntryInfo expected;
};

// What a download thread did with a job.
struct DownloadDone {
  // False for jobs no thread started because the threads gave up; Downloaded skips those.
  bool attempted = false;
  WriteResult result = WriteResult::Failed;
  platform::EntryInfo written;
  std::string problem;
  Fetched fetched;
};

// Reads a chunk from a local file that held it when hashed (when it still
// does: checked by its SHA-256), else downloads it. Touches nothing of the
// pass but the thread-safe progress, so download threads share it.
FetchResult FetchOne(const FolderWriter& writer, ServerApi& api,
                     const std::vector<LocalChunk>& local, const ChunkRef& chunk,
                     TransferProgress& progress, std::string* bytes, std::string* problem,
                     Fetched* fetched) {
  // Each local place of the right size is tried in turn; the first whose bytes hash to the chunk
  // wins.
  for (const LocalChunk& at : local) {
    if (at.size != chunk.size) continue;
    platform::Status status;
    platform::InputFile input = platform::InputFile::Open(writer.FullPath(at.path), &status);
    // The buffer is sized before reading, so a failed read leaves the loop to try the next place.
    bytes->assign(at.size, '\0');
    if (input.ok() && input.ReadExactly(at.offset, bytes->data(), bytes->size()).ok() &&
        Sha256Hex(*bytes) == chunk.sha256) {
      ++fetched->from_local;
      fetched->bytes += chunk.size;
      // A chunk counts toward progress bytes but not toward files done.
      progress.Done(0, chunk.size);
      return FetchResult::Ok;
    }
  }
  ApiResult got = api.Download(chunk.sha256);
  // NotFound sets no stop: the caller treats a missing chunk as one still being uploaded.
  if (got.status == ApiStatus::NotFound) return FetchResult::Missing;
  if (!got.ok()) {
    // Unauthorized ends the session; any other failure is taken as the server being unreachable.
    fetched->stop = got.status == ApiStatus::Unauthorized ? Stop::SessionEnded : Stop::Unreachable;
    fetched->detail = Describe(got);
    *problem = Describe(got);
    return FetchResult::Failed;
  }
  // Server bytes are checked for both size and SHA-256 before use, as local bytes are.
  if (got.bytes.size() != chunk.size || Sha256Hex(got.bytes) != chunk.sha256) {
    *problem = "a chunk from the server does not match its SHA-256";
    return FetchResult::Failed;
  }
  *bytes = std::move(got.bytes);
  ++fetched->from_server;
  fetched->bytes += chunk.size;
  progress.Done(0, chunk.size);
  return FetchResult::Ok;
}

// Per-pass counters; waiting and left_for_next_pass mark the outcome unfinished, the rest feed the
// summary.
struct Stats {
  int pulled = 0;
  int pushed_files = 0;
  int pushed_deletions = 0;
  int uploaded_chunks = 0;
  uint64_t uploaded_bytes = 0;
  int downloaded_files = 0;
  int chunks_from_server = 0;
  int chunks_from_local = 0;
  int deleted_here = 0;
  int conflicts = 0;
  int waiting = 0;
  int left_for_next_pass = 0;
};

// Plural(1, "error", "errors") gives "1 error"; 0 gives "0 errors".
std::string Plural(int count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// One pass over one folder, built by RunPass while it holds the folder's lock and used for a
// single Run.
class Pass {
 public:
  // api_ is built from link_ after link_ is moved in; this works because members are initialized
  // in declaration order and link_ is declared before api_, as root_ is before writer_.
  Pass(std::string root, StateDb& state, FolderLink link, SyncOptions options)
      : root_(std::move(root)),
        state_(state),
        link_(std::move(link)),
        options_(options),
        api_(link_.address, link_.token),
        writer_(root_),
        progress_(platform::StandardOutputIsTerminal()) {}

  PassOutcome Run();

 private:
  bool Pull();
  bool RemoteNews() const;
  void Reload();
  bool SaveScan();
  std::vector<Step> Plan();
  bool WithinDeletionLimit(const std::vector<Step>& steps);
  void ResolveConflicts(const std::vector<Step>& steps, std::vector<PushItem>* pushes);
  bool PushAll(std::vector<PushItem>& items, bool* conflicts);
  bool PushBatch(std::vector<PushItem>& batch, bool* conflicts);
  bool UploadChunks(const std::vector<std::string>& needed,
                    const std::map<std::string, ChunkSource>& where,
                    std::set<std::string>* not_sent);
  void Apply(const std::vector<Step>& steps);
  void DownloadAll(const std::vector<Step>& steps);
  DownloadDone DownloadOne(const DownloadJob& job, ServerApi& api, const LocalSources& local,
                           const std::atomic<bool>& give_up);
  void Downloaded(const DownloadJob& job, const DownloadDone& done);
  void DeleteHere(const std::string& path);
  WriteResult WriteVersion(const std::string& path, const RemoteVersion& version,
                           const platform::EntryInfo& expected, platform::EntryInfo* written,
                           std::string* problem);
  FetchResult FetchChunk(const ChunkRef& chunk, std::string* bytes, std::string* problem);
  void Count(const Fetched& fetched);
  bool Record(const FileRecord& record);
  FileRecord& RecordFor(const std::string& path);
  int64_t BaseFor(const std::string& path) const;
  // True (and the pass stopping) once a quit request arrived.
  bool Interrupted();
  void Problem(const std::string& line);
  PassOutcome Finish();
  std::string Summary() const;
  bool Fail(Stop stop, std::string detail);

  std::string root_;
  StateDb& state_;
  FolderLink link_;
  SyncOptions options_;
  ServerApi api_;
  FolderWriter writer_;
  // File records by path, replaced by Reload and updated one by one through Record.
  std::map<std::string, FileRecord> files_;
  // Latest server version known per path, from the manifest and from this pass's accepted pushes.
  std::map<std::string, RemoteVersion> remote_;
  IgnoreRules rules_;
  FolderScan scan_;
  // Spans all rounds, so a path refused or blocked is warned about once even though Plan runs
  // several times.
  std::set<std::string> refused_;                        // server paths already reported this pass
  std::vector<std::pair<std::string, int64_t>> pulled_;  // path and stamp of every entry pulled
  // Counted once in Run from records with a base SHA-256; the denominator of the deletion limit.
  size_t live_files_ = 0;  // files the folder and the server agreed on at the start
  // Deletions the server took in earlier rounds, added to later checks so the limit covers the
  // whole pass.
  size_t deletions_pushed_ = 0;
  Stats stats_;
  std::vector<std::string> problems_;  // what this pass could not sync, as warned
  TransferProgress progress_;
  // Reset by each WriteVersion and raised by FetchChunk.
  uint64_t written_bytes_ = 0;  // of the file WriteVersion is writing
  // Once this is not None most steps return early, and Finish reports it.
  Stop stop_ = Stop::None;
  std::string stop_detail_;
};

// Returns false so callers can write "return Fail(...)".
bool Pass::Fail(Stop stop, std::string detail) {
  // A request cut short by the quit request is no server fault.
  if (stop == Stop::Unreachable && platform::QuitRequested()) stop = Stop::Interrupted;
  if (stop_ == Stop::None) {
    stop_ = stop;
    stop_detail_ = std::move(detail);
  }
  return false;
}

// Records Interrupted only when no other stop is set, and returns true only for Interrupted;
// callers check stop_ for the other reasons themselves.
bool Pass::Interrupted() {
  if (stop_ == Stop::None && platform::QuitRequested()) Fail(Stop::Interrupted, "");
  return stop_ == Stop::Interrupted;
}

// Problems count as errors in the summary and go into the pass record.
void Pass::Problem(const std::string& line) {
  Warn(line);
  problems_.push_back(line);
}

// Updates the in-memory map and the state; a failed save stops the pass with StateFailed and
// returns false.
bool Pass::Record(const FileRecord& record) {
  files_[record.path] = record;
  if (state_.SaveFile(record)) return true;
  return Fail(Stop::StateFailed, state_.last_error());
}

// Creates an empty record when none exists, with its path set so it can be saved.
FileRecord& Pass::RecordFor(const std::string& path) {
  FileRecord& record = files_[path];
  record.path = path;
  return record;
}

// Prefers the server's latest stamp, then the record's base, then 0; a path at stamp 17 in remote_
// gives 17 whatever its record says.
int64_t Pass::BaseFor(const std::string& path) const {
  auto r = remote_.find(path);
  if (r != remote_.end()) return r->second.stamp;
  auto f = files_.find(path);
  return f != files_.end() ? f->second.base_stamp : 0;
}

bool Pass::Pull() {
  // The cursor setting defaults to "0", so a new folder pulls the whole manifest.
  int64_t cursor = ParseLeadingInt64(state_.Setting("cursor").value_or("0"));
  for (;;) {
    ApiResult page = api_.Manifest(cursor);
    if (page.status == ApiStatus::Unauthorized) return Fail(Stop::SessionEnded, "");
    if (!page.ok()) return Fail(Stop::Unreachable, Describe(page));
    const nlohmann::json& entries = FieldList(page.reply, "files");
    // next starts at the cursor and rises to the highest stamp on the page.
    int64_t next = cursor;
    // Each page's entries and the new cursor are committed together, so a failure never moves the
    // cursor past unsaved entries.
    if (!state_.Begin()) return Fail(Stop::StateFailed, state_.last_error());
    size_t count = 0;
    bool saved = true;
    // The lambda passes each save's result back to WalkList.
    WalkList(entries, [&](const nlohmann::json& entry) {
      RemoteVersion v = ReadManifestEntry(entry);
      if (v.stamp > next) next = v.stamp;
      ++count;
      pulled_.emplace_back(v.path, v.stamp);
      saved = state_.SaveRemote(v);
      return saved;
    });
    // An empty page moves the cursor to the server's time, never backwards: cursor 500 with
    // serverTime 900 gives 900; with no serverTime it stays 500.
    if (count == 0) next = std::max(cursor, FieldInteger(page.reply, "serverTime", cursor));
    if (!saved || !state_.SetSetting("cursor", std::to_string(next)) || !state_.Commit()) {
      state_.Rollback();
      return Fail(Stop::StateFailed, state_.last_error());
    }
    stats_.pulled += static_cast<int>(count);
    // Stops on an empty page, or when no stamp passed the cursor, which would otherwise ask for
    // the same page forever.
    if (count == 0 || next == cursor) return true;
    cursor = next;
  }
}

// Whether the entries pulled hold a version this folder has not agreed on
// (its own pushes come back through the manifest too) and may write.
bool Pass::RemoteNews() const {
  for (const auto& [path, stamp] : pulled_) {
    auto version = remote_.find(path);
    // Skips entries a later manifest entry for the same path has replaced.
    if (version == remote_.end() || version->second.stamp != stamp) continue;  // superseded
    auto record = files_.find(path);
    // The folder's own base already holds this stamp, as for its own pushes.
    if (record != files_.end() && record->second.base_stamp == stamp) continue;
    // Ignored paths and versions the plan would refuse cannot be written, so they are no news.
    if (rules_.Ignored(path, false) || !RemoteProblem(version->second).empty()) continue;
    return true;
  }
  return false;
}

// Re-reads both maps so the next plan sees what pulls and pushes saved.
void Pass::Reload() {
  files_ = state_.LoadFiles();
  remote_ = state_.LoadRemote();
}

// Saves all fresh hashes in one transaction, rolled back on any failure.
bool Pass::SaveScan() {
  if (!state_.Begin()) return Fail(Stop::StateFailed, state_.last_error());
  bool ok = true;
  for (auto& [path, file] : scan_.files) {
    // Only files hashed in this scan carry new content; the other records stay as they are.
    if (!file.hashed_now) continue;
    FileRecord& record = RecordFor(path);
    record.size = file.info.size;
    record.mtime_ns = file.info.mtime_ns;
    record.inode = file.info.inode;
    record.local_sha256 = file.sha256;
    record.hashed_at_ns = file.hashed_at_ns;
    // After the first failed save, ok short-circuits the remaining saves.
    ok = ok && state_.SaveFile(record) && state_.SaveLocalChunks(path, file.chunks);
  }
  // Files gone from the folder no longer hold chunks to read.
  for (auto& [path, record] : files_) {
    // Skips records never hashed, files still present, and paths the scan could not tell about.
    if (record.hashed_at_ns == 0 || scan_.files.count(path) || scan_.Unknown(path)) continue;
    record.hashed_at_ns = 0;
    record.local_sha256.clear();
    ok = ok && state_.SaveFile(record) && state_.SaveLocalChunks(path, {});
  }
  if (ok && state_.Commit()) return true;
  state_.Rollback();
  return Fail(Stop::StateFailed, state_.last_error());
}

// Gets the steps from PlanFolder, warns about refused or blocked server paths, and settles
// AdoptBase steps itself.
std::vector<Step> Pass::Plan() {
  PlanNotes notes;
  std::vector<Step> planned = PlanFolder(files_, remote_, scan_, &notes);
  for (const auto& [path, problem] : notes.refused) {
    if (refused_.insert(path).second) {
      Problem("refused the server's file " + Quoted(path) + ": its path " + problem +
              "; nothing was written for it");
    }
  }
  for (const std::string& path : notes.blocked) {
    if (refused_.insert(path).second) {
      Problem("did not write the server's file " + Quoted(path) +
              ": something here is in its way (a link, a special file, a folder, or a folder "
              "that cannot be read)");
    }
  }
  std::vector<Step> steps;
  for (Step& step : planned) {
    // AdoptBase needs no transfer: the record takes the server's stamp and content, and the step
    // is not returned.
    if (step.action != Action::AdoptBase) {
      steps.push_back(std::move(step));
      continue;
    }
    const RemoteVersion& theirs = remote_.at(step.path);
    FileRecord& r = RecordFor(step.path);
    r.base_stamp = theirs.stamp;
    r.base_sha256 = theirs.Content();
    // A failed save sets stop_, which Run checks right after Plan.
    Record(r);
  }
  return steps;
}

// With 10 live files, 5 deletions pass (5 ≤ MassDeleteFiles and 10 ≤ 10) but 6 fail (12 > 10); no
// deletions, or --allow-mass-delete, always pass.
bool Pass::WithinDeletionLimit(const std::vector<Step>& steps) {
  size_t here = 0;
  size_t there = 0;
  for (const Step& step : steps) {
    if (step.action == Action::DeleteLocal) ++here;
    if (step.action == Action::PushDeletion) ++there;
  }
  size_t total = here + there + deletions_pushed_;
  if (total == 0 || options_.allow_mass_delete) return true;
  if (total <= MassDeleteFiles && total * 2 <= live_files_) return true;
  return Fail(Stop::MassDelete,
              "this pass would delete " + std::to_string(total) + " of the " +
                  std::to_string(live_files_) + " synced files (" + std::to_string(here) +
                  " here because they were deleted on another device, " +
                  std::to_string(there + deletions_pushed_) +
                  " on the server because they are gone from this folder), more than half or "
                  "more than 1000; nothing was deleted. If that is what you want, run: "
                  "kelvra-sync sync " +
                  Printable(root_) + " --allow-mass-delete");
}

// For each Conflict step, writes the server's version under a free conflict-copy name and queues
// both the copy and this folder's version for pushing.
void Pass::ResolveConflicts(const std::vector<Step>& steps, std::vector<PushItem>* pushes) {
  for (const Step& step : steps) {
    if (step.action != Action::Conflict) continue;
    if (Interrupted()) return;
    const RemoteVersion& theirs = remote_.at(step.path);
    std::string copy;
    bool made_before = false;
    // Tries names for attempts 1 to 99, stopping at the first usable one.
    for (int attempt = 1; attempt < 100 && copy.empty(); ++attempt) {
      std::string candidate = ConflictCopyPath(step.path, theirs.origin, theirs.mtime, attempt);
      // A pass that died after making the copy, before sending it.
      auto local = scan_.files.find(candidate);
      // A file at the candidate name with the server version's hash is taken as that earlier copy.
      if (local != scan_.files.end() && local->second.sha256 == theirs.sha256) {
        copy = candidate;
        made_before = true;
        break;
      }
      platform::EntryInfo there;
      platform::InspectEntry(writer_.FullPath(candidate), &there);
      auto known = remote_.find(candidate);
      // A name is taken when anything is on disk there, the scan could not tell, or the server has
      // a live version at it.
      bool taken = there.kind != platform::EntryKind::Missing || scan_.Unknown(candidate) ||
                   (known != remote_.end() && !known->second.deleted);
      if (!taken && PathProblem(candidate).empty()) copy = candidate;
    }
    if (made_before) {
      // The copy is a local file like any other: this pass sends it too.
      pushes->push_back({step.path, false, theirs.stamp, &scan_.files.at(step.path),
                         files_[step.path].upload_pending});
      continue;
    }
    if (copy.empty()) {
      Problem("conflict on " + Quoted(step.path) + " left for later: no free name for a copy");
      ++stats_.left_for_next_pass;
      continue;
    }
    RemoteVersion as_copy = theirs;
    as_copy.path = copy;
    // The copy counts as one file to write in the progress.
    progress_.Expect(1, as_copy.size);
    platform::EntryInfo written;
    std::string problem;
    // A default EntryInfo says nothing should be at the copy's name.
    WriteResult result = WriteVersion(copy, as_copy, platform::EntryInfo(), &written, &problem);
    if (result != WriteResult::Done) {
      // This folder's version is not sent over the other one until the
      // other one is safe here.
      if (result == WriteResult::Pending) {
        // Pending: the server lacks some of the version's chunks so far.
        ++stats_.waiting;
      } else if (stop_ == Stop::None) {
        Problem("conflict on " + Quoted(step.path) + " left for the next pass: " + problem);
        ++stats_.left_for_next_pass;
      }
      continue;
    }
    FileRecord& record = RecordFor(copy);
    // The copy is a new path to the server, so it has no base.
    record.base_stamp = 0;
    record.base_sha256.clear();
    record.size = written.size;
    record.mtime_ns = written.mtime_ns;
    record.inode = written.inode;
    // The copy holds exactly the server's content, so its hash and chunks are recorded now and the
    // next scan need not hash it again.
    record.local_sha256 = theirs.sha256;
    record.hashed_at_ns = WallClockNs();
    record.upload_pending = false;
    if (!Record(record) || !state_.SaveLocalChunks(copy, theirs.chunks)) return;
    // The scan gets an entry for the copy so its push has a LocalFile; pointers into this std::map
    // stay valid as entries are added.
    LocalFile& file = scan_.files[copy];
    file.info = written;
    file.sha256 = theirs.sha256;
    file.chunks = theirs.chunks;
    ++stats_.conflicts;
    Say("conflict: " + Quoted(step.path) + " changed here and on " + Quoted(theirs.origin) +
        "; this folder's version keeps the name, the other is now " + Quoted(copy));
    // BaseFor gives the stamp of a deleted server version at that name, when there is one.
    pushes->push_back({copy, false, BaseFor(copy), &scan_.files.at(copy), false});
    // This folder's version is based on the server's stamp, so the server takes it over the
    // version now in the copy.
    pushes->push_back({step.path, false, theirs.stamp, &scan_.files.at(step.path),
                       files_[step.path].upload_pending});
  }
}

// Splits pushes into batches by count and by an estimate of 200 bytes plus the path plus 90 per
// chunk; a 20-byte path with 3 chunks estimates 490.
bool Pass::PushAll(std::vector<PushItem>& items, bool* conflicts) {
  std::vector<PushItem> batch;
  size_t batch_bytes = 0;
  for (PushItem& item : items) {
    size_t bytes = 200 + item.path.size() + (item.file ? item.file->chunks.size() * 90 : 0);
    // The check needs a non-empty batch, so a single item over PushBatchBytes still goes in a
    // batch of its own.
    if (!batch.empty() &&
        (batch.size() >= PushBatchChanges || batch_bytes + bytes > PushBatchBytes)) {
      // Stops at the first batch that fails or when a quit request arrives.
      if (!PushBatch(batch, conflicts) || Interrupted()) return false;
      batch.clear();
      batch_bytes = 0;
    }
    batch.push_back(item);
    batch_bytes += bytes;
  }
  return batch.empty() || PushBatch(batch, conflicts);
}

bool Pass::PushBatch(std::vector<PushItem>& batch, bool* conflicts) {
  nlohmann::json changes = nlohmann::json::array();
  // Marked before the push: if the pass dies before its uploads end, the
  // next one asks the server again which chunks it lacks.
  if (!state_.Begin()) return Fail(Stop::StateFailed, state_.last_error());
  for (const PushItem& item : batch) {
    nlohmann::json change = {{"path", item.path}, {"base", item.base}};
    if (item.deleted) {
      change["deleted"] = 1;
      // Deletions have no file time, so the time of the deletion is sent, in milliseconds.
      change["mtime"] = WallClockNs() / 1000000;
    } else {
      const LocalFile& file = *item.file;
      nlohmann::json chunks = nlohmann::json::array();
      for (const ChunkRef& c : file.chunks)
        chunks.push_back({{"sha256", c.sha256}, {"size", c.size}});
      change["size"] = file.info.size;
      // Times go to the server in milliseconds, cut down from nanoseconds.
      change["mtime"] = file.info.mtime_ns / 1000000;
      change["sha256"] = file.sha256;
      change["chunks"] = std::move(chunks);
      FileRecord& record = RecordFor(item.path);
      // Only live changes are marked pending; deletions have no chunks to upload.
      record.upload_pending = true;
      if (!state_.SaveFile(record)) {
        state_.Rollback();
        return Fail(Stop::StateFailed, state_.last_error());
      }
    }
    changes.push_back(std::move(change));
  }
  if (!state_.Commit()) {
    state_.Rollback();
    return Fail(Stop::StateFailed, state_.last_error());
  }
  ApiResult reply = api_.Push({{"device", link_.device}, {"changes", std::move(changes)}});
  if (reply.status == ApiStatus::Unauthorized) return Fail(Stop::SessionEnded, "");
  if (reply.status == ApiStatus::Refused) return Fail(Stop::ServerRefused, Describe(reply));
  if (!reply.ok()) return Fail(Stop::Unreachable, Describe(reply));
  // updatedAt holds one stamp per change, matched to the batch by index.
  const nlohmann::json& stamps = FieldList(reply.reply, "updatedAt");
  std::set<std::string> refused_paths;
  WalkList(FieldList(reply.reply, "conflicts"), [&](const nlohmann::json& path) {
    if (path.is_string()) refused_paths.insert(path.get<std::string>());
    return true;
  });
  // Where to read each chunk the server may ask for.
  std::map<std::string, ChunkSource> where;
  std::vector<PushItem*> accepted;
  for (size_t i = 0; i < batch.size(); ++i) {
    PushItem& item = batch[i];
    // A missing or non-integer stamp counts as 0, meaning the server did not take the change.
    int64_t stamp = stamps.is_array() && i < stamps.size() && stamps[i].is_number_integer()
                        ? stamps[i].get<int64_t>()
                        : 0;
    FileRecord& record = RecordFor(item.path);
    if (stamp <= 0) {
      // A change not taken counts as a finished file so the progress does not wait for it.
      if (!item.deleted) progress_.Done(1, item.file->info.size);
      record.upload_pending = item.was_pending;
      Record(record);
      // A conflict sets the flag that makes Run plan another round.
      if (refused_paths.count(item.path)) {
        *conflicts = true;
      } else {
        Warn("the server did not take " + Quoted(item.path) + "; it is tried again next pass");
        ++stats_.left_for_next_pass;
      }
      continue;
    }
    // This device's version is recorded as the server's latest, so the next plan sees the two
    // sides agree.
    RemoteVersion mine;
    mine.path = item.path;
    mine.stamp = stamp;
    mine.deleted = item.deleted;
    mine.origin = link_.device;
    record.base_stamp = stamp;
    if (item.deleted) {
      record.base_sha256.clear();
      record.upload_pending = false;
      ++stats_.pushed_deletions;
      ++deletions_pushed_;
    } else {
      const LocalFile& file = *item.file;
      record.base_sha256 = file.sha256;
      mine.sha256 = file.sha256;
      mine.size = file.info.size;
      mine.mtime = file.info.mtime_ns / 1000000;
      mine.chunks = file.chunks;
      // emplace keeps the first source when several files share a chunk.
      uint64_t offset = 0;
      for (const ChunkRef& c : file.chunks) {
        where.emplace(c.sha256, ChunkSource{item.path, offset, c.size, file.info});
        offset += c.size;
      }
      // Only live files wait on uploads; deletions are done once taken.
      accepted.push_back(&item);
      ++stats_.pushed_files;
    }
    if (!Record(record) || !state_.SaveRemote(mine))
      return Fail(Stop::StateFailed, state_.last_error());
    remote_[item.path] = std::move(mine);
  }
  std::vector<std::string> needed;
  std::set<std::string> seen;
  // needChunks is deduplicated while keeping the server's order.
  WalkList(FieldList(reply.reply, "needChunks"), [&](const nlohmann::json& sha) {
    if (sha.is_string() && seen.insert(sha.get<std::string>()).second) {
      needed.push_back(sha.get<std::string>());
    }
    return true;
  });
  // What the server has already counts as done at once; the rest as it goes.
  uint64_t accepted_bytes = 0;
  uint64_t needed_bytes = 0;
  for (const PushItem* item : accepted) accepted_bytes += item->file->info.size;
  for (const std::string& sha : needed) {
    auto at = where.find(sha);
    if (at != where.end()) needed_bytes += at->second.size;
  }
  progress_.Done(0, accepted_bytes > needed_bytes ? accepted_bytes - needed_bytes : 0);
  std::set<std::string> not_sent;
  bool uploaded = UploadChunks(needed, where, &not_sent);
  // Files count as done only once their uploads have ended.
  progress_.Done(static_cast<int>(accepted.size()), 0);
  if (!uploaded) return false;
  bool interrupted = Interrupted();
  for (PushItem* item : accepted) {
    bool complete = true;
    // A file is complete only when none of its chunks is in not_sent.
    for (const ChunkRef& c : item->file->chunks) complete = complete && !not_sent.count(c.sha256);
    FileRecord& record = RecordFor(item->path);
    // A file still pending is picked up by a later pass as a resumed upload.
    record.upload_pending = !complete;
    if (!Record(record)) return false;
    if (!complete && !interrupted) {
      Warn(Quoted(item->path) + " changed while it was sent; it is sent again next pass");
    }
  }
  // An interrupted pass reports failure, so PushAll sends no further batch.
  return !interrupted;
}

// Uploads the needed chunks on up to UploadThreads threads, each with its own ServerApi, sharing
// an atomic index; results are checked on this thread after the join.
bool Pass::UploadChunks(const std::vector<std::string>& needed,
                        const std::map<std::string, ChunkSource>& where,
                        std::set<std::string>* not_sent) {
  std::vector<ApiResult> results(needed.size());
  // One byte per chunk: the threads write distinct elements.
  std::vector<char> readable(needed.size(), 0);
  std::atomic<size_t> next{0};
  std::atomic<uint64_t> bytes_sent{0};
  auto work = [&]() {
    ServerApi api(link_.address, link_.token);
    // fetch_add hands each index to exactly one thread.
    for (size_t i; (i = next.fetch_add(1)) < needed.size();) {
      // Asked to stop: the chunks in flight finish, no other starts.
      if (platform::QuitRequested()) break;
      auto source = where.find(needed[i]);
      // Hashes the server asks for that are not chunks of this batch are skipped.
      if (source == where.end()) continue;  // not a chunk of this push
      const ChunkSource& at = source->second;
      platform::Status status;
      platform::InputFile input = platform::InputFile::Open(writer_.FullPath(at.path), &status);
      std::string bytes(at.size, '\0');
      platform::EntryInfo now;
      // A file changed since it was hashed is sent again by the next pass.
      // One changed without a trace in size, time or inode is caught by
      // the server, which checks every chunk's SHA-256 (hash_mismatch).
      if (!input.ok() || !input.Inspect(&now).ok() || !SameFile(now, at.info) ||
          !input.ReadExactly(at.offset, bytes.data(), bytes.size()).ok()) {
        continue;
      }
      readable[i] = 1;
      results[i] = api.Upload(needed[i], bytes);
      // Sent bytes count only successes; progress counts every upload tried.
      if (results[i].ok()) bytes_sent += bytes.size();
      progress_.Done(0, bytes.size());
      // The session ending or the server going away ends every upload.
      if (results[i].status == ApiStatus::Unauthorized ||
          results[i].status == ApiStatus::Unreachable) {
        // Setting the index to the end makes each thread's next fetch_add fail the loop test,
        // while uploads in flight finish.
        next = needed.size();
      }
    }
  };
  std::vector<std::thread> threads;
  // No thread starts when nothing is needed.
  size_t count = std::min<size_t>(UploadThreads, needed.size());
  for (size_t t = 0; t < count; ++t) threads.emplace_back(work);
  for (std::thread& t : threads) t.join();
  // Threads are joined, so stats_ is updated from this thread only.
  stats_.uploaded_bytes += bytes_sent;
  for (size_t i = 0; i < needed.size(); ++i) {
    if (results[i].ok()) {
      ++stats_.uploaded_chunks;
      continue;
    }
    not_sent->insert(needed[i]);
    if (results[i].status == ApiStatus::Unauthorized) return Fail(Stop::SessionEnded, "");
    // A lost connection ends the pass only for a chunk that was actually read and sent.
    if (readable[i] && results[i].status == ApiStatus::Unreachable) {
      return Fail(Stop::Unreachable, Describe(results[i]));
    }
    // A hash or size mismatch means the file changed while sent; it stays pending and is not
    // reported as a problem.
    bool changed = results[i].status == ApiStatus::Refused &&
                   (results[i].error == "hash_mismatch" || results[i].error == "size_mismatch");
    if (readable[i] && !changed) Problem("the server refused a chunk: " + Describe(results[i]));
  }
  return true;
}

// Adds per-thread chunk counts and passes on a stop the fetching hit.
void Pass::Count(const Fetched& fetched) {
  stats_.chunks_from_server += fetched.from_server;
  stats_.chunks_from_local += fetched.from_local;
  if (fetched.stop != Stop::None) Fail(fetched.stop, fetched.detail);
}

// Fetches chunks on the main thread for WriteVersion, looking local places up in the state as it
// goes.
FetchResult Pass::FetchChunk(const ChunkRef& chunk, std::string* bytes, std::string* problem) {
  // Asked to stop: the file being assembled is abandoned (and removed).
  if (Interrupted()) {
    *problem = "the client was asked to stop";
    return FetchResult::Failed;
  }
  Fetched fetched;
  FetchResult result = FetchOne(writer_, api_, state_.FindLocalChunk(chunk.sha256, 4), chunk,
                                progress_, bytes, problem, &fetched);
  Count(fetched);
  written_bytes_ += fetched.bytes;
  return result;
}

WriteResult Pass::WriteVersion(const std::string& path, const RemoteVersion& version,
                               const platform::EntryInfo& expected, platform::EntryInfo* written,
                               std::string* problem) {
  // Reset here so the bytes counted belong to this file only.
  written_bytes_ = 0;
  WriteResult result = writer_.Write(
      path, version, expected,
      [this](const ChunkRef& c, std::string* bytes, std::string* why) {
        return FetchChunk(c, bytes, why);
      },
      written, problem);
  // Done or given up, the file's bytes are no longer ahead of the pass.
  progress_.Done(1, version.size > written_bytes_ ? version.size - written_bytes_ : 0);
  return result;
}

// Runs on a download thread: it uses that thread's ServerApi and the LocalSources built
// beforehand, and leaves the state and stats_ to Downloaded.
DownloadDone Pass::DownloadOne(const DownloadJob& job, ServerApi& api, const LocalSources& local,
                               const std::atomic<bool>& give_up) {
  // Static, so the reference passed to FetchOne stays valid for chunks with no local place.
  static const std::vector<LocalChunk> nowhere;
  DownloadDone done;
  done.attempted = true;
  auto fetch_one = [&](const ChunkRef& chunk, std::string* bytes, std::string* problem) {
    // Stopping: the file being assembled is abandoned (and removed).
    if (give_up.load() || platform::QuitRequested()) {
      *problem = "the pass is stopping";
      return FetchResult::Failed;
    }
    auto at = local.find(chunk.sha256);
    return FetchOne(writer_, api, at != local.end() ? at->second : nowhere, chunk, progress_, bytes,
                    problem, &done.fetched);
  };
  const std::vector<ChunkRef>& chunks = job.version->chunks;
  uint64_t size = job.version->size;
  // A file its device is still uploading is not started: its last chunk,
  // which is uploaded last, is fetched first (and kept for the end), so a
  // pass does not download most of a file only to find a chunk missing.
  std::string last;
  // A file with a single chunk has nothing to probe ahead of.
  if (chunks.size() > 1) {
    FetchResult probe = fetch_one(chunks.back(), &last, &done.problem);
    if (probe != FetchResult::Ok) {
      // A missing last chunk means the file is still being uploaded; any other failure fails the
      // job.
      done.result = probe == FetchResult::Missing ? WriteResult::Pending : WriteResult::Failed;
      progress_.Done(1, size > done.fetched.bytes ? size - done.fetched.bytes : 0);
      return done;
    }
  }
  size_t asked = 0;
  auto fetch = [&](const ChunkRef& chunk, std::string* bytes, std::string* problem) {
    // The probed bytes answer the writer's final request, for the file's last chunk, so it is not
    // fetched twice.
    if (++asked == chunks.size() && !last.empty()) {
      *bytes = std::move(last);
      return FetchResult::Ok;
    }
    return fetch_one(chunk, bytes, problem);
  };
  done.result =
      writer_.Write(job.path, *job.version, job.expected, fetch, &done.written, &done.problem);
  progress_.Done(1, size > done.fetched.bytes ? size - done.fetched.bytes : 0);
  return done;
}

// Runs on the main thread after the download threads are joined, inside DownloadAll's transaction.
void Pass::Downloaded(const DownloadJob& job, const DownloadDone& done) {
  if (!done.attempted) return;  // the pass stopped before it
  Count(done.fetched);
  const std::string& path = job.path;
  const RemoteVersion& version = *job.version;
  const std::string& problem = done.problem;
  switch (done.result) {
    case WriteResult::Done: {
      FileRecord& record = RecordFor(path);
      record.base_stamp = version.stamp;
      record.base_sha256 = version.sha256;
      record.size = done.written.size;
      record.mtime_ns = done.written.mtime_ns;
      record.inode = done.written.inode;
      record.local_sha256 = version.sha256;
      record.hashed_at_ns = WallClockNs();
      record.upload_pending = false;
      // The chunk list is saved only when the record was; a failed record save has already stopped
      // the pass.
      if (Record(record) && !state_.SaveLocalChunks(path, version.chunks)) {
        Fail(Stop::StateFailed, state_.last_error());
      }
      ++stats_.downloaded_files;
      return;
    }
    case WriteResult::Pending:
      ++stats_.waiting;
      return;
    case WriteResult::Changed:
      Warn(Quoted(path) + " was not updated: " + problem + "; it syncs on the next pass");
      ++stats_.left_for_next_pass;
      return;
    case WriteResult::Refused:
      Problem("refused to write the server's file " + Quoted(path) + ": " + problem);
      return;
    case WriteResult::Failed:
      // While the pass is stopping, failed writes are counted but not reported one by one.
      if (stop_ == Stop::None && !platform::QuitRequested()) {
        Problem("could not write " + Quoted(path) + ": " + problem);
      }
      ++stats_.left_for_next_pass;
      return;
  }
}

// Writes every Download step's version on up to DownloadThreads threads, then records all results
// in one transaction.
void Pass::DownloadAll(const std::vector<Step>& steps) {
  std::vector<DownloadJob> jobs;
  LocalSources local;  // looked up here: the state belongs to this thread
  uint64_t bytes = 0;
  for (const Step& step : steps) {
    if (step.action != Action::Download) continue;
    DownloadJob job;
    job.path = step.path;
    job.version = &remote_.at(step.path);
    auto here = scan_.files.find(step.path);
    if (here != scan_.files.end()) job.expected = here->second.info;
    for (const ChunkRef& c : job.version->chunks) {
      // Local chunk places are looked up once per chunk, before the threads start.
      if (local.count(c.sha256) == 0) local[c.sha256] = state_.FindLocalChunk(c.sha256, 4);
    }
    bytes += job.version->size;
    jobs.push_back(std::move(job));
  }
  if (jobs.empty()) return;
  progress_.Expect(static_cast<int>(jobs.size()), bytes);
  // Several files at once: each waits on the server, on its disk flush and
  // on its directory's, and small files are mostly waiting.
  std::vector<DownloadDone> done(jobs.size());
  std::atomic<size_t> next{0};
  std::atomic<bool> give_up{false};
  auto work = [&] {
    ServerApi api(link_.address, link_.token);
    // Jobs are handed out by an atomic index, each to one thread.
    for (size_t i; (i = next.fetch_add(1)) < jobs.size();) {
      if (give_up.load() || platform::QuitRequested()) break;
      done[i] = DownloadOne(jobs[i], api, local, give_up);
      // The session ending or the server going away ends every download.
      if (done[i].fetched.stop != Stop::None) give_up = true;
    }
  };
  std::vector<std::thread> threads;
  size_t count = std::min<size_t>(DownloadThreads, jobs.size());
  for (size_t t = 0; t < count; ++t) threads.emplace_back(work);
  for (std::thread& t : threads) t.join();
  // Recorded in one transaction: a pass killed before it leaves files
  // whose base is not recorded yet, which the next pass finds equal to the
  // server's and simply adopts.
  if (!state_.Begin()) {
    Fail(Stop::StateFailed, state_.last_error());
    return;
  }
  for (size_t i = 0; i < jobs.size(); ++i) Downloaded(jobs[i], done[i]);
  if (!state_.Commit()) {
    state_.Rollback();
    Fail(Stop::StateFailed, state_.last_error());
  }
}

// Removes a file deleted on the server, but only while it is still as the scan saw it.
void Pass::DeleteHere(const std::string& path) {
  const RemoteVersion& version = remote_.at(path);
  std::string problem;
  WriteResult result = writer_.Remove(path, scan_.files.at(path).info, &problem);
  if (result != WriteResult::Done) {
    std::string line = Quoted(path) + " was deleted on another device but is kept here: " + problem;
    // A file changed meanwhile is simply sent by the next pass.
    if (result == WriteResult::Changed) {
      Warn(line);
    } else {
      Problem(line);
    }
    ++stats_.left_for_next_pass;
    return;
  }
  FileRecord& record = RecordFor(path);
  // The record takes the deleted version's stamp so the next plan sees both sides agree.
  record.base_stamp = version.stamp;
  record.base_sha256.clear();
  record.hashed_at_ns = 0;
  record.local_sha256.clear();
  record.upload_pending = false;
  if (Record(record) && !state_.SaveLocalChunks(path, {})) {
    Fail(Stop::StateFailed, state_.last_error());
  }
  ++stats_.deleted_here;
}

// Downloads run before local deletions; deletions stop at the first stop or quit request.
void Pass::Apply(const std::vector<Step>& steps) {
  // New versions first, so that a file renamed elsewhere is rebuilt from
  // the local file of its old name before that one is deleted.
  if (!Interrupted()) DownloadAll(steps);
  for (const Step& step : steps) {
    if (stop_ != Stop::None || Interrupted()) return;
    if (step.action == Action::DeleteLocal) DeleteHere(step.path);
  }
}

// With 3 files and 1 deletion pushed, 2 files written and 1 problem: "4 up, 2 down, 0 conflicts, 1
// error".
std::string Pass::Summary() const {
  int up = stats_.pushed_files + stats_.pushed_deletions;
  int down = stats_.downloaded_files + stats_.deleted_here;
  return std::to_string(up) + " up, " + std::to_string(down) + " down, " +
         Plural(stats_.conflicts, "conflict", "conflicts") + ", " +
         Plural(static_cast<int>(problems_.size()), "error", "errors");
}

// Ends the progress, builds the outcome from stop_ and the counters, prints the summary lines, and
// saves the pass record.
PassOutcome Pass::Finish() {
  progress_.End();
  PassOutcome outcome;
  outcome.changed = stats_.pushed_files + stats_.pushed_deletions + stats_.downloaded_files +
                        stats_.deleted_here + stats_.conflicts >
                    0;
  outcome.unfinished = stats_.waiting > 0 || stats_.left_for_next_pass > 0;
  // Failed stays the result for every stop but None, MassDelete and Interrupted.
  outcome.result = PassResult::Failed;
  std::string command = "kelvra-sync sync " + Printable(root_);
  switch (stop_) {
    case Stop::None:
      outcome.result = PassResult::Completed;
      break;
    case Stop::SessionEnded:
      outcome.error =
          "the server no longer accepts this device's session (it expired or was ended). "
          "Link the folder again with: " +
          InitCommand(root_, link_);
      break;
    case Stop::Unreachable:
      outcome.error = "the pass stopped: " + stop_detail_ + ". Nothing is lost; run " + command +
                      " again once the server is reachable (what it already has is not sent "
                      "again)";
      break;
    case Stop::MassDelete:
      outcome.result = PassResult::MassDeletion;
      outcome.error = stop_detail_;
      break;
    case Stop::StateFailed:
      outcome.error = "cannot update " + Printable(StateDbPath(root_)) + ": " + stop_detail_;
      break;
    case Stop::ServerRefused:
      outcome.error = "the pass stopped: " + stop_detail_;
      break;
    case Stop::LocalProblem:
      outcome.error = stop_detail_;
      break;
    case Stop::Interrupted:
      outcome.result = PassResult::Interrupted;
      outcome.error =
          "stopped before the pass ended, as asked; no file was left half-written, and the next "
          "pass goes on from here";
      break;
  }
  bool completed = outcome.result == PassResult::Completed;
  // An idle pass changed nothing, met no problem and left nothing for later.
  bool idle = !outcome.changed && problems_.empty() && !outcome.unfinished;
  if (completed && !(idle && options_.quiet_when_idle)) {
    Say("synced: " + Summary() + " (" + Printable(root_) + ": pulled " +
        Plural(stats_.pulled, "change", "changes") + "; pushed " +
        Plural(stats_.pushed_files, "file", "files") + " and " +
        Plural(stats_.pushed_deletions, "deletion", "deletions") + ", uploaded " +
        Plural(stats_.uploaded_chunks, "chunk", "chunks") + " (" +
        std::to_string(stats_.uploaded_bytes) + " bytes); wrote " +
        Plural(stats_.downloaded_files, "file", "files") + " (" +
        std::to_string(stats_.chunks_from_server) + " chunks downloaded, " +
        std::to_string(stats_.chunks_from_local) + " from local files), deleted " +
        std::to_string(stats_.deleted_here) + ")");
  }
  if (completed && stats_.waiting > 0) {
    Say(Plural(stats_.waiting, "file waits", "files wait") +
        " for chunks the server does not have yet (the device that changed them has not "
        "uploaded them); a later pass fetches them");
  }
  if (completed && stats_.left_for_next_pass > 0) {
    Say(Plural(stats_.left_for_next_pass, "change was", "changes were") +
        " left for the next pass");
  }
  // The pass record's errors include the stop message after the problems.
  std::vector<std::string> errors = problems_;
  if (!outcome.error.empty()) errors.push_back(outcome.error);
  // The mass-deletion detail is saved only when that is why the pass stopped.
  SavePassRecord(state_, WallClockNs() / 1000000, completed,
                 completed ? Summary() : "stopped: " + outcome.error, errors,
                 outcome.result == PassResult::MassDeletion ? stop_detail_ : "");
  return outcome;
}

PassOutcome Pass::Run() {
  std::string problem;
  // The ignore rules are loaded first: every later step depends on them.
  if (!LoadIgnoreRules(root_, &rules_, &problem)) {
    // Without its rules a pass would send what they keep out.
    Fail(Stop::LocalProblem, "cannot read the ignore rules (" + problem +
                                 "); nothing was synced. Fix or remove the file");
    return Finish();
  }
  if (!writer_.PrepareTempFolder(&problem)) {
    Fail(Stop::LocalProblem, "cannot prepare " + problem);
    return Finish();
  }
  // A poll that cannot reach the server just fails: the next one comes soon.
  api_.set_retries(!options_.only_if_remote_news);
  // A heartbeat failure sets stop_, so the check below returns before pulling.
  if (options_.heartbeat) {
    ApiResult heartbeat = api_.Heartbeat(link_.device);
    if (heartbeat.status == ApiStatus::Unauthorized) {
      Fail(Stop::SessionEnded, "");
    } else if (heartbeat.status == ApiStatus::Refused) {
      Fail(Stop::ServerRefused, Describe(heartbeat));
    } else if (!heartbeat.ok()) {
      Fail(Stop::Unreachable, Describe(heartbeat));
    }
  }
  if (stop_ != Stop::None || !Pull()) return Finish();
  Reload();
  // With nothing new, Finish is skipped: no summary is printed and no pass record saved.
  if (options_.only_if_remote_news && !RemoteNews()) {
    PassOutcome nothing;
    nothing.result = PassResult::NothingNew;
    return nothing;
  }
  // The scan and pushes go on retrying even for a poll.
  api_.set_retries(true);
  scan_ = ScanFolder(root_, rules_, files_, state_);
  problems_.insert(problems_.end(), scan_.problems.begin(), scan_.problems.end());
  // A failed save or a quit request ends the pass before any plan.
  if (Interrupted() || !SaveScan()) return Finish();
  // Counted once, after the scan, from the records as they stand.
  for (const auto& [path, record] : files_) {
    if (!record.base_sha256.empty()) ++live_files_;
  }
  std::vector<Step> steps;
  // Each round whose push met conflicts pulls and plans again; after MaxPushRounds one change is
  // counted as left for the next pass.
  for (int round = 0; round < MaxPushRounds; ++round) {
    // Round 0 uses the pull made above.
    if (round > 0 && !Pull()) return Finish();
    Reload();
    steps = Plan();
    if (stop_ != Stop::None || !WithinDeletionLimit(steps)) return Finish();
    std::vector<PushItem> pushes;
    ResolveConflicts(steps, &pushes);
    if (stop_ != Stop::None) return Finish();
    int live_files = 0;
    uint64_t live_bytes = 0;
    for (const Step& step : steps) {
      bool live = step.action == Action::PushLive || step.action == Action::ResumeUpload;
      if (!live && step.action != Action::PushDeletion) continue;
      // files_[] creates an empty record for a path that has none yet.
      const FileRecord& record = files_[step.path];
      pushes.push_back({step.path, !live, BaseFor(step.path),
                        live ? &scan_.files.at(step.path) : nullptr, record.upload_pending});
    }
    for (const PushItem& item : pushes) {
      if (item.deleted) continue;
      ++live_files;
      live_bytes += item.file->info.size;
    }
    progress_.Expect(live_files, live_bytes);
    bool conflicts = false;
    if (!PushAll(pushes, &conflicts)) return Finish();
    if (!conflicts) break;
    if (round + 1 == MaxPushRounds) ++stats_.left_for_next_pass;
  }
  // After the pushes, a fresh plan with the deletion limit checked again decides what is written
  // and deleted here.
  Reload();
  steps = Plan();
  if (stop_ == Stop::None && WithinDeletionLimit(steps)) Apply(steps);
  return Finish();
}

}  // namespace

// Opens the folder's state and holds the folder lock for the whole pass; the lock object lives
// until the pass returns.
PassOutcome RunPass(const std::string& root, const SyncOptions& options) {
  PassOutcome outcome;
  FolderLink link;
  std::unique_ptr<StateDb> state = OpenLinkedFolder(root, &link, &outcome.error);
  // OpenLinkedFolder has put its error in the outcome.
  if (!state) return outcome;
  bool busy = false;
  platform::Status status;
  platform::FileLock lock = platform::FileLock::TryAcquire(
      platform::JoinPath(StateFolderPath(root), "lock"), &busy, &status);
  if (!lock.ok()) {
    // busy tells a lock held by another pass from one that could not be taken at all.
    outcome.result = busy ? PassResult::Busy : PassResult::Failed;
    outcome.error =
        busy ? "another pass is running on " + Quoted(root) + "; try again when it has ended"
             : "cannot lock " + Quoted(root) + ": " + status.ToString();
    return outcome;
  }
  Pass pass(root, *state, std::move(link), options);
  return pass.Run();
}

// Exit code 0 only for a completed pass; NothingNew, Busy and every stop give 1.
int RunSyncPass(const std::string& root, const SyncOptions& options) {
  PassOutcome outcome = RunPass(root, options);
  if (!outcome.error.empty()) Error(outcome.error);
  return outcome.result == PassResult::Completed ? 0 : 1;
}

}  // namespace kelvra::client

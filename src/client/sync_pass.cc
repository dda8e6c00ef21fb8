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
#include "client/local_scan.h"
#include "client/paths.h"
#include "client/report.h"
#include "client/server_api.h"
#include "common/numbers.h"
#include "common/sha256.h"
#include "platform/client_fs.h"
#include "platform/fs.h"
#include "wire/request_document.h"

namespace kelvra::client {

namespace {

// Why a pass ends early.
enum class Stop { None, SessionEnded, Unreachable, MassDelete, StateFailed, ServerRefused };

struct Step {
  std::string path;
  Action action;
};

// One change of a push, and what to record once the server took it.
struct PushItem {
  std::string path;
  bool deleted = false;
  int64_t base = 0;
  const LocalFile* file = nullptr;  // a live change's content
  bool was_pending = false;
};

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

std::string Plural(int count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

bool ValidChunkList(const RemoteVersion& v) {
  uint64_t total = 0;
  for (const ChunkRef& c : v.chunks) {
    if (!IsLowerHexSha256(c.sha256) || c.size == 0 || c.size > 8 * 1024 * 1024) return false;
    total += c.size;
  }
  return total == v.size;
}

// Why a version from the server cannot be written here, or "".
std::string RemoteProblem(const RemoteVersion& v) {
  std::string problem = PathProblem(v.path);
  if (!problem.empty()) return problem;
  if (v.deleted) return std::string();
  if (!IsLowerHexSha256(v.sha256) || !ValidChunkList(v)) {
    return "has a hash or chunk list that does not add up";
  }
  return std::string();
}

RemoteVersion ReadManifestEntry(const nlohmann::json& entry) {
  RemoteVersion v;
  v.path = FieldText(entry, "path", "");
  v.stamp = FieldInteger(entry, "updatedAt", 0);
  v.deleted = FieldFlag(entry, "deleted", 0) != 0;
  v.sha256 = FieldText(entry, "sha256", "");
  int64_t size = FieldInteger(entry, "size", 0);
  v.size = size > 0 ? static_cast<uint64_t>(size) : 0;
  v.mtime = FieldInteger(entry, "mtime", 0);
  v.origin = FieldText(entry, "origin", "");
  WalkList(FieldList(entry, "chunks"), [&](const nlohmann::json& chunk) {
    int64_t chunk_size = FieldInteger(chunk, "size", 0);
    v.chunks.push_back(
        {FieldText(chunk, "sha256", ""), chunk_size > 0 ? static_cast<uint64_t>(chunk_size) : 0});
    return true;
  });
  return v;
}

class Pass {
 public:
  Pass(std::string root, StateDb& state, FolderLink link, SyncOptions options)
      : root_(std::move(root)),
        state_(state),
        link_(std::move(link)),
        options_(options),
        api_(link_.address, link_.token),
        writer_(root_) {}

  int Run();

 private:
  bool Pull();
  void Reload();
  bool SaveScan();
  std::vector<Step> Plan();
  bool WithinDeletionLimit(const std::vector<Step>& steps);
  void ResolveConflicts(const std::vector<Step>& steps, std::vector<PushItem>* pushes);
  bool PushAll(std::vector<PushItem>& items, bool* conflicts);
  bool PushBatch(std::vector<PushItem>& batch, bool* conflicts);
  bool UploadChunks(const std::vector<std::string>& needed,
                    const std::map<std::string, LocalChunk>& where,
                    std::set<std::string>* not_sent);
  void Apply(const std::vector<Step>& steps);
  void Download(const std::string& path);
  void DeleteHere(const std::string& path);
  FetchResult FetchChunk(const ChunkRef& chunk, std::string* bytes, std::string* problem);
  bool Record(const FileRecord& record);
  FileRecord& RecordFor(const std::string& path);
  int64_t BaseFor(const std::string& path) const;
  int Finish();
  bool Fail(Stop stop, std::string detail);

  std::string root_;
  StateDb& state_;
  FolderLink link_;
  SyncOptions options_;
  ServerApi api_;
  FolderWriter writer_;
  std::map<std::string, FileRecord> files_;
  std::map<std::string, RemoteVersion> remote_;
  FolderScan scan_;
  std::set<std::string> refused_;  // server paths already reported this pass
  size_t live_files_ = 0;          // files the folder and the server agreed on at the start
  size_t deletions_pushed_ = 0;
  Stats stats_;
  Stop stop_ = Stop::None;
  std::string stop_detail_;
};

bool Pass::Fail(Stop stop, std::string detail) {
  if (stop_ == Stop::None) {
    stop_ = stop;
    stop_detail_ = std::move(detail);
  }
  return false;
}

bool Pass::Record(const FileRecord& record) {
  files_[record.path] = record;
  if (state_.SaveFile(record)) return true;
  return Fail(Stop::StateFailed, state_.last_error());
}

FileRecord& Pass::RecordFor(const std::string& path) {
  FileRecord& record = files_[path];
  record.path = path;
  return record;
}

int64_t Pass::BaseFor(const std::string& path) const {
  auto r = remote_.find(path);
  if (r != remote_.end()) return r->second.stamp;
  auto f = files_.find(path);
  return f != files_.end() ? f->second.base_stamp : 0;
}

bool Pass::Pull() {
  int64_t cursor = ParseLeadingInt64(state_.Setting("cursor").value_or("0"));
  for (;;) {
    ApiResult page = api_.Manifest(cursor);
    if (page.status == ApiStatus::Unauthorized) return Fail(Stop::SessionEnded, "");
    if (!page.ok()) return Fail(Stop::Unreachable, Describe(page));
    const nlohmann::json& entries = FieldList(page.reply, "files");
    int64_t next = cursor;
    if (!state_.Begin()) return Fail(Stop::StateFailed, state_.last_error());
    size_t count = 0;
    bool saved = true;
    WalkList(entries, [&](const nlohmann::json& entry) {
      RemoteVersion v = ReadManifestEntry(entry);
      if (v.stamp > next) next = v.stamp;
      ++count;
      saved = state_.SaveRemote(v);
      return saved;
    });
    if (count == 0) next = std::max(cursor, FieldInteger(page.reply, "serverTime", cursor));
    if (!saved || !state_.SetSetting("cursor", std::to_string(next)) || !state_.Commit()) {
      state_.Rollback();
      return Fail(Stop::StateFailed, state_.last_error());
    }
    stats_.pulled += static_cast<int>(count);
    if (count == 0 || next == cursor) return true;
    cursor = next;
  }
}

void Pass::Reload() {
  files_ = state_.LoadFiles();
  remote_ = state_.LoadRemote();
}

bool Pass::SaveScan() {
  if (!state_.Begin()) return Fail(Stop::StateFailed, state_.last_error());
  bool ok = true;
  for (auto& [path, file] : scan_.files) {
    if (!file.hashed_now) continue;
    FileRecord& record = RecordFor(path);
    record.size = file.info.size;
    record.mtime_ns = file.info.mtime_ns;
    record.inode = file.info.inode;
    record.local_sha256 = file.sha256;
    record.hashed_at_ns = file.hashed_at_ns;
    ok = ok && state_.SaveFile(record) && state_.SaveLocalChunks(path, file.chunks);
  }
  // Files gone from the folder no longer hold chunks to read.
  for (auto& [path, record] : files_) {
    if (record.hashed_at_ns == 0 || scan_.files.count(path) || scan_.Unknown(path)) continue;
    record.hashed_at_ns = 0;
    record.local_sha256.clear();
    ok = ok && state_.SaveFile(record) && state_.SaveLocalChunks(path, {});
  }
  if (ok && state_.Commit()) return true;
  state_.Rollback();
  return Fail(Stop::StateFailed, state_.last_error());
}

std::vector<Step> Pass::Plan() {
  std::set<std::string> paths;
  for (const auto& [path, record] : files_) paths.insert(path);
  for (const auto& [path, version] : remote_) paths.insert(path);
  for (const auto& [path, file] : scan_.files) paths.insert(path);
  std::vector<Step> steps;
  for (const std::string& path : paths) {
    auto remote = remote_.find(path);
    if (remote != remote_.end()) {
      std::string problem = RemoteProblem(remote->second);
      if (!problem.empty()) {
        if (!remote->second.deleted && refused_.insert(path).second) {
          Warn("refused the server's file " + Quoted(path) + ": its path " + problem +
               "; nothing was written for it");
        }
        continue;
      }
    }
    auto record = files_.find(path);
    if (scan_.Unknown(path)) {
      bool news = remote != remote_.end() && !remote->second.deleted &&
                  (record == files_.end() || record->second.base_stamp != remote->second.stamp);
      if (news && refused_.insert(path).second) {
        Warn("did not write the server's file " + Quoted(path) +
             ": something here is in its way (a link, a special file, a folder, or a folder "
             "that cannot be read)");
      }
      continue;
    }
    PathVersions v;
    auto local = scan_.files.find(path);
    if (local != scan_.files.end()) v.local = local->second.sha256;
    if (record != files_.end()) {
      v.base_stamp = record->second.base_stamp;
      v.base = record->second.base_sha256;
      v.upload_pending = record->second.upload_pending;
    }
    if (remote != remote_.end()) {
      v.has_remote = true;
      v.remote_stamp = remote->second.stamp;
      v.remote = remote->second.Content();
    }
    Action action = Decide(v);
    if (action == Action::AdoptBase) {
      FileRecord& r = RecordFor(path);
      r.base_stamp = v.remote_stamp;
      r.base_sha256 = v.remote;
      Record(r);
    } else if (action != Action::None) {
      steps.push_back({path, action});
    }
  }
  return steps;
}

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

void Pass::ResolveConflicts(const std::vector<Step>& steps, std::vector<PushItem>* pushes) {
  for (const Step& step : steps) {
    if (step.action != Action::Conflict) continue;
    const RemoteVersion& theirs = remote_.at(step.path);
    std::string copy;
    bool made_before = false;
    for (int attempt = 1; attempt < 100 && copy.empty(); ++attempt) {
      std::string candidate = ConflictCopyPath(step.path, theirs.origin, theirs.mtime, attempt);
      // A pass that died after making the copy, before sending it.
      auto local = scan_.files.find(candidate);
      if (local != scan_.files.end() && local->second.sha256 == theirs.sha256) {
        copy = candidate;
        made_before = true;
        break;
      }
      platform::EntryInfo there;
      platform::InspectEntry(writer_.FullPath(candidate), &there);
      auto known = remote_.find(candidate);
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
      Warn("conflict on " + Quoted(step.path) + " left for later: no free name for a copy");
      ++stats_.left_for_next_pass;
      continue;
    }
    RemoteVersion as_copy = theirs;
    as_copy.path = copy;
    platform::EntryInfo written;
    std::string problem;
    WriteResult result = writer_.Write(
        copy, as_copy, platform::EntryInfo(),
        [this](const ChunkRef& c, std::string* bytes, std::string* why) {
          return FetchChunk(c, bytes, why);
        },
        &written, &problem);
    if (result != WriteResult::Done) {
      // This folder's version is not sent over the other one until the
      // other one is safe here.
      if (result == WriteResult::Pending) {
        ++stats_.waiting;
      } else {
        Warn("conflict on " + Quoted(step.path) + " left for the next pass: " + problem);
        ++stats_.left_for_next_pass;
      }
      continue;
    }
    FileRecord& record = RecordFor(copy);
    record.base_stamp = 0;
    record.base_sha256.clear();
    record.size = written.size;
    record.mtime_ns = written.mtime_ns;
    record.inode = written.inode;
    record.local_sha256 = theirs.sha256;
    record.hashed_at_ns = WallClockNs();
    record.upload_pending = false;
    if (!Record(record) || !state_.SaveLocalChunks(copy, theirs.chunks)) return;
    LocalFile& file = scan_.files[copy];
    file.info = written;
    file.sha256 = theirs.sha256;
    file.chunks = theirs.chunks;
    ++stats_.conflicts;
    Say("conflict: " + Quoted(step.path) + " changed here and on " + Quoted(theirs.origin) +
        "; this folder's version keeps the name, the other is now " + Quoted(copy));
    pushes->push_back({copy, false, BaseFor(copy), &scan_.files.at(copy), false});
    pushes->push_back({step.path, false, theirs.stamp, &scan_.files.at(step.path),
                       files_[step.path].upload_pending});
  }
}

bool Pass::PushAll(std::vector<PushItem>& items, bool* conflicts) {
  std::vector<PushItem> batch;
  size_t batch_bytes = 0;
  for (PushItem& item : items) {
    size_t bytes = 200 + item.path.size() + (item.file ? item.file->chunks.size() * 90 : 0);
    if (!batch.empty() &&
        (batch.size() >= PushBatchChanges || batch_bytes + bytes > PushBatchBytes)) {
      if (!PushBatch(batch, conflicts)) return false;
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
      change["mtime"] = WallClockNs() / 1000000;
    } else {
      const LocalFile& file = *item.file;
      nlohmann::json chunks = nlohmann::json::array();
      for (const ChunkRef& c : file.chunks)
        chunks.push_back({{"sha256", c.sha256}, {"size", c.size}});
      change["size"] = file.info.size;
      change["mtime"] = file.info.mtime_ns / 1000000;
      change["sha256"] = file.sha256;
      change["chunks"] = std::move(chunks);
      FileRecord& record = RecordFor(item.path);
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
  const nlohmann::json& stamps = FieldList(reply.reply, "updatedAt");
  std::set<std::string> refused_paths;
  WalkList(FieldList(reply.reply, "conflicts"), [&](const nlohmann::json& path) {
    if (path.is_string()) refused_paths.insert(path.get<std::string>());
    return true;
  });
  // Where to read each chunk the server may ask for.
  std::map<std::string, LocalChunk> where;
  std::vector<PushItem*> accepted;
  for (size_t i = 0; i < batch.size(); ++i) {
    PushItem& item = batch[i];
    int64_t stamp = stamps.is_array() && i < stamps.size() && stamps[i].is_number_integer()
                        ? stamps[i].get<int64_t>()
                        : 0;
    FileRecord& record = RecordFor(item.path);
    if (stamp <= 0) {
      record.upload_pending = item.was_pending;
      Record(record);
      if (refused_paths.count(item.path)) {
        *conflicts = true;
      } else {
        Warn("the server did not take " + Quoted(item.path) + "; it is tried again next pass");
        ++stats_.left_for_next_pass;
      }
      continue;
    }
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
      uint64_t offset = 0;
      for (const ChunkRef& c : file.chunks) {
        where.emplace(c.sha256, LocalChunk{item.path, offset, c.size});
        offset += c.size;
      }
      accepted.push_back(&item);
      ++stats_.pushed_files;
    }
    if (!Record(record) || !state_.SaveRemote(mine))
      return Fail(Stop::StateFailed, state_.last_error());
    remote_[item.path] = std::move(mine);
  }
  std::vector<std::string> needed;
  std::set<std::string> seen;
  WalkList(FieldList(reply.reply, "needChunks"), [&](const nlohmann::json& sha) {
    if (sha.is_string() && seen.insert(sha.get<std::string>()).second) {
      needed.push_back(sha.get<std::string>());
    }
    return true;
  });
  std::set<std::string> not_sent;
  if (!UploadChunks(needed, where, &not_sent)) return false;
  for (PushItem* item : accepted) {
    bool complete = true;
    for (const ChunkRef& c : item->file->chunks) complete = complete && !not_sent.count(c.sha256);
    FileRecord& record = RecordFor(item->path);
    record.upload_pending = !complete;
    if (!Record(record)) return false;
    if (!complete) {
      Warn(Quoted(item->path) + " changed while it was sent; it is sent again next pass");
    }
  }
  return true;
}

bool Pass::UploadChunks(const std::vector<std::string>& needed,
                        const std::map<std::string, LocalChunk>& where,
                        std::set<std::string>* not_sent) {
  std::vector<ApiResult> results(needed.size());
  // One byte per chunk: the threads write distinct elements.
  std::vector<char> readable(needed.size(), 0);
  std::atomic<size_t> next{0};
  std::atomic<uint64_t> bytes_sent{0};
  auto work = [&]() {
    ServerApi api(link_.address, link_.token);
    for (size_t i; (i = next.fetch_add(1)) < needed.size();) {
      auto source = where.find(needed[i]);
      if (source == where.end()) continue;  // not a chunk of this push
      const LocalChunk& at = source->second;
      platform::Status status;
      platform::InputFile input = platform::InputFile::Open(writer_.FullPath(at.path), &status);
      std::string bytes(at.size, '\0');
      if (!input.ok() || !input.ReadExactly(at.offset, bytes.data(), bytes.size()).ok() ||
          Sha256Hex(bytes) != needed[i]) {
        continue;  // the file changed since it was hashed
      }
      readable[i] = 1;
      results[i] = api.Upload(needed[i], bytes);
      if (results[i].ok()) bytes_sent += bytes.size();
      // The session ending or the server going away ends every upload.
      if (results[i].status == ApiStatus::Unauthorized ||
          results[i].status == ApiStatus::Unreachable) {
        next = needed.size();
      }
    }
  };
  std::vector<std::thread> threads;
  size_t count = std::min<size_t>(UploadThreads, needed.size());
  for (size_t t = 0; t < count; ++t) threads.emplace_back(work);
  for (std::thread& t : threads) t.join();
  stats_.uploaded_bytes += bytes_sent;
  for (size_t i = 0; i < needed.size(); ++i) {
    if (results[i].ok()) {
      ++stats_.uploaded_chunks;
      continue;
    }
    not_sent->insert(needed[i]);
    if (results[i].status == ApiStatus::Unauthorized) return Fail(Stop::SessionEnded, "");
    if (readable[i] && results[i].status == ApiStatus::Unreachable) {
      return Fail(Stop::Unreachable, Describe(results[i]));
    }
    if (readable[i]) Warn("the server refused a chunk: " + Describe(results[i]));
  }
  return true;
}

FetchResult Pass::FetchChunk(const ChunkRef& chunk, std::string* bytes, std::string* problem) {
  // Any local file that held the chunk when it was hashed, if it still does.
  for (const LocalChunk& at : state_.FindLocalChunk(chunk.sha256, 4)) {
    if (at.size != chunk.size) continue;
    platform::Status status;
    platform::InputFile input = platform::InputFile::Open(writer_.FullPath(at.path), &status);
    bytes->assign(at.size, '\0');
    if (input.ok() && input.ReadExactly(at.offset, bytes->data(), bytes->size()).ok() &&
        Sha256Hex(*bytes) == chunk.sha256) {
      ++stats_.chunks_from_local;
      return FetchResult::Ok;
    }
  }
  ApiResult got = api_.Download(chunk.sha256);
  if (got.status == ApiStatus::NotFound) return FetchResult::Missing;
  if (got.status == ApiStatus::Unauthorized) {
    Fail(Stop::SessionEnded, "");
    *problem = Describe(got);
    return FetchResult::Failed;
  }
  if (!got.ok()) {
    Fail(Stop::Unreachable, Describe(got));
    *problem = Describe(got);
    return FetchResult::Failed;
  }
  if (got.bytes.size() != chunk.size || Sha256Hex(got.bytes) != chunk.sha256) {
    *problem = "a chunk from the server does not match its SHA-256";
    return FetchResult::Failed;
  }
  *bytes = std::move(got.bytes);
  ++stats_.chunks_from_server;
  return FetchResult::Ok;
}

void Pass::Download(const std::string& path) {
  const RemoteVersion& version = remote_.at(path);
  auto local = scan_.files.find(path);
  platform::EntryInfo expected =
      local != scan_.files.end() ? local->second.info : platform::EntryInfo();
  platform::EntryInfo written;
  std::string problem;
  WriteResult result = writer_.Write(
      path, version, expected,
      [this](const ChunkRef& c, std::string* bytes, std::string* why) {
        return FetchChunk(c, bytes, why);
      },
      &written, &problem);
  switch (result) {
    case WriteResult::Done: {
      FileRecord& record = RecordFor(path);
      record.base_stamp = version.stamp;
      record.base_sha256 = version.sha256;
      record.size = written.size;
      record.mtime_ns = written.mtime_ns;
      record.inode = written.inode;
      record.local_sha256 = version.sha256;
      record.hashed_at_ns = WallClockNs();
      record.upload_pending = false;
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
      Warn("refused to write the server's file " + Quoted(path) + ": " + problem);
      return;
    case WriteResult::Failed:
      if (stop_ == Stop::None) Warn("could not write " + Quoted(path) + ": " + problem);
      ++stats_.left_for_next_pass;
      return;
  }
}

void Pass::DeleteHere(const std::string& path) {
  const RemoteVersion& version = remote_.at(path);
  std::string problem;
  WriteResult result = writer_.Remove(path, scan_.files.at(path).info, &problem);
  if (result != WriteResult::Done) {
    Warn(Quoted(path) + " was deleted on another device but is kept here: " + problem);
    ++stats_.left_for_next_pass;
    return;
  }
  FileRecord& record = RecordFor(path);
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

void Pass::Apply(const std::vector<Step>& steps) {
  // New versions first, so that a file renamed elsewhere is rebuilt from
  // the local file of its old name before that one is deleted.
  for (const Step& step : steps) {
    if (stop_ != Stop::None) return;
    if (step.action == Action::Download) Download(step.path);
  }
  for (const Step& step : steps) {
    if (stop_ != Stop::None) return;
    if (step.action == Action::DeleteLocal) DeleteHere(step.path);
  }
}

int Pass::Finish() {
  std::string command = "kelvra-sync sync " + Printable(root_);
  switch (stop_) {
    case Stop::None:
      break;
    case Stop::SessionEnded:
      Error(
          "the server no longer accepts this device's session (it expired or was ended). "
          "Link the folder again with: " +
          InitCommand(root_, link_));
      return 1;
    case Stop::Unreachable:
      Error("the pass stopped: " + stop_detail_ + ". Nothing is lost; run " + command +
            " again once the server is reachable (what it already has is not sent again)");
      return 1;
    case Stop::MassDelete:
      Error(stop_detail_);
      return 1;
    case Stop::StateFailed:
      Error("cannot update " + Printable(StateDbPath(root_)) + ": " + stop_detail_);
      return 1;
    case Stop::ServerRefused:
      Error("the pass stopped: " + stop_detail_);
      return 1;
  }
  Say("synced " + Printable(root_) + ": pulled " + Plural(stats_.pulled, "change", "changes") +
      "; pushed " + Plural(stats_.pushed_files, "file", "files") + " and " +
      Plural(stats_.pushed_deletions, "deletion", "deletions") + ", uploaded " +
      Plural(stats_.uploaded_chunks, "chunk", "chunks") + " (" +
      std::to_string(stats_.uploaded_bytes) + " bytes); wrote " +
      Plural(stats_.downloaded_files, "file", "files") + " (" +
      std::to_string(stats_.chunks_from_server) + " chunks downloaded, " +
      std::to_string(stats_.chunks_from_local) + " from local files), deleted " +
      std::to_string(stats_.deleted_here) + "; " +
      Plural(stats_.conflicts, "conflict copy", "conflict copies"));
  if (stats_.waiting > 0) {
    Say(Plural(stats_.waiting, "file waits", "files wait") +
        " for chunks the server does not have yet (the device that changed them has not "
        "uploaded them); a later pass fetches them");
  }
  if (stats_.left_for_next_pass > 0) {
    Say(Plural(stats_.left_for_next_pass, "change was", "changes were") +
        " left for the next pass");
  }
  return 0;
}

int Pass::Run() {
  std::string problem;
  if (!writer_.PrepareTempFolder(&problem)) {
    Error("cannot prepare " + problem);
    return 1;
  }
  ApiResult heartbeat = api_.Heartbeat(link_.device);
  if (heartbeat.status == ApiStatus::Unauthorized) {
    Fail(Stop::SessionEnded, "");
  } else if (heartbeat.status == ApiStatus::Refused) {
    Fail(Stop::ServerRefused, Describe(heartbeat));
  } else if (!heartbeat.ok()) {
    Fail(Stop::Unreachable, Describe(heartbeat));
  }
  if (stop_ != Stop::None || !Pull()) return Finish();
  Reload();
  scan_ = ScanFolder(root_, files_, state_);
  if (!SaveScan()) return Finish();
  for (const auto& [path, record] : files_) {
    if (!record.base_sha256.empty()) ++live_files_;
  }
  std::vector<Step> steps;
  for (int round = 0; round < MaxPushRounds; ++round) {
    if (round > 0 && !Pull()) return Finish();
    Reload();
    steps = Plan();
    if (stop_ != Stop::None || !WithinDeletionLimit(steps)) return Finish();
    std::vector<PushItem> pushes;
    ResolveConflicts(steps, &pushes);
    if (stop_ != Stop::None) return Finish();
    for (const Step& step : steps) {
      bool live = step.action == Action::PushLive || step.action == Action::ResumeUpload;
      if (!live && step.action != Action::PushDeletion) continue;
      const FileRecord& record = files_[step.path];
      pushes.push_back({step.path, !live, BaseFor(step.path),
                        live ? &scan_.files.at(step.path) : nullptr, record.upload_pending});
    }
    bool conflicts = false;
    if (!PushAll(pushes, &conflicts)) return Finish();
    if (!conflicts) break;
    if (round + 1 == MaxPushRounds) ++stats_.left_for_next_pass;
  }
  Reload();
  steps = Plan();
  if (stop_ == Stop::None && WithinDeletionLimit(steps)) Apply(steps);
  return Finish();
}

}  // namespace

int RunSyncPass(const std::string& root, const SyncOptions& options) {
  FolderLink link;
  std::string error;
  std::unique_ptr<StateDb> state = OpenLinkedFolder(root, &link, &error);
  if (!state) {
    Error(error);
    return 1;
  }
  bool busy = false;
  platform::Status status;
  platform::FileLock lock = platform::FileLock::TryAcquire(
      platform::JoinPath(StateFolderPath(root), "lock"), &busy, &status);
  if (!lock.ok()) {
    Error(busy ? "another pass is running on " + Quoted(root) + "; try again when it has ended"
               : "cannot lock " + Quoted(root) + ": " + status.ToString());
    return 1;
  }
  Pass pass(root, *state, std::move(link), options);
  return pass.Run();
}

}  // namespace kelvra::client

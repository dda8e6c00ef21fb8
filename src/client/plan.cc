/*
 * Turns a pass's inputs into steps. It visits, in sorted order, every path found in the records,
 * the server listing or the scan. Refused server versions, ignored paths and unknown paths are
 * dropped, and the rest go to Decide as a PathVersions.
 */
#include "client/plan.h"

#include <set>

#include "client/paths.h"
#include "common/numbers.h"

namespace kelvra::client {

namespace {

bool ValidChunkList(const RemoteVersion& v) {
  uint64_t total = 0;
  for (const ChunkRef& c : v.chunks) {
    // Each chunk needs a lower-case hex SHA-256 and 1 byte to 8 MiB, and the sizes must add up to
    // the version's size; chunks of 8388608 and 100 bytes fit only a version of 8388708 bytes.
    if (!IsLowerHexSha256(c.sha256) || c.size == 0 || c.size > 8 * 1024 * 1024) return false;
    total += c.size;
  }
  return total == v.size;
}

}  // namespace

std::string RemoteProblem(const RemoteVersion& v) {
  std::string problem = PathProblem(v.path);
  if (!problem.empty()) return problem;
  // A deletion carries no content, so only its path is checked.
  if (v.deleted) return std::string();
  if (!IsLowerHexSha256(v.sha256) || !ValidChunkList(v)) {
    return "has a hash or chunk list that does not add up";
  }
  return std::string();
}

std::vector<Step> PlanFolder(const std::map<std::string, FileRecord>& files,
                             const std::map<std::string, RemoteVersion>& remote,
                             const FolderScan& scan, PlanNotes* notes) {
  // The set removes paths found in several sources and sorts the rest, which is what puts the
  // steps in path order.
  std::set<std::string> paths;
  for (const auto& [path, record] : files) paths.insert(path);
  for (const auto& [path, version] : remote) paths.insert(path);
  for (const auto& [path, file] : scan.files) paths.insert(path);
  std::vector<Step> steps;
  for (const std::string& path : paths) {
    auto theirs = remote.find(path);
    if (theirs != remote.end()) {
      std::string problem = RemoteProblem(theirs->second);
      if (!problem.empty()) {
        // A refused deletion is dropped without a note; only refused content is reported.
        if (!theirs->second.deleted) notes->refused.emplace_back(path, problem);
        continue;
      }
    }
    // Left alone both ways: never sent, written or deleted.
    if (scan.Ignored(path)) continue;
    auto record = files.find(path);
    if (scan.Unknown(path)) {
      // Counts only as news a live server version whose stamp differs from the recorded base, or
      // any live version with no record here.
      bool news = theirs != remote.end() && !theirs->second.deleted &&
                  (record == files.end() || record->second.base_stamp != theirs->second.stamp);
      if (news) notes->blocked.push_back(path);
      continue;
    }
    PathVersions v;
    auto local = scan.files.find(path);
    if (local != scan.files.end()) v.local = local->second.sha256;
    if (record != files.end()) {
      v.base_stamp = record->second.base_stamp;
      v.base = record->second.base_sha256;
      v.upload_pending = record->second.upload_pending;
    }
    if (theirs != remote.end()) {
      v.has_remote = true;
      v.remote_stamp = theirs->second.stamp;
      v.remote = theirs->second.Content();
    }
    Action action = Decide(v);
    if (action != Action::None) steps.push_back({path, action});
  }
  return steps;
}

}  // namespace kelvra::client

/*
 * Carries out a pass's writes and removals in the synced folder. Write checks the parent folders
 * (making missing ones) and checks that the target is still what the scan saw. It then assembles
 * the version's chunks into a uniquely named temp file under .kelvra/tmp, hashing and counting
 * them as it goes, repeats both checks, and only then renames the temp file over the target and
 * syncs its directory. Remove follows the same check-then-act order and then removes the folders
 * it emptied. PrepareTempFolder makes the temp folder and clears what earlier passes left there;
 * Write creates its temp files in it.
 */
#include "client/folder_writer.h"

#include <cstdint>

#include "client/paths.h"
#include "common/sha256.h"
#include "platform/fs.h"

namespace kelvra::client {

namespace {

// A version's mtime (milliseconds, any value a client sent) in
// nanoseconds, held within what a file time can take.
int64_t MillisToNanos(int64_t ms) {
  // Clamping before multiplying keeps the product in range: ms = INT64_MAX becomes Limit, and
  // Limit * 1000000 does not exceed INT64_MAX.
  constexpr int64_t Limit = INT64_MAX / 1000000;
  return (ms > Limit ? Limit : ms < -Limit ? -Limit : ms) * 1000000;
}

// Entries count as the same by kind, size, mtime and inode; contents are not compared.
bool SameFile(const platform::EntryInfo& a, const platform::EntryInfo& b) {
  return a.kind == b.kind && a.size == b.size && a.mtime_ns == b.mtime_ns && a.inode == b.inode;
}

}  // namespace

FolderWriter::FolderWriter(std::string root)
    : root_(std::move(root)),
      temp_folder_(platform::JoinPath(platform::JoinPath(root_, StateFolderName), "tmp")) {}

std::string FolderWriter::FullPath(const std::string& path) const {
  return platform::JoinPath(root_, path);
}

bool FolderWriter::PrepareTempFolder(std::string* problem) {
  platform::EntryInfo info;
  platform::Status status = platform::InspectEntry(temp_folder_, &info);
  // A missing temp folder is made and there is nothing to clear. If making it fails, the status
  // check below reports why.
  if (status.ok() && info.kind == platform::EntryKind::Missing) {
    status = platform::MakeDirectory(temp_folder_);
    if (status.ok()) return true;
  }
  if (!status.ok() || info.kind != platform::EntryKind::Directory) {
    *problem = status.ok() ? temp_folder_ + " is not a directory" : status.ToString();
    return false;
  }
  // Only this pass holds the folder's lock: whatever is here was left by
  // a pass that died, and is incomplete.
  for (const std::string& name : platform::ListDirectory(temp_folder_)) {
    // Results are ignored: a leftover that cannot be removed stays and does not fail the pass.
    platform::RemoveFile(platform::JoinPath(temp_folder_, name));
  }
  return true;
}

// Checks each path component except the last. For "a/b/c.txt" it checks root/a, then root/a/b; a
// path with no slash returns true at once.
bool FolderWriter::PrepareParents(const std::string& path, bool create, std::string* problem) {
  std::string current = root_;
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) return true;
    current = platform::JoinPath(current, path.substr(start, slash - start));
    start = slash + 1;
    platform::EntryInfo info;
    platform::Status status = platform::InspectEntry(current, &info);
    if (!status.ok()) {
      *problem = status.ToString();
      return false;
    }
    if (info.kind == platform::EntryKind::Missing && create) {
      status = platform::MakeDirectory(current);
      if (status.ok()) continue;
      // If MakeDirectory fails, the entry is inspected again, since a concurrent Write may have
      // made it. A directory there now lets the loop go on; anything else is reported below.
      // Without `create`, a missing folder is reported as "not a folder here".
      status = platform::InspectEntry(current, &info);  // made meanwhile?
      if (!status.ok()) {
        *problem = status.ToString();
        return false;
      }
    }
    // A link on the way is refused, never followed.
    if (info.kind == platform::EntryKind::Link) {
      *problem = "\"" + path.substr(0, slash) + "\" is a symbolic link here";
      return false;
    }
    if (info.kind != platform::EntryKind::Directory) {
      *problem = "\"" + path.substr(0, slash) + "\" is not a folder here";
      return false;
    }
  }
}

bool FolderWriter::StillExpected(const std::string& path, const platform::EntryInfo& expected,
                                 std::string* problem) {
  platform::EntryInfo now;
  platform::Status status = platform::InspectEntry(FullPath(path), &now);
  if (!status.ok()) {
    *problem = status.ToString();
    return false;
  }
  // Nothing there and nothing expected is the new-file case. A file that was expected but is now
  // gone, or a file where nothing was expected, fails below.
  if (now.kind == platform::EntryKind::Missing && expected.kind == platform::EntryKind::Missing) {
    return true;
  }
  if (now.kind != platform::EntryKind::Regular) {
    *problem = now.kind == platform::EntryKind::Missing ? "it was removed meanwhile"
                                                        : "something other than a file is there";
    return false;
  }
  if (!SameFile(now, expected)) {
    *problem = "it changed meanwhile";
    return false;
  }
  return true;
}

WriteResult FolderWriter::Assemble(const std::string& temp, const RemoteVersion& version,
                                   const ChunkFetcher& fetch, std::string* problem) {
  platform::Status status;
  platform::OutputFile out = platform::OutputFile::Create(temp, &status);
  if (!out.ok()) {
    *problem = status.ToString();
    return WriteResult::Failed;
  }
  Sha256 whole;
  uint64_t total = 0;
  std::string bytes;
  for (const ChunkRef& chunk : version.chunks) {
    FetchResult got = fetch(chunk, &bytes, problem);
    // On Missing or Failed the temp file is left for Write to remove.
    if (got == FetchResult::Missing) return WriteResult::Pending;
    if (got == FetchResult::Failed) return WriteResult::Failed;
    whole.Update(bytes);
    total += bytes.size();
    status = out.Append(bytes.data(), bytes.size());
    if (!status.ok()) {
      *problem = status.ToString();
      return WriteResult::Failed;
    }
  }
  // The whole file's size and hash are checked only after the last chunk, so an assembly that is
  // wrong as a whole never reaches the real name.
  if (total != version.size || whole.HexDigest() != version.sha256) {
    *problem = "the server's chunks do not add up to the file's size and SHA-256";
    return WriteResult::Failed;
  }
  status = out.Sync();
  // The mtime is set after the last Append, which would otherwise change it again.
  if (status.ok()) status = out.SetModifiedTime(MillisToNanos(version.mtime));
  if (status.ok()) status = out.Close();
  if (!status.ok()) {
    *problem = status.ToString();
    return WriteResult::Failed;
  }
  return WriteResult::Done;
}

WriteResult FolderWriter::Write(const std::string& path, const RemoteVersion& version,
                                const platform::EntryInfo& expected, const ChunkFetcher& fetch,
                                platform::EntryInfo* written, std::string* problem) {
  if (!PrepareParents(path, true, problem)) return WriteResult::Refused;
  if (!StillExpected(path, expected, problem)) return WriteResult::Changed;
  // Stamp plus an atomic counter, e.g. "42-7.part", gives each concurrent Write its own temp name
  // even for the same stamp.
  std::string temp =
      platform::JoinPath(temp_folder_, std::to_string(version.stamp) + "-" +
                                           std::to_string(++temp_counter_) + ".part");
  WriteResult assembled = Assemble(temp, version, fetch, problem);
  if (assembled != WriteResult::Done) {
    platform::RemoveFile(temp);
    return assembled;
  }
  // Looked at once more right before the rename: a file saved here during
  // the download is not overwritten.
  if (!PrepareParents(path, false, problem) || !StillExpected(path, expected, problem)) {
    platform::RemoveFile(temp);
    return WriteResult::Changed;
  }
  std::string target = FullPath(path);
  platform::Status status = platform::RenameReplacing(temp, target);
  if (!status.ok()) {
    platform::RemoveFile(temp);
    *problem = status.ToString();
    return WriteResult::Failed;
  }
  // Syncing the parent makes the rename durable; its result is ignored. The new entry is then
  // inspected so the caller can record what was written.
  platform::SyncDirectory(platform::ParentDirectory(target));
  status = platform::InspectEntry(target, written);
  if (!status.ok()) {
    *problem = status.ToString();
    return WriteResult::Failed;
  }
  return WriteResult::Done;
}

WriteResult FolderWriter::Remove(const std::string& path, const platform::EntryInfo& expected,
                                 std::string* problem) {
  if (!PrepareParents(path, false, problem)) return WriteResult::Refused;
  if (!StillExpected(path, expected, problem)) return WriteResult::Changed;
  std::string target = FullPath(path);
  platform::Status status = platform::RemoveFile(target);
  if (!status.ok()) {
    *problem = status.ToString();
    return WriteResult::Failed;
  }
  platform::SyncDirectory(platform::ParentDirectory(target));
  // Folders the deletion emptied go too; the first that is not empty stops it.
  for (std::string folder = path; folder.find('/') != std::string::npos;) {
    folder = folder.substr(0, folder.rfind('/'));
    if (!platform::RemoveEmptyDirectory(FullPath(folder)).ok()) break;
  }
  return WriteResult::Done;
}

}  // namespace kelvra::client

// The folder's own state, DIR/.kelvra/state.db (SQLite): where it syncs
// to, and per path what this folder and the server last agreed on.
//
//  - settings: server, account, device, token and the manifest cursor;
//  - files: per path the base (the server's updatedAt and sha256 of the
//    version the local file last matched; an empty sha256 for "no file"),
//    the local file as last hashed (size, mtime in ns, inode, sha256) so
//    that an unchanged file is not read again, and whether a pushed version
//    may still lack chunks on the server;
//  - local_chunks: the chunks of each hashed local file with their offsets,
//    so a chunk the server lists can be read from any local file holding it;
//  - remote: per path the newest version the server has shown (from the
//    manifest or a push's reply), applied or not yet.
//
// Written in WAL mode: a process killed at any point leaves the last
// committed transaction. One StateDb per process, used by one thread.
// Failures are values: a false return, with the reason in last_error().
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace kelvra::client {

struct ChunkRef {
  std::string sha256;
  uint64_t size = 0;
};

struct FileRecord {
  std::string path;
  int64_t base_stamp = 0;   // the server's updatedAt agreed on; 0: none yet
  std::string base_sha256;  // empty: no live file in that version
  // The local file when it was last hashed; hashed_at_ns 0: never.
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  uint64_t inode = 0;
  std::string local_sha256;
  int64_t hashed_at_ns = 0;
  bool upload_pending = false;  // a push of it may still lack chunks on the server
};

struct RemoteVersion {
  std::string path;
  int64_t stamp = 0;  // updatedAt
  bool deleted = false;
  std::string sha256;
  uint64_t size = 0;
  int64_t mtime = 0;  // as the writing client sent it (milliseconds)
  std::string origin;
  std::vector<ChunkRef> chunks;
  // The content a version stands for: its sha256, or "" for a deletion.
  std::string Content() const { return deleted ? std::string() : sha256; }
};

// A stored chunk of a local file: where to read it.
struct LocalChunk {
  std::string path;
  uint64_t offset = 0;
  uint64_t size = 0;
};

class StateDb {
 public:
  ~StateDb();
  StateDb(const StateDb&) = delete;
  StateDb& operator=(const StateDb&) = delete;

  // Opens `path`; with `create`, makes it (and its tables) when missing.
  // Nothing (and why in *error) when it cannot be opened.
  static std::unique_ptr<StateDb> Open(const std::string& path, bool create, std::string* error);

  const std::string& last_error() const { return last_error_; }

  bool Begin();
  bool Commit();
  void Rollback();

  std::optional<std::string> Setting(const std::string& name);
  bool SetSetting(const std::string& name, const std::string& value);

  std::map<std::string, FileRecord> LoadFiles();
  bool SaveFile(const FileRecord& record);
  bool ForgetFile(const std::string& path);
  // The chunks of the local file as last hashed, in order.
  std::vector<ChunkRef> LocalChunks(const std::string& path);
  bool SaveLocalChunks(const std::string& path, const std::vector<ChunkRef>& chunks);
  // Up to `limit` local places that held the chunk when last hashed.
  std::vector<LocalChunk> FindLocalChunk(const std::string& sha256, int limit);

  std::map<std::string, RemoteVersion> LoadRemote();
  // Keeps the version when it is newer than the one recorded for its path.
  bool SaveRemote(const RemoteVersion& version);

  // Forgets every path, base and version (the folder is linked anew).
  bool ForgetEverything();

 private:
  explicit StateDb(sqlite3* db) : db_(db) {}
  bool Exec(const char* sql);
  sqlite3_stmt* Prepare(const char* sql);
  bool Fail();

  sqlite3* db_ = nullptr;
  std::map<const char*, sqlite3_stmt*> statements_;
  std::string last_error_;
};

}  // namespace kelvra::client

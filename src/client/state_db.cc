/*
 * Keeps the folder's sync state in one SQLite database behind StateDb. Open runs the Schema
 * statements in order; the tables and index are created with IF NOT EXISTS, so opening an existing
 * database keeps its data. Every query goes through Prepare, which caches the compiled statement,
 * and a Use guard resets and unbinds it when the method returns, so the next caller starts clean.
 * On failure, Fail records sqlite3's message in last_error_. Local chunk lists are kept as one row
 * per chunk; a remote version's chunk list is kept as one comma-separated text column.
 */
#include "client/state_db.h"

#include <sqlite3.h>

#include "common/numbers.h"

namespace kelvra::client {

namespace {

// Run in this order by Open; each entry is a single statement executed with sqlite3_exec.
constexpr const char* Schema[] = {
    "PRAGMA journal_mode=WAL",
    "PRAGMA synchronous=NORMAL",
    "CREATE TABLE IF NOT EXISTS settings(name TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS files(path TEXT PRIMARY KEY, base_stamp INTEGER NOT NULL, "
    "base_sha256 TEXT NOT NULL, size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, "
    "inode INTEGER NOT NULL, local_sha256 TEXT NOT NULL, hashed_at_ns INTEGER NOT NULL, "
    "upload_pending INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS local_chunks(path TEXT NOT NULL, idx INTEGER NOT NULL, "
    "offset INTEGER NOT NULL, size INTEGER NOT NULL, sha256 TEXT NOT NULL, "
    "PRIMARY KEY(path, idx))",
    "CREATE INDEX IF NOT EXISTS local_chunks_by_hash ON local_chunks(sha256)",
    "CREATE TABLE IF NOT EXISTS remote(path TEXT PRIMARY KEY, stamp INTEGER NOT NULL, "
    "deleted INTEGER NOT NULL, sha256 TEXT NOT NULL, size INTEGER NOT NULL, "
    "mtime INTEGER NOT NULL, origin TEXT NOT NULL, chunks TEXT NOT NULL)",
};

// A chunk list as "sha256:size,sha256:size".
std::string EncodeChunks(const std::vector<ChunkRef>& chunks) {
  // Example: chunks {aa,10} and {bb,20} encode as "aa:10,bb:20"; an empty list encodes as "".
  std::string out;
  for (const ChunkRef& c : chunks) {
    if (!out.empty()) out.push_back(',');
    out += c.sha256 + ":" + std::to_string(c.size);
  }
  return out;
}

// Splits the text on commas and each piece at its first colon; the size is read with
// ParseLeadingInt64. Example: "aa:10,bb:20" gives {aa,10} and {bb,20}; "" gives no chunks.
std::vector<ChunkRef> DecodeChunks(const std::string& text) {
  std::vector<ChunkRef> chunks;
  size_t start = 0;
  while (start < text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    size_t colon = text.find(':', start);
    // A piece without a colon of its own is dropped; colon < comma keeps a later piece's colon
    // from being used.
    if (colon != std::string::npos && colon < comma) {
      chunks.push_back({text.substr(start, colon - start),
                        static_cast<uint64_t>(ParseLeadingInt64(
                            std::string_view(text).substr(colon + 1, comma - colon - 1)))});
    }
    // After the last piece, comma equals text.size(), so start moves past the end and the loop
    // stops.
    start = comma + 1;
  }
  return chunks;
}

std::string Text(sqlite3_stmt* s, int column) {
  const unsigned char* text = sqlite3_column_text(s, column);
  // A NULL column gives an empty string. column_text is called before column_bytes, the order
  // SQLite needs for the length to match the text, and that length keeps any zero bytes.
  return text ? std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(s, column))
              : std::string();
}

void BindText(sqlite3_stmt* s, int index, const std::string& text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, since the string may be gone before the step
  // runs.
  sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void BindInt(sqlite3_stmt* s, int index, int64_t value) { sqlite3_bind_int64(s, index, value); }

// Resets a cached statement when it goes out of scope, whatever happened.
class Use {
 public:
  explicit Use(sqlite3_stmt* s) : s_(s) {}
  // Runs on every return path of the calling method, so an early return after a failed step still
  // leaves the cached statement reusable.
  ~Use() {
    if (s_ != nullptr) {
      sqlite3_reset(s_);
      // Clearing the bindings keeps a value bound for one call out of the statement's next use.
      sqlite3_clear_bindings(s_);
    }
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

 private:
  sqlite3_stmt* s_;
};

}  // namespace

StateDb::~StateDb() {
  // Cached statements are finalized first; sqlite3_close refuses to close while any statement
  // remains unfinalized.
  for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
  sqlite3_close(db_);
}

std::unique_ptr<StateDb> StateDb::Open(const std::string& path, bool create, std::string* error) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    *error = std::string(db ? sqlite3_errmsg(db) : "out of memory") + ": " + path;
    sqlite3_close(db);
    return nullptr;
  }
  // Waits up to 10 s on another connection's lock instead of failing at once with SQLITE_BUSY.
  sqlite3_busy_timeout(db, 10000);
  std::unique_ptr<StateDb> state(new StateDb(db));
  for (const char* sql : Schema) {
    // On failure the unique_ptr's destructor closes the database when Open returns.
    if (!state->Exec(sql)) {
      *error = state->last_error() + ": " + path;
      return nullptr;
    }
  }
  return state;
}

bool StateDb::Fail() {
  last_error_ = sqlite3_errmsg(db_);
  return false;
}

bool StateDb::Exec(const char* sql) {
  return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK || Fail();
}

sqlite3_stmt* StateDb::Prepare(const char* sql) {
  // Keyed by the SQL pointer, not its text: the same literal hits the cache, while an equal string
  // at another address is prepared again.
  auto found = statements_.find(sql);
  if (found != statements_.end()) return found->second;
  sqlite3_stmt* s = nullptr;
  // A statement that fails to prepare is not cached, so the next call tries again.
  if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) {
    Fail();
    return nullptr;
  }
  statements_[sql] = s;
  return s;
}

// IMMEDIATE takes the write lock at BEGIN rather than at the first write inside the transaction.
bool StateDb::Begin() { return Exec("BEGIN IMMEDIATE"); }
bool StateDb::Commit() { return Exec("COMMIT"); }
// Its result is ignored; a failure only updates last_error_.
void StateDb::Rollback() { Exec("ROLLBACK"); }

std::optional<std::string> StateDb::Setting(const std::string& name) {
  sqlite3_stmt* s = Prepare("SELECT value FROM settings WHERE name=?");
  if (s == nullptr) return std::nullopt;
  Use use(s);
  BindText(s, 1, name);
  // No row and a step error both read as no setting.
  if (sqlite3_step(s) != SQLITE_ROW) return std::nullopt;
  return Text(s, 0);
}

bool StateDb::SetSetting(const std::string& name, const std::string& value) {
  sqlite3_stmt* s = Prepare("INSERT OR REPLACE INTO settings(name,value) VALUES(?,?)");
  if (s == nullptr) return false;
  Use use(s);
  BindText(s, 1, name);
  BindText(s, 2, value);
  // Fail always returns false, so after recording the message the expression yields false.
  return sqlite3_step(s) == SQLITE_DONE || Fail();
}

std::map<std::string, FileRecord> StateDb::LoadFiles() {
  std::map<std::string, FileRecord> files;
  sqlite3_stmt* s = Prepare(
      "SELECT path,base_stamp,base_sha256,size,mtime_ns,inode,local_sha256,hashed_at_ns,"
      "upload_pending FROM files");
  if (s == nullptr) return files;
  Use use(s);
  // A step error ends the loop like the end of rows, and the map holds the rows read so far.
  while (sqlite3_step(s) == SQLITE_ROW) {
    FileRecord r;
    r.path = Text(s, 0);
    r.base_stamp = sqlite3_column_int64(s, 1);
    r.base_sha256 = Text(s, 2);
    // Casts back the int64 the value was saved as, so sizes and inodes above INT64_MAX survive the
    // round trip.
    r.size = static_cast<uint64_t>(sqlite3_column_int64(s, 3));
    r.mtime_ns = sqlite3_column_int64(s, 4);
    r.inode = static_cast<uint64_t>(sqlite3_column_int64(s, 5));
    r.local_sha256 = Text(s, 6);
    r.hashed_at_ns = sqlite3_column_int64(s, 7);
    r.upload_pending = sqlite3_column_int64(s, 8) != 0;
    files.emplace(r.path, std::move(r));
  }
  return files;
}

bool StateDb::SaveFile(const FileRecord& r) {
  sqlite3_stmt* s = Prepare(
      "INSERT OR REPLACE INTO files(path,base_stamp,base_sha256,size,mtime_ns,inode,"
      "local_sha256,hashed_at_ns,upload_pending) VALUES(?,?,?,?,?,?,?,?,?)");
  if (s == nullptr) return false;
  Use use(s);
  BindText(s, 1, r.path);
  BindInt(s, 2, r.base_stamp);
  BindText(s, 3, r.base_sha256);
  BindInt(s, 4, static_cast<int64_t>(r.size));
  BindInt(s, 5, r.mtime_ns);
  BindInt(s, 6, static_cast<int64_t>(r.inode));
  BindText(s, 7, r.local_sha256);
  BindInt(s, 8, r.hashed_at_ns);
  BindInt(s, 9, r.upload_pending ? 1 : 0);
  return sqlite3_step(s) == SQLITE_DONE || Fail();
}

bool StateDb::ForgetFile(const std::string& path) {
  sqlite3_stmt* s = Prepare("DELETE FROM files WHERE path=?");
  if (s == nullptr) return false;
  Use use(s);
  BindText(s, 1, path);
  if (sqlite3_step(s) != SQLITE_DONE) return Fail();
  // Also clears the path's chunk rows so FindLocalChunk stops offering that path. The two deletes
  // are atomic only inside the caller's transaction.
  return SaveLocalChunks(path, {});
}

std::vector<ChunkRef> StateDb::LocalChunks(const std::string& path) {
  std::vector<ChunkRef> chunks;
  sqlite3_stmt* s = Prepare("SELECT sha256,size FROM local_chunks WHERE path=? ORDER BY idx");
  if (s == nullptr) return chunks;
  Use use(s);
  BindText(s, 1, path);
  while (sqlite3_step(s) == SQLITE_ROW) {
    chunks.push_back({Text(s, 0), static_cast<uint64_t>(sqlite3_column_int64(s, 1))});
  }
  return chunks;
}

// Replaces the whole list. Old rows go first, then each chunk is inserted with idx counting from 0
// and offset equal to the sum of the earlier sizes. Example: sizes 10 and 20 give offsets 0 and
// 10.
bool StateDb::SaveLocalChunks(const std::string& path, const std::vector<ChunkRef>& chunks) {
  sqlite3_stmt* clear = Prepare("DELETE FROM local_chunks WHERE path=?");
  if (clear == nullptr) return false;
  {
    // The inner scope resets the clear statement before the inserts begin.
    Use use(clear);
    BindText(clear, 1, path);
    if (sqlite3_step(clear) != SQLITE_DONE) return Fail();
  }
  sqlite3_stmt* s =
      Prepare("INSERT INTO local_chunks(path,idx,offset,size,sha256) VALUES(?,?,?,?,?)");
  if (s == nullptr) return false;
  uint64_t offset = 0;
  int64_t idx = 0;
  for (const ChunkRef& c : chunks) {
    // Declared inside the loop, so the statement is reset and unbound before each row.
    Use use(s);
    BindText(s, 1, path);
    BindInt(s, 2, idx++);
    BindInt(s, 3, static_cast<int64_t>(offset));
    BindInt(s, 4, static_cast<int64_t>(c.size));
    BindText(s, 5, c.sha256);
    // A failure midway leaves the earlier rows in place unless a surrounding transaction is rolled
    // back.
    if (sqlite3_step(s) != SQLITE_DONE) return Fail();
    offset += c.size;
  }
  return true;
}

std::vector<LocalChunk> StateDb::FindLocalChunk(const std::string& sha256, int limit) {
  std::vector<LocalChunk> found;
  // There is no ORDER BY, so which rows fill the limit is up to SQLite.
  sqlite3_stmt* s = Prepare("SELECT path,offset,size FROM local_chunks WHERE sha256=? LIMIT ?");
  if (s == nullptr) return found;
  Use use(s);
  BindText(s, 1, sha256);
  BindInt(s, 2, limit);
  while (sqlite3_step(s) == SQLITE_ROW) {
    found.push_back({Text(s, 0), static_cast<uint64_t>(sqlite3_column_int64(s, 1)),
                     static_cast<uint64_t>(sqlite3_column_int64(s, 2))});
  }
  return found;
}

std::map<std::string, RemoteVersion> StateDb::LoadRemote() {
  std::map<std::string, RemoteVersion> remote;
  sqlite3_stmt* s =
      Prepare("SELECT path,stamp,deleted,sha256,size,mtime,origin,chunks FROM remote");
  if (s == nullptr) return remote;
  Use use(s);
  while (sqlite3_step(s) == SQLITE_ROW) {
    RemoteVersion v;
    v.path = Text(s, 0);
    v.stamp = sqlite3_column_int64(s, 1);
    v.deleted = sqlite3_column_int64(s, 2) != 0;
    v.sha256 = Text(s, 3);
    v.size = static_cast<uint64_t>(sqlite3_column_int64(s, 4));
    v.mtime = sqlite3_column_int64(s, 5);
    v.origin = Text(s, 6);
    // The column holds the text EncodeChunks wrote.
    v.chunks = DecodeChunks(Text(s, 7));
    remote.emplace(v.path, std::move(v));
  }
  return remote;
}

bool StateDb::SaveRemote(const RemoteVersion& v) {
  // An upsert that replaces a row only when the new stamp is larger. Example: with stamp 500
  // stored, saving 400 or 500 leaves the row unchanged, and the step still succeeds.
  sqlite3_stmt* s = Prepare(
      "INSERT INTO remote(path,stamp,deleted,sha256,size,mtime,origin,chunks) "
      "VALUES(?,?,?,?,?,?,?,?) ON CONFLICT(path) DO UPDATE SET stamp=excluded.stamp,"
      "deleted=excluded.deleted,sha256=excluded.sha256,size=excluded.size,"
      "mtime=excluded.mtime,origin=excluded.origin,chunks=excluded.chunks "
      "WHERE excluded.stamp>remote.stamp");
  if (s == nullptr) return false;
  Use use(s);
  BindText(s, 1, v.path);
  BindInt(s, 2, v.stamp);
  BindInt(s, 3, v.deleted ? 1 : 0);
  BindText(s, 4, v.sha256);
  BindInt(s, 5, static_cast<int64_t>(v.size));
  BindInt(s, 6, v.mtime);
  BindText(s, 7, v.origin);
  BindText(s, 8, EncodeChunks(v.chunks));
  return sqlite3_step(s) == SQLITE_DONE || Fail();
}

bool StateDb::ForgetEverything() {
  // Stops at the first delete that fails; every setting except cursor stays.
  return Exec("DELETE FROM files") && Exec("DELETE FROM local_chunks") &&
         Exec("DELETE FROM remote") && Exec("DELETE FROM settings WHERE name='cursor'");
}

}  // namespace kelvra::client

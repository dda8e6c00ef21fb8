/*
 * Runs the admin tool's subcommands on a data directory. RunAdmin matches the command name,
 * answers --help before anything is opened, then OpenDataDirectory checks, opens and migrates
 * relay.db. The command runs, and the database is closed. Commands print tab-separated records on
 * standard output and report failures on standard error, returning AdminDone, AdminFailed or
 * AdminUsage. Commands that remove or copy chunk files (gc, verify --repair, backup) first take
 * the maintenance lock, so only one of them runs on a directory at a time.
 */
#include "admin/admin_commands.h"

#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <optional>

#include "accounts/account_admin.h"
#include "accounts/passwords.h"
#include "accounts/sessions.h"
#include "chunkstore/chunk_maintenance.h"
#include "chunkstore/chunk_store.h"
#include "common/clock.h"
#include "common/numbers.h"
#include "common/process_state.h"
#include "db/migrations.h"
#include "db/relay_db.h"
#include "db/schema.h"
#include "log/service_log.h"
#include "platform/admin_fs.h"
#include "platform/client_fs.h"
#include "platform/fs.h"
#include "sync/push.h"

namespace kelvra {

namespace {

// Printed to standard output for --help and to standard error, as a usage error, for anything
// unrecognised.
constexpr const char* Usage =
    "usage: kelvra-admin DATADIR COMMAND [ARGUMENT]...\n"
    "\n"
    "Works on the data directory of a kelvra-sync-server, also while it runs.\n"
    "\n"
    "  accounts                       each account, its devices, files and bytes\n"
    "  add-account ACCOUNT            a new account, its password read from\n"
    "                                 standard input\n"
    "  passwd ACCOUNT                 a new password, read from standard input;\n"
    "                                 ends every session of the account\n"
    "  sessions purge                 removes the expired sessions\n"
    "  gc [--dry-run] [--grace HOURS] removes chunks no file references (for\n"
    "                                 HOURS, default 24, since first found so)\n"
    "  verify [--repair]              checks every chunk file; --repair removes\n"
    "                                 what is broken, so that it is sent again\n"
    "  backup DEST                    a consistent copy of the data directory\n"
    "  quota ACCOUNT BYTES|none       sets or removes an account's quota\n"
    "\n"
    "Each command takes --help. Exit codes: 0 done, 1 failed, 2 usage.\n";

// run receives only the arguments after the command name.
struct Command {
  const char* name;
  const char* help;
  int (*run)(const std::vector<std::string>& args);
};

// Returns AdminFailed, so a command can report and exit in one `return Fail(...)`.
int Fail(const std::string& message) {
  std::fprintf(stderr, "kelvra-admin: %s\n", message.c_str());
  return AdminFailed;
}

// Prints the help text without a prefix and yields exit code AdminUsage (2 in Usage).
int WrongUsage(const char* help) {
  std::fprintf(stderr, "%s", help);
  return AdminUsage;
}

void Record(const std::vector<std::string>& fields) {
  std::string line;
  // Example: {"sessions", "purged=3"} prints "sessions\tpurged=3"; the first field names the
  // record kind.
  for (size_t i = 0; i < fields.size(); ++i) line += (i ? "\t" : "") + fields[i];
  std::printf("%s\n", line.c_str());
}

// Holds DATADIR/maintenance.lock while it lives; empty when another holds it.
std::optional<platform::FileLock> MaintenanceLock() {
  bool busy = false;
  platform::Status status;
  platform::FileLock lock = platform::FileLock::TryAcquire(
      platform::JoinPath(DataDir, "maintenance.lock"), &busy, &status);
  if (!lock.ok()) {
    Fail(busy ? "another gc, repair or backup runs on this data directory" : status.ToString());
    return std::nullopt;
  }
  return lock;
}

int Accounts(const std::vector<std::string>&) {
  for (const AccountRecord& a : ListAccounts()) {
    // bytes comes from ReferencedBytes, which is asked per account at listing time.
    Record({"account", EscapeForLog(a.account), "live_files=" + std::to_string(a.live_files),
            "bytes=" + std::to_string(ReferencedBytes(a.id)),
            "quota=" + (a.quota_bytes ? std::to_string(*a.quota_bytes) : "none")});
    for (const DeviceRecord& d : ListAccountDevices(a.id)) {
      Record({"device", EscapeForLog(a.account), EscapeForLog(d.name),
              "last_seen=" + IsoUtcTime(d.last_seen), "env=" + EscapeForLog(d.env)});
    }
  }
  return AdminDone;
}

// The password on the first line of standard input (a CR before its end
// dropped), or nothing after reporting why.
std::optional<std::string> ReadPassword() {
  std::string password;
  if (!std::getline(std::cin, password)) {
    Fail("no password on standard input");
    return std::nullopt;
  }
  // Dropping a trailing CR lets a CRLF line give the same password. Example: "secret1\r" is stored
  // as "secret1".
  if (!password.empty() && password.back() == '\r') password.pop_back();
  // The same minimum as registration, so every stored password can also pass login's length check.
  if (password.size() < MinPasswordBytes) {
    Fail("the password needs at least 6 bytes");
    return std::nullopt;
  }
  return password;
}

constexpr const char* PasswdHelp =
    "usage: kelvra-admin DATADIR passwd ACCOUNT\n"
    "Reads the new password (at least 6 bytes) from the first line of standard\n"
    "input, stores it, and ends every session of the account: its devices log in\n"
    "again with the new password.\n";

int Passwd(const std::vector<std::string>& args) {
  if (args.size() != 1) return WrongUsage(PasswdHelp);
  // Looked up before standard input is read, so a wrong name fails without reading the password.
  std::optional<int32_t> user = FindAccount(args[0]);
  if (!user) return Fail("no account " + EscapeForLog(args[0]));
  std::optional<std::string> password = ReadPassword();
  if (!password) return AdminFailed;
  int ended = SetAccountPassword(*user, *password);
  // -1 means SetAccountPassword changed nothing.
  if (ended < 0) return Fail("the database refused the change");
  Record({"passwd", EscapeForLog(args[0]), "sessions_ended=" + std::to_string(ended)});
  return AdminDone;
}

constexpr const char* AddAccountHelp =
    "usage: kelvra-admin DATADIR add-account ACCOUNT\n"
    "Creates the account (1 to 64 bytes) with the password on the first line of\n"
    "standard input (at least 6 bytes). Works also while registration is closed\n"
    "(--closed-registration). Its devices then log in with it.\n";

int AddAccount(const std::vector<std::string>& args) {
  if (args.size() != 1) return WrongUsage(AddAccountHelp);
  const std::string& account = args[0];
  // The same 1 to 64 byte bounds as registration; RegistrationClosed is not consulted here.
  if (account.empty() || account.size() > 64) return Fail("an account name has 1 to 64 bytes");
  std::optional<std::string> password = ReadPassword();
  if (!password) return AdminFailed;
  AccountCreation created = CreateAccount(account, *password);
  // Exists also covers a registration that took the name between the admin's call and the insert.
  if (created.outcome == AccountCreation::Outcome::Exists) {
    return Fail("the account " + EscapeForLog(account) + " exists already");
  }
  if (created.outcome != AccountCreation::Outcome::Created) {
    return Fail("the database refused the account");
  }
  Record({"add-account", EscapeForLog(account)});
  return AdminDone;
}

constexpr const char* SessionsHelp =
    "usage: kelvra-admin DATADIR sessions purge\n"
    "Removes the sessions that have expired (the server also does so hourly).\n";

int Sessions(const std::vector<std::string>& args) {
  // Only "purge" is accepted; any other word or count of arguments is a usage error.
  if (args.size() != 1 || args[0] != "purge") return WrongUsage(SessionsHelp);
  int purged = PurgeExpiredSessions();
  if (purged < 0) return Fail("the database refused the purge");
  Record({"sessions", "purged=" + std::to_string(purged)});
  return AdminDone;
}

constexpr const char* GcHelp =
    "usage: kelvra-admin DATADIR gc [--dry-run] [--grace HOURS]\n"
    "Removes chunks (rows and files) that no file references and that were\n"
    "first found so at least HOURS ago (default 24; a chunk uploaded for a push\n"
    "still coming is safe within it). --dry-run removes nothing but notes what\n"
    "it found, so the grace of a later run counts from this look. Prints each\n"
    "chunk removed and then the bytes freed.\n";

int Gc(const std::vector<std::string>& args) {
  bool dry_run = false;
  int64_t grace_hours = DefaultGraceHours;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--dry-run") {
      dry_run = true;
    } else if (args[i] == "--grace" && i + 1 < args.size() && !args[i + 1].empty() &&
               args[i + 1].find_first_not_of("0123456789") == std::string::npos) {
      grace_hours = ParseLeadingInt64(args[++i]);
    } else {
      return WrongUsage(GcHelp);
    }
  }
  // Taken after argument parsing, so a usage error neither waits for nor needs the lock.
  std::optional<platform::FileLock> lock = MaintenanceLock();
  if (!lock) return AdminFailed;
  // Hours become milliseconds. Example: --grace 48 gives 48 * 3600 * 1000 = 172,800,000.
  GarbageReport report = CollectGarbage(grace_hours * 3600 * 1000, dry_run);
  if (!report.ok) return Fail("the database could not be read or written");
  for (const ChunkSummary& chunk : report.removed) {
    Record({dry_run ? "would-remove" : "removed", chunk.sha256, std::to_string(chunk.size)});
  }
  Record(
      {"gc",
       std::string(dry_run ? "would-remove=" : "removed=") + std::to_string(report.removed.size()),
       "bytes=" + std::to_string(report.bytes), "waiting=" + std::to_string(report.waiting)});
  return AdminDone;
}

constexpr const char* VerifyHelp =
    "usage: kelvra-admin DATADIR verify [--repair]\n"
    "Hashes every chunk file against its name and size, and finds rows without\n"
    "files, files without rows and temp files. --repair removes what is broken\n"
    "(and temp files no live upload holds): the next push that needs such a\n"
    "chunk asks for it again. Exit code 1 when problems remain.\n";

int Verify(const std::vector<std::string>& args) {
  // The only accepted argument list is exactly "--repair".
  bool repair = args.size() == 1 && args[0] == "--repair";
  if (!args.empty() && !repair) return WrongUsage(VerifyHelp);
  std::optional<platform::FileLock> lock;
  // A read-only verify runs without the maintenance lock; only repairing takes it.
  if (repair && !(lock = MaintenanceLock())) return AdminFailed;
  VerifyReport report = VerifyChunkStore(repair);
  int64_t remaining = 0;
  for (const ChunkFinding& f : report.findings) {
    Record({ChunkProblemName(f.problem), EscapeForLog(f.name), f.repaired ? "repaired" : "found"});
    if (!f.repaired) ++remaining;
  }
  Record({"verify", "checked=" + std::to_string(report.checked),
          "problems=" + std::to_string(report.findings.size()),
          "remaining=" + std::to_string(remaining)});
  // Findings that were repaired do not fail the run; any left unrepaired give exit code 1.
  return remaining == 0 ? AdminDone : AdminFailed;
}

constexpr const char* BackupHelp =
    "usage: kelvra-admin DATADIR backup DEST\n"
    "Copies relay.db as of one moment (SQLite's online backup, while the server\n"
    "runs) and then every chunk file into the new directory DEST, which\n"
    "`kelvra-sync-server DEST` serves as it was. Chunk files are hard links\n"
    "where DEST is on the same file system (no space taken; they protect\n"
    "against mistakes, not against the disk failing), copies elsewhere.\n";

int Backup(const std::vector<std::string>& args) {
  if (args.size() != 1) return WrongUsage(BackupHelp);
  const std::string& dest = args[0];
  // Refusing an existing DEST means nothing in it is overwritten or mixed with older files.
  if (platform::StatPath(dest).exists) return Fail(dest + " exists already");
  std::optional<platform::FileLock> lock = MaintenanceLock();
  if (!lock) return AdminFailed;
  std::string dest_chunks = platform::JoinPath(dest, "chunks");
  for (const std::string& dir : {dest, dest_chunks}) {
    platform::Status made = platform::MakeDirectory(dir);
    if (!made.ok()) return Fail(made.ToString());
  }
  // The copy and the list of its chunks are of one moment: the read
  // transaction holds the snapshot both are taken from.
  std::vector<std::string> recorded;
  {
    DbTransaction snapshot(DbTransaction::Mode::Read);
    DbForEachRow("SELECT sha256 FROM chunks", {},
                 [&](const DbCells& row) { recorded.emplace_back(row[0]); });
    std::string error;
    // The failed check of snapshot.ok() also lands here, with error possibly left empty.
    if (!snapshot.ok() || !DbBackupTo(platform::JoinPath(dest, "relay.db"), &error)) {
      return Fail("backup: " + error);
    }
  }
  // Each recorded chunk had its file in place before its row, and nothing
  // removes chunk files while the maintenance lock is held. A file lost
  // before (missing) is asked for again by the next push that needs it.
  int64_t linked = 0, copied = 0, missing = 0;
  for (const std::string& sha256 : recorded) {
    std::string name = sha256 + ".bin";
    // A recorded chunk without a regular file is counted as missing rather than stopping the
    // backup.
    if (!platform::StatPath(ChunkPath(sha256)).regular) {
      ++missing;
      continue;
    }
    bool was_linked = false;
    platform::Status status = platform::LinkOrCopyFile(
        ChunkPath(sha256), platform::JoinPath(dest_chunks, name), &was_linked);
    if (!status.ok()) return Fail(status.ToString());
    // LinkOrCopyFile reports which it did; only the two counts differ.
    ++(was_linked ? linked : copied);
  }
  // Flushes the new directory entries of the linked or copied chunk files.
  platform::SyncDirectory(dest_chunks);
  Record({"backup", EscapeForLog(dest), "chunks=" + std::to_string(linked + copied),
          "linked=" + std::to_string(linked), "copied=" + std::to_string(copied),
          "missing=" + std::to_string(missing)});
  return AdminDone;
}

constexpr const char* QuotaHelp =
    "usage: kelvra-admin DATADIR quota ACCOUNT BYTES|none\n"
    "Sets the account's quota: the bytes of the distinct chunks its live files\n"
    "may reference. A push that would take it past the quota writes nothing and\n"
    "answers quota_exceeded. \"none\" removes the quota.\n";

int Quota(const std::vector<std::string>& args) {
  if (args.size() != 2 ||
      (args[1] != "none" &&
       (args[1].empty() || args[1].find_first_not_of("0123456789") != std::string::npos))) {
    return WrongUsage(QuotaHelp);
  }
  std::optional<int32_t> user = FindAccount(args[0]);
  if (!user) return Fail("no account " + EscapeForLog(args[0]));
  std::optional<int64_t> quota;
  if (args[1] != "none") quota = ParseLeadingInt64(args[1]);
  if (!SetAccountQuota(*user, quota)) return Fail("the database refused the change");
  // The quota is echoed as given, "none" or the digits.
  Record({"quota", EscapeForLog(args[0]), args[1]});
  return AdminDone;
}

constexpr const char* AccountsHelp =
    "usage: kelvra-admin DATADIR accounts\n"
    "One line per account (live files, bytes its live files reference, quota)\n"
    "and one per device of it (last seen, environment).\n";

// Searched in order by RunAdmin; the first entry whose name matches args[2] runs.
const Command Commands[] = {
    {"accounts", AccountsHelp, Accounts},
    {"add-account", AddAccountHelp, AddAccount},
    {"passwd", PasswdHelp, Passwd},
    {"sessions", SessionsHelp, Sessions},
    {"gc", GcHelp, Gc},
    {"verify", VerifyHelp, Verify},
    {"backup", BackupHelp, Backup},
    {"quota", QuotaHelp, Quota},
};

// Opens DATADIR's database as the server does (migrating it forward when
// it is older), refusing one that is not there or not the user's.
bool OpenDataDirectory(const std::string& data_dir) {
  std::string db = platform::JoinPath(data_dir, "relay.db");
  if (!platform::StatPath(db).exists) {
    Fail("no relay.db in " + data_dir);
    return false;
  }
  std::string owner;
  // A database owned by another user is refused before anything is opened, and the message names
  // the owner to run as.
  if (!platform::OwnedByCurrentUser(db, &owner)) {
    Fail(data_dir + " belongs to " + owner + "; run this as that user (sudo -u " + owner + " ...)");
    return false;
  }
  // Set before opening, because later paths such as the maintenance lock and chunk files are
  // joined onto DataDir.
  DataDir = data_dir;
  if (!DbOpen(db)) {
    Fail("cannot open " + db);
    return false;
  }
  SchemaOutcome schema = PrepareSchema();
  if (schema.status == SchemaStatus::Ready) return true;
  // A schema of a newer server is refused rather than touched; any other status carries the
  // migration error.
  Fail(schema.status == SchemaStatus::TooNew ? "relay.db is of a newer server"
                                             : "relay.db cannot be migrated: " + schema.error);
  return false;
}

}  // namespace

int RunAdmin(const std::vector<std::string>& args) {
  // args[0] is the program, args[1] DATADIR and args[2] the command; a --help in place of DATADIR
  // prints the general usage.
  if (args.size() >= 2 && (args[1] == "--help" || args[1] == "-h")) {
    std::printf("%s", Usage);
    return AdminDone;
  }
  if (args.size() < 3) return WrongUsage(Usage);
  for (const Command& command : Commands) {
    if (args[2] != command.name) continue;
    std::vector<std::string> rest(args.begin() + 3, args.end());
    // A --help anywhere after the command prints that command's help, even where a value was
    // expected, and opens nothing.
    for (const std::string& arg : rest) {
      if (arg == "--help") {
        std::printf("%s", command.help);
        return AdminDone;
      }
    }
    if (!OpenDataDirectory(args[1])) return AdminFailed;
    int code = command.run(rest);
    // Closed after every command that got this far, whatever its exit code.
    DbClose();
    return code;
  }
  return WrongUsage(Usage);
}

}  // namespace kelvra

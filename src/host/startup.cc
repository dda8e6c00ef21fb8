#include "host/startup.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "accounts/account_admin.h"
#include "accounts/sessions.h"
#include "api/routes.h"
#include "chunkstore/chunk_store.h"
#include "common/numbers.h"
#include "common/process_state.h"
#include "db/migrations.h"
#include "db/relay_db.h"
#include "db/schema.h"
#include "host/tray.h"
#include "http/limits.h"
#include "http/listener.h"
#include "log/service_log.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/tray.h"

namespace kelvra {

namespace {

constexpr int MaxPort = 65535;

bool AllDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

bool AllowedRounds(std::string_view text) {
  if (!AllDigits(text)) return false;
  int64_t rounds = ParseLeadingInt64(text);
  return rounds >= MinPasswordRounds && rounds <= MaxPasswordRounds;
}

constexpr const char* Usage =
    "usage: kelvra-sync-server [OPTION]... [DATADIR [PORT]]\n"
    "\n"
    "Serves sync clients over HTTP on PORT (default 18260), keeping all state in\n"
    "DATADIR (default: the program's own directory).\n"
    "\n"
    "  --listen ADDR         listen on this IPv4 address only (default: all)\n"
    "  --trusted-proxy ADDR  a reverse proxy at ADDR: for its requests the client\n"
    "                        is the last X-Forwarded-For entry (login throttling)\n"
    "  --closed-registration refuse registrations (kelvra-admin add-account\n"
    "                        creates accounts)\n"
    "  --password-rounds N   PBKDF2 rounds of new password hashes (default 600000;\n"
    "                        1000 to 100000000; fewer only for hardware too slow)\n"
    "  --no-metrics          do not serve GET /metrics\n"
    "  --disk-reserve BYTES  free disk space a chunk upload must leave (default\n"
    "                        67108864); an upload that would eat into it answers io\n"
    "  --help                show this and exit\n"
    "  --version             show the version and exit\n"
    "\n"
    "Arguments that begin with -- are options, the others DATADIR and PORT in\n"
    "that order; after a lone --, everything is DATADIR and PORT.\n";

// Settles DataDir, ListenPort and the options; on --help, --version or a
// wrong option answers and ends the process (exit code 0, or 2).
void ReadCommandLine(int argc, char** argv) {
  CommandLine line = ParseCommandLine(platform::CommandLineArguments(argc, argv));
  if (!line.error.empty()) {
    std::fprintf(stderr, "kelvra-sync-server: %s\n%s", line.error.c_str(), Usage);
    platform::EndProcess(2);
  }
  if (line.help || line.version) {
    std::string version = std::string("kelvra-sync-server ") + ServerVersion + "\n";
    std::fputs(line.help ? Usage : version.c_str(), stdout);
    std::fflush(stdout);
    platform::EndProcess(0);
  }
  DataDir = platform::ParentDirectory(platform::ExecutablePath());
  if (line.data_dir) DataDir = *line.data_dir;
  if (line.port) ListenPort = ParsePortArgument(*line.port);
  if (ListenPort < 1) ListenPort = DefaultPort;
  MetricsEnabled = line.metrics;
  DiskReserveBytes = line.disk_reserve;
  ListenAddress = line.listen;
  TrustedProxy = line.trusted_proxy;
  RegistrationClosed = line.registration_closed;
  PasswordRounds = line.password_rounds;
}

// False when the database is one this server must not serve: made by a
// newer version, or not migratable to this one (logged).
bool OpenDatabase() {
  if (!DbOpen(platform::JoinPath(DataDir, "relay.db"))) {
    LogMessage("无法打开 relay.db");
    return true;  // served all the same: every statement then fails quietly
  }
  SchemaOutcome schema = PrepareSchema();
  if (schema.status == SchemaStatus::TooNew) {
    LogMessage("relay.db 的结构版本 " + std::to_string(schema.found_version) +
               " 高于本程序支持的版本 " + std::to_string(SchemaVersion) + ", 拒绝启动");
    return false;
  }
  if (schema.status == SchemaStatus::MigrationFailed) {
    LogMessage("relay.db 无法升级到结构版本 " + std::to_string(SchemaVersion) + ": " +
               schema.error);
    return false;
  }
  return true;
}

// Work the server does now and then, on a thread of its own: the purge of
// expired sessions. Never joined: it ends with the process (a statement it
// runs after shut-down closed the database fails quietly).
void MaintenanceLoop() {
  while (!StopFlag.load()) {
    std::this_thread::sleep_for(std::chrono::seconds(SessionPurgeIntervalSeconds));
    if (!StopFlag.load()) PurgeExpiredSessions();
  }
}

void StartMaintenanceThread() {
  try {
    std::thread(MaintenanceLoop).detach();
  } catch (const std::system_error&) {
    // Without it expired sessions wait for the next start-up; they are
    // refused all the same.
  }
}

// Legacy password hashes (unsalted SHA-256) are wrapped in the slow salted
// form at start-up, on a thread of their own so that serving starts at
// once: about 0.16 s of one core per account. Logins meanwhile accept
// either form. Never joined, like the maintenance thread.
void StartPasswordWrapping() {
  try {
    std::thread([] {
      int wrapped = WrapLegacyPasswordHashes([] { return StopFlag.load(); });
      if (wrapped > 0) LogMessage("已加固 " + std::to_string(wrapped) + " 个旧密码哈希");
    }).detach();
  } catch (const std::system_error&) {
    // They are wrapped at the next start-up, or replaced at each login.
  }
}

// What the transport serves requests with; lives as long as the process.
ApiHandler& Api() {
  static ApiHandler* api = new ApiHandler();
  return *api;
}

bool StartAcceptThread(platform::Socket listener) {
  try {
    std::thread(AcceptLoop, listener, std::ref(Api())).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Waits this long for the accept thread to let go of the listening socket.
constexpr int AcceptStopTimeoutMs = 2000;

[[noreturn]] void ShutDown(platform::Socket listener) {
  StopAcceptLoop(AcceptStopTimeoutMs);
  platform::CloseSocket(listener);
  DbClose();  // under DbLock: no statement is in flight when it closes
  platform::ReleaseInstanceGuard();
  // Connection threads may still be running; they end with the process.
  platform::EndProcess(0);
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine line;
  std::vector<std::string> positional;
  bool options = true;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The value of an option that takes one, when it is there and sound.
    auto value = [&](bool (*sound)(std::string_view)) -> const std::string* {
      if (i + 1 >= args.size() || !sound(args[i + 1])) return nullptr;
      return &args[++i];
    };
    const std::string* given = nullptr;
    if (!options || arg.rfind("--", 0) != 0) {
      positional.push_back(arg);
    } else if (arg == "--") {
      options = false;
    } else if (arg == "--help") {
      line.help = true;
    } else if (arg == "--version") {
      line.version = true;
    } else if (arg == "--no-metrics") {
      line.metrics = false;
    } else if (arg == "--closed-registration") {
      line.registration_closed = true;
    } else if (arg == "--disk-reserve" && (given = value(AllDigits))) {
      // Saturates: a reserve beyond any disk refuses every upload.
      line.disk_reserve = static_cast<uint64_t>(ParseLeadingInt64(*given));
    } else if (arg == "--listen" && (given = value(IsDottedIpv4))) {
      line.listen = *given;
    } else if (arg == "--trusted-proxy" && (given = value(IsDottedIpv4))) {
      line.trusted_proxy = *given;
    } else if (arg == "--password-rounds" && (given = value(AllowedRounds))) {
      line.password_rounds = static_cast<uint32_t>(ParseLeadingInt64(*given));
    } else {
      line.error = "unknown or incomplete option " + arg;
    }
  }
  if (!positional.empty()) line.data_dir = positional[0];
  if (positional.size() >= 2) line.port = positional[1];
  return line;
}

int ParsePortArgument(std::string_view text) {
  int port = ParseLeadingInt32(text);
  return port < 1 ? DefaultPort : port;
}

int RunServer(int argc, char** argv) {
  platform::PrepareProcess();  // before any thread, so all inherit it
  ReadCommandLine(argc, argv);
  platform::MakeDirectory(DataDir);
  platform::MakeDirectory(platform::JoinPath(DataDir, "chunks"));
  if (ListenPort > MaxPort) {
    // The socket could only take the port's low 16 bits, silently serving
    // on another port than the one asked for.
    LogMessage("端口 " + std::to_string(ListenPort) + " 无效 (必须在 1 到 65535 之间)");
    return 1;
  }
  std::string guard = "KelvraSyncServer_" + std::to_string(ListenPort);
  if (platform::AcquireInstanceGuard(guard) == platform::GuardResult::HeldElsewhere) {
    platform::EndProcess(0);
  }
  RemoveStaleTempFiles();
  if (!OpenDatabase()) {
    DbClose();
    platform::ReleaseInstanceGuard();
    return 1;
  }
  PurgeExpiredSessions();
  LogMessage("Kelvra 同步服务端 v" + std::string(ServerVersion) + " 启动, 端口 " +
             std::to_string(ListenPort));
  platform::StartNetworking();
  platform::Socket listener =
      platform::OpenListener(ListenAddress, static_cast<uint16_t>(ListenPort), ListenBacklog);
  if (!listener.valid()) {
    LogMessage("端口 " + std::to_string(ListenPort) + " 绑定失败");
    return 1;
  }
  platform::ShowTray({StatusPageAddress(ListenPort), QuitSequence});
  StartMaintenanceThread();
  StartPasswordWrapping();
  if (!StartAcceptThread(listener)) {
    LogMessage("无法启动接收线程");
    return 1;
  }
  platform::RunTrayLoop();
  ShutDown(listener);
}

}  // namespace kelvra

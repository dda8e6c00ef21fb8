// Process-wide state shared by every subsystem.
//
// DataDir and ListenPort are set once by start-up on the main thread before
// any other thread exists and are read-only afterwards. StopFlag and
// RequestCount are atomics that any thread may touch. StartInstant is fixed
// before main runs.
//
// The rest of the process-wide state lives with the layer that owns it:
// the database connection and DbLock (db/relay_db.h), the stamp floor this
// process knows (db/stamp_clock.h), the recent log lines (log/service_log.h),
// the event loop (http/listener.h) and the API handler (host/startup.cc).
// docs/ARCHITECTURE.md lists them all with their owners and lifetimes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace kelvra {

inline constexpr char ServerVersion[] = "1.0.0";
inline constexpr int DefaultPort = 18260;
inline constexpr uint64_t DefaultDiskReserveBytes = 64ull << 20;
// PBKDF2 rounds of a new password hash: OWASP's recommendation of 2023.
inline constexpr uint32_t DefaultPasswordRounds = 600000;
inline constexpr uint32_t MinPasswordRounds = 1000;
inline constexpr uint32_t MaxPasswordRounds = 100000000;

extern std::string DataDir;
extern int ListenPort;
// Options of the command line (see host/startup.h), set like DataDir: the
// free disk space a chunk upload must leave, whether GET /metrics is
// served, the address to listen on (empty: all), the reverse proxy whose
// X-Forwarded-For is believed (empty: none), and whether registration is
// closed.
extern uint64_t DiskReserveBytes;
extern bool MetricsEnabled;
extern std::string ListenAddress;
extern std::string TrustedProxy;
extern bool RegistrationClosed;
// The rounds new password hashes get (--password-rounds).
extern uint32_t PasswordRounds;
// The wall clock when the process started, ms since the epoch.
extern const int64_t StartWallMillis;
extern std::atomic<bool> StopFlag;
extern std::atomic<uint64_t> RequestCount;
extern const std::chrono::steady_clock::time_point StartInstant;

}  // namespace kelvra

/*
 * Defines the process-wide settings with their defaults, an atomic stop flag and request counter,
 * and start stamps taken during static initialization.
 */
#include "common/process_state.h"

#include "common/clock.h"

namespace kelvra {

std::string DataDir;
int ListenPort = DefaultPort;
uint64_t DiskReserveBytes = DefaultDiskReserveBytes;
bool MetricsEnabled = true;
std::string ListenAddress;
std::string TrustedProxy;
bool RegistrationClosed = false;
uint32_t PasswordRounds = DefaultPasswordRounds;
const int64_t StartWallMillis = NowMillis();
std::atomic<bool> StopFlag{false};
std::atomic<uint64_t> RequestCount{0};
const std::chrono::steady_clock::time_point StartInstant = std::chrono::steady_clock::now();

}  // namespace kelvra

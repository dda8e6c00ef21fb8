// Process-level services: the program's own path and arguments, the
// single-instance guard, the quit request, random bytes, local time, and
// process exit.
//
// All functions are thread-safe unless noted. Failures are values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvra::platform {

// Full path of the running program file; empty when it cannot be read.
std::string ExecutablePath();

// The command line as UTF-8 texts, the program itself first (on a platform
// that keeps it in wide text, converted). `argc`/`argv` are what main got;
// a platform that has the command line elsewhere reads it there instead.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

enum class GuardResult { Acquired, HeldElsewhere, Failed };
// Takes the system-wide lock `name`. It is released when the process ends in
// any way, so a crash never leaves a stale lock behind. Call once.
GuardResult AcquireInstanceGuard(const std::string& name);
void ReleaseInstanceGuard();

// Prepares the process before any other thread starts (main thread only):
// a peer that goes away or a file-size limit reached must fail that one call
// and not end the process, and the system's quit requests (interrupt,
// terminate) must wait for WaitForQuitRequest.
void PrepareProcess();
// Blocks until the system asks the process to quit. Main thread only.
void WaitForQuitRequest();

// Fills `buffer` from the system's cryptographic random source. False when
// the source fails; the buffer is then unspecified.
bool SystemRandomBytes(void* buffer, size_t size);

struct TimeOfDay {
  int hour;
  int minute;
  int second;
};
TimeOfDay LocalTimeOfDay();

// This process's id, for names that must differ between processes.
int64_t ProcessId();

// Milliseconds of the monotonic clock, for deadlines.
int64_t MonotonicMillis();

// Raises the soft limit of open descriptors to the hard limit and returns
// the limit now in force.
uint64_t RaiseDescriptorLimit();

// Gives memory freed by the program back to the system where the allocator
// keeps it cached (after a request that needed a lot of it).
void ReleaseFreeMemory();

// Ends the process at once with `code`, without running static destructors
// (other threads may still be using shared state).
[[noreturn]] void EndProcess(int code);

}  // namespace kelvra::platform

// Windows process services behind platform/process.h.
// windows.h first: the other Windows headers need its types.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
#include <shellapi.h>
// clang-format on

#include <mutex>

#include "platform/process.h"
#include "platform/windows/wide_text.h"

namespace kelvra::platform {

namespace {

HANDLE GuardMutex = nullptr;
HANDLE QuitEvent = nullptr;

BOOL WINAPI OnConsoleControl(DWORD) {
  if (QuitEvent != nullptr) SetEvent(QuitEvent);
  return TRUE;
}

}  // namespace

std::string ExecutablePath() {
  std::wstring buffer(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  if (n == 0 || n >= buffer.size()) return {};
  buffer.resize(n);
  return WideToUtf8(buffer);
}

// The command line as the system keeps it (wide text), not main's argv,
// which the C run-time gives in the ANSI code page.
std::vector<std::string> CommandLineArguments(int, char**) {
  std::vector<std::string> args;
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return args;
  for (int i = 0; i < count; ++i) args.push_back(WideToUtf8(wide[i]));
  LocalFree(wide);
  return args;
}

// A named mutex, created owned: a second process that creates the same name
// learns that it already exists. The system closes it when the process ends.
GuardResult AcquireInstanceGuard(const std::string& name) {
  HANDLE mutex = CreateMutexW(nullptr, TRUE, Utf8ToWide(name).c_str());
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    if (mutex != nullptr) CloseHandle(mutex);
    return GuardResult::HeldElsewhere;
  }
  if (mutex == nullptr) return GuardResult::Failed;
  GuardMutex = mutex;
  return GuardResult::Acquired;
}

void ReleaseInstanceGuard() {
  if (GuardMutex != nullptr) CloseHandle(GuardMutex);
  GuardMutex = nullptr;
}

void PrepareProcess() {
  // No error boxes: a windowless server must never wait for a click.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  QuitEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

void WaitForQuitRequest() {
  if (QuitEvent != nullptr) WaitForSingleObject(QuitEvent, INFINITE);
}

bool SystemRandomBytes(void* buffer, size_t size) {
  return BCRYPT_SUCCESS(BCryptGenRandom(nullptr, static_cast<PUCHAR>(buffer),
                                        static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

TimeOfDay LocalTimeOfDay() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  return {now.wHour, now.wMinute, now.wSecond};
}

int64_t ProcessId() { return static_cast<int64_t>(GetCurrentProcessId()); }

int64_t MonotonicMillis() { return static_cast<int64_t>(GetTickCount64()); }

// Windows has no descriptor limit to raise; sockets are bounded by memory.
uint64_t RaiseDescriptorLimit() { return uint64_t{1} << 16; }

void ReleaseFreeMemory() {}

void EndProcess(int code) { ExitProcess(static_cast<UINT>(code)); }

}  // namespace kelvra::platform

// Windows files behind platform/fs.h, through the wide-character API.
//
// Every file is opened sharing read, write and delete with other handles:
// a chunk being downloaded can then still be replaced or removed (healing,
// clean-ups), as on POSIX. A temp file being written holds a byte-range
// lock far beyond its end, which marks it as live for RemoveIfUnlocked and
// disturbs no write of its own.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <utility>

#include "platform/fs.h"
#include "platform/windows/wide_text.h"

namespace kelvra::platform {

namespace {

constexpr DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The byte the lock of a live temp file covers: far past any chunk's end.
constexpr DWORD LockOffsetHigh = 0x40000000;

HANDLE Native(FileHandle h) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(h.native())); }
FileHandle FromNative(HANDLE h) {
  return h == INVALID_HANDLE_VALUE
             ? InvalidFileHandle
             : FileHandle::FromNative(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(h)));
}

Status Failed(const char* operation, const std::string& path, DWORD error = GetLastError()) {
  return Status::Failure(operation, path, SystemErrorText(error));
}

void CloseQuietly(FileHandle& h) {
  if (h.valid()) CloseHandle(Native(h));
  h = InvalidFileHandle;
}

bool LockLiveMark(HANDLE file) {
  OVERLAPPED at{};
  at.OffsetHigh = LockOffsetHigh;
  return LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}

}  // namespace

const char PathSeparator = '\\';

std::string JoinPath(std::string_view directory, std::string_view name) {
  std::string path(directory);
  path.push_back(PathSeparator);
  path.append(name);
  return path;
}

std::string ParentDirectory(std::string_view path) {
  size_t slash = path.find_last_of("\\/");
  if (slash == std::string_view::npos) return std::string();
  // A root keeps its separator: "\x" gives "\", "C:\x" gives "C:\".
  if (slash == 0 || (slash == 2 && path[1] == ':')) return std::string(path.substr(0, slash + 1));
  return std::string(path.substr(0, slash));
}

bool FreeDiskBytes(const std::string& path, uint64_t* bytes) {
  ULARGE_INTEGER available;
  if (!GetDiskFreeSpaceExW(Utf8ToWide(path).c_str(), &available, nullptr, nullptr)) return false;
  *bytes = available.QuadPart;
  return true;
}

Status MakeDirectory(const std::string& path) {
  return CreateDirectoryW(Utf8ToWide(path).c_str(), nullptr) ? Status() : Failed("mkdir", path);
}

PathInfo StatPath(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(Utf8ToWide(path).c_str(), GetFileExInfoStandard, &data)) return {};
  bool directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  uint64_t size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return {true, !directory, directory ? 0 : size};
}

WritableFile::~WritableFile() { CloseQuietly(handle_); }

WritableFile::WritableFile(WritableFile&& other) noexcept
    : handle_(std::exchange(other.handle_, InvalidFileHandle)), path_(std::move(other.path_)) {}

WritableFile& WritableFile::operator=(WritableFile&& other) noexcept {
  if (this != &other) {
    CloseQuietly(handle_);
    handle_ = std::exchange(other.handle_, InvalidFileHandle);
    path_ = std::move(other.path_);
  }
  return *this;
}

WritableFile WritableFile::CreateExclusive(const std::string& path, Status* status) {
  HANDLE file = CreateFileW(Utf8ToWide(path).c_str(), GENERIC_WRITE, ShareAll, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *status = Failed("create", path);
    return WritableFile();
  }
  // The lock is what tells a start-up clean-up that this file is live.
  if (!LockLiveMark(file)) {
    *status = Failed("lock", path);
    FILE_DISPOSITION_INFO remove{TRUE};
    SetFileInformationByHandle(file, FileDispositionInfo, &remove, sizeof(remove));
    CloseHandle(file);
    return WritableFile();
  }
  *status = Status();
  return WritableFile(FromNative(file), path);
}

Status WritableFile::Append(const char* data, size_t size) {
  while (size > 0) {
    DWORD piece = static_cast<DWORD>(std::min<size_t>(size, 1 << 20));
    DWORD written = 0;
    if (!WriteFile(Native(handle_), data, piece, &written, nullptr)) return Failed("write", path_);
    if (written == 0) return Failed("write", path_, ERROR_WRITE_FAULT);
    data += written;
    size -= written;
  }
  return Status();
}

Status WritableFile::Sync() {
  return FlushFileBuffers(Native(handle_)) ? Status() : Failed("FlushFileBuffers", path_);
}

Status WritableFile::Close() {
  HANDLE file = Native(handle_);
  handle_ = InvalidFileHandle;
  return CloseHandle(file) ? Status() : Failed("close", path_);
}

// Write-through: the rename is on the disk when the call returns, which is
// what a directory flush gives on POSIX. A file that is open (a chunk being
// downloaded) cannot be replaced in place on every Windows; it is moved
// aside first (its readers keep reading it) and removed once the new one has
// its name. The aside name ends in ".tmp", so a crash in between leaves
// nothing that start-up would not clean up.
Status RenameReplacing(const std::string& from, const std::string& to) {
  std::wstring source = Utf8ToWide(from), target = Utf8ToWide(to);
  constexpr DWORD Flags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
  if (MoveFileExW(source.c_str(), target.c_str(), Flags)) return Status();
  DWORD error = GetLastError();
  if (error != ERROR_ACCESS_DENIED) return Failed("rename", to, error);
  static std::atomic<uint64_t> aside_sequence{0};
  std::wstring aside = target + L"." + std::to_wstring(GetCurrentProcessId()) + L"-" +
                       std::to_wstring(aside_sequence.fetch_add(1)) + L".old.tmp";
  if (!MoveFileExW(target.c_str(), aside.c_str(), MOVEFILE_WRITE_THROUGH)) {
    return Failed("rename", to, error);
  }
  if (!MoveFileExW(source.c_str(), target.c_str(), Flags)) {
    error = GetLastError();
    MoveFileExW(aside.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH);
    return Failed("rename", to, error);
  }
  DeleteFileW(aside.c_str());  // gone once its last reader closes it
  return Status();
}

Status SyncDirectory(const std::string&) { return Status(); }

Status RemoveFile(const std::string& path) {
  return DeleteFileW(Utf8ToWide(path).c_str()) ? Status() : Failed("delete", path);
}

std::vector<std::string> ListDirectory(const std::string& path) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW(Utf8ToWide(JoinPath(path, "*")).c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    std::wstring name = entry.cFileName;
    if (name != L"." && name != L"..") names.push_back(WideToUtf8(name));
  } while (FindNextFileW(find, &entry));
  FindClose(find);
  return names;
}

bool RemoveIfUnlocked(const std::string& path) {
  HANDLE file =
      CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ | DELETE, ShareAll, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool removed = false;
  if (LockLiveMark(file)) {
    FILE_DISPOSITION_INFO remove{TRUE};
    removed = SetFileInformationByHandle(file, FileDispositionInfo, &remove, sizeof(remove)) != 0;
  }
  CloseHandle(file);
  return removed;
}

ReadableFile::~ReadableFile() { CloseQuietly(handle_); }

ReadableFile::ReadableFile(ReadableFile&& other) noexcept
    : handle_(std::exchange(other.handle_, InvalidFileHandle)), size_(other.size_) {}

ReadableFile& ReadableFile::operator=(ReadableFile&& other) noexcept {
  if (this != &other) {
    CloseQuietly(handle_);
    handle_ = std::exchange(other.handle_, InvalidFileHandle);
    size_ = other.size_;
  }
  return *this;
}

ReadableFile ReadableFile::OpenRegular(const std::string& path) {
  HANDLE file =
      CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ, ShareAll, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return ReadableFile();
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    CloseHandle(file);
    return ReadableFile();
  }
  uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return ReadableFile(FromNative(file), size);
}

Status ReadableFile::ReadAt(uint64_t offset, char* buffer, size_t capacity, size_t* got) const {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xffffffffu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD read = 0;
  DWORD want = static_cast<DWORD>(std::min<size_t>(capacity, 1u << 30));
  if (!ReadFile(Native(handle_), buffer, want, &read, &at)) {
    DWORD error = GetLastError();
    if (error != ERROR_HANDLE_EOF) return Failed("read", "", error);
  }
  *got = read;
  return Status();
}

Status AppendLineToFile(const std::string& path, std::string_view line) {
  // Text mode: the line end is written as CR LF.
  FILE* file = _wfopen(Utf8ToWide(path).c_str(), L"a");
  if (file == nullptr) return Failed("open", path);
  std::string text(line);
  text.push_back('\n');
  bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  bool closed = std::fclose(file) == 0;
  return written && closed ? Status() : Failed("write", path);
}

}  // namespace kelvra::platform

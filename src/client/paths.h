// Which relative paths the client reads, writes and sends, and the names
// it gives conflict copies. Pure functions.
//
// A path is relative to the synced folder, components joined by "/". The
// server stores only paths of 1 to 255-byte components, none "." or "..",
// without control bytes, at most 1000 bytes in all; the client holds every
// path to those rules both ways. Paths from the server are further refused
// when absolute, when they hold a "\" (a separator elsewhere) and when they
// lead into the client's own ".kelvra" folder; local names are further
// refused when they are not UTF-8 (the protocol's text is) or hold a "\"
// (the server would read it as "/").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvra::client {

inline constexpr size_t MaxPathBytes = 1000;
inline constexpr size_t MaxComponentBytes = 255;
inline constexpr std::string_view StateFolderName = ".kelvra";

// Why `path` may not be synced ("has a '..' component", ...), or an empty
// text when it may.
std::string PathProblem(std::string_view path);

// The name that keeps the other side's version of `path` beside it:
//   "dir/NAME (conflict DEVICE YYYY-MM-DD HHMMSS).EXT"
// EXT is what follows the last dot of the file name (none for ".profile"
// or "notes"), DEVICE the device that wrote that version with "/", "\" and
// control bytes replaced by "_", the time its mtime (milliseconds, UTC).
// `attempt` 2, 3, ... adds " 2", " 3" before the ")" for when the name is
// taken. NAME and DEVICE are shortened (at a character boundary) to keep
// the file name within MaxComponentBytes.
std::string ConflictCopyPath(std::string_view path, std::string_view device, int64_t mtime_ms,
                             int attempt = 1);

// "YYYY-MM-DD HHMMSS" of a time in milliseconds since 1970, UTC.
std::string UtcStamp(int64_t mtime_ms);

// True when the file name of `path` is one ConflictCopyPath makes.
bool IsConflictCopyPath(std::string_view path);

}  // namespace kelvra::client

// The file system as the admin tool needs it beyond platform/fs.h: copies
// of chunk files for a backup, and the owner of the data directory.
//
// Paths as in platform/fs.h. Failures are values; none throws.
// Thread-safe.
#pragma once

#include <string>

#include "platform/status.h"

namespace kelvra::platform {

// Gives `to` the content of `from`: a hard link where both are on one file
// system (no bytes copied), else a copy, flushed. `*linked` tells which.
// Fails when `to` exists.
Status LinkOrCopyFile(const std::string& from, const std::string& to, bool* linked);

// True when the process runs as the user who owns `path`; *owner then, or
// otherwise, names that owner (its numeric id where it has no name).
bool OwnedByCurrentUser(const std::string& path, std::string* owner);

}  // namespace kelvra::platform

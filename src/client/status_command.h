// `kelvra-sync status DIR`: what a pass would do now and what the last one
// did. It tells
//  - what is pending up (files new, changed or deleted here, uploads a
//    killed pass left unfinished) and down (versions the server has that
//    are not here yet, deletions to apply), path by path;
//  - the last completed pass, its time and its summary, and the last pass
//    when that one did not complete;
//  - the conflicts present: conflict copies in the folder, and paths
//    changed on both sides that the next pass will keep both of;
//  - the errors of the last pass, and whether syncing is paused.
//
// It changes nothing: it reads the folder's state, scans the folder
// (hashing only files changed since they were last hashed, and keeping
// nothing of that), and asks the server once, without retrying, for the
// changes after the folder's cursor; when the server cannot be reached it
// says so and shows what the folder knew. It may run beside a pass or
// `watch`. Main thread only.
#pragma once

#include <string>

namespace kelvra::client {

// Most paths listed per section; the rest are counted.
inline constexpr size_t StatusListedPaths = 20;

// Returns the exit code: 0 when it could tell, 1 when the folder is not
// linked (said on standard error).
int RunStatus(const std::string& root);

}  // namespace kelvra::client

// What one pass does with one path, decided from three versions of it:
// the local file now, the base (what this folder and the server last
// agreed on) and the newest version the server has shown. Only base
// versions (updatedAt) and content hashes count; clocks and mtimes never
// do, since devices' clocks disagree. Pure.
//
// Contents are sha256 texts; "" stands for "no file" (absent locally,
// deleted or never written on the server).
#pragma once

#include <cstdint>
#include <string>

namespace kelvra::client {

struct PathVersions {
  std::string local;       // the local file's content now
  int64_t base_stamp = 0;  // 0: never agreed
  std::string base;
  bool has_remote = false;  // the server has shown a version of the path
  int64_t remote_stamp = 0;
  std::string remote;
  bool upload_pending = false;  // a push of the local content may lack chunks
};

enum class Action {
  None,          // in step
  AdoptBase,     // the same content on both sides: just record the server's version
  Download,      // write the server's version here
  DeleteLocal,   // the server deleted a file this folder still has unchanged
  PushLive,      // send the local file
  PushDeletion,  // tell the server the local file is gone
  ResumeUpload,  // send the local file again: its last upload may not have finished
  Conflict,      // both changed: keep the local file, the server's version beside it
};

Action Decide(const PathVersions& v);

const char* ActionName(Action action);

}  // namespace kelvra::client

#include "client/decide.h"

namespace kelvra::client {

Action Decide(const PathVersions& v) {
  // A version the server shows under a new stamp but with the base's
  // content changes nothing here.
  bool remote_moved = v.has_remote && v.remote_stamp != v.base_stamp;
  bool remote_changed = remote_moved && v.remote != v.base;
  bool local_changed = v.local != v.base;
  if (!local_changed && !remote_changed) {
    if (v.upload_pending && !v.local.empty()) return Action::ResumeUpload;
    return remote_moved ? Action::AdoptBase : Action::None;
  }
  if (!local_changed) return v.remote.empty() ? Action::DeleteLocal : Action::Download;
  if (!remote_changed) return v.local.empty() ? Action::PushDeletion : Action::PushLive;
  // Changed on both sides since the base.
  if (v.local == v.remote) {
    return v.upload_pending && !v.local.empty() ? Action::ResumeUpload : Action::AdoptBase;
  }
  // A deletion never wins over a change: the changed file is kept.
  if (v.local.empty()) return Action::Download;
  if (v.remote.empty()) return Action::PushLive;
  return Action::Conflict;
}

const char* ActionName(Action action) {
  switch (action) {
    case Action::None:
      return "none";
    case Action::AdoptBase:
      return "adopt-base";
    case Action::Download:
      return "download";
    case Action::DeleteLocal:
      return "delete-local";
    case Action::PushLive:
      return "push";
    case Action::PushDeletion:
      return "push-deletion";
    case Action::ResumeUpload:
      return "resume-upload";
    case Action::Conflict:
      return "conflict";
  }
  return "?";
}

}  // namespace kelvra::client

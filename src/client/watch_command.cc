/*
 * Runs the watch loop: the Watcher checks that the folder is linked, loads its ignore rules, sets
 * up directory watches (falling back to timed rescans when it cannot), then runs a first full pass
 * unless passes are paused. Each turn waits for folder events until the earliest deadline, feeds
 * them to the change batch or marks a full pass due, then runs either a full pass or a poll that
 * goes on into a pass only when the server has news. Handle turns each pass outcome into the flags
 * and deadlines the next turn reads.
 */
#include "client/watch_command.h"

#include <algorithm>
#include <memory>

#include "client/change_batch.h"
#include "client/folder_link.h"
#include "client/folder_watch.h"
#include "client/ignore_rules.h"
#include "client/pass_record.h"
#include "client/report.h"
#include "client/sync_pass.h"
#include "platform/client_watch.h"
#include "platform/process.h"

namespace kelvra::client {

namespace {

class Watcher {
 public:
  // Members initialize in declaration order, so interval_ms_ and watch_ read options_ after it has
  // taken the moved value; the seconds are widened first so the product is 64-bit, e.g. 86400 s
  // gives 86,400,000 ms.
  explicit Watcher(WatchOptions options)
      : options_(std::move(options)),
        interval_ms_(int64_t{options_.interval_seconds} * 1000),
        watch_(options_.root) {}

  int Run();

 private:
  void LoadRules();
  void Refresh();
  void FallBack(const std::string& problem, bool limit);
  void FullPass();
  void Poll();
  void Handle(const PassOutcome& outcome);
  bool StillPaused();
  int64_t NextWake() const;

  WatchOptions options_;
  int64_t interval_ms_;
  FolderWatch watch_;
  IgnoreRules rules_;
  ChangeBatch batch_;
  bool rescanning_ = false;  // no events: changes are found by a rescan every interval
  bool paused_ = false;
  bool full_pass_due_ = false;  // at once: events were lost, or the rules changed
  bool retry_full_ = false;     // at the next interval: the last pass left work or failed
  // Deadlines are in Now() milliseconds; last_heartbeat_ms_ stays -1 until the first full pass or
  // heartbeat poll.
  int64_t next_poll_ms_ = 0;
  int64_t next_rescan_ms_ = 0;
  int64_t last_heartbeat_ms_ = -1;
  // The error said last, so a failure repeated every interval is said only once; cleared by any
  // pass that completes or finds nothing new.
  std::string last_error_;
};

int64_t Now() { return platform::MonotonicMillis(); }

void Watcher::LoadRules() {
  std::string problem;
  // Unreadable rules are said by the pass, which then syncs nothing; the
  // watches follow what is left.
  LoadIgnoreRules(options_.root, &rules_, &problem);
}

// Switches to rescanning for the rest of the watch, since Refresh returns early from then on.
// `limit` picks the longer message, which names the system's limit only when it reports a positive
// one.
void Watcher::FallBack(const std::string& problem, bool limit) {
  rescanning_ = true;
  std::string every = std::to_string(options_.interval_seconds) + " s";
  if (!limit) {
    Warn("cannot watch " + Quoted(options_.root) + " for changes (" + problem +
         "); changes here are found by a full rescan every " + every + " instead");
    return;
  }
  int64_t system = platform::SystemWatchLimit();
  Warn("cannot watch every folder of " + Quoted(options_.root) + " for changes: " + problem +
       ". The system lets each user watch " +
       (system > 0 ? std::to_string(system) : std::string("a limited number of")) +
       " folders at once (" + platform::SystemWatchLimitSetting +
       "), shared by all their programs, so changes here are found by a full rescan every " +
       every + " instead. To raise the limit: sudo sysctl -w " + platform::SystemWatchLimitSetting +
       "=524288 (to keep it, put " + platform::SystemWatchLimitSetting +
       "=524288 in /etc/sysctl.d/90-kelvra.conf), then start watch again");
}

void Watcher::Refresh() {
  if (rescanning_) return;
  std::string problem;
  FolderWatch::Setup setup = watch_.Refresh(rules_, &problem);
  if (setup != FolderWatch::Setup::Watching) {
    FallBack(problem, setup == FolderWatch::Setup::LimitReached);
    // Keeps an earlier deadline: at start-up with a 10 s interval, the five-minute rescan moves to
    // now plus 10 s.
    next_rescan_ms_ = std::min(next_rescan_ms_, Now() + interval_ms_);
  }
}

// A folder that cannot be opened counts as paused too; otherwise a non-empty paused text in the
// pass record means paused.
bool Watcher::StillPaused() {
  FolderLink link;
  std::string error;
  std::unique_ptr<StateDb> state = OpenLinkedFolder(options_.root, &link, &error);
  return !state || !ReadPassRecord(*state).paused.empty();
}

void Watcher::Handle(const PassOutcome& outcome) {
  // Cleared first, so only an unfinished completed pass, a failure or a busy folder turns the next
  // poll time into a full pass.
  retry_full_ = false;
  switch (outcome.result) {
    case PassResult::Completed:
      last_error_.clear();
      retry_full_ = outcome.unfinished;
      // Changes come in bursts (a device sending a large folder pushes it
      // in batches): after a pass that changed something the server is
      // asked again at once, and only a poll that finds nothing waits.
      if (outcome.changed) next_poll_ms_ = Now();
      return;
    case PassResult::NothingNew:
      last_error_.clear();
      return;
    case PassResult::MassDeletion:
      // Cleared only in Run, once StillPaused finds the record no longer paused.
      paused_ = true;
      Error("syncing is paused: " + outcome.error + ". Watch goes on once a pass has completed");
      return;
    case PassResult::Interrupted:
      Say(outcome.error);
      return;
    case PassResult::Failed:
    case PassResult::Busy:
      // Said once, not at every interval while it lasts.
      if (outcome.error != last_error_) {
        (outcome.result == PassResult::Busy ? Say : Error)(outcome.error);
      }
      last_error_ = outcome.error;
      retry_full_ = true;
      return;
  }
}

void Watcher::FullPass() {
  // The pass scans the whole folder, so gathered events are dropped rather than causing a second
  // pass.
  batch_.Clear();
  full_pass_due_ = false;
  SyncOptions pass;
  pass.quiet_when_idle = true;
  PassOutcome outcome = RunPass(options_.root, pass);
  int64_t now = Now();
  last_heartbeat_ms_ = now;
  next_poll_ms_ = now + interval_ms_;
  next_rescan_ms_ = now + (rescanning_ ? interval_ms_ : FullRescanMs);
  // Runs after the deadlines are set, so a pass that changed something can pull the next poll
  // forward to now.
  Handle(outcome);
}

void Watcher::Poll() {
  SyncOptions poll;
  poll.quiet_when_idle = true;
  poll.only_if_remote_news = true;
  int64_t now = Now();
  // With a 10 s interval, about every sixth poll reports the device.
  poll.heartbeat = last_heartbeat_ms_ < 0 || now - last_heartbeat_ms_ >= HeartbeatEveryMs;
  if (poll.heartbeat) last_heartbeat_ms_ = now;
  PassOutcome outcome = RunPass(options_.root, poll);
  now = Now();
  next_poll_ms_ = now + interval_ms_;
  // A poll that went on into a pass was a full pass.
  if (outcome.result != PassResult::NothingNew && outcome.result != PassResult::Busy) {
    next_rescan_ms_ = now + (rescanning_ ? interval_ms_ : FullRescanMs);
  }
  Handle(outcome);
}

int64_t Watcher::NextWake() const {
  int64_t wake = next_poll_ms_;
  if (paused_) return wake;
  // Zero makes the clamped wait zero, so the loop turns at once.
  if (full_pass_due_) return 0;
  if (batch_.pending()) wake = std::min(wake, batch_.DueAt());
  return std::min(wake, next_rescan_ms_);
}

int Watcher::Run() {
  FolderLink link;
  std::string error;
  if (!OpenLinkedFolder(options_.root, &link, &error)) {
    Error(error);
    return 1;
  }
  LoadRules();
  // Watches first: what changes while the first pass runs is heard of.
  next_rescan_ms_ = Now() + FullRescanMs;
  Refresh();
  std::string every = std::to_string(options_.interval_seconds) + " s";
  Say("watching " + Quoted(options_.root) + ": " +
      (rescanning_ ? "changes here are found by a full rescan every " + every +
                         ", which also brings the server's"
                   : "changes here are sent as they happen, the server is asked for its "
                     "changes every " +
                         every) +
      ". Ctrl-C stops");
  paused_ = StillPaused();
  if (paused_) {
    Error("syncing " + Quoted(options_.root) +
          " is paused: the last pass stopped before deleting many files. Run kelvra-sync sync " +
          Printable(options_.root) +
          " (with --allow-mass-delete if the deletions are wanted); watch goes on once a pass "
          "has completed");
    next_poll_ms_ = Now() + interval_ms_;
  } else {
    FullPass();
  }
  while (!platform::QuitRequested()) {
    // Capped at one interval, and at zero when a deadline has already passed.
    int64_t wait = std::clamp<int64_t>(NextWake() - Now(), 0, interval_ms_);
    FolderEvents events;
    watch_.Wait(static_cast<int>(wait), rules_, &events);
    // A quit during the wait ends the loop before any pass starts.
    if (platform::QuitRequested()) break;
    int64_t now = Now();
    if (events.rules) LoadRules();
    if (events.rules || events.folders || events.overflow) Refresh();
    // The rules decide what the last passes left alone: look again.
    if (events.rules || events.overflow) full_pass_due_ = true;
    if (events.change) batch_.Change(now);
    if (events.deletion) batch_.Deletion(now);
    // Events are still gathered while paused; the full pass that resumes syncing clears them.
    if (paused_) {
      if (now < next_poll_ms_) continue;
      next_poll_ms_ = now + interval_ms_;
      if (StillPaused()) continue;
      paused_ = false;
      Say("syncing " + Quoted(options_.root) + " goes on: a pass has completed");
      FullPass();
      continue;
    }
    bool batch_due = batch_.pending() && now >= batch_.DueAt();
    if (full_pass_due_ || batch_due || now >= next_rescan_ms_ ||
        (retry_full_ && now >= next_poll_ms_)) {
      FullPass();
    } else if (now >= next_poll_ms_) {
      Poll();
    }
  }
  Say("stopped watching " + Quoted(options_.root));
  return 0;
}

}  // namespace

int RunWatch(const WatchOptions& options) { return Watcher(options).Run(); }

}  // namespace kelvra::client

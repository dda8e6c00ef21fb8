/*
 * Prints a report on a linked folder: its link, whether the server has news, the last passes and
 * what the next pass would move. RunStatus opens the state and reads the pass record, files,
 * remote versions and cursor. ReadServerNews then pages through the manifest past the cursor.
 * RunStatus scans the folder and runs PlanFolder on the merged view. Steps are sorted into pending
 * up, pending down and conflicts, and Section prints each list with a cap. The merged versions and
 * advanced cursor stay in local variables; nothing read from the server is saved here.
 */
#include "client/status_command.h"

#include <map>
#include <memory>
#include <vector>

#include "client/folder_link.h"
#include "client/ignore_rules.h"
#include "client/local_scan.h"
#include "client/pass_record.h"
#include "client/paths.h"
#include "client/plan.h"
#include "client/progress.h"
#include "client/report.h"
#include "client/server_api.h"
#include "common/numbers.h"
#include "wire/request_document.h"

namespace kelvra::client {

namespace {

// At 5000 entries a page, far more than any folder's news between passes;
// the bound keeps a look at a huge backlog short.
constexpr int MaxManifestPages = 100;

// What the server has after the folder's cursor, merged into `remote` (the
// newer version of a path wins); *news counts the versions the folder has
// not agreed on (its own pushes come back too). "" when the server could
// be asked, else why not.
std::string ReadServerNews(const FolderLink& link, int64_t cursor,
                           const std::map<std::string, FileRecord>& files,
                           std::map<std::string, RemoteVersion>* remote, int* news) {
  // Its own connection with retries off, so an unreachable server is reported at once rather than
  // after about 16 s of waiting.
  ServerApi api(link.address, link.token);
  api.set_retries(false);
  // Each page is asked for after the largest stamp seen so far. The loop stops on an empty page,
  // on a page that does not move the cursor, or after 100 pages.
  for (int page = 0; page < MaxManifestPages; ++page) {
    ApiResult reply = api.Manifest(cursor);
    if (!reply.ok()) return Describe(reply);
    int64_t next = cursor;
    int count = 0;
    WalkList(FieldList(reply.reply, "files"), [&](const nlohmann::json& entry) {
      RemoteVersion v = ReadManifestEntry(entry);
      next = std::max(next, v.stamp);
      ++count;
      auto agreed = files.find(v.path);
      // A path counts as news when it has no file record or its base stamp differs; a path listed
      // on two pages counts twice.
      if (agreed == files.end() || agreed->second.base_stamp != v.stamp) ++*news;
      auto known = remote->find(v.path);
      // Keeps the newer of the loaded and listed versions, so a listed version no newer than the
      // loaded one leaves it in place.
      if (known == remote->end() || known->second.stamp < v.stamp) (*remote)[v.path] = v;
      return true;
    });
    // next == cursor stops a page whose stamps all lie at or below the cursor from being asked for
    // again and again.
    if (count == 0 || next == cursor) break;
    cursor = next;
  }
  return std::string();
}

// "2026-12-12 14:05:44 UTC, 3 min 10 s ago".
std::string When(int64_t ms) {
  std::string stamp = UtcStamp(ms);
  // Puts colons after offsets 13 and 15 of UtcStamp's text and appends UTC.
  std::string text =
      stamp.substr(0, 13) + ":" + stamp.substr(13, 2) + ":" + stamp.substr(15, 2) + " UTC";
  int64_t ago_ms = WallClockNs() / 1000000 - ms;
  // A stamp later than now gives a negative age and prints no "ago" part.
  if (ago_ms >= 0) text += ", " + Duration(static_cast<double>(ago_ms) / 1000) + " ago";
  return text;
}

struct Entry {
  const char* what;
  std::string path;
};

void Section(const std::string& title, const std::vector<Entry>& entries) {
  Say(title + ": " + std::to_string(entries.size()));
  // Lists at most StatusListedPaths entries, then a count of the rest; the header line always
  // shows the full count.
  for (size_t i = 0; i < entries.size() && i < StatusListedPaths; ++i) {
    Say("  " + std::string(entries[i].what) + " " + Quoted(entries[i].path));
  }
  if (entries.size() > StatusListedPaths) {
    Say("  and " + std::to_string(entries.size() - StatusListedPaths) + " more");
  }
}

}  // namespace

int RunStatus(const std::string& root) {
  FolderLink link;
  std::string error;
  std::unique_ptr<StateDb> state = OpenLinkedFolder(root, &link, &error);
  if (!state) {
    Error(error);
    return 1;
  }
  PassRecord record = ReadPassRecord(*state);
  std::map<std::string, FileRecord> files = state->LoadFiles();
  std::map<std::string, RemoteVersion> remote = state->LoadRemote();
  // A missing cursor setting reads as 0.
  int64_t cursor = ParseLeadingInt64(state->Setting("cursor").value_or("0"));

  Say("folder: " + Quoted(root) + ", device " + Quoted(link.device) + " of account " +
      Quoted(link.account) + " at " + Printable(link.server_url));
  int news = 0;
  // remote now also holds versions no pass has stored, so the plan below lists them as pending
  // down.
  std::string unreachable = ReadServerNews(link, cursor, files, &remote, &news);
  if (unreachable.empty()) {
    Say("server: reached; " + std::to_string(news) + " new " +
        (news == 1 ? "version" : "versions") + " not pulled by a pass yet");
  } else {
    Say("server: not reached (" + unreachable + "); what is pending down is as of the last pass");
  }
  if (!record.paused.empty()) Say("syncing is paused: " + record.paused);
  Say("last completed pass: " +
      (record.last_completed_ms > 0
           ? When(record.last_completed_ms) + ": " + record.last_completed_summary
           : std::string("none yet")));
  // Shown on its own only when it did not complete; otherwise it is the completed pass printed
  // above.
  if (record.last_pass_ms > 0 && !record.last_pass_completed) {
    Say("last pass: " + When(record.last_pass_ms) + ": " + record.last_pass_summary);
  }

  IgnoreRules rules;
  std::string rules_problem;
  if (!LoadIgnoreRules(root, &rules, &rules_problem)) {
    Say("ignore rules: cannot be read (" + rules_problem + "); passes sync nothing until fixed");
  }
  FolderScan scan = ScanFolder(root, rules, files, *state, false);
  PlanNotes notes;  // what the next pass will warn about; the last one's errors are shown
  std::vector<Step> steps = PlanFolder(files, remote, scan, &notes);
  std::vector<Entry> up;
  std::vector<Entry> down;
  std::vector<Entry> conflicts;
  for (const Step& step : steps) {
    auto record_of = files.find(step.path);
    // An empty base sha256 means no live file was agreed on, so a push is listed as new rather
    // than changed.
    bool agreed_before = record_of != files.end() && !record_of->second.base_sha256.empty();
    switch (step.action) {
      case Action::PushLive:
        up.push_back({agreed_before ? "changed" : "new", step.path});
        break;
      case Action::PushDeletion:
        up.push_back({"deleted", step.path});
        break;
      case Action::ResumeUpload:
        up.push_back({"upload unfinished", step.path});
        break;
      case Action::Download:
        // A download over a file found by the scan is a change; otherwise the file is new.
        down.push_back({scan.files.count(step.path) ? "changed" : "new", step.path});
        break;
      case Action::DeleteLocal:
        down.push_back({"deleted", step.path});
        break;
      case Action::Conflict:
        conflicts.push_back({"changed on both sides (the next pass keeps both)", step.path});
        break;
      // These actions move no content and are not listed.
      case Action::AdoptBase:
      case Action::None:
        break;
    }
  }
  // Conflict copies already on disk are listed beside the planned conflicts.
  for (const auto& [path, file] : scan.files) {
    if (IsConflictCopyPath(path)) conflicts.push_back({"copy", path});
  }
  Section("pending up", up);
  Section("pending down", down);
  Section("conflicts", conflicts);
  Say("errors of the last pass: " + std::to_string(record.errors.size()));
  for (const std::string& line : record.errors) Say("  " + line);
  // Returns 0 even when the server was not reached; only a folder that cannot be opened returns 1.
  return 0;
}

}  // namespace kelvra::client

/*
 * Holds paths to the server's naming rules, and makes and recognises conflict-copy names.
 * PathProblem applies the whole-path rules, then runs ComponentProblem on each part between
 * slashes. ConflictCopyPath builds a name from the stem, the cleaned device name, the UtcStamp
 * time and the extension, cutting with CutAtCharacter to stay within MaxComponentBytes.
 * IsConflictCopyPath reads that shape back, using IsStamp and IsDigits to check its time.
 */
#include "client/paths.h"

#include <cstdio>

#include "wire/json_text.h"

namespace kelvra::client {

namespace {

// Bytes 0x80 and above pass here, because PathProblem checks UTF-8 before it checks components.
bool IsControl(unsigned char byte) { return byte < 0x20 || byte == 0x7f; }

std::string ComponentProblem(std::string_view name) {
  if (name.empty()) return "has an empty component";
  if (name == "." || name == "..") return "has a '" + std::string(name) + "' component";
  if (name.size() > MaxComponentBytes) return "has a name longer than 255 bytes";
  for (char c : name) {
    if (IsControl(static_cast<unsigned char>(c))) return "holds a control character";
    if (c == '\\') return "holds a backslash";
  }
  return std::string();
}

// The longest prefix of `text` of at most `max_bytes` that does not cut a
// UTF-8 character.
std::string_view CutAtCharacter(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  return text.substr(0, end);
}

std::string SafeDeviceName(std::string_view device) {
  std::string out;
  for (char c : device) {
    bool replace = c == '/' || c == '\\' || IsControl(static_cast<unsigned char>(c));
    out.push_back(replace ? '_' : c);
  }
  // When the replacements leave invalid UTF-8, every byte from 0x80 up becomes "_", valid
  // characters in the same name included.
  if (!IsValidUtf8(out)) {
    for (char& c : out) {
      if (static_cast<unsigned char>(c) >= 0x80) c = '_';
    }
  }
  return out.empty() ? "unknown device" : out;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(int64_t days, int64_t* year, int* month, int* day) {
  // Counts from a March-first year, so the leap day falls last, in 400-year eras of 146097 days;
  // day 0 gives era 4, yoe 369, doy 306, mp 10, hence month 1, day 1, year 1970.
  days += 719468;
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  int64_t doe = days - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = yoe + era * 400 + (*month <= 2 ? 1 : 0);
}

bool IsDigits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return !text.empty();
}

// "YYYY-MM-DD HHMMSS".
bool IsStamp(std::string_view text) {
  return text.size() == 17 && IsDigits(text.substr(0, 4)) && text[4] == '-' &&
         IsDigits(text.substr(5, 2)) && text[7] == '-' && IsDigits(text.substr(8, 2)) &&
         text[10] == ' ' && IsDigits(text.substr(11, 6));
}

}  // namespace

std::string PathProblem(std::string_view path) {
  if (path.empty()) return "is empty";
  if (path.front() == '/') return "is absolute";
  if (path.size() > MaxPathBytes) return "is longer than 1000 bytes";
  if (!IsValidUtf8(path)) return "is not UTF-8 text";
  size_t first_end = path.find('/');
  // Only the first component is compared, so a ".kelvra" deeper in the tree is an ordinary folder.
  if (path.substr(0, first_end) == StateFolderName) return "is inside the client's own folder";
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    std::string problem = ComponentProblem(path.substr(start, slash - start));
    if (!problem.empty()) return problem;
    if (slash == std::string_view::npos) return std::string();
    start = slash + 1;
  }
}

std::string UtcStamp(int64_t mtime_ms) {
  // Both divisions round toward minus infinity: -1 ms gives second -1, day -1 and in_day 86399, so
  // the stamp ends "235959" on the previous day.
  int64_t seconds = mtime_ms >= 0 ? mtime_ms / 1000 : -((-mtime_ms + 999) / 1000);
  int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  int64_t in_day = seconds - days * 86400;
  int64_t year = 0;
  int month = 0;
  int day = 0;
  CivilFromDays(days, &year, &month, &day);
  char text[64];
  std::snprintf(text, sizeof(text), "%04lld-%02d-%02d %02d%02d%02d", static_cast<long long>(year),
                month, day, static_cast<int>(in_day / 3600), static_cast<int>(in_day / 60 % 60),
                static_cast<int>(in_day % 60));
  return text;
}

std::string ConflictCopyPath(std::string_view path, std::string_view device, int64_t mtime_ms,
                             int attempt) {
  size_t slash = path.rfind('/');
  std::string_view folder = slash == std::string_view::npos ? "" : path.substr(0, slash + 1);
  std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = file.rfind('.');
  // A dot at index 0 (".profile") or at the very end ("notes.") gives no extension, and the whole
  // name is the stem.
  bool has_extension = dot != std::string_view::npos && dot > 0 && dot + 1 < file.size();
  std::string_view stem = has_extension ? file.substr(0, dot) : file;
  std::string_view extension = has_extension ? file.substr(dot) : "";

  std::string tail = " " + UtcStamp(mtime_ms);
  if (attempt > 1) tail += " " + std::to_string(attempt);
  tail += ")";
  std::string who = std::string(CutAtCharacter(SafeDeviceName(device), 64));
  std::string middle = " (conflict " + who + tail;
  // What is left for the name itself; the extension is kept whole when it
  // is short, as it tells what opens the file.
  if (extension.size() > 32) extension = CutAtCharacter(extension, 32);
  // With a 6-byte device name and attempt 1, middle is 11 + 6 + 18 + 1 = 36 bytes; with ".txt" the
  // stem gets 255 - 36 - 4 = 215 bytes.
  size_t room = MaxComponentBytes - middle.size() - extension.size();
  std::string name = std::string(CutAtCharacter(stem, room)) + middle + std::string(extension);
  return std::string(folder) + name;
}

bool IsConflictCopyPath(std::string_view path) {
  constexpr std::string_view Marker = " (conflict ";
  // With no slash, rfind returns npos and npos + 1 wraps to 0, so the whole path is the name.
  std::string_view name = path.substr(path.rfind('/') + 1);
  size_t open = name.rfind(Marker);
  size_t close = name.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return false;
  }
  std::string_view after = name.substr(close + 1);
  // Only an extension may follow the ")". The last marker and the last ")" are used, so a stem
  // that holds parentheses still matches.
  if (!after.empty() && after.front() != '.') return false;
  // "DEVICE YYYY-MM-DD HHMMSS", perhaps with " N" for a name that was taken.
  std::string_view inside = name.substr(open + Marker.size(), close - open - Marker.size());
  size_t blank = inside.rfind(' ');
  // A trailing number counts as an attempt suffix only when the text does not already end in a
  // stamp, since HHMMSS is itself digits after a blank.
  if (blank != std::string_view::npos && IsDigits(inside.substr(blank + 1)) &&
      !IsStamp(inside.substr(inside.size() >= 17 ? inside.size() - 17 : 0))) {
    inside = inside.substr(0, blank);
  }
  // Needs at least one device byte, then a blank, then the 17-byte stamp.
  return inside.size() > 18 && IsStamp(inside.substr(inside.size() - 17)) &&
         inside[inside.size() - 18] == ' ';
}

}  // namespace kelvra::client

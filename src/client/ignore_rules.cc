#include "client/ignore_rules.h"

#include <algorithm>
#include <span>

#include "client/paths.h"
#include "platform/client_fs.h"
#include "platform/fs.h"

namespace kelvra::client {

namespace {

// Far beyond any hand-written list; a larger file is refused rather than
// held in memory.
constexpr uint64_t MaxIgnoreFileBytes = 1024 * 1024;

// The length of the UTF-8 character at `at` (1 for a byte that starts none),
// so that "?" and "*" step over whole characters.
size_t CharacterLength(std::string_view text, size_t at) {
  auto c = static_cast<unsigned char>(text[at]);
  size_t length = c < 0x80           ? 1
                  : (c >> 5) == 0x6  ? 2
                  : (c >> 4) == 0xe  ? 3
                  : (c >> 3) == 0x1e ? 4
                                     : 1;
  return std::min(length, text.size() - at);
}

// Matches the set "[...]" at pattern[p] against the byte `c`. *end is just
// past its "]". False (and *end untouched) when the "[" opens no set.
bool MatchSet(std::string_view pattern, size_t p, unsigned char c, bool* matched, size_t* end) {
  size_t i = p + 1;
  bool negated = i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^');
  if (negated) ++i;
  bool found = false;
  for (bool first = true; i < pattern.size(); first = false) {
    if (pattern[i] == ']' && !first) {
      *matched = found != negated;
      *end = i + 1;
      return true;
    }
    if (pattern[i] == '\\' && i + 1 < pattern.size()) ++i;
    auto low = static_cast<unsigned char>(pattern[i++]);
    auto high = low;
    if (i + 1 < pattern.size() && pattern[i] == '-' && pattern[i + 1] != ']') {
      i += pattern[i + 1] == '\\' && i + 2 < pattern.size() ? 2 : 1;
      high = static_cast<unsigned char>(pattern[i++]);
    }
    found = found || (c >= low && c <= high);
  }
  return false;
}

// Matches the one token at pattern[p] (not "*") against the character at
// name[n]; on a match, *p_next and *n_next are just past both.
bool MatchToken(std::string_view pattern, size_t p, std::string_view name, size_t n, size_t* p_next,
                size_t* n_next) {
  if (n >= name.size()) return false;
  size_t length = CharacterLength(name, n);
  if (pattern[p] == '?') {
    *p_next = p + 1;
    *n_next = n + length;
    return true;
  }
  if (pattern[p] == '[') {
    bool matched = false;
    size_t end = 0;
    if (MatchSet(pattern, p, static_cast<unsigned char>(name[n]), &matched, &end)) {
      *p_next = end;
      *n_next = n + length;
      return matched;
    }
  }
  if (pattern[p] == '\\' && p + 1 < pattern.size()) ++p;
  if (pattern[p] != name[n]) return false;
  *p_next = p + 1;
  *n_next = n + 1;
  return true;
}

std::vector<std::string_view> Components(std::string_view path) {
  std::vector<std::string_view> parts;
  for (size_t start = 0; start <= path.size();) {
    size_t slash = std::min(path.find('/', start), path.size());
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// Whether `segments` (with "**" for any number of folders, one or more when
// it is last) match `components`, by a table over both, so that patterns
// with many "**" stay linear in the path's depth.
bool MatchSegments(const std::vector<std::string>& segments,
                   std::span<const std::string_view> components) {
  size_t s_count = segments.size();
  size_t c_count = components.size();
  // ok[i * (c_count + 1) + j]: segments from i match components from j.
  std::vector<char> ok((s_count + 1) * (c_count + 1), 0);
  auto at = [&](size_t i, size_t j) -> char& { return ok[i * (c_count + 1) + j]; };
  at(s_count, c_count) = 1;
  for (size_t i = s_count; i-- > 0;) {
    for (size_t j = c_count + 1; j-- > 0;) {
      if (segments[i] == "**") {
        at(i, j) = i + 1 == s_count ? j < c_count : at(i + 1, j) || (j < c_count && at(i, j + 1));
      } else {
        at(i, j) = j < c_count && at(i + 1, j + 1) && MatchName(segments[i], components[j]);
      }
    }
  }
  return at(0, 0) != 0;
}

// A line with its trailing blanks dropped, unless escaped.
std::string_view TrimLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
    size_t backslashes = 0;
    for (size_t i = line.size() - 1; i > 0 && line[i - 1] == '\\'; --i) ++backslashes;
    if (backslashes % 2 == 1) break;  // "\ " keeps its blank
    line.remove_suffix(1);
  }
  return line;
}

}  // namespace

bool MatchName(std::string_view pattern, std::string_view name) {
  size_t p = 0;
  size_t n = 0;
  size_t star_p = std::string_view::npos;
  size_t star_n = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      while (p < pattern.size() && pattern[p] == '*') ++p;
      star_p = p;
      star_n = n;
      continue;
    }
    size_t p_next = 0;
    size_t n_next = 0;
    if (p < pattern.size() && MatchToken(pattern, p, name, n, &p_next, &n_next)) {
      p = p_next;
      n = n_next;
      continue;
    }
    if (star_p == std::string_view::npos) return false;
    // Let the last "*" take one more character and try again from there.
    star_n += CharacterLength(name, star_n);
    p = star_p;
    n = star_n;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

IgnoreRules IgnoreRules::Parse(std::string_view text) {
  IgnoreRules rules;
  for (size_t start = 0; start < text.size();) {
    size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = TrimLine(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    Rule rule;
    if (line.front() == '!') {
      rule.negated = true;
      line.remove_prefix(1);
    }
    if (!line.empty() && line.back() == '/') {
      rule.directory_only = true;
      line.remove_suffix(1);
    }
    // A "/" left at the start or in the middle ties the pattern to the top.
    bool anchored = line.find('/') != std::string_view::npos;
    if (!anchored) rule.segments.push_back("**");
    for (std::string_view part : Components(line)) {
      if (part == "**" && !rule.segments.empty() && rule.segments.back() == "**") continue;
      rule.segments.emplace_back(part);
    }
    bool only_any = rule.segments.size() == 1 && rule.segments[0] == "**" && !anchored;
    if (rule.segments.empty() || (only_any && line != "**")) continue;
    rules.rules_.push_back(std::move(rule));
  }
  return rules;
}

bool IgnoreRules::Excluded(const std::vector<std::string_view>& components, bool directory) const {
  for (auto rule = rules_.rbegin(); rule != rules_.rend(); ++rule) {
    if (rule->directory_only && !directory) continue;
    if (MatchSegments(rule->segments, components)) return !rule->negated;
  }
  return false;
}

bool IgnoreRules::Ignored(std::string_view path, bool directory) const {
  std::vector<std::string_view> components = Components(path);
  if (components.empty()) return false;
  if (components[0] == StateFolderName) return true;
  if (components.size() == 1 && components[0] == IgnoreFileName) return true;
  if (rules_.empty()) return false;
  // The folders above first: inside an excluded one, nothing is looked at.
  std::vector<std::string_view> prefix;
  for (size_t i = 0; i < components.size(); ++i) {
    prefix.push_back(components[i]);
    if (Excluded(prefix, i + 1 < components.size() || directory)) return true;
  }
  return false;
}

bool LoadIgnoreRules(const std::string& root, IgnoreRules* rules, std::string* problem) {
  *rules = IgnoreRules();
  std::string path = platform::JoinPath(root, std::string(IgnoreFileName));
  platform::EntryInfo info;
  platform::Status status = platform::InspectEntry(path, &info);
  if (status.ok() && info.kind == platform::EntryKind::Missing) return true;
  if (status.ok() && info.size > MaxIgnoreFileBytes) {
    *problem = path + " is larger than 1 MiB";
    return false;
  }
  platform::InputFile input;
  if (status.ok()) input = platform::InputFile::Open(path, &status);
  std::string text(info.size, '\0');
  if (status.ok()) status = input.ReadExactly(0, text.data(), text.size());
  if (!status.ok()) {
    *problem = status.ToString();
    return false;
  }
  *rules = IgnoreRules::Parse(text);
  return true;
}

}  // namespace kelvra::client

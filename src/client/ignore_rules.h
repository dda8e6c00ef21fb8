// Which paths of the synced folder the client leaves alone: never sent,
// never written, never deleted, whatever the other devices do with them.
//
// The rules come from DIR/.kelvraignore, one pattern a line, read the way
// git reads .gitignore:
//   - blank lines and lines starting with "#" say nothing; trailing blanks
//     are dropped unless escaped with "\";
//   - "*" matches anything within one name, "?" one character, "[a-z]" and
//     "[!a-z]" one character of (or not of) a set, "\" takes the next
//     character literally;
//   - a pattern with a "/" at its start or in its middle is matched against
//     the whole path from the folder's top ("/build" only there, "doc/*.md"
//     only directly in doc); one without is matched against the name at
//     any depth ("*.log");
//   - "**" as a whole component matches any number of folders: "**/tmp"
//     anywhere, "logs/**" everything inside logs, "a/**/b" at any depth
//     between;
//   - a trailing "/" matches directories only ("build/");
//   - "!" in front re-includes what an earlier pattern excluded; the last
//     pattern that matches a path decides. As in git, nothing inside an
//     excluded directory can be re-included: the client does not look in.
// Always left alone, whatever the file says: the client's own ".kelvra/"
// (its state and the temp files downloads are assembled in) and
// ".kelvraignore" itself, which holds this device's choices and is not
// synced.
//
// Pure; an IgnoreRules is read-only once made and may be shared between
// threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvra::client {

inline constexpr std::string_view IgnoreFileName = ".kelvraignore";

class IgnoreRules {
 public:
  // The rules of an ignore file's text (line ends LF or CR LF). A line
  // without a pattern (only "/" or "!") is skipped; an unclosed "[" is a
  // literal "[".
  static IgnoreRules Parse(std::string_view text);

  // True when the client leaves `path` (relative, "/"-joined) alone: it is
  // always ignored, a rule excludes it, or it lies inside a directory a
  // rule excludes. `directory`: the path is a directory here.
  bool Ignored(std::string_view path, bool directory) const;

  size_t size() const { return rules_.size(); }

 private:
  struct Rule {
    std::vector<std::string> segments;  // a leading "**" for unanchored patterns
    bool negated = false;
    bool directory_only = false;
  };
  // What the rules say of `components` alone (not of the folders above).
  bool Excluded(const std::vector<std::string_view>& components, bool directory) const;

  std::vector<Rule> rules_;
};

// True when `name` matches the one-component pattern `pattern` ("*", "?",
// "[...]", "\").
bool MatchName(std::string_view pattern, std::string_view name);

// Reads ROOT/.kelvraignore into *rules (no rules when there is none).
// False, with the reason in *problem, when it exists but cannot be read;
// *rules is then empty.
bool LoadIgnoreRules(const std::string& root, IgnoreRules* rules, std::string* problem);

}  // namespace kelvra::client

/*
 * Writes the client's messages one line each and keeps an optional progress line at the bottom of
 * standard output. Every write takes one process-wide mutex. WriteLine erases the shown progress
 * text, prints the message to its stream, then redraws the progress text, so messages scroll above
 * it. ShowProgressLine and ClearProgressLine change that shared text under the same lock.
 * Printable escapes control bytes and malformed UTF-8 so that a path cannot split a message or
 * send escape sequences to the terminal.
 */
#include "client/report.h"

#include <cstdio>
#include <mutex>

#include "wire/json_text.h"

namespace kelvra::client {

namespace {

// A function-local static, so the mutex exists before its first use from any thread, whatever the
// order of static initialization.
std::mutex& OutputLock() {
  static std::mutex lock;
  return lock;
}

void AppendHex(std::string& out, unsigned char byte) {
  static constexpr char digits[] = "0123456789abcdef";
  out += "\\x";
  // High nibble first, then low: byte 0x1b gives the text \x1b.
  out.push_back(digits[byte >> 4]);
  out.push_back(digits[byte & 0x0f]);
}

// The length of the UTF-8 character at `at`, or 0 when it is malformed.
size_t CharacterLength(std::string_view text, size_t at) {
  // Tries prefixes of 1 to 4 bytes and takes the shortest one that IsValidUtf8 accepts. Near the
  // end of text fewer prefixes fit, so a cut-off sequence yields 0.
  for (size_t length = 1; length <= 4 && at + length <= text.size(); ++length) {
    if (IsValidUtf8(text.substr(at, length))) return length;
  }
  return 0;
}

// The progress line on standard output, empty when none is shown. Guarded
// by OutputLock.
std::string& ProgressText() {
  static std::string text;
  return text;
}

// Back to the start of the line, and the rest of it erased.
constexpr const char* EraseLine = "\r\x1b[K";

void WriteLine(FILE* stream, const std::string& line) {
  std::lock_guard<std::mutex> hold(OutputLock());
  const std::string& progress = ProgressText();
  if (!progress.empty()) {
    // stdout is flushed before the message so the erase reaches the terminal ahead of a line
    // written to stderr.
    std::fputs(EraseLine, stdout);
    std::fflush(stdout);
  }
  std::fprintf(stream, "%s\n", line.c_str());
  std::fflush(stream);
  // Redraws after the message, still under the lock, so no other write lands between the erase and
  // the redraw.
  if (!progress.empty()) {
    std::fputs(progress.c_str(), stdout);
    std::fflush(stdout);
  }
}

}  // namespace

// Escapes \n and \t by name, and other C0 bytes and 0x7f as \xHH. ASCII passes through. A byte of
// 0x80 or above starts a UTF-8 check: a whole valid character is copied, otherwise that single
// byte becomes \xHH and the scan goes on at the next byte. Example: bytes 61 01 c3 a9 80 give
// a\x01é\x80.
std::string Printable(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      AppendHex(out, byte);
    } else if (byte < 0x80) {
      out.push_back(static_cast<char>(byte));
    } else if (size_t length = CharacterLength(text, i); length > 0) {
      out.append(text.substr(i, length));
      i += length;
      // Skips the ++i below, which would step only one byte into the character.
      continue;
    } else {
      AppendHex(out, byte);
    }
    ++i;
  }
  return out;
}

std::string Quoted(std::string_view path) { return "\"" + Printable(path) + "\""; }

void Say(const std::string& line) { WriteLine(stdout, line); }
void Warn(const std::string& line) { WriteLine(stderr, "warning: " + line); }
void Error(const std::string& line) { WriteLine(stderr, "error: " + line); }

void ShowProgressLine(const std::string& text) {
  std::lock_guard<std::mutex> hold(OutputLock());
  // Stored before drawing so that later WriteLine calls redraw it; the erase prefix wipes the
  // previous progress text first.
  ProgressText() = text;
  std::fprintf(stdout, "%s%s", EraseLine, text.c_str());
  std::fflush(stdout);
}

void ClearProgressLine() {
  std::lock_guard<std::mutex> hold(OutputLock());
  // With nothing shown, no escape sequence is written at all.
  if (ProgressText().empty()) return;
  ProgressText().clear();
  std::fputs(EraseLine, stdout);
  std::fflush(stdout);
}

}  // namespace kelvra::client

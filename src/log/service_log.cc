#include "log/service_log.h"

#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>

#include "common/process_state.h"
#include "common/text_limits.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace kelvra {

namespace {

std::mutex LogLock;
std::deque<std::string> RecentLines;  // guarded by LogLock; oldest at the front

// The length of the well-formed UTF-8 character at text[i] when it may
// stand in a log line as it is; 0 for a byte to escape: a control character
// (C0, DEL, C1), a line or paragraph separator, or a byte of malformed UTF-8.
size_t SafeCharacterLength(std::string_view text, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) return lead >= 0x20 && lead != 0x7f ? 1 : 0;
  size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (length == 0 || lead > 0xF4 || i + length > text.size()) return 0;
  uint32_t code = lead & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  bool shortest = (length == 3 && code >= 0x800) || (length == 4 && code >= 0x10000) || length == 2;
  bool usable = code > 0x9F && code != 0x2028 && code != 0x2029 &&
                !(code >= 0xD800 && code <= 0xDFFF) && code <= 0x10FFFF;
  return shortest && usable ? length : 0;
}

void AppendHexByte(std::string& out, unsigned char byte) {
  static constexpr char digits[] = "0123456789abcdef";
  out.append("\\x");
  out.push_back(digits[byte >> 4]);
  out.push_back(digits[byte & 0x0f]);
}

}  // namespace

std::string FormatLogLine(int hour, int minute, int second, std::string_view message) {
  char stamp[32];
  std::snprintf(stamp, sizeof(stamp), "%02d:%02d:%02d", hour, minute, second);
  std::string line;
  line.reserve(message.size() + 12);
  line.append("[").append(stamp).append("] ").append(message);
  return line;
}

std::string ShortenedLine(std::string_view line) { return CutToBytes(line, RecentLineBytes); }

std::string EscapeForLog(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t length = SafeCharacterLength(text, i);
    if (length > 0) {
      out.append(text.substr(i, length));
      i += length;
    } else if (text[i] == '\n') {
      out.append("\\n");
      ++i;
    } else {
      AppendHexByte(out, static_cast<unsigned char>(text[i++]));
    }
  }
  return out;
}

void LogMessage(std::string_view message) {
  platform::TimeOfDay now = platform::LocalTimeOfDay();
  std::string line = FormatLogLine(now.hour, now.minute, now.second, message);
  std::string recent = ShortenedLine(line);
  {
    std::lock_guard<std::mutex> hold(LogLock);
    RecentLines.push_back(std::move(recent));
    if (RecentLines.size() > RecentLineLimit) RecentLines.pop_front();
  }
  // Line and line end go out in one write, so concurrent appends never
  // interleave inside a line.
  std::string directory = platform::JoinPath(DataDir, "logs");
  platform::MakeDirectory(directory);
  platform::AppendLineToFile(platform::JoinPath(directory, "KelvraSyncServer.log"), line);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void LogIoFailure(const platform::Status& failure) {
  static std::mutex lock;
  static int64_t last_logged_ms = 0;  // guarded by lock
  static uint64_t unlogged = 0;       // guarded by lock
  std::string message;
  {
    std::lock_guard<std::mutex> hold(lock);
    int64_t now = platform::MonotonicMillis();
    if (last_logged_ms != 0 && now - last_logged_ms < IoFailureLogIntervalMs) {
      ++unlogged;
      return;
    }
    message = "存储失败: " + EscapeForLog(failure.ToString());
    if (unlogged > 0) message += " (此前另有 " + std::to_string(unlogged) + " 次未记录)";
    last_logged_ms = now;
    unlogged = 0;
  }
  LogMessage(message);
}

std::string RecentLogText() {
  std::lock_guard<std::mutex> hold(LogLock);
  std::string text;
  for (auto it = RecentLines.rbegin(); it != RecentLines.rend(); ++it) {
    text.append(*it).push_back('\n');
  }
  return text;
}

}  // namespace kelvra

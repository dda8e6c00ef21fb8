/*
 * Builds and draws the transfer progress line. Expect and Done add to the totals under one mutex,
 * then call DrawLocked. DrawLocked limits redraws to one per ProgressRedrawMs, except when new
 * work arrives, and End clears a line that was drawn. Line, ByteSize and Duration build the text
 * from the figures alone.
 */
#include "client/progress.h"

#include <algorithm>
#include <cstdio>

#include "client/report.h"
#include "platform/process.h"

namespace kelvra::client {

std::string ByteSize(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  // Divides by 1024 until the value is below 1024 or the unit is TiB; e.g. 1536 bytes gives "1.5
  // KiB", and larger sizes stay in TiB.
  double value = static_cast<double>(bytes) / 1024;
  int unit = 0;
  while (value >= 1024 && unit < 3) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f %s", value, units[unit]);
  return text;
}

std::string Duration(double seconds) {
  if (seconds < 1) return "less than a second";
  // Rounded to the nearest second, so 59.6 becomes 60 and shows as "1 min 0 s".
  auto whole = static_cast<int64_t>(seconds + 0.5);
  if (whole < 60) return std::to_string(whole) + " s";
  if (whole < 3600) {
    return std::to_string(whole / 60) + " min " + std::to_string(whole % 60) + " s";
  }
  return std::to_string(whole / 3600) + " h " + std::to_string(whole % 3600 / 60) + " min";
}

std::string TransferProgress::Line(int files_done, int files, uint64_t bytes_done, uint64_t bytes,
                                   double seconds) {
  // Clamped so counts that overshoot their totals never show more done than expected, and so bytes
  // - bytes_done cannot wrap below zero.
  bytes_done = std::min(bytes_done, bytes);
  files_done = std::min(files_done, files);
  std::string line = "syncing: " + std::to_string(files_done) + " of " + std::to_string(files) +
                     (files == 1 ? " file, " : " files, ") + ByteSize(bytes_done) + " of " +
                     ByteSize(bytes);
  // A rate from the first moments says little; it is shown once it can.
  if (seconds >= 0.5 && bytes_done > 0) {
    double rate = static_cast<double>(bytes_done) / seconds;
    line += ", " + ByteSize(static_cast<uint64_t>(rate)) + "/s, " +
            Duration(static_cast<double>(bytes - bytes_done) / rate) + " left";
  }
  return line;
}

void TransferProgress::Expect(int files, uint64_t bytes) {
  std::lock_guard<std::mutex> hold(lock_);
  // Empty work neither starts the clock nor draws anything.
  if (files == 0 && bytes == 0) return;
  if (started_ms_ < 0) started_ms_ = platform::MonotonicMillis();
  files_ += files;
  bytes_ += bytes;
  DrawLocked(true);
}

void TransferProgress::Done(int files, uint64_t bytes) {
  std::lock_guard<std::mutex> hold(lock_);
  files_done_ += files;
  bytes_done_ += bytes;
  DrawLocked(false);
}

void TransferProgress::End() {
  std::lock_guard<std::mutex> hold(lock_);
  if (drawing_) ClearProgressLine();
  drawing_ = false;
}

void TransferProgress::DrawLocked(bool now) {
  if (!shown_ || bytes_ == 0) return;
  int64_t at = platform::MonotonicMillis();
  // Done draws at most once per ProgressRedrawMs, while Expect passes now and draws every time,
  // unless no bytes are expected yet.
  if (!now && drawn_ms_ >= 0 && at - drawn_ms_ < ProgressRedrawMs) return;
  drawn_ms_ = at;
  drawing_ = true;
  ShowProgressLine(
      Line(files_done_, files_, bytes_done_, bytes_, static_cast<double>(at - started_ms_) / 1000));
}

}  // namespace kelvra::client

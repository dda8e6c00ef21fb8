// The progress of a pass that moves data: how many files and bytes it has
// to send or write, how many are done, the rate and the time left, drawn as
// one line redrawn in place on a terminal (client/report.h), at most every
// ProgressRedrawMs. Where standard output is not a terminal nothing is
// drawn: the pass's summary line says what happened.
//
// Bytes count once whichever way they are done: uploaded, found on the
// server already, downloaded, or copied from a local file holding the same
// chunk. Thread-safe: the upload threads count their chunks as they go.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace kelvra::client {

inline constexpr int64_t ProgressRedrawMs = 200;

class TransferProgress {
 public:
  // `shown`: draw the line (standard output is a terminal).
  explicit TransferProgress(bool shown) : shown_(shown) {}
  ~TransferProgress() { End(); }
  TransferProgress(const TransferProgress&) = delete;
  TransferProgress& operator=(const TransferProgress&) = delete;

  // Adds work to the totals; the first work starts the clock and the line.
  void Expect(int files, uint64_t bytes);
  // Counts work done.
  void Done(int files, uint64_t bytes);
  // Removes the line (the summary follows).
  void End();

  // The line for these figures, `seconds` after the work started.
  static std::string Line(int files_done, int files, uint64_t bytes_done, uint64_t bytes,
                          double seconds);

 private:
  void DrawLocked(bool now);

  const bool shown_;
  std::mutex lock_;
  int files_ = 0;
  int files_done_ = 0;
  uint64_t bytes_ = 0;
  uint64_t bytes_done_ = 0;
  int64_t started_ms_ = -1;
  int64_t drawn_ms_ = -1;
  bool drawing_ = false;
};

// "512 B", "3.4 KiB", "120.0 MiB", "1.5 GiB".
std::string ByteSize(uint64_t bytes);
// "less than a second", "45 s", "3 min 10 s", "2 h 5 min".
std::string Duration(double seconds);

}  // namespace kelvra::client

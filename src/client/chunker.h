// Content-defined chunking: where a file is cut into the chunks that are
// hashed, uploaded and stored once each.
//
// Cut points come from the bytes themselves (a gear rolling hash over the
// last 64 bytes, FastCDC with normalised chunking), not from offsets, so an
// insertion or deletion changes only the chunk it falls in (and at most the
// next one); every later chunk keeps its bytes and its hash and need not
// be sent again. A chunk holds MinChunkBytes to MaxChunkBytes, about
// AverageChunkBytes on random data; only a file's last chunk may be
// shorter than the minimum, and an empty file has no chunks.
//
// The cut points are part of the stored data's identity across devices:
// changing the gear table, the masks or the limits makes every device
// upload its files anew. Pure functions; a ChunkStream belongs to one
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvra::client {

inline constexpr size_t MinChunkBytes = 256 * 1024;
inline constexpr size_t AverageChunkBytes = 1024 * 1024;
inline constexpr size_t MaxChunkBytes = 4 * 1024 * 1024;

// The length of the chunk that starts at `data`, given `size` bytes of what
// follows (all of the rest of the file, or at least MaxChunkBytes of it).
// 0 only when `size` is 0.
size_t NextChunkLength(const unsigned char* data, size_t size);

// The lengths of the chunks of `bytes`, in order.
std::vector<size_t> ChunkLengths(std::string_view bytes);

// Cuts bytes that arrive in pieces: Add each piece in order, then Finish.
// Each complete chunk is handed to `on_chunk(std::string_view)` as soon as
// it is known, in order; at most MaxChunkBytes plus one piece are held.
class ChunkStream {
 public:
  template <typename OnChunk>
  void Add(std::string_view piece, OnChunk&& on_chunk) {
    pending_.append(piece);
    while (pending_.size() - start_ >= MaxChunkBytes) Cut(on_chunk);
    Compact();
  }
  template <typename OnChunk>
  void Finish(OnChunk&& on_chunk) {
    while (pending_.size() > start_) Cut(on_chunk);
    pending_.clear();
    start_ = 0;
  }

 private:
  template <typename OnChunk>
  void Cut(OnChunk& on_chunk) {
    auto* data = reinterpret_cast<const unsigned char*>(pending_.data()) + start_;
    size_t length = NextChunkLength(data, pending_.size() - start_);
    on_chunk(std::string_view(pending_).substr(start_, length));
    start_ += length;
  }
  // Drops the bytes already handed out, once they are the larger part.
  void Compact() {
    if (start_ > 0 && start_ >= pending_.size() - start_) {
      pending_.erase(0, start_);
      start_ = 0;
    }
  }

  std::string pending_;
  size_t start_ = 0;
};

}  // namespace kelvra::client

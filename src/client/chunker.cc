#include "client/chunker.h"

#include <array>

namespace kelvra::client {

namespace {

// 256 fixed pseudo-random 64-bit values (splitmix64 from a fixed seed),
// one per byte value: the gear hash adds the value of each byte.
constexpr std::array<uint64_t, 256> MakeGearTable() {
  std::array<uint64_t, 256> table{};
  uint64_t state = 0x6b656c7672612d63;  // a fixed seed: cut points must never change
  for (uint64_t& value : table) {
    state += 0x9e3779b97f4a7c15;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    value = z ^ (z >> 31);
  }
  return table;
}
constexpr std::array<uint64_t, 256> Gear = MakeGearTable();

// The hash shifts left one bit per byte, so its top bits depend on the last
// 64 bytes: the masks take the top bits. Before the average length a cut
// needs 22 zero bits (rarer than 1 in 2^20), after it 18 (more frequent):
// normalised chunking, which keeps chunk lengths near the average.
constexpr uint64_t TopBits(int count) { return ~uint64_t{0} << (64 - count); }
constexpr uint64_t HardMask = TopBits(22);
constexpr uint64_t EasyMask = TopBits(18);

}  // namespace

size_t NextChunkLength(const unsigned char* data, size_t size) {
  size_t end = size < MaxChunkBytes ? size : MaxChunkBytes;
  if (end <= MinChunkBytes) return end;
  size_t normal = end < AverageChunkBytes ? end : AverageChunkBytes;
  uint64_t hash = 0;
  size_t i = MinChunkBytes;
  for (; i < normal; ++i) {
    hash = (hash << 1) + Gear[data[i]];
    if ((hash & HardMask) == 0) return i + 1;
  }
  for (; i < end; ++i) {
    hash = (hash << 1) + Gear[data[i]];
    if ((hash & EasyMask) == 0) return i + 1;
  }
  return end;
}

std::vector<size_t> ChunkLengths(std::string_view bytes) {
  std::vector<size_t> lengths;
  auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  for (size_t at = 0; at < bytes.size();) {
    size_t length = NextChunkLength(data + at, bytes.size() - at);
    lengths.push_back(length);
    at += length;
  }
  return lengths;
}

}  // namespace kelvra::client

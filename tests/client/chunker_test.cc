// The content-defined chunker: limits, empty input, pieces, and that an
// edit disturbs at most the chunk it falls in and the next.
#include "client/chunker.h"

#include <gtest/gtest.h>

#include <numeric>
#include <set>
#include <string>

#include "client_fixture.h"
#include "common/sha256.h"

namespace kelvra::test {
namespace {

using client::AverageChunkBytes;
using client::ChunkLengths;
using client::ChunkStream;
using client::MaxChunkBytes;
using client::MinChunkBytes;

// Hashes each chunk in order by walking an offset through the lengths, so equal hashes in two
// inputs mean equal chunk bytes.
std::vector<std::string> ChunkHashes(const std::string& bytes) {
  std::vector<std::string> hashes;
  size_t at = 0;
  for (size_t length : ChunkLengths(bytes)) {
    hashes.push_back(Sha256Hex(std::string_view(bytes).substr(at, length)));
    at += length;
  }
  return hashes;
}

TEST(Chunker, EmptyInputHasNoChunks) {
  EXPECT_TRUE(ChunkLengths("").empty());
  ChunkStream stream;
  int chunks = 0;
  // An empty piece followed by Finish must emit no chunk at all, not one empty chunk.
  stream.Add("", [&](std::string_view) { ++chunks; });
  stream.Finish([&](std::string_view) { ++chunks; });
  EXPECT_EQ(chunks, 0);
}

TEST(Chunker, ChunksStayWithinTheLimitsAndCoverEveryByte) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"random", RandomBytes(12 << 20, 1)},
      {"zeros: no content cut points", std::string(9 << 20, '\0')},
      {"one byte", "x"},
      {"just under the minimum", RandomBytes(MinChunkBytes - 1, 2)},
      {"just over the maximum", RandomBytes(MaxChunkBytes + 1, 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<size_t> lengths = ChunkLengths(c.bytes);
    ASSERT_FALSE(lengths.empty());
    // The lengths must add up to the input size, so no byte is dropped or repeated.
    EXPECT_EQ(std::accumulate(lengths.begin(), lengths.end(), size_t{0}), c.bytes.size());
    for (size_t i = 0; i < lengths.size(); ++i) {
      EXPECT_LE(lengths[i], MaxChunkBytes);
      // Only the last chunk, the input's tail, may be shorter than the minimum, as in the one-byte
      // case.
      if (i + 1 < lengths.size()) {
        EXPECT_GE(lengths[i], MinChunkBytes);
      }
    }
  }
}

TEST(Chunker, AverageChunkIsNearTheTarget) {
  std::vector<size_t> lengths = ChunkLengths(RandomBytes(24 << 20, 4));
  double mean = static_cast<double>(24 << 20) / static_cast<double>(lengths.size());
  // Passes for any mean within a factor of two of AverageChunkBytes either way.
  EXPECT_GT(mean, AverageChunkBytes / 2.0);
  EXPECT_LT(mean, AverageChunkBytes * 2.0);
}

TEST(Chunker, PiecesOfAnySizeCutLikeTheWhole) {
  std::string bytes = RandomBytes(10 << 20, 5);
  std::vector<size_t> whole = ChunkLengths(bytes);
  // The cuts must not depend on how the input is split. 777777 matches no power of two,
  // bytes.size() sends everything in one piece, and substr shortens the final piece.
  for (size_t piece : {size_t{1} << 20, size_t{777777}, size_t{5} << 20, bytes.size()}) {
    ChunkStream stream;
    std::vector<size_t> lengths;
    auto take = [&](std::string_view chunk) { lengths.push_back(chunk.size()); };
    for (size_t at = 0; at < bytes.size(); at += piece) {
      stream.Add(std::string_view(bytes).substr(at, piece), take);
    }
    // Finish's chunks count too, so the comparison covers the tail of the input.
    stream.Finish(take);
    EXPECT_EQ(lengths, whole) << "pieces of " << piece;
  }
}

TEST(Chunker, AnEditChangesAtMostTwoChunks) {
  const std::string original = RandomBytes(16 << 20, 6);
  std::vector<std::string> before = ChunkHashes(original);
  std::set<std::string> known(before.begin(), before.end());
  std::vector<size_t> cuts = ChunkLengths(original);
  // The first chunk's length is the offset of the first cut point, which two cases insert at and
  // just before.
  size_t first_cut = cuts[0];
  struct Case {
    const char* name;
    size_t at;
    int kind;  // 0 insert a byte, 1 delete a byte, 2 overwrite a byte
  };
  const Case cases[] = {
      {"insert in the middle", original.size() / 2, 0},
      {"insert at the start", 0, 0},
      {"insert at the end", original.size(), 0},
      {"insert right at a cut point", first_cut, 0},
      {"insert just before a cut point", first_cut - 1, 0},
      {"delete in the middle", original.size() / 2 + 12345, 1},
      {"overwrite in the middle", original.size() / 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string edited = original;
    if (c.kind == 0) edited.insert(c.at, 1, '!');
    if (c.kind == 1) edited.erase(c.at, 1);
    // XOR with the nonzero 0x5a always changes the byte.
    if (c.kind == 2) edited[c.at] = static_cast<char>(edited[c.at] ^ 0x5a);
    int fresh = 0;
    // A chunk is fresh when its hash appears nowhere among the original chunks.
    for (const std::string& hash : ChunkHashes(edited)) fresh += known.count(hash) ? 0 : 1;
    EXPECT_GE(fresh, 1);
    // At most the chunk holding the edit and, when the edit moves its cut, the next one may be
    // new.
    EXPECT_LE(fresh, 2);
  }
}

}  // namespace
}  // namespace kelvra::test

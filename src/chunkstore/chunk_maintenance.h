// Keeping the chunk store tidy and sound, for the admin tool: garbage
// collection of chunks no file references, and verification (with repair)
// of every chunk file against its name, its size and its row.
//
// A chunk is removed in one write transaction that first makes sure it may
// go (still unreferenced; still broken), then deletes its row and its file.
// Uploads record a chunk in a write transaction that looks at its file
// again, and pushes decide what they need in theirs, so no interleaving of
// uploads, pushes and removals loses a chunk a file references or leaves a
// row without its file, whichever process (server or admin tool) runs them.
// A chunk removed by mistake is asked for again by the next push that needs
// it (its row is gone).
//
// Runs in whichever process has relay.db open (DbOpen); not meant to run
// twice at once (the admin tool holds a maintenance lock). Failures are
// reported in the results.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvra {

struct ChunkSummary {
  std::string sha256;
  int64_t size = 0;
};

struct GarbageReport {
  std::vector<ChunkSummary> removed;  // or, in a dry run, what would be
  int64_t bytes = 0;
  int64_t waiting = 0;  // unreferenced, but for less than the grace period
  bool ok = true;       // false: the database could not be read or written
};

// Notes every chunk found without references (the first time counts), then
// removes those unreferenced for at least `grace_ms`. A dry run notes but
// removes nothing, so that a later run counts the grace from this look.
GarbageReport CollectGarbage(int64_t grace_ms, bool dry_run);

enum class ChunkProblem {
  WrongContent,    // the file's SHA-256 is not its name
  WrongSize,       // the file's size is not the row's
  RowWithoutFile,  // recorded, but no file
  FileWithoutRow,  // a chunk file nobody recorded (or one being recorded)
  TempFile,        // a temp file of an upload (live, or left by one that died)
  StrayEntry,      // anything else in the chunk directory
};

struct ChunkFinding {
  ChunkProblem problem;
  std::string name;  // the chunk's hash, or the entry's name
  bool repaired = false;
};

struct VerifyReport {
  std::vector<ChunkFinding> findings;
  int64_t checked = 0;  // chunk files hashed
  bool ok = true;
};

// Hashes every chunk file and compares the store with its rows. With
// `repair`, removes what is broken so that the next push asks for it
// again: a wrong file and its row, a row without its file, a file without a
// row, and temp files no live upload holds.
VerifyReport VerifyChunkStore(bool repair);

const char* ChunkProblemName(ChunkProblem problem);

}  // namespace kelvra

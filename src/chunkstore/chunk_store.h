// The chunk store: one file per distinct chunk in DataDir/chunks, named by
// the chunk's SHA-256 (64 lower-case hex digits) + ".bin", holding exactly
// the chunk's bytes. A `chunks` row exists only for a chunk whose file is
// complete and flushed to disk.
//
// Upload verifies size and hash and writes a temp file of its own (unique
// per request, locked while written) and flushes it; for a large chunk the
// write runs on a second thread while the hash is computed. Only a chunk
// whose hash matched is renamed into place, then the directory is flushed,
// then the row written, in a write transaction that looks at the file again
// (anything that removes chunk files does so in a write transaction too, so
// a row never outlives its file). A mismatch or any failure leaves neither a row nor
// a temp file; a failure replies "io". Download streams the file
// with the kernel's zero-copy path and accepts only well-formed hashes, so
// a query can never name a file outside the store.
//
// Thread-safe; the file steps take no lock (renames are atomic), the row
// insert takes DbLock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fs.h"
#include "wire/reply_document.h"

namespace kelvra {

inline constexpr int64_t MaxChunkBytes = 8388608;  // 8 MiB

std::string ChunkDirectory();
std::string ChunkPath(std::string_view sha256);

// PUT /api/chunk.php?sha256=..&size=..: the chunk `body`, declared to be
// `size` bytes with the SHA-256 `sha256`. A chunk that would take the free
// space of its file system below DiskReserveBytes (common/process_state.h)
// is refused with "io" before anything is written.
ReplyDocument HandleChunkUpload(std::string_view sha256, int64_t size, std::string_view body);

// How uploads ended since start (for the metrics); relaxed counters.
enum class UploadOutcome { Ok, Invalid, SizeMismatch, HashMismatch, Io, Count };
uint64_t UploadOutcomeCount(UploadOutcome outcome);
// The upload's checks that need no body, in the same order: the refusal
// ("invalid", "size_mismatch" for a body length other than the size,
// "hash_mismatch" for a hash that cannot be a digest), or nothing when the
// body may come. `body_length` is -1 when it is not known yet (a chunked
// body); the size is then the body's limit. A refusal counts as an upload
// outcome.
std::optional<ReplyDocument> CheckUploadHead(std::string_view sha256, int64_t size,
                                             int64_t body_length);

// GET /api/chunk.php?sha256=..: the stored chunk file, open for streaming,
// or a closed file when there is none ("not_found"). A chunk whose row
// outlived its file (a disk fault, an operator) is forgotten then: its row
// goes, so the next push that references it asks for it again.
platform::ReadableFile OpenStoredChunk(std::string_view sha256);

// The size of the chunk file of a well-formed hash, or -1 when there is no
// such regular file. One stat; no lock.
int64_t StoredChunkFileSize(std::string_view sha256);
// Removes the chunk's row when its file is gone or of another size than
// the row says: the next push that references the chunk then lists it in
// needChunks, and its upload stores it again. Looks at the file while
// holding the database's write lock, so an upload that is just recording
// the chunk (its file already in place) is never undone. Runs inside the
// caller's transaction or in one of its own. True when the chunk was lost
// (its row is gone now), false when it is stored or could not be checked.
bool ForgetChunkIfLost(std::string_view sha256);

// Removes temp files left by uploads of processes that died mid-write.
// Files still locked by a live upload (of this or another process sharing
// the data directory) are left alone. Returns how many were removed.
int RemoveStaleTempFiles();

}  // namespace kelvra

/*
 * Builds the public status reply from the stored counts, the time HandOutServerTime gives and the
 * server version. Its members are set in byte order of their names.
 */
#include "status/status_api.h"

#include "common/clock.h"
#include "common/process_state.h"
#include "db/stamp_clock.h"
#include "status/status_counts.h"

namespace kelvra {

ReplyDocument HandleStatusDocument() {
  StatusCounts counts = ReadStatusCounts();
  ReplyDocument reply = ReplyDocument::object();
  reply["chunkBytes"] = counts.chunk_bytes;
  reply["chunks"] = counts.chunks;
  reply["files"] = counts.files;
  reply["ok"] = true;
  reply["serverTime"] = HandOutServerTime();
  reply["users"] = counts.users;
  reply["version"] = ServerVersion;
  return reply;
}

}  // namespace kelvra

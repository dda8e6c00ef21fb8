/*
 * Builds the {"err","ok":false} refusal and serialises replies compactly (indent -1) as raw UTF-8,
 * replacing invalid bytes instead of throwing.
 */
#include "wire/reply_document.h"

namespace kelvra {

ReplyDocument FailureReply(std::string_view error_word) {
  ReplyDocument reply = ReplyDocument::object();
  reply["err"] = error_word;
  reply["ok"] = false;
  return reply;
}

std::string SerializeReply(const ReplyDocument& reply) {
  return reply.dump(-1, ' ', false, ReplyDocument::error_handler_t::replace);
}

}  // namespace kelvra

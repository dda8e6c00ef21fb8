// ReplyDocument: the JSON object every API route answers with.
//
// Its members serialise in ascending byte order of their names (nlohmann's
// default object is a sorted map), compactly, with raw UTF-8; a string
// holding invalid UTF-8 (which only a database edited by hand could supply)
// has those bytes replaced by U+FFFD rather than failing the reply. A
// refusal is {"err":word,"ok":false}. Pure functions, thread-safe.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kelvra {

using ReplyDocument = nlohmann::json;

// {"err":word,"ok":false}
ReplyDocument FailureReply(std::string_view error_word);

std::string SerializeReply(const ReplyDocument& reply);

}  // namespace kelvra

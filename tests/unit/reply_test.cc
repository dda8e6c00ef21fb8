/*
 * Checks the exact bytes the reply builders produce: JSON bodies with sorted members and escaped
 * text, and the HTTP heads that frame JSON, HTML and octet-stream replies.
 */
#include <gtest/gtest.h>

#include "api/routes.h"
#include "http/response.h"

namespace kelvra {
namespace {

TEST(Reply, FailureReplyFraming) {
  // The body is 33 bytes: {, "err" (5), :, "unauthorized" (14), a comma, "ok" (4), :, false (5)
  // and }.
  EXPECT_EQ(JsonResponse(FailureReply("unauthorized"), 401),
            "HTTP/1.1 401 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
            "Content-Length: 33\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n"
            "{\"err\":\"unauthorized\",\"ok\":false}");
}

// Members come out sorted by bytes, not insertion order: "chunkBytes" precedes "chunks" because
// 'B' (0x42) sorts below 's'.
TEST(Reply, MembersSerialiseInByteOrderOfNames) {
  ReplyDocument reply = ReplyDocument::object();
  reply["ok"] = true;
  reply["token"] = "t";
  reply["serverTime"] = 5;
  reply["chunks"] = 1;
  reply["chunkBytes"] = 2;
  EXPECT_EQ(SerializeReply(reply),
            R"({"chunkBytes":2,"chunks":1,"ok":true,"serverTime":5,"token":"t"})");
}

// Non-ASCII and "/" pass unchanged, while control bytes, quotes, backslashes and newlines are
// escaped.
TEST(Reply, TextIsRawUtf8AndLengthCountsBytes) {
  ReplyDocument reply = ReplyDocument::object();
  reply["name"] = "设备/\x01\"\\\n";
  std::string body = SerializeReply(reply);
  EXPECT_EQ(body, "{\"name\":\"设备/\\u0001\\\"\\\\\\n\"}");
  std::string response = JsonResponse(reply, 200);
  EXPECT_NE(response.find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
            std::string::npos);
}

TEST(Reply, InvalidUtf8IsReplacedNotFatal) {
  ReplyDocument reply = ReplyDocument::object();
  // 0xFF cannot start a UTF-8 sequence and becomes U+FFFD (EF BF BD).
  reply["path"] = std::string(
      "a\xff"
      "b");
  EXPECT_EQ(SerializeReply(reply),
            "{\"path\":\"a\xEF\xBF\xBD"
            "b\"}");
}

TEST(Reply, OtherFramings) {
  // "é" takes two bytes, so the length is 9, not 8.
  EXPECT_EQ(HtmlResponse("<p>é</p>"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 9\r\n"
            "Connection: close\r\n\r\n<p>é</p>");
  EXPECT_EQ(OctetStreamHead(65537),
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 65537"
            "\r\nConnection: close\r\n\r\n");
}

}  // namespace
}  // namespace kelvra

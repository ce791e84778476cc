/*
 * Holds ResponseHead to Beast's serializer as the reference. Each accepted response is written
 * both ways, with the connection kept and closed, and the texts must match byte for byte.
 * Responses that ResponseHead declines must give an empty optional, which tells the caller to use
 * Beast instead.
 */
#include "internal/platform/http/response_head.hpp"

#include <sstream>

#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

namespace tw::http {
namespace {

namespace bhttp = boost::beast::http;

// The message as the server builds it for Beast's serializer, written by Beast.
std::string ByBeast(const Response& res, bool keepAlive) {
  bhttp::response<bhttp::string_body> out;
  out.result(static_cast<unsigned>(res.status));
  out.version(11);
  // insert keeps fields whose names differ only in case, such as X-A and x-a, as separate lines;
  // set would replace the first.
  for (const auto& [name, value] : res.headers.All()) out.insert(name, value);
  out.body() = res.body;
  // Content-Length is computed from the body, so the body must be assigned before this call.
  out.prepare_payload();
  // Under HTTP/1.1 true adds no Connection field and false adds "close". Called last, it puts that
  // field after Content-Length, where ResponseHead writes it.
  out.keep_alive(keepAlive);
  std::ostringstream os;
  os << out;
  return os.str();
}

Response Make(int status, std::vector<Headers::Field> fields, std::string body) {
  Response res;
  res.status = status;
  for (auto& [name, value] : fields) res.headers.Add(std::move(name), std::move(value));
  res.body = std::move(body);
  return res;
}

TEST(ResponseHead, WritesTheBytesBeastWrites) {
  const std::vector<Response> cases = {
      Make(200, {{"Content-Type", "application/json"}, {"Vary", "Origin"}}, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"0x1\"}\n"),
      Make(200, {}, ""),
      Make(404, {{"Content-Type", "text/plain; charset=UTF-8"}}, "not found"),
      Make(503, {{"X-A", "1"}, {"x-a", "2"}, {"Vary", "Origin"}}, "busy"),
      Make(299, {{"Content-Type", "text/plain"}}, "unknown code"),
      Make(418, {{"Access-Control-Allow-Origin", "*"}, {"Access-Control-Expose-Headers", "X-Request-Id, X-B"}}, "tea"),
      Make(200, {{"Empty", ""}}, std::string(100'000, 'x')),
      Make(200, {{"X-Padded", "  a b  "}, {"X-Tab", "\tv"}}, "pad"),
      Make(200, {{"X-Broken", "a\r\nX-Injected: 1"}}, "crlf"),
  };
  for (const auto& res : cases) {
    for (bool keepAlive : {true, false}) {
      SCOPED_TRACE(std::to_string(res.status) + (keepAlive ? " kept" : " closed") + ", body " + std::to_string(res.body.size()));
      auto head = ResponseHead(res, keepAlive);
      ASSERT_TRUE(head.has_value());
      // ResponseHead returns only the head, so the body is appended before comparing with Beast's
      // full message.
      EXPECT_EQ(*head + res.body, ByBeast(res, keepAlive));
    }
  }
}

// What the framing decides, or Beast would refuse, is left to Beast.
TEST(ResponseHead, LeavesToBeastWhatItDoesNotWrite) {
  // The lower-case content-length shows that names are matched without regard to case. The big
  // name and value are 65536 bytes, exactly the first size declined; 65535 would still be
  // accepted.
  const std::vector<std::pair<std::string, Response>> cases = {
      {"a Content-Length of the handler's", Make(200, {{"content-length", "3"}}, "abc")},
      {"Transfer-Encoding", Make(200, {{"Transfer-Encoding", "gzip"}}, "abc")},
      {"Connection", Make(200, {{"Connection", "upgrade"}}, "abc")},
      {"204", Make(204, {}, "")},
      {"304", Make(304, {}, "")},
      {"1xx", Make(101, {}, "")},
      {"a status past 999", Make(1000, {}, "")},
      {"a value of 64 KiB", Make(200, {{"X-Big", std::string(64 << 10, 'v')}}, "")},
      {"a name of 64 KiB", Make(200, {{std::string(64 << 10, 'n'), "v"}}, "")},
  };
  for (const auto& [what, res] : cases) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(ResponseHead(res, true).has_value());
  }
}

}  // namespace
}  // namespace tw::http

/*
 * Checks that a request body's string is allocated for the bytes received, not for the size that a
 * Content-Length or chunk line announces.
 */
#include "internal/platform/http/request_reader.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace tw::http {
namespace {

// A body's room grows with the bytes that came, not with what the head or a chunk declares.
TEST(RequestReaderTest, ABodyGrowsAsItsBytesCome) {
  struct Case {
    std::string name;
    std::string raw;  // what came so far
    RequestReader::Step want;
    size_t bodyBytes;
  };
  const std::string part(50, 'b');
  const std::vector<Case> cases = {
      {"a head declaring 10 MiB, then 50 bytes", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10485760\r\n\r\n" + part,
       RequestReader::Step::kNeedMore, 50},
      {"a chunk declaring 10 MiB, then 50 bytes",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\na00000\r\n" + part, RequestReader::Step::kNeedMore, 50},
      {"a declared 50 bytes, all come", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\n" + part,
       RequestReader::Step::kDone, 50},
  };
  for (const auto& c : cases) {
    // The 32 MiB body limit is above the declared 10 MiB, so the declaration alone does not get
    // the request refused.
    RequestReader reader(64 << 10, 32 << 20);
    reader.Next();
    auto room = reader.Prepare();
    // The whole text is copied as a single read, so the room must hold it all; both Parse calls
    // below then work on those bytes.
    ASSERT_GE(room.size(), c.raw.size()) << c.name;
    std::memcpy(room.data(), c.raw.data(), c.raw.size());
    reader.Commit(c.raw.size());
    auto step = reader.Parse();
    ASSERT_EQ(step, RequestReader::Step::kHeader) << c.name;
    step = reader.Parse();
    EXPECT_EQ(step, c.want) << c.name;
    const std::string& body = reader.Get().body;
    EXPECT_EQ(body, part.substr(0, c.bodyBytes)) << c.name;
    // Room reserved from the declaration would be at least 10485760 bytes (a00000 in hex), far
    // over this bound.
    EXPECT_LE(body.capacity(), size_t{64} << 10) << c.name;
  }
}

}  // namespace
}  // namespace tw::http

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "internal/platform/http/request_reader.hpp"

namespace tw::http {
namespace {

// Feeds text to the reader one read at a time, as a connection does; the step it ends on.
RequestReader::Step Feed(RequestReader& reader, const std::string& text) {
  size_t at = 0;
  for (;;) {
    auto step = reader.Parse();
    if (step != RequestReader::Step::kNeedMore && step != RequestReader::Step::kHeader) return step;
    if (step == RequestReader::Step::kHeader) continue;
    if (at == text.size()) return step;
    auto room = reader.Prepare();
    const size_t n = std::min(room.size(), text.size() - at);
    std::memcpy(room.data(), text.data() + at, n);
    reader.Commit(n);
    at += n;
  }
}

// A keep-alive connection that waits for its next request holds a few KiB for the read that
// waits, not the 64 KiB room that the last request's reads took.
TEST(RequestReaderBufferTest, AnIdleReaderGivesBackItsReadRoom) {
  RequestReader reader(64 << 10, 1 << 20);
  const std::string body(200 << 10, 'b');
  reader.Next();
  ASSERT_EQ(Feed(reader, "POST / HTTP/1.1\r\nHost: node\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body),
            RequestReader::Step::kDone);
  EXPECT_GE(reader.BufferCapacity(), size_t{64 << 10});
  Request req;
  reader.TakeRequest(req);
  EXPECT_EQ(req.body.size(), body.size());

  reader.Next();
  (void)reader.Prepare();  // the read that waits for the next request
  EXPECT_LE(reader.BufferCapacity(), size_t{8 << 10});
  // The next request is read as before.
  ASSERT_EQ(Feed(reader, "GET /x HTTP/1.1\r\nHost: node\r\n\r\n"), RequestReader::Step::kDone);
  reader.TakeRequest(req);
  EXPECT_EQ(req.target, "/x");
}

}  // namespace
}  // namespace tw::http

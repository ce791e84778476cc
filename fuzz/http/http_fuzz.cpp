// The HTTP server's request reading on arbitrary bytes, as a connection delivers them: the
// input arrives over an in-memory stream in reads of sizes the input chooses, requests follow
// each other on one connection (pipelined, chunked with trailers), and the reader answers each
// with a request, a refusal (400, 413, 431) or a close. It never crashes, never lets a parser
// exception out, and keeps what it buffers within the head limit and one read.
//
// Input: byte 0 picks the limits, byte 1 the read size; the rest is the connection's bytes.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "internal/platform/http/request_reader.hpp"

namespace {

// A peer that sends `data` in reads of at most `readSize` bytes, then ends its side.
class MemoryStream {
 public:
  MemoryStream(std::span<const uint8_t> data, size_t readSize) : data_(data), readSize_(readSize) {}
  // Bytes copied into buf; 0 at the end.
  size_t ReadSome(boost::asio::mutable_buffer buf) {
    size_t n = std::min({buf.size(), readSize_, data_.size()});
    if (n > 0) std::memcpy(buf.data(), data_.data(), n);
    data_ = data_.subspan(n);
    return n;
  }

 private:
  std::span<const uint8_t> data_;
  size_t readSize_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tw::http::RequestReader;
  using Step = RequestReader::Step;
  if (size < 2) return 0;
  const size_t maxHeader = (data[0] & 1) ? 256 : 4096;
  const size_t maxBody = (data[0] & 2) ? 64 : 1 << 16;
  const size_t readSize = 1 + data[1] % 97;
  MemoryStream stream(std::span<const uint8_t>(data + 2, size - 2), readSize);

  RequestReader reader(maxHeader, maxBody);
  for (int requests = 0; requests < 64; ++requests) {
    reader.Next();
    bool head = false;
    Step step;
    for (;;) {
      step = reader.Parse();
      if (step == Step::kNeedMore) {
        auto buf = reader.Prepare();
        if (buf.size() == 0) std::abort();  // the reader must always leave room to read into
        size_t n = stream.ReadSome(buf);
        reader.Commit(n);
        if (n == 0) {
          step = reader.Eof();
          break;
        }
        continue;
      }
      if (step == Step::kHeader) {
        if (head) std::abort();  // one head per request
        head = true;
        continue;
      }
      break;
    }
    if (step == Step::kRefused) {
      int s = reader.Status();
      if (s != 0 && s != 400 && s != 413 && s != 431) std::abort();
      return 0;
    }
    if (step != Step::kDone) std::abort();
    tw::http::Request req;
    reader.TakeRequest(req);
    if (req.body.size() > maxBody) std::abort();
    size_t hosts = req.headers.Values("Host").size();
    if (req.versionMajor * 10 + req.versionMinor >= 11 && hosts != 1) std::abort();
    if (hosts > 1) std::abort();
  }
  return 0;
}

#pragma once

// The server's reading of requests from the bytes of one connection, apart from any socket so
// that it can be driven by any stream (the server's sessions, the fuzz target):
//
//   reader.Next();                           // a request begins
//   for (;;) {
//     auto step = reader.Parse();
//     if (step == RequestReader::Step::kNeedMore) { n = read(reader.Prepare()); reader.Commit(n); continue; }
//     ...                                    // kHeader, then kDone, or kRefused with Status()
//   }
//
// Bounds: the request line and header block, and the chunked trailer with them, within
// maxHeaderBytes (431); the body within maxBodyBytes (413); what it buffers within the head
// limit plus one read. RFC 9112 framing: exactly one Host (HTTP/1.1), and a Transfer-Encoding
// whose last coding is chunked, else 400. No exception of the parser leaves it (400).
//
// Beast headers: include only in the server's own sources.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "internal/platform/http/http.hpp"

namespace tw::http {

class RequestReader {
 public:
  using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;

  enum class Step {
    kNeedMore,  // read more (Prepare, Commit) and parse again
    kHeader,    // the head is read and passed the checks; parse on for the body
    kDone,      // the whole request is read
    kRefused,   // the request cannot be served: answer Status() (0: just close)
  };

  RequestReader(size_t maxHeaderBytes, size_t maxBodyBytes);
  RequestReader(const RequestReader&) = delete;  // the parser calls back into it
  RequestReader& operator=(const RequestReader&) = delete;

  // Starts the next request; bytes already received (pipelined) stay.
  void Next();
  Step Parse();
  // Room for the next read; never empty while Parse asks for more.
  boost::asio::mutable_buffer Prepare();
  void Commit(size_t n) { buffer_.commit(n); }
  // The peer ended its side.
  Step Eof();

  int Status() const { return status_; }
  // Some bytes of the current request have come.
  bool Started() const { return parser_ && parser_->got_some(); }
  // Bytes have come that no request has taken yet (a pipelined request).
  bool Buffered() const { return buffer_.size() > 0; }
  Parser& Get() { return *parser_; }
  // The head's fields, taken when the head was read: the parser adds a chunked trailer's
  // fields to the message's, and they are no headers.
  Headers TakeHeaders() { return std::move(headers_); }
  // Lets go of the parser and the buffered bytes, and of the memory they held.
  void Release();

 private:
  Step Refuse(int status);
  int CheckHead();
  std::optional<size_t> MeasureChunkLine(std::string_view left) const;

  size_t maxHeaderBytes_;
  size_t maxBodyBytes_;
  boost::beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  // The sum of the chunk sizes seen so far; the body holds that much once a chunk is read.
  uint64_t declared_ = 0;
  std::function<void(uint64_t, boost::beast::string_view, boost::system::error_code&)> onChunkHeader_;
  bool inBody_ = false;
  size_t headBytes_ = 0;
  Headers headers_;
  int status_ = 0;
};

}  // namespace tw::http

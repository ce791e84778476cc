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
#include <boost/beast/http/basic_parser.hpp>

#include "internal/platform/http/http.hpp"

namespace tw::http {

// Beast's request parser calling back into the parts of a Request: the head's fields go
// straight into Headers (a chunked trailer's are dropped), as a copy through Beast's field
// store costs more than the parse. Fields that store would not hold (64 KiB or more) fail as
// they did there.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;

  std::string method;
  std::string target;
  unsigned version = 0;   // 11 for HTTP/1.1
  Headers headers;        // the head's
  std::string body;
  uint64_t declared = 0;  // the sum of the chunk sizes seen so far
  size_t hosts = 0;       // Host fields
  bool hasTE = false;     // a Transfer-Encoding field came
  std::string codings;    // the Transfer-Encoding values, joined by commas

 private:
  void on_request_impl(boost::beast::http::verb, string_view methodText, string_view targetText, int v,
                       error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field name, string_view nameText, string_view value, error_code& ec) override;
  void on_header_impl(error_code&) override { inTrailer_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override;
  size_t on_body_impl(string_view data, error_code&) override;
  void on_chunk_header_impl(std::uint64_t size, string_view, error_code&) override { declared += size; }
  size_t on_chunk_body_impl(std::uint64_t, string_view data, error_code&) override;
  void on_finish_impl(error_code&) override {}

  bool inTrailer_ = false;
  uint64_t declaredLength_ = 0;  // the Content-Length, 0 when none
};

class RequestReader {
 public:
  using Parser = RequestParser;

  enum class Step {
    kNeedMore,  // read more (Prepare, Commit) and parse again
    kHeader,    // the head is read and passed the checks; parse on for the body
    kDone,      // the whole request is read
    kRefused,   // the request cannot be served: answer Status() (0: just close)
  };

  RequestReader(size_t maxHeaderBytes, size_t maxBodyBytes);
  RequestReader(const RequestReader&) = delete;  // the parser calls back into it
  RequestReader& operator=(const RequestReader&) = delete;

  // Starts the next request; bytes already received (pipelined) stay. While none have come the
  // reader holds a few KiB (the first read's room), not a whole read's 64 KiB.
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
  // The head's fields (after kHeader).
  const Headers& Head() const { return parser_->headers; }
  // Moves the whole request (after kDone) into out's method, target, path, query, version,
  // headers and body.
  void TakeRequest(Request& out);
  // Lets go of the parser and the buffered bytes, and of the memory they held.
  void Release();
  // The bytes the read buffer holds on to.
  size_t BufferCapacity() const { return buffer_.capacity(); }

 private:
  Step Refuse(int status);
  int CheckHead();
  std::optional<size_t> MeasureChunkLine(std::string_view left) const;

  size_t maxHeaderBytes_;
  size_t maxBodyBytes_;
  boost::beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  bool inBody_ = false;
  size_t headBytes_ = 0;
  int status_ = 0;
};

}  // namespace tw::http

/*
 * Speaks just enough HTTP/1.1 to test a server over a plain socket. Encode turns a request into
 * bytes, SendRaw writes them unchanged, and ReadResponse parses one answer out of buf_, which Fill
 * extends with whatever the socket delivers. Bytes beyond the current answer stay in buf_ for the
 * next call, and that is what makes pipelined answers work. Answers carry no link to their
 * request, so the caller reads them in the order sent and says which one belongs to a HEAD.
 */
#include "internal/platform/http/testing/client.hpp"

#include <charconv>

#include <fmt/format.h>

namespace tw::http::testing {

// A Content-Length given by the caller is kept as it is, even if it does not match the body. POST
// and PUT get one for an empty body too, as "Content-Length: 0".
std::string Encode(const ClientRequest& req, bool keepAlive) {
  std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: test\r\n", req.method, req.target);
  bool hasLength = false;
  for (const auto& [name, value] : req.headers) {
    if (EqualFold(name, "Content-Length")) hasLength = true;
    out += fmt::format("{}: {}\r\n", name, value);
  }
  if (!hasLength && (!req.body.empty() || req.method == "POST" || req.method == "PUT")) {
    out += fmt::format("Content-Length: {}\r\n", req.body.size());
  }
  if (!keepAlive) out += "Connection: close\r\n";
  out += "\r\n";
  out += req.body;
  return out;
}

rt::Result<std::unique_ptr<ClientConn>> ClientConn::Dial(const rt::Context& ctx, std::string_view address,
                                                         std::string_view network) {
  auto c = http::Dial(ctx, network, address);
  if (!c) return c.error();
  return std::unique_ptr<ClientConn>(new ClientConn(std::move(*c)));
}

rt::Error ClientConn::SendRaw(const rt::Context& ctx, std::string_view bytes) {
  return conn_->Write(ctx, std::span<const char>(bytes.data(), bytes.size()));
}

// Appends one read of at most 16 KiB; on an error, EOF included, buf_ stays as it was.
rt::Error ClientConn::Fill(const rt::Context& ctx) {
  char tmp[16 << 10];
  auto n = conn_->Read(ctx, std::span<char>(tmp, sizeof tmp));
  if (!n) return n.error();
  buf_.append(tmp, *n);
  return {};
}

// Handles answers framed by Content-Length or by the end of the connection; chunked coding is not
// decoded, so such a body comes back with its chunk headers. An interim 1xx answer is returned as
// an answer of its own.
rt::Result<ClientResponse> ClientConn::ReadResponse(const rt::Context& ctx, bool headOnly) {
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) TW_RETURN_IF_ERROR(Fill(ctx));
  std::string_view head(buf_.data(), end);
  ClientResponse res;
  size_t lineEnd = head.find("\r\n");
  std::string_view statusLine = head.substr(0, lineEnd);
  // "HTTP/1.1 " takes 9 characters and the status 3 more, so 12 is the least that holds a status.
  if (statusLine.size() < 12) return rt::New("bad status line: " + std::string(statusLine));
  std::from_chars(statusLine.data() + 9, statusLine.data() + 12, res.status);
  std::string_view rest = lineEnd == std::string_view::npos ? std::string_view{} : head.substr(lineEnd + 2);
  while (!rest.empty()) {
    size_t e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      res.headers.Add(std::string(line.substr(0, colon)), std::string(value));
    }
    if (e == std::string_view::npos) break;
    rest.remove_prefix(e + 2);
  }
  // head and the views cut from it point into buf_, so the erase has to wait until the fields are
  // copied. The 4 is the blank line's "\r\n\r\n".
  buf_.erase(0, end + 4);
  size_t length = 0;
  std::string_view cl = res.headers.Get("Content-Length");
  bool noBody = headOnly || res.status == 204 || res.status == 304 || res.status / 100 == 1;
  if (!cl.empty()) {
    std::from_chars(cl.data(), cl.data() + cl.size(), length);
  } else if (!noBody) {
    // No length: the body runs to the end of the connection.
    for (;;) {
      rt::Error err = Fill(ctx);
      if (rt::Is(err, ErrEOF)) break;
      if (err) return err;
    }
    // The server has closed, so all that is left in the buffer belongs to this body.
    length = buf_.size();
  }
  // An answer to HEAD may state the length a GET would have had, yet no body follows; waiting for
  // it would hang.
  if (noBody) length = 0;
  while (buf_.size() < length) TW_RETURN_IF_ERROR(Fill(ctx));
  res.body = buf_.substr(0, length);
  buf_.erase(0, length);
  return res;
}

bool ClientConn::ReadsEOF(const rt::Context& ctx) {
  // Unread bytes mean the server sent more than the test consumed, which is not a clean end.
  if (!buf_.empty()) return false;
  rt::Error err = Fill(ctx);
  // Errors other than EOF, such as a reset, count as closed too, but not once ctx has ended, since
  // that says nothing about the server.
  return rt::Is(err, ErrEOF) || (err && !ctx.Done() && !buf_.size());
}

rt::Result<ClientResponse> Do(const rt::Context& ctx, std::string_view address, const ClientRequest& req) {
  auto conn = ClientConn::Dial(ctx, address);
  if (!conn) return conn.error();
  TW_RETURN_IF_ERROR((*conn)->SendRaw(ctx, Encode(req, false)));
  return (*conn)->ReadResponse(ctx, req.method == "HEAD");
}

}  // namespace tw::http::testing

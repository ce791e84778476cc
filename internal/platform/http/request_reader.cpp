#include "internal/platform/http/request_reader.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

#include "internal/platform/http/body_growth.hpp"

namespace tw::http {
namespace {

namespace bhttp = boost::beast::http;
using error_code = boost::system::error_code;

// One read's worth of room past what the limits let the buffer keep.
constexpr size_t kReadSize = 64 << 10;
// The room of the first read of a request: what an idle keep-alive connection holds while it
// waits (most requests come whole in it).
constexpr size_t kIdleReadSize = 4 << 10;
// A chunk-size line (with its extensions) in the buffer beside the trailer.
constexpr size_t kChunkLineSlack = 1 << 10;

int StatusOf(const error_code& ec) {
  if (ec == bhttp::error::body_limit) return 413;
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) return 431;
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == bhttp::error::need_more) return 0;
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) return 400;
  return 0;
}

// Beast's field store holds names and values below 64 KiB (with two bytes of its own), and
// threw for longer ones.
constexpr size_t kMaxFieldBytes = std::numeric_limits<uint16_t>::max() - 2;
// Room for the fields of a usual request at once.
constexpr size_t kUsualFields = 8;
}  // namespace

void RequestParser::on_request_impl(bhttp::verb, string_view methodText, string_view targetText, int v, error_code&) {
  method.assign(methodText.data(), methodText.size());
  target.assign(targetText.data(), targetText.size());
  version = static_cast<unsigned>(v);
  headers.Reserve(kUsualFields);
}

void RequestParser::on_field_impl(bhttp::field name, string_view nameText, string_view value, error_code& ec) {
  if (nameText.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
    ec = bhttp::error::bad_field;
    return;
  }
  if (inTrailer_) return;
  headers.Add(std::string(nameText.data(), nameText.size()), std::string(value.data(), value.size()));
  if (name == bhttp::field::host) ++hosts;
  if (name == bhttp::field::transfer_encoding) {
    if (hasTE) codings += ',';
    codings.append(value.data(), value.size());
    hasTE = true;
  }
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  // The body grows as its bytes come (within the body limit, which the parser checked against
  // the declared length).
  declaredLength_ = length ? *length : 0;
  ReserveFirstBody(body, declaredLength_);
}

size_t RequestParser::on_body_impl(string_view data, error_code&) {
  AppendBody(body, std::string_view(data.data(), data.size()), declaredLength_);
  return data.size();
}

size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view data, error_code&) {
  AppendBody(body, std::string_view(data.data(), data.size()), 0);
  return data.size();
}

RequestReader::RequestReader(size_t maxHeaderBytes, size_t maxBodyBytes)
    : maxHeaderBytes_(std::clamp<size_t>(maxHeaderBytes, 1, std::numeric_limits<uint32_t>::max())),
      maxBodyBytes_(maxBodyBytes) {}

void RequestReader::Next() {
  parser_.emplace();
  parser_->header_limit(static_cast<uint32_t>(maxHeaderBytes_));
  parser_->body_limit(maxBodyBytes_);
  parser_->eager(false);
  inBody_ = false;
  headBytes_ = 0;
  status_ = 0;
  // Nothing of the next request has come: the room of the last one's reads is given back.
  if (buffer_.size() == 0 && buffer_.capacity() > kIdleReadSize) buffer_ = boost::beast::flat_buffer{};
}

void RequestReader::TakeRequest(Request& out) {
  auto& p = *parser_;
  out.method = std::move(p.method);
  out.target = std::move(p.target);
  const size_t q = out.target.find('?');
  out.path.assign(out.target, 0, q);
  if (q != std::string::npos) {
    out.query.assign(out.target, q + 1);
  } else {
    out.query.clear();
  }
  out.versionMajor = static_cast<int>(p.version / 10);
  out.versionMinor = static_cast<int>(p.version % 10);
  out.headers = std::move(p.headers);
  out.body = std::move(p.body);
}

RequestReader::Step RequestReader::Refuse(int status) {
  status_ = status;
  return Step::kRefused;
}

RequestReader::Step RequestReader::Parse() {
  if (!parser_) Next();
  for (;;) {
    if (parser_->is_done()) return Step::kDone;
    if (buffer_.size() == 0) return Step::kNeedMore;
    const char* data = static_cast<const char*>(buffer_.data().data());
    size_t offer = buffer_.size();
    if (inBody_ && parser_->chunked()) {
      // The parser sees a chunk's data, or one chunk-size line, at a time, so that the
      // trailer is measured before it is parsed.
      size_t pending = parser_->declared - parser_->body.size();
      if (pending > 0) {
        offer = std::min(offer, pending);
      } else {
        auto line = MeasureChunkLine(std::string_view(data, offer));
        if (!line) return Refuse(431);
        offer = *line;
      }
    }
    // The head as a whole within its limit: Beast's own limit counts the request line and the
    // fields apart, and anew for each part handed to it.
    const size_t left = maxHeaderBytes_ - std::min(headBytes_, maxHeaderBytes_);
    if (!inBody_) {
      if (left == 0) return Refuse(431);
      offer = std::min(offer, left);
      parser_->header_limit(static_cast<uint32_t>(left));
    }
    error_code ec;
    size_t used = 0;
    try {
      used = parser_->put(boost::asio::const_buffer(data, offer), ec);
    } catch (...) {
      return Refuse(400);  // whatever the parser throws refuses the request
    }
    buffer_.consume(used);
    if (!inBody_) headBytes_ += used;
    if (ec == bhttp::error::need_more) {
      if (used > 0 && buffer_.size() > 0) continue;  // it saw only part of what is here
      if (!inBody_ && used == 0 && offer >= left) return Refuse(431);  // all the head may be, and more is due
      return Step::kNeedMore;
    }
    if (ec) return Refuse(StatusOf(ec));
    if (!inBody_ && parser_->is_header_done()) {
      inBody_ = true;
      parser_->header_limit(static_cast<uint32_t>(maxHeaderBytes_));  // for the trailer, measured here too
      if (int status = CheckHead()) return Refuse(status);
      parser_->eager(true);
      return Step::kHeader;
    }
    if (used == 0 && !parser_->is_done()) return Step::kNeedMore;
  }
}

// `left` starts where a chunk-size line is due (after the CRLF that ends a chunk's data).
// The bytes to hand the parser: the line alone for a chunk with data, everything for the last
// chunk and its trailer; none (431) for a line or a trailer past the limits.
std::optional<size_t> RequestReader::MeasureChunkLine(std::string_view left) const {
  size_t skip = 0;
  if (parser_->declared > 0) {
    if (left.size() < 2) return left.size();
    skip = 2;
  }
  size_t eol = left.find("\r\n", skip);
  if (eol == std::string_view::npos) {
    if (left.size() - skip > kChunkLineSlack) return std::nullopt;
    return left.size();
  }
  std::string_view line = left.substr(skip, eol - skip);
  if (line.size() > kChunkLineSlack) return std::nullopt;
  size_t digits = 0;
  while (digits < line.size() && line[digits] == '0') ++digits;
  bool last = digits > 0 && (digits == line.size() || !std::isxdigit(static_cast<unsigned char>(line[digits])));
  if (!last) return eol + 2;
  const size_t start = eol + 2;
  size_t trailer = 0;
  if (left.substr(start, 2) != "\r\n") {
    size_t end = left.find("\r\n\r\n", start);
    trailer = end == std::string_view::npos ? left.size() - start : end + 2 - start;
  }
  if (trailer > maxHeaderBytes_ - std::min(headBytes_, maxHeaderBytes_)) return std::nullopt;
  return left.size();
}

int RequestReader::CheckHead() {
  const auto& head = *parser_;
  // RFC 9112 §3.2: an HTTP/1.1 request has one Host; no request has two.
  if (head.hosts > 1 || (head.hosts == 0 && head.version >= 11)) return 400;
  if (head.hasTE) {
    // RFC 9112 §6.1: chunked is the last coding, and only once; otherwise the body's length
    // cannot be known.
    std::string_view last;
    int chunked = 0;
    std::string_view list = head.codings;
    for (;;) {
      size_t comma = list.find(',');
      std::string_view item = TrimOWS(list.substr(0, comma));
      if (!item.empty()) {
        last = item;
        if (EqualFold(item, "chunked")) ++chunked;
      }
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
    if (!EqualFold(last, "chunked") || chunked != 1) return 400;
  }
  return 0;
}

boost::asio::mutable_buffer RequestReader::Prepare() {
  return buffer_.prepare(Started() || buffer_.size() > 0 ? kReadSize : kIdleReadSize);
}

RequestReader::Step RequestReader::Eof() {
  if (!Started()) return Refuse(0);
  error_code ec;
  try {
    parser_->put_eof(ec);
  } catch (...) {
    return Refuse(0);
  }
  if (!ec && parser_->is_done()) return Step::kDone;
  return Refuse(0);
}

void RequestReader::Release() {
  parser_.reset();
  buffer_ = boost::beast::flat_buffer{};
}

}  // namespace tw::http

#include "internal/platform/http/response_head.hpp"

#include <charconv>
#include <cstring>

#include <boost/beast/http/status.hpp>

namespace tw::http {
namespace {

constexpr size_t kMaxFieldBytes = 64 << 10;

bool FramingField(std::string_view name) {
  return EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") || EqualFold(name, "Connection");
}

// Writes a head into room sized for it beforehand: copies into place rather than appends,
// which each check the room and are not inlined (a head is written per answer).
class HeadWriter {
 public:
  explicit HeadWriter(size_t room) { out_.resize(room); }
  void Put(std::string_view s) {
    std::memcpy(out_.data() + at_, s.data(), s.size());
    at_ += s.size();
  }
  void Put(char c) { out_[at_++] = c; }
  void PutNumber(size_t n) {
    auto [end, ec] = std::to_chars(out_.data() + at_, out_.data() + out_.size(), n);
    at_ = static_cast<size_t>(end - out_.data());
  }
  std::string Take() {
    out_.resize(at_);
    return std::move(out_);
  }

 private:
  std::string out_;
  size_t at_ = 0;
};

// The head's bytes besides its fields and reason: the status line's, Content-Length's with
// 20 digits, Connection's and the blank line.
constexpr size_t kHeadFrameBytes = 96;

}  // namespace

std::optional<std::string> ResponseHead(const Response& res, bool keepAlive) {
  using namespace std::string_view_literals;
  if (res.status < 200 || res.status > 999 || res.status == 204 || res.status == 304) return std::nullopt;
  size_t size = kHeadFrameBytes;
  for (const auto& [name, value] : res.headers.All()) {
    if (name.size() >= kMaxFieldBytes || value.size() >= kMaxFieldBytes || FramingField(name)) return std::nullopt;
    size += name.size() + value.size() + 4;
  }
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(res.status));
  HeadWriter out(size + reason.size());
  out.Put("HTTP/1.1 "sv);
  out.PutNumber(static_cast<size_t>(res.status));
  out.Put(' ');
  out.Put(std::string_view(reason.data(), reason.size()));
  out.Put("\r\n"sv);
  for (const auto& [name, value] : res.headers.All()) {
    out.Put(name);
    out.Put(": "sv);
    out.Put(TrimOWS(value));  // as Beast stores a value
    out.Put("\r\n"sv);
  }
  out.Put("Content-Length: "sv);
  out.PutNumber(res.body.size());
  out.Put("\r\n"sv);
  if (!keepAlive) out.Put("Connection: close\r\n"sv);
  out.Put("\r\n"sv);
  return out.Take();
}

}  // namespace tw::http

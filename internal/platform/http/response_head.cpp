#include "internal/platform/http/response_head.hpp"

#include <charconv>

#include <boost/beast/http/status.hpp>

namespace tw::http {
namespace {

constexpr size_t kMaxFieldBytes = 64 << 10;

bool FramingField(std::string_view name) {
  return EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") || EqualFold(name, "Connection");
}

void AppendNumber(std::string& out, size_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

}  // namespace

std::optional<std::string> ResponseHead(const Response& res, bool keepAlive) {
  if (res.status < 200 || res.status > 999 || res.status == 204 || res.status == 304) return std::nullopt;
  size_t size = 64;
  for (const auto& [name, value] : res.headers.All()) {
    if (name.size() >= kMaxFieldBytes || value.size() >= kMaxFieldBytes || FramingField(name)) return std::nullopt;
    size += name.size() + value.size() + 4;
  }
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(res.status));
  std::string out;
  out.reserve(size + reason.size());
  out += "HTTP/1.1 ";
  AppendNumber(out, static_cast<size_t>(res.status));
  out += ' ';
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& [name, value] : res.headers.All()) {
    out += name;
    out += ": ";
    out += TrimOWS(value);  // as Beast stores a value
    out += "\r\n";
  }
  out += "Content-Length: ";
  AppendNumber(out, res.body.size());
  out += "\r\n";
  if (!keepAlive) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

}  // namespace tw::http

/*
 * Takes a URL apart by hand and rebuilds it as scheme, host and port, so that userinfo, path,
 * query and fragment are left out of the result. ParseEndpoint cuts the text from left to right
 * and passes each piece to a small validator; one refused piece makes the whole URL unparseable.
 * RedactURL builds on that and falls back to a fixed text instead of echoing input it could not
 * parse.
 */
#include <cctype>

#include "internal/platform/httpclient/httpclient.hpp"

namespace tw::httpclient {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool ValidScheme(std::string_view s) {
  if (s.empty() || !IsAlpha(s.front())) return false;
  for (char c : s) {
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// A host name or IPv4 address: letters, digits, '-', '.', '_' and '~'.
bool ValidRegName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsAlpha(c) && !IsDigit(c) && c != '-' && c != '.' && c != '_' && c != '~') return false;
  }
  return true;
}

// The inside of "[...]": an IPv6 address, optionally with a zone ("%25eth0").
bool ValidIPLiteral(std::string_view s) {
  if (s.empty()) return false;
  // Without a zone, find gives npos and substr takes the whole text as the address.
  size_t zone = s.find('%');
  std::string_view addr = s.substr(0, zone);
  if (addr.find(':') == std::string_view::npos) return false;
  for (char c : addr) {
    if (!IsHex(c) && c != ':' && c != '.') return false;
  }
  if (zone == std::string_view::npos) return true;
  std::string_view id = s.substr(zone + 1);
  if (id.size() < 2) return false;
  for (char c : id) {
    if (!IsAlpha(c) && !IsDigit(c) && c != '%' && c != '-' && c != '.' && c != '_' && c != '~') return false;
  }
  return true;
}

bool ValidPort(std::string_view s) {
  // Five digits at most keep v at or below 99999, so the sum cannot overflow before the range
  // check: "65535" passes, "65536" does not.
  if (s.empty() || s.size() > 5) return false;
  unsigned v = 0;
  for (char c : s) {
    if (!IsDigit(c)) return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v <= 65535;
}

}  // namespace

std::optional<Endpoint> ParseEndpoint(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view scheme = url.substr(0, sep);
  if (!ValidScheme(scheme)) return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // An '@' past the authority's end means the userinfo itself may hold '/', '?' or '#': where
  // the authority ends cannot be told, so nothing of it is shown.
  if (end != std::string_view::npos && rest.find('@', end) != std::string_view::npos) return std::nullopt;
  // The last '@' counts, so "u:p@x@host" leaves "host" and no piece of the userinfo gets into the
  // host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  Endpoint ep;
  // Lower case is what RedactURL compares with when it picks a default port. The cast is needed
  // because tolower is undefined for negative char values.
  for (char c : scheme) ep.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    // For "[::1]:80" close is 4, so three characters from index 1 are checked: "::1".
    if (close == std::string_view::npos || !ValidIPLiteral(authority.substr(1, close - 1))) return std::nullopt;
    // The brackets stay in the host, so a port can be appended without being mistaken for part of
    // the address.
    ep.host = std::string(authority.substr(0, close + 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      if (!ValidPort(port)) return std::nullopt;
    }
  } else {
    // The first colon splits, so any further colon falls into the port and fails there: "a:1:2"
    // gives port "1:2". An IPv6 address without brackets is refused this way too.
    size_t colon = authority.find(':');
    std::string_view host = authority.substr(0, colon);
    if (!ValidRegName(host)) return std::nullopt;
    ep.host = std::string(host);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (!ValidPort(port)) return std::nullopt;
    }
  }
  ep.port = std::string(port);
  return ep;
}

std::string RedactURL(std::string_view url) {
  auto ep = ParseEndpoint(url);
  if (!ep) return std::string(kUnparseableURL);
  std::string port = ep->port;
  if (port.empty()) {
    if (ep->scheme == "https" || ep->scheme == "wss") {
      port = "443";
    } else if (ep->scheme == "http" || ep->scheme == "ws") {
      port = "80";
    }
  }
  return ep->scheme + "://" + ep->host + (port.empty() ? "" : ":" + port);
}

}  // namespace tw::httpclient

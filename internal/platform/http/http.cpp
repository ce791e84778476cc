/*
 * Holds the shared pieces of HTTP handling: header lookup, status texts, errors that carry a
 * status code, query decoding, masking of targets for logs and the filling of responses. An error
 * made by NewHTTPError keeps its code and text until WriteError finds them with rt::As and answers
 * with them as JSON; any other error becomes a 500. JSON answers pass through JSONText to Send,
 * which marks the response committed. Header names are compared through EqualFold throughout, and
 * queries stay raw until a parameter is asked for.
 */
#include "internal/platform/http/http.hpp"

#include <algorithm>
#include <cctype>

#include <boost/json.hpp>
#include <fmt/format.h>

namespace tw::http {

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Compares without regard to case, byte by byte. The casts matter: tolower is undefined for
// negative values, which a plain char above 0x7f may have.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

void Headers::Set(std::string_view name, std::string value) {
  // Removing first means that several fields of the same name collapse into one, which moves to
  // the end of the list.
  Del(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

// Returns the first match. An absent field and one with an empty value look alike here; Has tells
// them apart. The view points into the stored field, so it must not be used after that field is
// changed or removed.
std::string_view Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) return f.second;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.first, name); });
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) out.push_back(f.second);
  }
  return out;
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return {};
  }
}

std::string HTTPError::Message() const { return fmt::format("code={}, message={}", code_, message_); }

rt::Error NewHTTPError(int code, std::string message) {
  // A code that StatusText does not know leaves the message empty.
  if (message.empty()) message = std::string(StatusText(code));
  return rt::MakeError<HTTPError>(code, std::move(message));
}

// Differs from NewHTTPError by the byServer mark, which IsServerAnswer reads back, so callers can
// tell such an error from one with the same code made elsewhere.
rt::Error NewServerHTTPError(int code) {
  return rt::MakeError<HTTPError>(code, std::string(StatusText(code)), /*byServer=*/true);
}

bool IsServerAnswer(const rt::Error& err) {
  const auto* he = rt::As<HTTPError>(err);
  return he && he->ByServer();
}

namespace {

int FromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes '+' to a space and "%41" to 4 * 16 + 1 = 65, the letter A. A malformed or cut-off escape
// such as "%4" or "%zz" is not an error: its '%' is kept as it stands and decoding goes on with
// the next character.
std::string QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && FromHex(s[i + 1]) >= 0 &&
               FromHex(s[i + 2]) >= 0) {
      out += static_cast<char>(FromHex(s[i + 1]) * 16 + FromHex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string Request::QueryParam(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    size_t eq = pair.find('=');
    // The pair is split before decoding, so an escaped "%26" or "%3D" stays part of its key or
    // value. The first matching key wins, and a key without '=' gives an empty string, just as a
    // missing one does.
    std::string key = QueryUnescape(pair.substr(0, eq));
    if (key == name) return eq == std::string_view::npos ? std::string{} : QueryUnescape(pair.substr(eq + 1));
  }
  return {};
}

namespace {

// One item of a query or of a path segment's parameters: "key=***", or "***" for an item
// without a key (it may be a token itself).
void AppendMaskedItem(std::string& out, std::string_view item) {
  size_t eq = item.find('=');
  if (eq == std::string_view::npos) {
    if (!item.empty()) out += "***";
    return;
  }
  out += item.substr(0, eq);
  out += "=***";
}

}  // namespace

std::string Request::LoggedTarget() const {
  // The path's segments, each without the values of its parameters ("/x;token=…").
  std::string out;
  std::string_view p = path;
  for (;;) {
    size_t slash = p.find('/');
    std::string_view segment = p.substr(0, slash);
    size_t semi = segment.find(';');
    out += segment.substr(0, semi);
    // Each pass drops the text up to and including the last ';' found, then masks what lies before
    // the next one. The search must come first, since its result bounds the item.
    while (semi != std::string_view::npos) {
      segment.remove_prefix(semi + 1);
      semi = segment.find(';');
      out += ';';
      AppendMaskedItem(out, segment.substr(0, semi));
    }
    if (slash == std::string_view::npos) break;
    out += '/';
    p.remove_prefix(slash + 1);
  }
  // The raw target is asked, not the query, so "/a?" keeps its question mark although its query is
  // empty.
  if (target.find('?') == std::string::npos) return out;
  out += '?';
  std::string_view q = query;
  bool first = true;
  for (;;) {
    size_t amp = q.find('&');
    if (!first) out += '&';
    first = false;
    AppendMaskedItem(out, q.substr(0, amp));
    // Leaving only after the last item keeps empty ones: "a=1&&b" is logged as "a=***&&***", with
    // the same separators as were sent.
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

void Response::Send(int code, std::string_view contentType, std::string content) {
  status = code;
  // An empty contentType leaves a Content-Type set earlier in place.
  if (!contentType.empty()) headers.Set("Content-Type", std::string(contentType));
  body = std::move(content);
  committed = true;
}

void Response::JSONText(int code, std::string content) {
  content += '\n';
  Send(code, "application/json", std::move(content));
}

Handler Chain(Handler h, const std::vector<Middleware>& middleware) {
  // Wrapping runs from the last to the first, so the first middleware in the list ends up
  // outermost: {A, B} gives A(B(h)).
  for (auto it = middleware.rbegin(); it != middleware.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

void WriteError(const Request& req, Response& res, const rt::Error& err) {
  // An error that is no HTTPError keeps these defaults, so its own text does not reach the client.
  int code = 500;
  std::string message(StatusText(500));
  if (const auto* he = rt::As<HTTPError>(err)) {
    code = he->Code();
    message = he->Text();
  }
  // An answer to HEAD carries no body, so just the status is given.
  if (req.method == "HEAD") {
    res.NoContent(code);
    return;
  }
  res.JSONText(code, boost::json::serialize(boost::json::object{{"message", message}}));
}

// Unlike SplitHostPort this never fails and the port may be missing: "[::1]:80" gives "::1",
// "host" stays whole, and so does a bare "::1", because more than one colon means there is no port
// to cut off.
std::string HostOf(std::string_view address) {
  if (!address.empty() && address.front() == '[') {
    size_t end = address.find(']');
    return std::string(address.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || address.find(':') != colon) return std::string(address);
  return std::string(address.substr(0, colon));
}

}  // namespace tw::http

#include "internal/node/api/app/http/handlers/rpc/records.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "internal/platform/logging/json_text.hpp"
#include "internal/utils/cut.hpp"

namespace tw::rpc {
namespace {

const rt::ContextKey<std::string> kClientIPKey{"clientIP"};

void AppendQuoted(std::string& out, std::string_view text) { logging::json::AppendString(out, text); }

// Room for a response's text but for its result and error: reserved at once, with a byte to
// spare for the newline the HTTP answer appends, so that the text is not grown piece by piece.
size_t SizeHint(const Response& r) {
  size_t n = 64 + r.JSONRPC.size() + r.Result.size() + (r.ID ? r.ID->size() : 0);
  if (r.Error) n += 48 + r.Error->Text().size() + (r.Error->Data() ? r.Error->Data()->size() : 0);
  return n;
}

void AppendResponse(std::string& out, const Response& r) {
  out += "{\"jsonrpc\":";
  AppendQuoted(out, r.JSONRPC);
  if (!r.Error) {
    out += ",\"result\":";
    out += r.Result.empty() ? std::string_view("null") : std::string_view(r.Result);
  } else {
    // An answer carries either a result or an error, never both: strict clients refuse one
    // that has both members, even with a null result.
    out += ",\"error\":{\"code\":";
    out += std::to_string(r.Error->Code());
    out += ",\"message\":";
    AppendQuoted(out, r.Error->Text());
    if (r.Error->Data()) {
      out += ",\"data\":";
      out += *r.Error->Data();
    }
    out += '}';
  }
  out += ",\"id\":";
  out += r.ID ? std::string_view(*r.ID) : std::string_view("null");
  out += '}';
}

}  // namespace

std::string NodeError::Message() const {
  return fmt::format("code: {}, message: {}, data: {}", code_, message_, data_ ? *data_ : std::string("<nil>"));
}

rt::Error NewNodeError(ErrorCode code, std::string message, std::optional<RawMessage> data) {
  return rt::MakeError<NodeError>(code, std::move(message), std::move(data));
}

Response ErrorResponse(std::optional<RawMessage> id, ErrorCode code, std::string message) {
  Response r;
  r.Error.emplace(code, std::move(message));
  r.ID = std::move(id);
  return r;
}

std::string Cut(std::string_view text, size_t max) { return utils::Cut(text, max); }

std::string Cut(std::string_view text, size_t max, size_t whole) { return utils::Cut(text, max, whole); }

std::string EncodeResponse(const Response& r) {
  std::string out;
  out.reserve(SizeHint(r));
  AppendResponse(out, r);
  return out;
}

std::string EncodeResponses(const std::vector<Response>& rs) {
  if (rs.empty()) return "null";
  size_t size = 3;
  for (const auto& r : rs) size += SizeHint(r);
  std::string out;
  out.reserve(size);
  out += '[';
  for (size_t i = 0; i < rs.size(); ++i) {
    if (i) out += ',';
    AppendResponse(out, rs[i]);
  }
  out += ']';
  return out;
}

std::string QuoteJSON(std::string_view text) {
  std::string out;
  AppendQuoted(out, text);
  return out;
}

rt::Context WithClientIP(const rt::Context& ctx, std::string ip) { return rt::WithValue(ctx, kClientIPKey, std::move(ip)); }

std::optional<std::string> ClientIPFromContext(const rt::Context& ctx) {
  if (const std::string* ip = ctx.Value(kClientIPKey)) return *ip;
  return std::nullopt;
}

}  // namespace tw::rpc

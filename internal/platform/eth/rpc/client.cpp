#include "internal/platform/eth/rpc/client.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/platform/jsonraw/jsonraw.hpp"

namespace tw::ethrpc {
namespace {

namespace json = boost::json;

// The error code: an integer, or a number written with a fraction or exponent that is one.
int64_t CodeOf(std::string_view v) {
  if (auto i = jsonraw::Int64Value(v)) return *i;
  double d = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
  if (ec != std::errc{} || end != v.data() + v.size()) return 0;
  if (d != std::trunc(d) || d < -9.2e18 || d > 9.2e18) return 0;
  return static_cast<int64_t>(d);
}

// A response object's members that matter, as written (empty when absent; the last of
// repeated keys counts).
struct ResponseFields {
  std::string_view id, result, error;
  bool object = false;
};

ResponseFields FieldsOf(std::string_view raw) {
  ResponseFields f;
  f.object = jsonraw::ForEachMember(raw, [&f](std::string_view key, std::string_view value) {
    if (key == "id") {
      f.id = value;
    } else if (key == "result") {
      f.result = value;
    } else if (key == "error") {
      f.error = value;
    }
  });
  return f;
}

// The error or result of one response object of validated text; the result and the error's
// data stay as written (a big integer stays exact).
rt::Result<std::string> ResultOf(const ResponseFields& f) {
  if (!f.error.empty() && f.error != "null") {
    if (f.error.front() != '{') return rt::New("invalid error object in response");
    int64_t code = 0;
    std::string message;
    std::optional<std::string> data;
    jsonraw::ForEachMember(f.error, [&](std::string_view key, std::string_view value) {
      if (key == "code") {
        code = jsonraw::KindOf(value) == "number" ? CodeOf(value) : 0;
      } else if (key == "message") {
        message = value.front() == '"' ? jsonraw::StringValue(value) : std::string();
      } else if (key == "data") {
        data = value == "null" ? std::nullopt : std::optional<std::string>(value);
      }
    });
    return NewJsonRpcError(code, std::move(message), std::move(data));
  }
  if (f.result.empty()) return rt::New("response has neither result nor error");
  return std::string(f.result);
}

// A response's id: a non-negative integer within 64 bits.
std::optional<uint64_t> IdOf(std::string_view v) {
  if (!v.empty() && v.front() == '-') {
    auto i = jsonraw::Int64Value(v);
    if (!i || *i < 0) return std::nullopt;
    return static_cast<uint64_t>(*i);
  }
  return jsonraw::Uint64Value(v);
}

}  // namespace

rt::Error NewJsonRpcError(int64_t code, std::string message, std::optional<std::string> data) {
  std::string text = message;
  return rt::MakeError<JsonRpcError>(code, std::move(message), std::move(data), std::move(text));
}

const JsonRpcError* AsJsonRpcError(const rt::Error& err) { return rt::As<JsonRpcError>(err); }

std::string HTTPError::Message() const {
  std::string text = fmt::format("{}", statusCode_);
  if (!body_.empty()) text += ": " + body_.substr(0, 512);
  return text;
}

namespace {

// One request's text appended to out: written by hand rather than formatted, as a relay writes
// a batch of them for every few calls.
void AppendRequest(std::string& out, uint64_t id, std::string_view method, const std::vector<std::string>& params) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, id);
  out += R"({"jsonrpc":"2.0","id":)";
  out.append(digits, end);
  out += R"(,"method":)";
  // Method names are plain words: quoted as they are unless a character needs escaping.
  bool plain = std::none_of(method.begin(), method.end(),
                            [](char c) { return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20; });
  if (plain) {
    out += '"';
    out += method;
    out += '"';
  } else {
    out += json::serialize(json::value(json::string(method)));
  }
  out += R"(,"params":[)";
  for (size_t i = 0; i < params.size(); ++i) {
    if (i) out += ',';
    out += params[i];
  }
  out += "]}";
}

// The room a request's text takes but for its parameters.
constexpr size_t kRequestFrameBytes = 64;

}  // namespace

std::string EncodeRequest(uint64_t id, std::string_view method, const std::vector<std::string>& params) {
  std::string out;
  AppendRequest(out, id, method, params);
  return out;
}

HTTPClient::HTTPClient(std::string url, std::shared_ptr<httpclient::RoundTripper> transport)
    : url_(std::move(url)), endpoint_(httpclient::RedactURL(url_)), transport_(std::move(transport)) {}

rt::Result<std::string> HTTPClient::Post(const rt::Context& ctx, std::string body) {
  httpclient::Request req;
  req.url = url_;
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  req.body = std::move(body);
  req.ctx = ctx;
  auto resp = transport_->RoundTrip(req);
  if (!resp) return rt::MakeError<PostError>(endpoint_, resp.error());
  if (resp->statusCode < 200 || resp->statusCode > 299) {
    return rt::MakeError<HTTPError>(resp->statusCode, std::move(resp->body));
  }
  return std::move(resp->body);
}

rt::Result<std::string> HTTPClient::CallRaw(const rt::Context& ctx, std::string_view method,
                                            const std::vector<std::string>& params) {
  const uint64_t id = ++nextId_;
  auto body = Post(ctx, EncodeRequest(id, method, params));
  if (!body) return body.error();
  if (jsonraw::Validate(*body)) return rt::New("invalid JSON-RPC response");
  ResponseFields f = FieldsOf(*body);
  if (!f.object) return rt::New("invalid JSON-RPC response");
  return ResultOf(f);
}

std::string EncodeBatch(uint64_t firstId, const std::vector<BatchElem>& batch) {
  size_t size = 2;
  for (const auto& e : batch) {
    size += kRequestFrameBytes + e.method.size();
    for (const auto& p : e.params) size += p.size() + 1;
  }
  std::string body;
  body.reserve(size);
  body += '[';
  for (size_t i = 0; i < batch.size(); ++i) {
    if (i) body += ',';
    AppendRequest(body, firstId + i, batch[i].method, batch[i].params);
  }
  body += ']';
  return body;
}

rt::Error DecodeBatch(std::string_view resp, uint64_t firstId, std::vector<BatchElem>& batch) {
  // One check of the text, then one walk over it: nothing is decoded but ids, codes and messages.
  if (jsonraw::Validate(resp)) return rt::New("invalid JSON-RPC batch response");
  resp = jsonraw::Trim(resp);
  if (resp.front() == '{') {
    // A single error object answers the whole batch.
    auto r = ResultOf(FieldsOf(resp));
    return r ? rt::New("invalid JSON-RPC batch response") : r.error();
  }
  if (resp.front() != '[') return rt::New("invalid JSON-RPC batch response");
  std::vector<bool> answered(batch.size(), false);
  jsonraw::ForEachElement(resp, [&](std::string_view item) {
    ResponseFields f = FieldsOf(item);
    if (!f.object) return;
    auto id = IdOf(f.id);
    if (!id || *id < firstId || *id - firstId >= batch.size()) return;
    const size_t at = static_cast<size_t>(*id - firstId);
    if (answered[at]) return;
    answered[at] = true;
    auto r = ResultOf(f);
    if (r) {
      batch[at].result = std::move(*r);
    } else {
      batch[at].error = r.error();
    }
  });
  for (size_t i = 0; i < batch.size(); ++i) {
    if (!answered[i]) batch[i].error = ErrMissingBatchResponse;
  }
  return {};
}

rt::Error HTTPClient::BatchCall(const rt::Context& ctx, std::vector<BatchElem>& batch) {
  if (batch.empty()) return {};
  const uint64_t first = nextId_.fetch_add(batch.size()) + 1;
  auto resp = Post(ctx, EncodeBatch(first, batch));
  if (!resp) return resp.error();
  return DecodeBatch(*resp, first, batch);
}

}  // namespace tw::ethrpc

#include "internal/platform/eth/rpc/client.hpp"

#include <map>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/platform/jsonraw/jsonraw.hpp"

namespace tw::ethrpc {
namespace {

namespace json = boost::json;

// The error or result of one response object; raw is the object's text, from which the
// result and the error's data are taken as written (a big integer stays exact).
rt::Result<std::string> ResultOf(const json::object& o, std::string_view raw) {
  if (const json::value* e = o.if_contains("error"); e && !e->is_null()) {
    if (!e->is_object()) return rt::New("invalid error object in response");
    const auto& eo = e->get_object();
    int64_t code = 0;
    if (const auto* c = eo.if_contains("code"); c && c->is_number()) code = c->to_number<int64_t>();
    std::string message;
    if (const auto* m = eo.if_contains("message"); m && m->is_string()) message = std::string(m->get_string());
    std::optional<std::string> data;
    if (const auto* d = eo.if_contains("data"); d && !d->is_null()) {
      data = std::string(jsonraw::Member(jsonraw::Member(raw, "error"), "data"));
    }
    return NewJsonRpcError(code, std::move(message), std::move(data));
  }
  const json::value* r = o.if_contains("result");
  if (!r) return rt::New("response has neither result nor error");
  return std::string(jsonraw::Member(raw, "result"));
}

std::optional<uint64_t> IdOf(const json::object& o) {
  const json::value* id = o.if_contains("id");
  if (!id) return std::nullopt;
  if (id->is_uint64()) return id->get_uint64();
  if (id->is_int64() && id->get_int64() >= 0) return static_cast<uint64_t>(id->get_int64());
  return std::nullopt;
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

std::string EncodeRequest(uint64_t id, std::string_view method, const std::vector<std::string>& params) {
  std::string out = fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":{},"params":[)", id,
                                json::serialize(json::value(json::string(method))));
  for (size_t i = 0; i < params.size(); ++i) {
    if (i) out += ',';
    out += params[i];
  }
  out += "]}";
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
  if (!resp) return rt::Wrap(fmt::format("Post \"{}\"", endpoint_), resp.error());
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
  boost::system::error_code ec;
  json::value v = json::parse(*body, ec);
  if (ec || !v.is_object()) return rt::New("invalid JSON-RPC response");
  return ResultOf(v.get_object(), *body);
}

std::string EncodeBatch(uint64_t firstId, const std::vector<BatchElem>& batch) {
  std::string body = "[";
  for (size_t i = 0; i < batch.size(); ++i) {
    if (i) body += ',';
    body += EncodeRequest(firstId + i, batch[i].method, batch[i].params);
  }
  body += ']';
  return body;
}

rt::Error DecodeBatch(std::string_view resp, uint64_t firstId, std::vector<BatchElem>& batch) {
  boost::system::error_code ec;
  json::value v = json::parse(resp, ec);
  if (ec) return rt::New("invalid JSON-RPC batch response");
  if (v.is_object()) {
    // A single error object answers the whole batch.
    auto r = ResultOf(v.get_object(), resp);
    return r ? rt::New("invalid JSON-RPC batch response") : r.error();
  }
  if (!v.is_array()) return rt::New("invalid JSON-RPC batch response");
  std::vector<std::string_view> rawItems;
  jsonraw::ForEachElement(resp, [&](std::string_view item) { rawItems.push_back(item); });
  if (rawItems.size() != v.get_array().size()) return rt::New("invalid JSON-RPC batch response");
  std::vector<bool> answered(batch.size(), false);
  for (size_t k = 0; k < rawItems.size(); ++k) {
    const json::value& item = v.get_array()[k];
    if (!item.is_object()) continue;
    auto id = IdOf(item.get_object());
    if (!id || *id < firstId || *id - firstId >= batch.size()) continue;
    const size_t at = static_cast<size_t>(*id - firstId);
    if (answered[at]) continue;
    answered[at] = true;
    auto r = ResultOf(item.get_object(), rawItems[k]);
    if (r) {
      batch[at].result = std::move(*r);
    } else {
      batch[at].error = r.error();
    }
  }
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

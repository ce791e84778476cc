/*
 * Answers JSON-RPC request bodies partly from a test's callback and partly from an upstream
 * endpoint. Answer treats a single call as a batch of one, offers each call to the callback, sends
 * the declined ones upstream in one POST and joins both sets of replies. One mutex guards the
 * callback and the two counters; it is released before the upstream request, so a slow upstream
 * holds up neither the counters nor a change of callback.
 */
#include "test/fakechain/rpc_proxy.hpp"

#include <boost/json.hpp>

#include "internal/platform/httpclient/httpclient.hpp"

namespace tw::fakechain {

namespace json = boost::json;

RpcProxy::RpcProxy(std::string upstreamUrl) : upstream_(std::move(upstreamUrl)), transport_(httpclient::NewPooledTransport()) {}

RpcProxy::~RpcProxy() = default;

void RpcProxy::SetIntercept(Intercept intercept) {
  std::lock_guard lock(mu_);
  intercept_ = std::move(intercept);
}

int RpcProxy::Calls(const std::string& method) const {
  std::lock_guard lock(mu_);
  // A lookup with find adds no entry, so a method that never came in gives 0 and leaves the map as
  // it was.
  auto it = calls_.find(method);
  return it == calls_.end() ? 0 : it->second;
}

int RpcProxy::Intercepted(const std::string& method) const {
  std::lock_guard lock(mu_);
  auto it = intercepted_.find(method);
  return it == intercepted_.end() ? 0 : it->second;
}

HttpReply RpcProxy::Answer(const std::string& body) {
  json::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !(v.is_object() || v.is_array())) return HttpReply{400, "bad request", HttpReply::Action::kReply};
  const bool batch = v.is_array();
  json::array calls = batch ? v.get_array() : json::array{v};

  // The intercept's answers by position; the rest go upstream as one batch.
  std::vector<std::optional<std::string>> answers(calls.size());
  json::array forwarded;
  {
    // The callback runs under this lock, so it must not call SetIntercept, Calls or Intercepted on
    // the same proxy: the mutex is not recursive.
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < calls.size(); ++i) {
      if (!calls[i].is_object()) return HttpReply{400, "bad request", HttpReply::Action::kReply};
      const auto& o = calls[i].get_object();
      // A missing or non-string method becomes the empty string and is counted under it.
      const std::string method = o.contains("method") && o.at("method").is_string() ? std::string(o.at("method").get_string()) : "";
      const std::string params = o.contains("params") ? json::serialize(o.at("params")) : "[]";
      ++calls_[method];
      if (intercept_) {
        if (auto member = intercept_(method, params)) {
          ++intercepted_[method];
          const std::string id = o.contains("id") ? json::serialize(o.at("id")) : "null";
          // The member is spliced in unparsed: id 7 with "result":"0x1" gives
          // {"jsonrpc":"2.0","id":7,"result":"0x1"}.
          answers[i] = R"({"jsonrpc":"2.0","id":)" + id + "," + *member + "}";
          continue;
        }
      }
      forwarded.push_back(calls[i]);
    }
  }

  std::vector<json::value> upstream;
  // A fully intercepted request skips the upstream. Even one forwarded call goes out as an array,
  // so an upstream reply that is not an array ends in 502.
  if (!forwarded.empty()) {
    httpclient::Request req{.method = "POST",
                            .url = upstream_,
                            .headers = {{"Content-Type", "application/json"}},
                            .body = json::serialize(forwarded),
                            .ctx = rt::Context::Background()};
    auto resp = transport_->RoundTrip(req);
    if (!resp) return HttpReply{502, resp.error().Message(), HttpReply::Action::kReply};
    json::value r = json::parse(resp->body, ec);
    if (ec || !r.is_array()) return HttpReply{502, resp->body, HttpReply::Action::kReply};
    upstream.assign(r.get_array().begin(), r.get_array().end());
  }

  // The intercepted replies, then the upstream's (the client matches a batch's replies by id).
  std::vector<std::string> replies;
  for (const auto& a : answers) {
    if (a) replies.push_back(*a);
  }
  for (const auto& u : upstream) replies.push_back(json::serialize(u));
  // A single call is answered without the brackets; an empty upstream array gives an empty body.
  if (!batch) return HttpReply{200, replies.empty() ? "" : replies.front(), HttpReply::Action::kReply};
  std::string out;
  for (const auto& one : replies) out += (out.empty() ? "" : ",") + one;
  return HttpReply{200, "[" + out + "]", HttpReply::Action::kReply};
}

}  // namespace tw::fakechain

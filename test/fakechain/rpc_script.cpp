/*
 * Builds JSON-RPC replies from a table of method names and raw member texts, and records what was
 * asked. Set fills the table, Answer reads it and appends to the record, and LastBody and Methods
 * return copies of that record. One mutex covers it all, so handlers and the test may run on
 * different threads.
 */
#include "test/fakechain/rpc_script.hpp"

#include <boost/json.hpp>

namespace tw::fakechain {

void RpcScript::Set(std::string method, std::string member) {
  std::lock_guard lock(mu_);
  members_[std::move(method)] = std::move(member);
}

HttpReply RpcScript::Answer(const std::string& body) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec || !(v.is_object() || v.is_array())) return HttpReply{400, "bad request", HttpReply::Action::kReply};
  std::lock_guard lock(mu_);
  // Recorded only once the body has parsed as an object or array, so a body answered with 400
  // leaves the record unchanged.
  lastBody_ = body;
  // An empty string means no reply; the batch loop below leaves such calls out.
  auto answer = [&](const boost::json::value& call, bool inBatch) -> std::string {
    if (!call.is_object()) return {};
    const auto& o = call.get_object();
    std::string method = o.contains("method") && o.at("method").is_string() ? std::string(o.at("method").get_string()) : "";
    methods_.push_back(method);
    std::string id = o.contains("id") ? boost::json::serialize(o.at("id")) : "null";
    auto it = members_.find(method);
    if (it == members_.end()) {
      if (inBatch) return {};
      return R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":-32601,"message":"the method )" + method +
             R"( does not exist/is not available"}})";
    }
    return R"({"jsonrpc":"2.0","id":)" + id + "," + it->second + "}";
  };
  if (v.is_object()) return HttpReply{200, answer(v, false), HttpReply::Action::kReply};
  std::string out = "[";
  for (const auto& call : v.get_array()) {
    std::string one = answer(call, true);
    if (one.empty()) continue;
    // The opening bracket is already one character, so a longer text means a reply precedes this
    // one. With the second of three calls unscripted, the output is [first,third].
    if (out.size() > 1) out += ',';
    out += one;
  }
  return HttpReply{200, out + "]", HttpReply::Action::kReply};
}

std::string RpcScript::LastBody() const {
  std::lock_guard lock(mu_);
  return lastBody_;
}

std::vector<std::string> RpcScript::Methods() const {
  std::lock_guard lock(mu_);
  return methods_;
}

}  // namespace tw::fakechain

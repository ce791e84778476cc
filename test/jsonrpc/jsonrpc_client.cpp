/*
 * Performs one JSON-RPC call as a blocking HTTP POST through libcurl. Call builds the request,
 * runs it on a fresh curl handle that it frees before looking at the outcome, then sorts the reply
 * into a result, an RpcError or a plain error for failures of transport, status or format.
 */
#include "test/jsonrpc/jsonrpc_client.hpp"

#include <atomic>

#include <boost/json.hpp>
#include <curl/curl.h>

namespace tw::testing {
namespace {

// curl may deliver the body in several pieces, so each is appended. Returning less than size * n
// would make curl abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

void GlobalInit() {
  // The initialiser of a local static runs once, even when several threads make their first call
  // together.
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

}  // namespace

rt::Result<boost::json::value> JsonRpcClient::Call(std::string_view method, boost::json::array params) const {
  GlobalInit();
  // Shared by all clients in the process, so ids do not repeat between them.
  static std::atomic<int64_t> nextId{1};
  boost::json::object req{{"jsonrpc", "2.0"}, {"id", nextId++}, {"method", method}, {"params", std::move(params)}};
  std::string body = boost::json::serialize(req);

  CURL* curl = curl_easy_init();
  if (!curl) return rt::New("curl_easy_init failed");
  std::string response;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // curl keeps this pointer without copying the text, so body must stay alive and unchanged until
  // curl_easy_perform returns.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  // Keeps curl from using signals for its timeouts, which matters in a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return rt::Errorf("{} {}: {}", method, url_, curl_easy_strerror(rc));
  if (status != 200) return rt::Errorf("{}: http status {}: {}", method, status, response);

  std::error_code ec;
  boost::json::value v = boost::json::parse(response, ec);
  if (ec || !v.is_object()) return rt::Errorf("{}: not a JSON object: {}", method, response);
  const auto& o = v.as_object();
  // Checked before "result", so a reply carrying both counts as an error. A missing or mistyped
  // code or message leaves 0 or the empty string.
  if (const auto* err = o.if_contains("error")) {
    int64_t code = 0;
    std::string msg;
    if (err->is_object()) {
      if (const auto* c = err->as_object().if_contains("code"); c && c->is_int64()) code = c->as_int64();
      if (const auto* m = err->as_object().if_contains("message"); m && m->is_string()) msg = std::string(m->as_string());
    }
    return rt::MakeError<RpcError>(code, msg);
  }
  if (const auto* result = o.if_contains("result")) return *result;
  return rt::Errorf("{}: reply without result", method);
}

}  // namespace tw::testing

// eth_blockNumber calls per second against anvil: through the node's JSON-RPC client over the
// instrumented transport (breaker, classification, metrics-free), through the bare pooled
// transport, and as a plain libcurl loop on one reused handle. The ratios show the overhead of
// our layers.

#include <curl/curl.h>

#include <benchmark/benchmark.h>

#include "internal/node/infrastructure/zksync/transport.hpp"
#include "internal/platform/eth/rpc/eth_client.hpp"
#include "test/peers/anvil/anvil.hpp"

namespace {

using namespace tw;

// Started on first use by whichever benchmark runs first and then shared by all of them. A failed
// start is kept as null and not retried, so callers test the pointer before asking for Url().
testing::Anvil* Chain() {
  static std::unique_ptr<testing::Anvil> anvil = [] {
    auto a = testing::Anvil::Start();
    return a ? std::move(*a) : nullptr;
  }();
  return anvil.get();
}

// Client and context are built before the timed loop, and only the transport differs between
// callers, so a gap between their rates comes from the transport.
void Run(benchmark::State& state, const std::shared_ptr<httpclient::RoundTripper>& transport) {
  if (!Chain()) {
    state.SkipWithError("anvil is not available");
    return;
  }
  ethrpc::EthClient client(std::make_shared<ethrpc::HTTPClient>(Chain()->Url(), transport));
  const rt::Context ctx;
  for (auto _ : state) {
    auto n = client.BlockNumber(ctx);
    if (!n) {
      state.SkipWithError(n.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(*n);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BlockNumberInstrumented(benchmark::State& state) {
  Run(state, zksync::NewTransport(logging::NewNoLogger(), nullptr, "bench"));
}
// Each call mostly waits on the socket, so a rate based on CPU time would come out far too high.
BENCHMARK(BM_BlockNumberInstrumented)->UseRealTime();

void BM_BlockNumberPooled(benchmark::State& state) { Run(state, httpclient::NewPooledTransport()); }
BENCHMARK(BM_BlockNumberPooled)->UseRealTime();

// libcurl may deliver one response in several pieces, hence the append; returning any count other
// than the bytes received would abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

void BM_BlockNumberPlainCurl(benchmark::State& state) {
  if (!Chain()) {
    state.SkipWithError("anvil is not available");
    return;
  }
  CURL* easy = curl_easy_init();
  const std::string url = Chain()->Url();
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"eth_blockNumber","params":[]})";
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  std::string out;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  // Makes the request a POST. libcurl keeps only the pointer, so body must outlive every perform.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &out);
  for (auto _ : state) {
    // Collect only appends, so without this replies would pile up across iterations.
    out.clear();
    if (curl_easy_perform(easy) != CURLE_OK) {
      state.SkipWithError("curl failed");
      // Unlike the return in Run, break still reaches the frees below.
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlockNumberPlainCurl)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

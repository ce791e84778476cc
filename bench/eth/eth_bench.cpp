// Keccak-256 (Crypto++) next to OpenSSL's SHA3-256 on the same inputs (the two differ only in
// padding, so the comparison shows whether our Keccak leaves speed on the table), secp256k1
// signing and recovery rates, and the cost of opening a standard key file.

#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <vector>

#include "internal/platform/eth/crypto.hpp"
#include "internal/platform/eth/keccak.hpp"
#include "internal/platform/eth/keyfile.hpp"
#include "bench/ab_pair.hpp"

namespace tw::eth {
namespace {

std::vector<uint8_t> Input(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + 7);
  return v;
}

void BM_Keccak256(benchmark::State& state) {
  auto in = Input(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(Keccak256(in));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Keccak256)->Arg(32)->Arg(136)->Arg(4096);

void BM_OpenSslSha3_256(benchmark::State& state) {
  auto in = Input(static_cast<size_t>(state.range(0)));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const EVP_MD* md = EVP_sha3_256();
  unsigned char out[32];
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, in.data(), in.size());
    EVP_DigestFinal_ex(ctx, out, &len);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpenSslSha3_256)->Arg(32)->Arg(136)->Arg(4096);

// The one-shot EVP_Digest, which fetches the algorithm per call as naive callers would.
void BM_OpenSslSha3_256_OneShot(benchmark::State& state) {
  auto in = Input(static_cast<size_t>(state.range(0)));
  unsigned char out[32];
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_Digest(in.data(), in.size(), out, &len, EVP_sha3_256(), nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpenSslSha3_256_OneShot)->Arg(32)->Arg(136)->Arg(4096);

// Keccak256 against OpenSSL's SHA3-256 with a reused context, in alternating rounds of one run
// (ratio: OpenSSL's time / ours).
void BM_Keccak256VsOpenSsl(benchmark::State& state) {
  auto in = Input(static_cast<size_t>(state.range(0)));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const EVP_MD* md = EVP_sha3_256();
  const int reps = in.size() <= 136 ? 20000 : 1000;
  bench::RunPair(
      state, 7, reps,
      [&](int n) { return bench::TimeReps(n, [&] { benchmark::DoNotOptimize(Keccak256(in)); }); },
      [&](int n) {
        unsigned char out[32];
        unsigned int len = 0;
        return bench::TimeReps(n, [&] {
          EVP_DigestInit_ex(ctx, md, nullptr);
          EVP_DigestUpdate(ctx, in.data(), in.size());
          EVP_DigestFinal_ex(ctx, out, &len);
          benchmark::DoNotOptimize(out);
        });
      });
  EVP_MD_CTX_free(ctx);
}
BENCHMARK(BM_Keccak256VsOpenSsl)->Arg(32)->Arg(4096)->Iterations(1);

void BM_Sign(benchmark::State& state) {
  auto key = *PrivateKey::FromHex("4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318");
  Hash32 h = Keccak256(std::string_view("bench"));
  for (auto _ : state) {
    Signature sig = SignHash(h, key);
    benchmark::DoNotOptimize(sig);
    h[0]++;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Sign);

void BM_Recover(benchmark::State& state) {
  auto key = *PrivateKey::FromHex("4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318");
  Hash32 h = Keccak256(std::string_view("bench"));
  Signature sig = SignHash(h, key);
  for (auto _ : state) benchmark::DoNotOptimize(RecoverAddress(h, sig));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Recover);

// One unlock of a key file as the node writes them (scrypt N 262144, r 8, p 1): the cost of
// the first Signer call for an account.
void BM_DecryptStandardKeyFile(benchmark::State& state) {
  auto key = *PrivateKey::FromHex("4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318");
  std::string json = *EncryptKey(key, "password");
  for (auto _ : state) benchmark::DoNotOptimize(DecryptKey(json, "password"));
}
BENCHMARK(BM_DecryptStandardKeyFile)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace tw::eth

BENCHMARK_MAIN();

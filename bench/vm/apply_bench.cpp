// The apply step of a state-changing run (storage changes to page writes, WriteChanges over
// the run's batch, the version records) for 1 and 1,000 changed pages of a contract of 10,000
// pages, next to WriteChanges alone on the same page writes: the ratio is what the apply step
// adds to the trie's own cost. Nothing is committed; each iteration writes version 2 over 1
// into a fresh batch.

#include <benchmark/benchmark.h>

#include <random>

#include "internal/node/infrastructure/db/account/account.hpp"
#include "internal/node/infrastructure/db/storage/repository.hpp"
#include "internal/node/infrastructure/zelkorglue/zelkor_provider.hpp"
#include "test/fixtures/tempdir.hpp"

namespace tw {
namespace {

constexpr size_t kContractPages = 10'000;

dbcommon::StorageStateItem RandomChange(std::mt19937_64& rng) {
  dbcommon::StorageStateItem c;
  for (auto& b : c.Key) b = static_cast<uint8_t>(rng());
  c.Key[0] = static_cast<uint8_t>(rng() % 4);  // a few slots with many pages
  c.Value.resize(32);
  for (auto& b : c.Value) b = static_cast<uint8_t>(rng());
  return c;
}

class Fixture {
 public:
  static Fixture& Get() {
    static Fixture f;
    return f;
  }
  tw::testing::TempDir dir;
  std::shared_ptr<kv::Store> store;
  std::shared_ptr<storage::RepositoryProvider> trie;
  std::shared_ptr<account::RepositoryProvider> accounts;
  eth::Address contract;
  std::mt19937_64 rng{42};

 private:
  Fixture() {
    auto s = kv::Store::Open(dir.Sub("db"), {});
    if (!s) throw std::runtime_error(s.error().Message());
    store = *s;
    trie = storage::NewRepository(store, nullptr);
    accounts = account::NewRepository(logging::NewNoLogger(), store);
    contract.bytes.fill(0x11);
    std::vector<dbcommon::StorageStateItem> pages;
    for (size_t i = 0; i < kContractPages; ++i) pages.push_back(RandomChange(rng));
    auto entries = zelkorglue::StorageDeltasToEntries(pages);
    auto batch = store->NewBatch();
    dbcommon::BatchWriter w(*batch);
    auto acc = trie->OpenRO();
    if (!trie->WriteChanges(w, *acc, contract, dbcommon::SeqIDZero, dbcommon::SeqID{1}, std::move(*entries))) {
      throw std::runtime_error("base write failed");
    }
    acc->Close();
    if (store->Commit(*batch)) throw std::runtime_error("base commit failed");
  }
};

// One iteration's changes and the fresh batch they go into.
struct Round {
  explicit Round(Fixture& f, int64_t n) : batch(f.store->NewBatch()), w(*batch), acc(f.trie->OpenOver(*batch)) {
    for (int64_t i = 0; i < n; ++i) changes.push_back(RandomChange(f.rng));
  }
  ~Round() { acc->Close(); }
  std::vector<dbcommon::StorageStateItem> changes;
  kv::BatchPtr batch;
  dbcommon::BatchWriter w;
  std::unique_ptr<storage::Accessor> acc;
};

void BM_ApplyStep(benchmark::State& state) {
  auto& f = Fixture::Get();
  auto log = logging::NewLoggerToCtxLogger(logging::NewNoLogger());
  zelkorglue::Transaction tx;
  tx.ToAddress = f.contract;
  const rt::Context ctx;
  for (auto _ : state) {
    state.PauseTiming();
    auto round = std::make_unique<Round>(f, state.range(0));
    zelkor::VMResult result;
    result.StorageDeltas = std::move(round->changes);
    state.ResumeTiming();
    if (zelkorglue::ApplyRunResult(ctx, *log, *f.trie, *f.accounts, round->w, *round->acc, tx, dbcommon::SeqID{1},
                                   dbcommon::SeqID{2}, result)) {
      state.SkipWithError("apply failed");
    }
    state.PauseTiming();
    round.reset();
    state.ResumeTiming();
  }
  state.counters["pages/s"] =
      benchmark::Counter(static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ApplyStep)->Arg(1)->Arg(1'000)->Unit(benchmark::kMicrosecond);

void BM_WriteChangesAlone(benchmark::State& state) {
  auto& f = Fixture::Get();
  for (auto _ : state) {
    state.PauseTiming();
    auto round = std::make_unique<Round>(f, state.range(0));
    auto entries = zelkorglue::StorageDeltasToEntries(round->changes);
    state.ResumeTiming();
    if (!f.trie->WriteChanges(round->w, *round->acc, f.contract, dbcommon::SeqID{1}, dbcommon::SeqID{2},
                              std::move(*entries))) {
      state.SkipWithError("write failed");
    }
    state.PauseTiming();
    round.reset();
    state.ResumeTiming();
  }
  state.counters["pages/s"] =
      benchmark::Counter(static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_WriteChangesAlone)->Arg(1)->Arg(1'000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tw

BENCHMARK_MAIN();

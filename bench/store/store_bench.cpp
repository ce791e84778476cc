// WithWriter commits next to raw RocksDB writes of the same bytes with the same options, and
// event-log queries over 10,000 blocks.

#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <rocksdb/db.h>
#include <rocksdb/write_batch.h>

#include "bench/ab_pair.hpp"
#include "internal/node/infrastructure/db/db.hpp"
#include "test/fixtures/lifecycle.hpp"
#include "test/fixtures/tempdir.hpp"

namespace {

using namespace tw;

constexpr size_t kValueSize = 100;

// Makes n keys that sort in index order, because both numbers are padded with zeros: round 3,
// index 7 gives bench/000000000003/00000007. The width is a minimum, so a larger round is written
// in full and not cut. Callers raise the round for each batch to get new keys instead of
// overwriting the last ones.
std::vector<std::string> Keys(size_t n, uint64_t round) {
  std::vector<std::string> keys;
  keys.reserve(n);
  for (size_t i = 0; i < n; ++i) keys.push_back(fmt::format("bench/{:012}/{:08}", round, i));
  return keys;
}

// A plain RocksDB database with the engine's default options: the baseline of the writes.
std::unique_ptr<rocksdb::DB> OpenRaw(const std::string& dir) {
  rocksdb::Options options;
  options.create_if_missing = true;
  rocksdb::DB* raw = nullptr;
  // Open hands back a bare pointer that the caller owns, so it goes straight into a unique_ptr. A
  // failed open gives null, which callers must test before use.
  if (!rocksdb::DB::Open(options, dir, &raw).ok()) return nullptr;
  return std::unique_ptr<rocksdb::DB>(raw);
}

// With sync set, a write returns only after its log record has been flushed to disk, so the raw
// figures include that wait.
rocksdb::WriteOptions Synced() {
  rocksdb::WriteOptions wo;
  wo.sync = true;
  return wo;
}

// Each call opens a new store in its own temporary directory. Keys are formatted while the clock
// is paused, so the figure covers the WithWriter call: running the callback with its n Set calls,
// then finishing the write.
void BM_WithWriter(benchmark::State& state) {
  testing::TempDir dir;
  auto store = db::OpenStore(logging::NewNoLogger(), dir.Sub("db")).value();
  auto handle = db::NewDB(logging::NewNoLogger(), store, nullptr);
  const std::string value(kValueSize, 'v');
  const size_t n = static_cast<size_t>(state.range(0));
  uint64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto keys = Keys(n, round++);
    state.ResumeTiming();
    rt::Error err = handle->WithWriter([&](db::Writer& w) -> rt::Error {
      for (const auto& k : keys) TW_RETURN_IF_ERROR(w.Set(kv::View(k), kv::View(value)));
      return {};
    });
    if (err) state.SkipWithError(err.Message().c_str());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  (void)handle->Close();
}

void BM_RawRocksDBWrite(benchmark::State& state) {
  testing::TempDir dir;
  std::unique_ptr<rocksdb::DB> rdb = OpenRaw(dir.Sub("raw"));
  if (!rdb) {
    state.SkipWithError("open");
    return;
  }
  const rocksdb::WriteOptions wo = Synced();
  const std::string value(kValueSize, 'v');
  const size_t n = static_cast<size_t>(state.range(0));
  uint64_t round = 0;
  rocksdb::WriteBatch batch;
  for (auto _ : state) {
    state.PauseTiming();
    auto keys = Keys(n, round++);
    state.ResumeTiming();
    // The batch is reused between iterations, and Put only appends. Without Clear, the second
    // iteration would write the first one's keys again, and the batch would keep growing.
    batch.Clear();
    for (const auto& k : keys) batch.Put(k, value);
    if (!rdb->Write(wo, &batch).ok()) state.SkipWithError("write");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  (void)rdb->Close();
}

BENCHMARK(BM_WithWriter)->Arg(1)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawRocksDBWrite)->Arg(1)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

// WithWriter and the raw RocksDB write of the same keys and values (synced, default engine
// options), in alternating rounds of one run (ratio: raw time / ours).
void BM_WithWriterVsRawRocksDB(benchmark::State& state) {
  testing::TempDir dir;
  auto store = db::OpenStore(logging::NewNoLogger(), dir.Sub("db")).value();
  auto handle = db::NewDB(logging::NewNoLogger(), store, nullptr);
  std::unique_ptr<rocksdb::DB> rdb = OpenRaw(dir.Sub("raw"));
  if (!rdb) {
    state.SkipWithError("open");
    return;
  }
  const size_t n = static_cast<size_t>(state.range(0));
  const std::string value(kValueSize, 'v');
  const rocksdb::WriteOptions wo = Synced();
  rocksdb::WriteBatch batch;
  uint64_t round = 0;
  // Runs write reps times and adds up only what TimeReps measures, so formatting the keys stays
  // outside the figure. Both sides draw from the one round counter, so their keys differ in the
  // round number but have the same length, and no round is used twice.
  auto timed = [&](int reps, auto&& write) {
    double total = 0;
    for (int i = 0; i < reps; ++i) {
      auto keys = Keys(n, round++);
      total += bench::TimeReps(1, [&] { write(keys); });
    }
    return total;
  };
  bench::RunPair(
      state, 7, n >= 10000 ? 5 : 50,
      [&](int reps) {
        return timed(reps, [&](const std::vector<std::string>& keys) {
          rt::Error err = handle->WithWriter([&](db::Writer& w) -> rt::Error {
            for (const auto& k : keys) TW_RETURN_IF_ERROR(w.Set(kv::View(k), kv::View(value)));
            return {};
          });
          if (err) state.SkipWithError(err.Message().c_str());
        });
      },
      [&](int reps) {
        return timed(reps, [&](const std::vector<std::string>& keys) {
          batch.Clear();
          for (const auto& k : keys) batch.Put(k, value);
          if (!rdb->Write(wo, &batch).ok()) state.SkipWithError("write");
        });
      });
  (void)handle->Close();
  (void)rdb->Close();
}
BENCHMARK(BM_WithWriterVsRawRocksDB)->Arg(100)->Arg(10000)->Iterations(1)->UseRealTime();

// Several threads committing synced batches to one store at once, as the node's writers do
// (the handle's WithWriter, the collector's steps and task submissions): the figure shows
// what the store gains or loses when commits of several threads meet.
kv::Store& SharedStore() {
  // Statics are destroyed in reverse order, so the directory must be declared before the store:
  // the store's reference is then released first, while its files are still there.
  static testing::TempDir dir;
  static std::shared_ptr<kv::Store> store = db::OpenStore(logging::NewNoLogger(), dir.Sub("db")).value();
  return *store;
}

void BM_ConcurrentSyncedCommits(benchmark::State& state) {
  kv::Store& store = SharedStore();
  const std::string value(kValueSize, 'v');
  const size_t n = static_cast<size_t>(state.range(0));
  // Gives each thread its own range of rounds, so threads do not write each other's keys. Thread 0
  // starts at 0 and thread 1 at 2^40 = 1,099,511,627,776; the ranges would meet only after 2^40
  // iterations.
  uint64_t round = static_cast<uint64_t>(state.thread_index()) << 40;
  for (auto _ : state) {
    auto keys = Keys(n, round++);  // a few microseconds next to a synced commit
    kv::BatchPtr batch = store.NewBatch();
    for (const auto& k : keys) (void)batch->Set(kv::View(k), kv::View(value));
    if (rt::Error err = store.Commit(*batch, /*sync=*/true)) state.SkipWithError(err.Message().c_str());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

// ThreadRange doubles from 1 to 8, so each batch size runs with 1, 2, 4 and 8 threads, eight runs
// in all. Real time is used because a synced commit mostly waits on the disk, which CPU time would
// not show.
BENCHMARK(BM_ConcurrentSyncedCommits)
    ->Arg(1)
    ->Arg(100)
    ->ThreadRange(1, 8)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// 10,000 blocks; each has one accepted round of address (block mod 100) with 5 events.
struct EventFixture {
  // Declared first so that it is destroyed last, after the handle and the lifecycle that use the
  // files in it.
  testing::TempDir dir;
  std::shared_ptr<db::DBProvider> handle;
  testing::TestLifecycle life;

  EventFixture() {
    handle = db::NewDB(logging::NewNoLogger(), db::OpenStore(logging::NewNoLogger(), dir.Sub("db")).value(), nullptr);
    life.Add(handle);
    (void)life.AwaitReady();
    // Loads the blocks in 20 WithWriter calls of 500, covering blocks 0 to 9,999. The inner loop
    // does not check kBlocks, so kBlocks must stay a multiple of 500 or the last call would write
    // blocks past the end.
    for (uint64_t start = 0; start < kBlocks; start += 500) {
      (void)handle->WithWriter([&](db::Writer& w) -> rt::Error {
        for (uint64_t b = start; b < start + 500; ++b) {
          auto builder = handle->Events->NewBlockBuilder(dbkeys::Block::FromUint64(b), w);
          dbcommon::TxID id;
          id.bytes[0] = 0x01;
          // The block number goes into two bytes of the id, so each block has its own transaction:
          // block 300 gives 0x01 and 0x2C. Two bytes are enough up to block 65,535.
          id.bytes[24] = static_cast<uint8_t>(b >> 8);
          id.bytes[25] = static_cast<uint8_t>(b);
          std::vector<events::RawEvent> evs(5);
          for (size_t i = 0; i < evs.size(); ++i) {
            // The five events of a block differ in the first byte of their first topic, which runs
            // from 1 to 5.
            evs[i].Topics[0][0] = static_cast<uint8_t>(i + 1);
            evs[i].Blob.assign(64, 'd');
          }
          TW_RETURN_IF_ERROR(builder->TxAccepted(Address(b % 100), dbcommon::NewTxUID(id, 0), evs));
          TW_RETURN_IF_ERROR(builder->Commit());
        }
        return {};
      });
    }
  }
  // The shutdown runs in the destructor's body, before any member is destroyed, so the handle is
  // still alive and its directory still exists.
  ~EventFixture() {
    (void)life.Stop();
    (void)life.CloseAll();
  }
  // Only the low byte of n is kept, so addresses are distinct for n below 256; the fixture uses 0
  // to 99.
  static eth::Address Address(uint64_t n) {
    eth::Address a;
    a.bytes[19] = static_cast<uint8_t>(n);
    a.bytes[0] = 0xEE;
    return a;
  }
  static constexpr uint64_t kBlocks = 10000;
};

// The first call builds the fixture and later calls share it. RunQuery calls this before its loop,
// so loading the 50,000 events is not timed.
EventFixture& Events() {
  static EventFixture f;
  return f;
}

void RunQuery(benchmark::State& state, const events::Filter& filter) {
  auto& f = Events();
  std::atomic<int64_t> seen{0};
  for (auto _ : state) {
    // Reset for each query, so the events counter reports the matches of the last query and not a
    // sum over all iterations.
    seen = 0;
    rt::Error err = f.handle->Events->Query(rt::Context::Background(), filter, dbkeys::Block::FromUint64(0),
                                            dbkeys::Block::FromUint64(EventFixture::kBlocks),
                                            [&](const events::CallbackEvent&) {
                                              seen++;
                                              return rt::Error{};
                                            });
    if (err) state.SkipWithError(err.Message().c_str());
  }
  state.counters["events"] = static_cast<double>(seen.load());
  // The rate counts the blocks in the queried range, not those that match, so the two query
  // benchmarks can be compared directly.
  state.counters["blocks/s"] = benchmark::Counter(static_cast<double>(state.iterations() * EventFixture::kBlocks),
                                                  benchmark::Counter::kIsRate);
}

void BM_EventQueryAll(benchmark::State& state) { RunQuery(state, events::NewFilter({}, {}, events::kAccepted)); }

// Address 7 occurs in blocks 7, 107 and so on up to 9,907. That is 100 blocks with 5 events each,
// so 500 of the 50,000 stored events belong to it.
void BM_EventQueryOneAddress(benchmark::State& state) {
  RunQuery(state, events::NewFilter({EventFixture::Address(7)}, {}, events::kAccepted));
}

BENCHMARK(BM_EventQueryAll)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EventQueryOneAddress)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

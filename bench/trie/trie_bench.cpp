// Storage trie throughput on RocksDB: WriteChanges of 1, 100 and 10,000 random pages into an
// existing trie of 100,000 pages (pages per second, commit included), the same node bytes
// written straight into a RocksDB batch (the ratio is the trie's own cost), and random reads.

#include <benchmark/benchmark.h>

#include <random>

#include <rocksdb/db.h>
#include <rocksdb/write_batch.h>

#include "bench/ab_pair.hpp"
#include "internal/node/infrastructure/db/storage/repository.hpp"
#include "test/fixtures/tempdir.hpp"

namespace tw::storage {
namespace {

constexpr size_t kBasePages = 100'000;

struct RecordingWriter final : NodeWriter {
  std::vector<std::pair<Bytes, Bytes>> sets;
  rt::Error Delete(ByteView) override { return {}; }
  rt::Error DeleteRange(ByteView, ByteView) override { return {}; }
  rt::Error Set(ByteView k, ByteView v) override {
    sets.emplace_back(Bytes(k.begin(), k.end()), Bytes(v.begin(), v.end()));
    return {};
  }
};

std::vector<TrieInsertEntry> RandomPages(std::mt19937_64& rng, size_t n) {
  std::vector<TrieInsertEntry> out(n);
  for (auto& e : out) {
    for (auto& b : e.Key) b = static_cast<uint8_t>(rng());
    // A few slots with many pages, as contracts have.
    e.Key[0] = static_cast<uint8_t>(rng() % 4);
    for (auto& b : e.Val) b = static_cast<uint8_t>(rng());
  }
  return out;
}

class Fixture {
 public:
  static Fixture& Get() {
    static Fixture f;
    return f;
  }
  tw::testing::TempDir dir;
  std::shared_ptr<kv::Store> store;
  std::shared_ptr<RepositoryProvider> repo;
  eth::Address addr;
  uint64_t version = 0;
  std::vector<TrieInsertEntry> base;
  std::mt19937_64 rng{42};

  rt::Result<Proof> Write(std::vector<TrieInsertEntry> pages, NodeWriter* mirror = nullptr) {
    auto batch = store->NewBatch();
    dbcommon::BatchWriter bw(*batch);
    auto acc = repo->OpenRO();
    NodeWriter& w = mirror ? *mirror : static_cast<NodeWriter&>(bw);
    auto p = repo->WriteChanges(w, *acc, addr, Version(version), Version(version + 1), std::move(pages));
    if (!p) return p;
    if (!mirror) {
      if (auto err = store->Commit(*batch)) return err;
      ++version;
    }
    return p;
  }

 private:
  Fixture() {
    auto s = kv::Store::Open(dir.Sub("db"), {});
    if (!s) throw std::runtime_error(s.error().Message());
    store = *s;
    repo = NewRepository(store, nullptr);
    addr.bytes.fill(0x11);
    base = RandomPages(rng, kBasePages);
    for (size_t i = 0; i < base.size(); i += 10'000) {
      std::vector<TrieInsertEntry> chunk(base.begin() + static_cast<std::ptrdiff_t>(i),
                                         base.begin() + static_cast<std::ptrdiff_t>(std::min(i + 10'000, base.size())));
      if (!Write(chunk)) throw std::runtime_error("base write failed");
    }
  }
};

void BM_WriteChanges(benchmark::State& state) {
  auto& f = Fixture::Get();
  const size_t n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto pages = RandomPages(f.rng, n);
    state.ResumeTiming();
    if (!f.Write(std::move(pages))) state.SkipWithError("write failed");
  }
  state.counters["pages/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_WriteChanges)->Arg(1)->Arg(100)->Arg(10'000)->Unit(benchmark::kMillisecond);

// The same node bytes a WriteChanges of n pages produces, written straight into a batch.
void BM_RawRocksDBWriteOfSameNodes(benchmark::State& state) {
  auto& f = Fixture::Get();
  const size_t n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    RecordingWriter rec;
    if (!f.Write(RandomPages(f.rng, n), &rec)) state.SkipWithError("write failed");
    state.ResumeTiming();
    auto batch = f.store->NewBatch();
    for (const auto& [k, v] : rec.sets) batch->Set(k, v);
    if (f.store->Commit(*batch)) state.SkipWithError("commit failed");
  }
  state.counters["pages/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_RawRocksDBWriteOfSameNodes)->Arg(1)->Arg(100)->Arg(10'000)->Unit(benchmark::kMillisecond);

// WriteChanges of n pages (commit included) and a synced raw RocksDB write of the node bytes
// that write produces (recorded beforehand, outside the figure), in alternating rounds of one
// run (ratio: raw time / ours). The raw side is a database of its own with the engine's
// default options.
void BM_WriteChangesVsRawRocksDB(benchmark::State& state) {
  auto& f = Fixture::Get();
  const size_t n = static_cast<size_t>(state.range(0));
  rocksdb::Options options;
  options.create_if_missing = true;
  rocksdb::DB* raw = nullptr;
  if (!rocksdb::DB::Open(options, f.dir.Sub("raw"), &raw).ok()) {
    state.SkipWithError("open");
    return;
  }
  std::unique_ptr<rocksdb::DB> rdb(raw);
  rocksdb::WriteOptions wo;
  wo.sync = true;
  bench::RunPair(
      state, 7, n >= 10'000 ? 1 : 20,
      [&](int reps) {
        double total = 0;
        for (int i = 0; i < reps; ++i) {
          auto pages = RandomPages(f.rng, n);
          total += bench::TimeReps(1, [&] {
            if (!f.Write(std::move(pages))) state.SkipWithError("write failed");
          });
        }
        return total;
      },
      [&](int reps) {
        double total = 0;
        for (int i = 0; i < reps; ++i) {
          RecordingWriter rec;
          if (!f.Write(RandomPages(f.rng, n), &rec)) state.SkipWithError("write failed");
          total += bench::TimeReps(1, [&] {
            rocksdb::WriteBatch batch;
            for (const auto& [k, v] : rec.sets) {
              batch.Put(rocksdb::Slice(reinterpret_cast<const char*>(k.data()), k.size()),
                        rocksdb::Slice(reinterpret_cast<const char*>(v.data()), v.size()));
            }
            if (!rdb->Write(wo, &batch).ok()) state.SkipWithError("raw write failed");
          });
        }
        return total;
      });
  (void)rdb->Close();
}
BENCHMARK(BM_WriteChangesVsRawRocksDB)->Arg(100)->Arg(10'000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RandomRead(benchmark::State& state) {
  auto& f = Fixture::Get();
  std::mt19937_64 rng(7);
  for (auto _ : state) {
    state.PauseTiming();
    auto acc = f.repo->OpenRO();  // a fresh accessor: no cached pages
    const auto& e = f.base[rng() % f.base.size()];
    SlotID slot;
    std::copy_n(e.Key.begin(), 32, slot.begin());
    uint64_t index = (uint64_t{e.Key[32]} << 24) | (uint64_t{e.Key[33]} << 16) | (uint64_t{e.Key[34]} << 8) | e.Key[35];
    Bytes buf(32);
    state.ResumeTiming();
    if (acc->Read(f.addr, Version(f.version), slot, index * 32, buf)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(buf.data());
  }
}
BENCHMARK(BM_RandomRead);

}  // namespace
}  // namespace tw::storage

BENCHMARK_MAIN();

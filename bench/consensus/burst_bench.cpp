// A burst of NewTransaction events routed to a validator, and what its per-event handler tasks
// cost in threads and memory.
//
// The path is the node's own from the chain on: blocks holding the burst's NewTransaction logs
// (eventrouter::testing::FakeChain), the event router and its kind routers (kicked off by the
// engine's StartValidatingFrom, as the consensus service does), the broker, the engine's
// NewTransaction watcher and its handler (processNewTransactionEvent), which reads the
// transaction, stores its entity and runs the activation step. The contract client is the
// engine tests' fake, on a FakeClock. As on a network of kValidators nodes, every
// kValidators-th event names this validator as the activator: its handler sends the
// activation, and the send is held until the burst drains (as a send waits for its block);
// every other handler waits for the activator's slot to pass. So every handler is alive at the
// peak, as on a chain where activations take a block or more.
//
// Draining: the transactions turn Proposing (activated) on the chain, the held sends are
// answered and the clock passes the activation slot; each waiting handler reads the transaction
// once more, finds it past Pending and ends. A task's thread is joined, and its stack freed,
// only when the watcher starts its next task: one more block brings one more event (already
// past Pending, so its handler ends at once) to show the memory after that.
//
// Counters: the process's thread count and resident size (/proc/self/status) idle (router,
// engine and watcher running, no event yet), at the peak (the most a 1 ms sampler saw while the
// burst ran; peak_hwm_mib is the kernel's high-water mark VmHWM, peak_vm_gib the virtual size
// with every handler running), after the burst has drained (after_*) and once the next event
// has joined the ended tasks (reaped_rss_mib); ramp_ms is the time from the head to every
// handler running, drain_ms from the release to the last handler's end.
// TW_ENGINE_BURST sets the burst size (default 1,000; the CTest smoke run routes 20):
//
//   build/default/bench/consensus/bench_engine_burst [--benchmark_format=json]

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "internal/node/infrastructure/consensus/adapters.hpp"
#include "internal/node/infrastructure/consensus/engine_fakes_test.hpp"
#include "internal/node/infrastructure/eventrouter/event_router.hpp"
#include "internal/node/infrastructure/eventrouter/testing/testing.hpp"
#include "internal/platform/procstat/procstat.hpp"
#include "internal/platform/threads/threads.hpp"

namespace {

using namespace tw;
using namespace std::chrono_literals;
namespace ft = consensus::testing;

constexpr size_t kValidators = 5;         // this validator activates every fifth transaction
constexpr size_t kEventsPerBlock = 50;    // the burst's logs per block
constexpr uint64_t kWarmupBlock = 101;    // an empty block routed before the burst
constexpr int64_t kActivateSeconds = 60;  // the activation slot
constexpr auto kSamplePeriod = 1ms;
constexpr auto kAwaitLimit = 120s;

size_t BurstSize() {
  const char* v = std::getenv("TW_ENGINE_BURST");
  if (v == nullptr || *v == '\0') return 1000;
  const long n = std::strtol(v, nullptr, 10);
  return n > 0 ? static_cast<size_t>(n) : 1000;
}

eth::Hash BurstTxID(size_t i) {
  eth::Hash h;
  h.bytes[0] = 0xb0;
  for (size_t k = 0; k < 8; ++k) h.bytes[31 - k] = static_cast<uint8_t>(i >> (8 * k));
  return h;
}

eth::Hash AddressTopic(const eth::Address& a) {
  eth::Hash h;
  std::copy(a.bytes.begin(), a.bytes.end(), h.bytes.begin() + 12);
  return h;
}

// The recorded NewTransaction log of consensus main.
std::optional<ethrpc::Log> RecordedNewTransaction() {
  for (const auto& l : eventrouter::testing::LoadRouterLogs().logs) {
    if (l.contract == "ConsensusMain" && l.event == "NewTransaction") return l.log;
  }
  return std::nullopt;
}

procstat::Status ReadSelf() {
  auto st = procstat::ReadStatus(::getpid());
  return st ? *st : procstat::Status{};
}

double MiB(uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// Polls cond every millisecond until it holds or the limit has passed; whether it held.
template <class F>
bool AwaitCondition(F cond) {
  const auto until = std::chrono::steady_clock::now() + kAwaitLimit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    (void)rt::RealClock().Sleep(rt::Context::Background(), kSamplePeriod);
  }
  return true;
}

// The highest thread count and resident size seen by a sampler.
struct Peaks {
  std::atomic<int64_t> threads{0};
  std::atomic<uint64_t> residentBytes{0};

  void Take(const procstat::Status& st) {
    auto raise = [](auto& cell, auto v) {
      auto seen = cell.load();
      while (v > seen && !cell.compare_exchange_weak(seen, v)) {
      }
    };
    raise(threads, st.threads);
    raise(residentBytes, st.residentBytes);
  }
};

void BM_NewTransactionBurst(benchmark::State& state) {
  const size_t burst = BurstSize();
  const auto recorded = RecordedNewTransaction();
  auto routerContracts = eventrouter::testing::LoadRouterLogs().Contracts();
  if (!recorded || !routerContracts) {
    state.SkipWithError("the recorded chain has no NewTransaction log or no contracts");
    return;
  }
  for (auto _ : state) {
    const auto bg = rt::Context::Background();
    auto clock = std::make_shared<rt::FakeClock>();
    const eth::Address wallet = ft::Addr(0xaa);
    const eth::Address other = ft::Addr(0xbb);
    const auto nowSeconds = eth::U256(
        std::chrono::duration_cast<std::chrono::seconds>(clock->WallNow().time_since_epoch()).count());

    // ---- the chain: an empty warm-up block, then the burst's blocks ----
    auto chain = std::make_shared<eventrouter::testing::FakeChain>();
    const uint64_t lastBlock = kWarmupBlock + (burst + kEventsPerBlock - 1) / kEventsPerBlock;
    const uint64_t reapBlock = lastBlock + 1;
    chain->FillHeaders(kWarmupBlock, reapBlock);
    size_t activators = 0;
    for (size_t i = 0; i < burst; ++i) {
      auto log = *recorded;
      log.blockNumber = kWarmupBlock + 1 + i / kEventsPerBlock;
      log.index = i % kEventsPerBlock;
      const bool mine = i % kValidators == 0;
      activators += mine ? 1 : 0;
      log.topics[1] = BurstTxID(i);
      log.topics[3] = AddressTopic(mine ? wallet : other);
      chain->AddLog(std::move(log));
    }
    const eth::Hash reapID = BurstTxID(burst);
    {
      auto log = *recorded;
      log.blockNumber = reapBlock;
      log.index = 0;
      log.topics[1] = reapID;
      log.topics[3] = AddressTopic(other);
      chain->AddLog(std::move(log));
    }

    // ---- the contract client: Pending until the drain, then Proposing (activated) ----
    auto client = std::make_shared<ft::FakeContracts>();
    client->hanging = eth::U256(0);
    client->idleness = contracts::IIdlenessTimeouts{
        .Activate = kActivateSeconds, .Propose = 60, .Commit = 60, .Reveal = 60, .Accept = 60, .LeaderReveal = 60};
    std::atomic<bool> activated{false};
    std::atomic<size_t> reads{0};
    std::atomic<bool> reapRead{false};
    client->allData = [&](const consensus::TxID& id, std::optional<uint64_t> block,
                          const std::vector<consensus::TxStatus>&) {
      ++reads;
      if (id.bytes == reapID.bytes) reapRead = true;
      contracts::TransactionData d;
      d.Id = eth::Hash::FromBytes(id.bytes);
      d.Status = types::Uint8(activated ? consensus::TxStatus::Proposing : consensus::TxStatus::Pending);
      d.Recipient = ft::Addr(0x77);
      d.RandomSeed = eth::Hash::FromBytes(id.bytes);
      d.Timestamps = {.Created = nowSeconds, .Pending = nowSeconds, .Activated = nowSeconds,
                      .Proposed = nowSeconds, .Committed = nowSeconds, .LastVote = nowSeconds,
                      .AppealSubmitted = nowSeconds, .LeaderRevealed = nowSeconds};
      d.BlockNumber = block;
      return rt::Result<contracts::TransactionData>(std::move(d));
    };
    rt::Signal release;
    std::atomic<size_t> held{0};
    client->onSend = [&](const ft::FakeContracts::Send&) {
      ++held;
      auto [ctx, cancel] = rt::WithTimeout(bg, kAwaitLimit);
      (void)release.Wait(ctx);
      cancel();
    };

    // ---- the broker, the router and the engine ----
    auto broker = pubsub::NewBroker(bg, logging::NewNoLogger(), {.shutdownCheckInterval = 1ms, .shutdownTimeout = 1ms});
    auto router = eventrouter::NewEventRouter(chain, logging::NewNoCtxLogger(), broker, *routerContracts,
                                              std::make_shared<eventrouter::testing::PlainLogFilter>());
    rt::Signal stop;
    auto table = std::make_shared<consensus::TransactionTable>();
    auto engine = consensus::NewConsensus(
        bg, logging::NewNoCtxLogger(), std::make_shared<ft::FakeClient>(), client, wallet,
        std::make_shared<ft::FakeSigner>(), std::make_shared<ft::FakeZelkor>(), std::make_shared<ft::FakeStore>(),
        table, broker, "validator", false, stop, consensus::AsEventRouterRole(router), 8, 2, consensus::Duration{},
        consensus::ConsensusSettings{.clock = clock,
                                     .duties = {.messageSigner = std::make_shared<ft::FakeMessageSigner>()}});
    if (!engine) {
      state.SkipWithError(engine.error().Message().c_str());
      return;
    }

    auto [runCtx, cancelRun] = rt::WithCancel(bg);
    auto group = threads::NewGroup(runCtx);
    Peaks peaks;
    group.Go([&peaks](const rt::Context& ctx) -> rt::Error {
      while (true) {
        peaks.Take(ReadSelf());
        if (rt::RealClock().Sleep(ctx, kSamplePeriod)) return {};
      }
    });
    group.Go([&router](const rt::Context& ctx) -> rt::Error {
      (void)router->Start(ctx);
      return {};
    });
    group.Go([&engine](const rt::Context& ctx) -> rt::Error { return (*engine)->WatchNewTransaction(ctx); });
    std::string failure;
    auto finish = [&] {
      release.Fire();
      stop.Fire();
      cancelRun();
      (void)group.Wait();
      (*engine)->Close();
      broker->Shutdown();
    };

    {
      auto [ctx, cancel] = rt::WithTimeout(bg, kAwaitLimit);
      if (auto err = (*engine)->WatcherReady(consensus::kWatchingNewTransaction).Wait(ctx)) failure = "watcher not ready";
      // The burst runs one watcher; validating starts once every watcher listens, so the
      // others, which this path has none of, are given as listening.
      if (failure.empty()) ft::FireWatchers(**engine);
      // As the consensus service does: priming, the router's kick-off, the primed check.
      if (failure.empty()) {
        if (auto err = (*engine)->StartValidatingFrom(ctx, eth::U256(kWarmupBlock))) failure = err.Message();
      }
      cancel();
    }
    // The router listens for heads once it has subscribed: a head published before is lost, a
    // head published again after it was routed is skipped.
    if (failure.empty() && !AwaitCondition([&] {
          broker->Publish(pubsub::kTopicNewHeader, eventrouter::testing::MakeHeader(kWarmupBlock));
          return router->ProcessingBlockNumber() == kWarmupBlock;
        })) {
      failure = "router did not route the warm-up block";
    }
    if (!failure.empty()) {
      finish();
      state.SkipWithError(failure.c_str());
      return;
    }

    const auto idle = ReadSelf();
    peaks.Take(idle);
    const auto start = std::chrono::steady_clock::now();
    broker->Publish(pubsub::kTopicNewHeader, eventrouter::testing::MakeHeader(lastBlock));
    // Every handler has read its transaction (and lives on until the drain): all are running.
    if (!AwaitCondition([&] { return reads >= burst && held == activators; })) {
      failure = fmt::format("{} of {} handlers running ({} reads, {} of {} activations held)",
                            ReadSelf().threads - idle.threads, burst, reads.load(), held.load(), activators);
    }
    const auto peaked = std::chrono::steady_clock::now();
    const auto atPeak = ReadSelf();
    peaks.Take(atPeak);

    activated = true;
    release.Fire();
    // Past the activation slot, again while handlers remain: one that had read but not yet
    // armed its wait is woken by the next move.
    if (failure.empty() && !AwaitCondition([&] {
          clock->Advance(std::chrono::seconds(kActivateSeconds + 1));
          return ReadSelf().threads <= idle.threads;
        })) {
      failure = fmt::format("{} handlers still running after the drain", ReadSelf().threads - idle.threads);
    }
    const auto drained = std::chrono::steady_clock::now();
    const auto after = ReadSelf();
    broker->Publish(pubsub::kTopicNewHeader, eventrouter::testing::MakeHeader(reapBlock));
    if (failure.empty() && !AwaitCondition([&] { return reapRead && ReadSelf().threads <= idle.threads; })) {
      failure = "the event after the burst was not handled";
    }
    const auto reaped = ReadSelf();
    const size_t sent = client->Sends("Activate").size();
    const size_t kept = table->Len();
    finish();
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      return;
    }
    // The engine keeps each transaction's entity until it is finalized.
    if (sent != activators || kept != burst) {
      state.SkipWithError(fmt::format("{} activations sent of {}, {} entities kept of {}", sent, activators,
                                      kept, burst).c_str());
      return;
    }

    const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    state.SetIterationTime(std::chrono::duration<double>(drained - start).count());
    state.counters["burst"] = static_cast<double>(burst);
    state.counters["idle_threads"] = static_cast<double>(idle.threads);
    state.counters["peak_threads"] = static_cast<double>(peaks.threads.load());
    state.counters["after_threads"] = static_cast<double>(after.threads);
    state.counters["idle_rss_mib"] = MiB(idle.residentBytes);
    state.counters["peak_rss_mib"] = MiB(peaks.residentBytes.load());
    state.counters["peak_hwm_mib"] = MiB(after.peakResidentBytes);
    state.counters["after_rss_mib"] = MiB(after.residentBytes);
    state.counters["reaped_rss_mib"] = MiB(reaped.residentBytes);
    state.counters["idle_vm_gib"] = MiB(idle.virtualBytes) / 1024.0;
    state.counters["peak_vm_gib"] = MiB(atPeak.virtualBytes) / 1024.0;
    state.counters["ramp_ms"] = ms(peaked - start);
    state.counters["drain_ms"] = ms(drained - peaked);
  }
}
// One burst per process: the high-water mark and the thread count are the process's own.
BENCHMARK(BM_NewTransactionBurst)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

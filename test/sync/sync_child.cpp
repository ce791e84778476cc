// A node that only syncs, for the tests that kill it: the chain client, the contract client,
// the Zelkor facade and a store in --db, running the engine's state sync until the stored mark
// reaches --until (--until 0: no end), a shutdown signal (SIGTERM, SIGINT, …) arrives, or the
// process is killed. The first two end as the node does, with the work in flight finished
// (the execution traces of the runs saved) and the store closed, and exit 0.
//
//   sync_child --chain-port P --address-manager 0xAM --zelkor-url http://127.0.0.1:Z --db DIR --until N
//
// Standard output, one line each, flushed at once: "open" when the sync starts, then
// "synced M" with the stored mark after every block the sync publishes. Exit status 2: bad
// arguments or a failed start; 3: the sync ended with an error before the mark got there.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/node/command/node/start.hpp"
#include "internal/node/infrastructure/db/db.hpp"
#include "internal/platform/logging/console_writer.hpp"
#include "internal/platform/logging/node_logger.hpp"
#include "internal/platform/threads/threads.hpp"
#include "test/sync/node.hpp"

namespace {

using namespace tw;

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int Run(int argc, char** argv) {
  testing::sync::SyncNodeOptions o;
  uint64_t until = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--chain-port") o.chainPort = static_cast<uint16_t>(std::stoul(v));
    else if (k == "--address-manager") o.addressManager = eth::Address::Parse(v).value_or(eth::Address{});
    else if (k == "--zelkor-url") o.zelkorUrl = v;
    else if (k == "--db") o.dbDir = v;
    else if (k == "--until") until = std::stoull(v);
    else {
      std::fprintf(stderr, "sync_child: unknown argument %s\n", k.c_str());
      return 2;
    }
  }
  if (!o.chainPort || o.zelkorUrl.empty() || o.dbDir.empty()) {
    std::fprintf(stderr, "sync_child: --chain-port, --zelkor-url and --db are required\n");
    return 2;
  }
  // Before any thread starts, so that every thread inherits the mask and the watcher alone
  // takes the signals.
  command::node::BlockShutdownSignals();
  auto logger = logging::NewNodeLogger(logging::LogLevel::kWarn);
  logger->SetConsoleOutput(logging::NewConsoleWriter(stderr, {.color = false}), logging::LogLevel::kWarn);
  o.logger = logger;

  auto [ctx, stop] = rt::WithCancelCause(rt::Context::Background());
  auto node = testing::sync::SyncNode::Open(ctx, o);
  if (!node) {
    std::fprintf(stderr, "sync_child: %s\n", node.error().Message().c_str());
    return 2;
  }
  auto synced = (*node)->Broker()->Subscribe("zelkor-synced-block", "sync_child");
  // The sync reports the stored mark first, before it applies anything: no block of this run.
  const auto startMark = (*node)->Mark();
  auto group = threads::NewGroup(ctx);
  bool reached = false;
  std::atomic<bool> signalled = false;
  group.Go(command::node::SignalWatcher(logger, stop, [&] { signalled = true; }));
  group.Go([&](const rt::Context& c) { return (*node)->Engine().Sync(c); });
  group.Go([&, stop = stop](const rt::Context& c) -> rt::Error {
    Say("open");
    for (bool first = true;; first = false) {
      auto m = synced.Recv(c);
      if (!m) return {};
      const uint64_t* published = m->As<uint64_t>();
      const bool report = first && startMark && published && *published == *startMark;
      auto mark = (*node)->Mark();
      if (!mark) continue;
      if (!report) Say("synced " + std::to_string(*mark));
      if (until && *mark >= until) {
        reached = true;
        // A shutdown: the sync worker ends without an error.
        stop(rt::Error(threads::ErrSignalShutdown));
        return {};
      }
    }
  });
  auto err = group.Wait();
  (*node)->Broker()->Unsubscribe("zelkor-synced-block", synced);
  (*node)->Close();
  if (!reached && !signalled) {
    std::fprintf(stderr, "sync_child: the sync ended before block %llu: %s\n", static_cast<unsigned long long>(until),
                 err ? err.Message().c_str() : "no error");
    return 3;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }

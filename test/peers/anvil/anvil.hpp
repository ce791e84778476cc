#pragma once

// A local anvil chain for tests: started on a free 127.0.0.1 port, awaited until it answers
// JSON-RPC, stopped (with its whole process group) when the handle goes.
//
//   auto anvil = testing::Anvil::Start();
//   if (!anvil) GTEST_SKIP() << anvil.error().Message();   // or fail, as the test prefers
//   testing::JsonRpcClient rpc((*anvil)->Url());

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/rt/error.hpp"

namespace tw::testing {

struct AnvilSettings {
  uint64_t chainId = 31337;
  std::chrono::milliseconds startTimeout = std::chrono::seconds(120);  // a hang detector: a loaded machine can take long
  std::vector<std::string> extraArgs;
  // A fixed port (to start anvil again where a client expects it); 0 picks a free one.
  uint16_t port = 0;
};

// Mines n empty blocks on the anvil at url in calls of at most `step` blocks, each bounded on
// its own. Anvil's cost per block grows with the chain (it keeps the state of every block, pages
// the older ones to disk as JSON, and the state itself gains a history slot per block), so a
// single call for thousands of blocks has no bound that a loaded machine keeps. Each call also
// costs about a second of its own at 20,000 blocks, even on an anvil that keeps only its last
// states (`--prune-history`): there, calls of 1,000 blocks mine 20,000 in seconds where calls of
// 100 take minutes.
inline constexpr uint64_t kMineStep = 100;
rt::Error MineBlocks(const std::string& url, uint64_t n, uint64_t step = kMineStep);

class Anvil {
 public:
  static rt::Result<std::unique_ptr<Anvil>> Start(const AnvilSettings& settings = {});
  // The anvil binary of the npm test peers is installed.
  static bool Available();

  ~Anvil();
  Anvil(const Anvil&) = delete;
  Anvil& operator=(const Anvil&) = delete;

  std::string Url() const;
  uint16_t Port() const { return port_; }
  // Terminates anvil and waits for it; idempotent.
  void Stop();
  // SIGSTOP and SIGCONT to its process group: while frozen, anvil keeps its connections and
  // port but answers nothing.
  void Freeze() const;
  void Thaw() const;

 private:
  Anvil(pid_t pid, uint16_t port) : pid_(pid), port_(port) {}
  void RemoveHome();

  pid_t pid_;
  uint16_t port_;
  std::string home_;  // anvil's own $HOME, removed when it stops
};

}  // namespace tw::testing

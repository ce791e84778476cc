#pragma once

// The settlement-chain history that the state-sync tests drive and the store the node must
// make of it: two toy contracts (a store that sets and emits, a reader that copies one of the
// store's values), their transactions as the chain carries them (RLP call data), and the
// pages and root proof each contract must end with, as test/standins/zelkor/expected_pages.py
// computes them from the stand-in's storage layout and the trie reference model.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/node/infrastructure/zelkorcalldata/value.hpp"
#include "internal/platform/eth/types.hpp"
#include "internal/platform/rt/error.hpp"
#include "test/standins/contracts/drive.hpp"

namespace tw::testing::sync {

// The transaction call data as the node decodes it: a deploy (queue slot 0) is RLP [code,
// calldata, extra], a call [calldata, extra]; the calldata of a call is {"method", "args"}.
eth::Bytes DeployTxData(std::string_view program);
eth::Bytes CallTxData(const std::string& method, zelkorcalldata::Array args);
// The leader's public data of a run without nondeterministic outputs.
eth::Bytes LeaderData();

// A toy contract that keeps "greeting" from its deploy; "set" writes key = value, "note"
// writes and emits the value under the topic "noted".
std::string StoreProgram();
// A toy contract whose "copy" writes "copied" = the store's accepted "greeting".
std::string ReaderProgram(const eth::Address& store);

// What one contract's storage must be: pages (36-byte key -> 32-byte page) and root proof.
struct ExpectedStorage {
  std::map<std::array<uint8_t, 36>, std::array<uint8_t, 32>> pages;
  std::array<uint8_t, 32> root{};
};

// One planned history with what the store must hold after it.
struct Scenario {
  SyncPlan plan;
  eth::Address store, reader;
  // Per contract, the writes behind its last version, in order: {"code": program} and
  // {"set": [key, value]} (expected_pages.py input).
  std::map<eth::Address, std::vector<std::string>> writes;
  std::map<eth::Address, uint64_t> runs;  // accepted rounds per contract
  size_t events = 0;                      // events the runs emit
};

// The history: the store's deploy, a call that sets and emits, two calls on the store
// accepted in one block, the reader's deploy and its copy (bulk acceptances), and the store's
// deploy finalized after the window.
Scenario BasicScenario();

// Runs expected_pages.py over the scenario's writes.
rt::Result<std::map<eth::Address, ExpectedStorage>> ExpectedPages(const Scenario& s);

}  // namespace tw::testing::sync

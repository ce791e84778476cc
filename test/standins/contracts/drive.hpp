#pragma once

// Drives one transaction through the stand-in contracts to a named status (tools/drive.js
// under node), every step sent by the deployment's validator wallets, and reads back what
// each step sent.
//
//   auto set = testing::DeployStandins(anvil->Url(), {.validators = 3});
//   auto tx = testing::DriveTransaction(anvil->Url(), *set, {.status = "Accepted", .leader = 1});
//   tx->txId; tx->steps[1].hash;   // the activation's chain transaction

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/eth/types.hpp"
#include "internal/platform/rt/error.hpp"
#include "test/standins/contracts/deployment.hpp"

namespace tw::testing {

// The leader's receipt, as a run would make it.
struct DriveReceipt {
  uint8_t code = 1;
  eth::Hash otherFieldsHash{};
  // The submitted messages as a JSON array of {messageType, recipient, value, data,
  // onAcceptance, saltNonce}.
  std::string messagesJson = "[]";
  std::string salt = "1";  // decimal
  // Proposed instead of the hash that drive.js computes; the leader's reveal then checks it.
  std::optional<eth::Hash> receiptHash;
  std::string eqBlocksOutputs = "0x";
};

struct DriveOptions {
  // Pending, Proposing, Committing, LeaderRevealing, Revealing, Accepted, Undetermined, Finalized.
  std::string status = "Finalized";
  DriveReceipt receipt = {};
  int validators = 0;  // the round's size; 0: every operated wallet of the deployment
  int leader = 0;      // the leader's index in the round
  std::string outcome = "accepted";  // or "undetermined"
  std::optional<eth::Address> recipient = {};  // default: a fresh one
  std::string calldata = "0x";
  int rotations = 0;  // leader rotations the transaction allows
};

struct DriveStep {
  std::string step;  // addTransaction, activateTransaction, proposeReceipt, commitVote, …
  eth::Hash hash;    // the chain transaction
  eth::Address sender;
  std::optional<eth::Address> wallet;  // the validator wallet it went through
  std::optional<int> validatorIndex;   // commits and reveals
  uint64_t block = 0;
};

struct DrivenTransaction {
  eth::Hash txId;
  eth::Address recipient;
  std::string status;
  eth::Address leader;
  std::vector<eth::Address> validators;
  eth::Hash receiptHash;
  eth::Hash messagesAndOtherFieldsHash;
  std::vector<DriveStep> steps;
};

rt::Result<DrivenTransaction> DriveTransaction(const std::string& rpcUrl, const StandinDeployment& deployment,
                                               const DriveOptions& options = {});

// A history for a state sync to follow (drive.js --plan): transactions accepted in plan order,
// those with the same `block` key together in one block, then the listed ones finalized after
// the appeal window.
//
//   auto synced = testing::DriveSync(anvil->Url(), *set, {.transactions = {
//       {.recipient = a, .calldata = deployRlp},
//       {.recipient = a, .calldata = callRlp, .block = "pair"}, {.recipient = a, .calldata = call2, .block = "pair"}},
//       .finalize = {0}});
struct SyncPlanEntry {
  eth::Address recipient;
  // As the node decodes it: RLP [code, calldata, extra] at the recipient's slot 0 (the deploy),
  // [calldata, extra] at later slots.
  eth::Bytes calldata;
  uint8_t code = 1;            // the leader's result code
  eth::Bytes eqBlocksOutputs;  // the leader's public data
  std::optional<std::string> block = {};  // group key: one block for the whole group
  bool bulk = false;  // one standinAcceptTransaction call instead of the step flow
};

struct SyncPlan {
  std::vector<SyncPlanEntry> transactions;
  std::vector<size_t> finalize;  // plan indexes, finalized in this order
};

struct SyncedTransaction {
  eth::Hash txId;
  eth::Address recipient;
  uint64_t slot = 0;  // in its recipient's queue
  uint64_t acceptanceBlock = 0;
  std::optional<uint64_t> finalizationBlock;
};

struct DrivenSync {
  std::vector<SyncedTransaction> transactions;  // in plan order
  uint64_t head = 0;                            // the chain's block number afterwards
};

rt::Result<DrivenSync> DriveSync(const std::string& rpcUrl, const StandinDeployment& deployment, const SyncPlan& plan);

}  // namespace tw::testing

#pragma once

// The deployer's hand on a running stand-in deployment: transactions of the deployer (an
// unlocked account of a local chain) to the stand-ins' test controls and to consensus main,
// packed with the ABIs of artifacts/, each awaited until it is mined; and the views tests read
// a transaction back with.
//
//   auto set = testing::DeployStandins(anvil->Url(), {.validators = 3});
//   testing::StandinControl control(anvil->Url(), *set);
//   ASSERT_FALSE(control.SetTimeouts({.propose = 20, .commit = 20}));
//   auto added = control.AddTransaction({.payload = testing::TxPayload::Deploy(code, {})});
//   ASSERT_FALSE(control.SetFault(set->validators[2].wallet, "commitVote", testing::FaultMode::kEmpty));
//   auto view = control.Transaction(added->txId);

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/node/infrastructure/consensus/types/types.hpp"
#include "internal/platform/eth/types.hpp"
#include "internal/platform/rt/error.hpp"
#include "test/standins/contracts/deployment.hpp"

namespace tw::eth::abi {
class Abi;
struct Value;
}  // namespace tw::eth::abi

namespace tw::testing {

// What a transaction carries in its call data: a deployment (the recipient's first
// transaction, type 1: RLP [code, calldata, extra]) or a call (type 0: RLP [calldata, extra]).
struct TxPayload {
  static TxPayload Deploy(eth::Bytes code, eth::Bytes calldata, eth::Bytes extra = {});
  static TxPayload Call(eth::Bytes calldata, eth::Bytes extra = {});
  eth::Bytes Encode() const;

  std::optional<eth::Bytes> code;  // set for a deployment
  eth::Bytes calldata;
  eth::Bytes extra;
};

// The modes of standinSetFault.
enum class FaultMode : uint8_t {
  kNone = 0,
  kRaw = 1,            // revert with the data (any custom error)
  kErrorString = 2,    // Error(string) of the data
  kPanic = 3,          // Panic(uint256) of the data's first word
  kUnknownSelector = 4,
  kBurnGas = 5,
  kEmpty = 6,          // revert without data
  kReturn = 7,         // return the data as the result
  kGasBelow = 8,       // fail unless gasleft() reaches the data's first word
};

// The six step time-outs in seconds, as Idleness.setTimeouts takes them.
struct StepTimeouts {
  uint64_t activate = 30;
  uint64_t propose = 30;
  uint64_t commit = 30;
  uint64_t reveal = 30;
  uint64_t accept = 30;
  uint64_t leaderReveal = 30;
};

struct MinedLog {
  eth::Address address;
  std::vector<eth::Hash> topics;
  eth::Bytes data;
};

struct Mined {
  eth::Hash hash;
  uint64_t block = 0;
  std::vector<MinedLog> logs;
};

struct AddTransactionOptions {
  TxPayload payload = TxPayload::Call({});
  std::optional<eth::Address> recipient = {};  // default: a fresh address
  std::optional<eth::Address> sender = {};     // default: the deployer
  uint64_t validators = 3;                // _numOfInitialValidators
  uint64_t maxRotations = 2;
  uint64_t validUntil = 0;
};

struct AddedTransaction {
  eth::Hash txId;
  eth::Address recipient;
  uint64_t txSlot = 0;
  std::optional<eth::Address> activator;  // named by NewTransaction when it heads its queue
  Mined mined;
};

struct StandinRound {
  uint64_t round = 0;
  uint64_t leaderIndex = 0;
  uint64_t votesCommitted = 0;
  uint64_t votesRevealed = 0;
  uint64_t rotationsLeft = 0;
  types::TxResult result = types::TxResult::Idle;
  std::vector<eth::Address> validators;
  std::vector<uint8_t> votes;
  std::vector<eth::Hash> votesHash;
  std::vector<eth::Hash> resultHash;
};

// Consensus main's record of one transaction (standinTransaction).
struct StandinTransactionView {
  types::TxStatus status = types::TxStatus::Uninitialized;
  types::TxResult result = types::TxResult::Idle;
  eth::Address sender;
  eth::Address recipient;
  eth::Address activator;
  uint64_t txSlot = 0;
  uint64_t epoch = 0;
  eth::Hash randomSeed{};
  eth::Hash txExecutionHash{};  // the proposed receipt hash
  eth::Bytes txCalldata;
  eth::Bytes eqBlocksOutputs;
  std::vector<StandinRound> rounds;
  eth::Address lastLeader;
  uint64_t windowStart = 0;
  bool everAccepted = false;
};

struct StandinStatusView {
  types::TxStatus status = types::TxStatus::Uninitialized;
  uint64_t windowStart = 0;
};

class StandinControl {
 public:
  StandinControl(std::string rpcUrl, StandinDeployment deployment,
                 std::chrono::milliseconds minedTimeout = std::chrono::seconds(60));
  ~StandinControl();
  StandinControl(const StandinControl&) = delete;
  StandinControl& operator=(const StandinControl&) = delete;

  const StandinDeployment& Deployment() const { return deployment_; }
  // The address of a contract by its address-manager key ("ConsensusMain", "Idleness", …).
  rt::Result<eth::Address> Address(std::string_view key) const;

  // consensusMain.addTransaction from the deployer; the id from its CreatedTransaction.
  rt::Result<AddedTransaction> AddTransaction(const AddTransactionOptions& options = {});
  rt::Error SubmitAppeal(const eth::Hash& txId);

  rt::Error SetTimeouts(const StepTimeouts& timeouts);
  // Idleness.standinSetSelection: the candidates of unweighted picks (activators) or weighted
  // ones (leaders, validators); an empty list goes back to the active validators.
  rt::Error SetSelection(bool weighted, const std::vector<eth::Address>& candidates, uint64_t leader = 0);
  rt::Error SetHangingTransactionMultiple(uint64_t multiple);
  rt::Error SetEpochMinDuration(uint64_t seconds);
  rt::Error SetEpochZeroMinDuration(uint64_t seconds);

  // standinSetFault on consensus main or on a validator wallet (by its address), for the
  // named function ("" for every function of the contract). kNone clears it.
  rt::Error SetFault(const eth::Address& contract, std::string_view function, FaultMode mode, eth::Bytes data = {});
  rt::Error ClearFault(const eth::Address& contract, std::string_view function) {
    return SetFault(contract, function, FaultMode::kNone);
  }

  // standinEmit from the contract's own address.
  rt::Result<Mined> Emit(const eth::Address& contract, const std::vector<eth::Hash>& topics, const eth::Bytes& data);

  rt::Result<StandinTransactionView> Transaction(const eth::Hash& txId) const;
  rt::Result<StandinStatusView> Status(const eth::Hash& txId) const;

  // Any function of a stand-in, by the contract's artifact name ("Idleness", "ValidatorWallet",
  // …), sent by the deployer and awaited. A revert is an error naming the function and what the
  // chain said.
  rt::Result<Mined> Send(const eth::Address& contract, std::string_view artifact, std::string_view function,
                         const std::vector<eth::abi::Value>& args);
  rt::Result<std::vector<eth::abi::Value>> Call(const eth::Address& contract, std::string_view artifact,
                                                std::string_view function,
                                                const std::vector<eth::abi::Value>& args) const;

 private:
  rt::Result<const eth::abi::Abi*> Artifact(std::string_view name) const;
  rt::Result<std::string> ArtifactOf(const eth::Address& contract) const;

  std::string rpcUrl_;
  StandinDeployment deployment_;
  std::chrono::milliseconds minedTimeout_;
  mutable std::map<std::string, std::unique_ptr<eth::abi::Abi>, std::less<>> abis_;
};

// The eth_sendTransaction of ready call data from an account that anvil unlocks (the deployer,
// a validator's operator), awaited until it is mined and failing on a revert. The gas is
// eth_estimateGas's with a margin: the estimate also reports a revert before anything is sent,
// and anvil's estimate is exact for the state and block time it runs at, while a stand-in
// step costs more once the block time has moved past the step's timestamps (a step through a
// validator wallet, which keeps a 64th of the gas for itself, would run out inside the
// wallet's call and be mined reverted).
rt::Result<Mined> SendUnlocked(const std::string& rpcUrl, const eth::Address& from, const eth::Address& to,
                               const eth::Bytes& input, std::chrono::milliseconds minedTimeout);

}  // namespace tw::testing

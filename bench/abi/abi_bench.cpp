// Decoding the chain's transaction records and encoding the leader's reveal, the ABI work on
// the node's hot paths (every transaction read, every leader reveal).

#include <benchmark/benchmark.h>

#include "internal/node/infrastructure/consensus/bindings/consensusdata/consensusdata.hpp"
#include "internal/node/infrastructure/consensus/bindings/validatorwallet/validatorwallet.hpp"
#include "internal/node/infrastructure/consensus/bindings/bind/convert.hpp"
#include "internal/platform/eth/abi/value_int.hpp"

namespace {

using namespace tw;
namespace abi = eth::abi;

// Repeats one byte over the whole address, so different arguments give distinct addresses and the
// input is the same on every run.
eth::Address Addr(uint8_t b) {
  eth::Address a;
  a.bytes.fill(b);
  return a;
}

// A template because each binding has its own message type with the same field names, and ToAbi is
// called on that binding's own structs. Messages(3) gives types 0, 1, 0, recipients filled with 1,
// 2, 3 and values 1000000007, 2000000014, 3000000021.
template <class Message>
std::vector<Message> Messages(size_t n) {
  std::vector<Message> out;
  for (size_t i = 0; i < n; ++i) {
    Message m;
    m.MessageType = static_cast<uint8_t>(i % 2);
    m.Recipient = Addr(static_cast<uint8_t>(i + 1));
    m.Value = eth::U256(1000000007ull * (i + 1));
    // 200 is not a multiple of 32, so ABI encoding pads each payload to 224 bytes.
    m.Data = eth::Bytes(200, static_cast<uint8_t>(i));
    m.SaltNonce = eth::U256(i);
    out.push_back(m);
  }
  return out;
}

// The four per-validator lists hold five entries each; change their lengths together to keep the
// round consistent.
consensusdata::ITransactionsRoundData Round(uint64_t r) {
  consensusdata::ITransactionsRoundData round;
  round.Round = eth::U256(r);
  round.RotationsLeft = eth::U256(3);
  round.RoundValidators = {Addr(1), Addr(2), Addr(3), Addr(4), Addr(5)};
  round.ValidatorVotes = {1, 1, 2, 1, 3};
  round.ValidatorVotesHash = std::vector<eth::Hash>(5);
  round.ValidatorResultHash = std::vector<eth::Hash>(5);
  return round;
}

// The first dereference unwraps the result and the second follows the pointer in it. Neither is
// checked, so the binding's ABI has to parse, and its owner has to outlive the returned reference.
const abi::Abi& DataAbi() { return **consensusdata::ConsensusDataMetaData.GetAbi(); }

void BM_DecodeTransactionData(benchmark::State& state) {
  consensusdata::ConsensusDataTransactionData td;
  td.Sender = Addr(9);
  td.Recipient = Addr(10);
  td.TxCalldata = eth::Bytes(300, 0x5a);
  td.EqBlocksOutputs = eth::Bytes(120, 0x11);
  td.Messages = Messages<consensusdata::IMessagesSubmittedMessage>(3);
  td.NumOfRounds = eth::U256(2);
  td.LastRound = Round(1);
  td.ConsumedValidators = {Addr(1), Addr(2)};
  const auto& types = DataAbi().FindMethod("getTransactionData")->outputTypes;
  // Encoded once before the loop, so the timing covers decoding alone. The struct is the method's
  // single output, which is why the loop reads index 0.
  const eth::Bytes data = *abi::Encode(types, std::vector<abi::Value>{ToAbi(td)});
  for (auto _ : state) {
    auto values = abi::Decode(types, data);
    // Declared inside the loop so that each pass fills an empty struct and pays for its
    // allocations, rather than reusing the previous pass's buffers.
    consensusdata::ConsensusDataTransactionData out;
    FromAbi((*values)[0], out);
    benchmark::DoNotOptimize(out);
  }
  // Total bytes over all iterations, from which the library derives a throughput beside the time
  // per decode.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  state.counters["bytes"] = static_cast<double>(data.size());
}
BENCHMARK(BM_DecodeTransactionData);

void BM_DecodeTransactionAllData(benchmark::State& state) {
  consensusdata::ITransactionsTransaction tx;
  tx.TxCalldata = eth::Bytes(300, 0x5a);
  tx.ReadStateBlockRanges = std::vector<consensusdata::ITransactionsReadStateBlockRange>(2);
  std::vector<consensusdata::ITransactionsRoundData> rounds{Round(0), Round(1)};
  const auto& types = DataAbi().FindMethod("getTransactionAllData")->outputTypes;
  // The order follows the method's outputs: the transaction comes back at index 0 and the list of
  // rounds at index 1.
  const eth::Bytes data = *abi::Encode(types, std::vector<abi::Value>{ToAbi(tx), bind::ToAbiList(rounds)});
  for (auto _ : state) {
    auto values = abi::Decode(types, data);
    consensusdata::GetTransactionAllDataOutput out;
    FromAbi((*values)[0], out.Transaction);
    bind::FromAbiList((*values)[1], out.RoundsData);
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(data.size());
}
BENCHMARK(BM_DecodeTransactionAllData);

void BM_EncodeLeaderRevealVote(benchmark::State& state) {
  const abi::Abi& wallet = **validatorwallet::ValidatorWalletMetaData.GetAbi();
  validatorwallet::IConsensusMainLeaderRevealVoteParams params;
  params.TxId.bytes.fill(0x42);
  params.SaltAsAValidator = eth::U256(123456789);
  params.ResultValue = 1;
  params.Messages = Messages<validatorwallet::IMessagesSubmittedMessage>(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // Converting the struct to ABI values is inside the loop, so the figure covers both that step
    // and packing the call.
    const abi::Value args[] = {ToAbi(params)};
    auto data = wallet.Pack("leaderRevealVote", args);
    benchmark::DoNotOptimize(data);
  }
}
// Without messages the fixed cost of the call shows; the difference to the second run is the cost
// of three messages.
BENCHMARK(BM_EncodeLeaderRevealVote)->Arg(0)->Arg(3);

}  // namespace

// Stays outside the unnamed namespace because it defines main, which must be global to be the
// program's entry point.
BENCHMARK_MAIN();

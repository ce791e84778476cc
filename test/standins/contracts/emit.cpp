/*
 * Turns a batch of logs into one standinEmitMany call and sends it from the deployer. The logs are
 * split into two parallel arrays, packed with an ABI parsed from the text below, and handed to
 * SendUnlocked. The hash and block of the mined transaction come back, or the error of the first
 * step that fails.
 */
#include "test/standins/contracts/emit.hpp"

#include <chrono>

#include "internal/platform/eth/abi/abi.hpp"
#include "test/standins/contracts/control.hpp"

namespace tw::testing {

namespace {

// Entry i of topics and entry i of data together describe log i, so both arrays must have the same
// length.
constexpr std::string_view kEmitManyAbi = R"([{"type":"function","name":"standinEmitMany","stateMutability":"nonpayable",
  "inputs":[{"name":"topics","type":"bytes32[][]"},{"name":"data","type":"bytes[]"}],"outputs":[]}])";

}  // namespace

// An empty logs list is not a special case: two empty arrays are packed and sent.
rt::Result<EmittedLogs> EmitLogs(const std::string& rpcUrl, const eth::Address& deployer, const eth::Address& contract,
                                 const std::vector<StandinLog>& logs) {
  auto abi = eth::abi::ParseJson(kEmitManyAbi);
  if (!abi) return abi.error();
  eth::abi::List topics, data;
  // Each pass adds one entry to both lists, even when a log has no topics or no data, which keeps
  // the indexes aligned.
  for (const auto& l : logs) {
    eth::abi::List t;
    for (const auto& h : l.topics) t.push_back(eth::abi::Value::Hash(h));
    topics.emplace_back(std::move(t));
    data.emplace_back(l.data);
  }
  std::vector<eth::abi::Value> args = {eth::abi::Value(std::move(topics)), eth::abi::Value(std::move(data))};
  auto input = abi->Pack("standinEmitMany", args);
  if (!input) return rt::Wrap("pack standinEmitMany", input.error());
  auto mined = SendUnlocked(rpcUrl, deployer, contract, *input, std::chrono::seconds(30));
  if (!mined) return rt::Wrap("standinEmitMany", mined.error());
  EmittedLogs out;
  out.txHash = mined->hash;
  out.blockNumber = mined->block;
  return out;
}

}  // namespace tw::testing

#include "test/standins/contracts/emit.hpp"

#include <chrono>
#include <thread>

#include <boost/json.hpp>

#include "internal/platform/eth/abi/abi.hpp"
#include "test/jsonrpc/jsonrpc_client.hpp"

namespace tw::testing {

namespace {

constexpr std::string_view kEmitManyAbi = R"([{"type":"function","name":"standinEmitMany","stateMutability":"nonpayable",
  "inputs":[{"name":"topics","type":"bytes32[][]"},{"name":"data","type":"bytes[]"}],"outputs":[]}])";

}  // namespace

rt::Result<EmittedLogs> EmitLogs(const std::string& rpcUrl, const eth::Address& deployer, const eth::Address& contract,
                                 const std::vector<StandinLog>& logs) {
  auto abi = eth::abi::ParseJson(kEmitManyAbi);
  if (!abi) return abi.error();
  eth::abi::List topics, data;
  for (const auto& l : logs) {
    eth::abi::List t;
    for (const auto& h : l.topics) t.push_back(eth::abi::Value::Hash(h));
    topics.emplace_back(std::move(t));
    data.emplace_back(l.data);
  }
  std::vector<eth::abi::Value> args = {eth::abi::Value(std::move(topics)), eth::abi::Value(std::move(data))};
  auto input = abi->Pack("standinEmitMany", args);
  if (!input) return rt::Wrap("pack standinEmitMany", input.error());
  JsonRpcClient rpc(rpcUrl, std::chrono::seconds(60));
  boost::json::object tx{{"from", deployer.Hex()}, {"to", contract.Hex()}, {"data", eth::HexEncode0x(*input)},
                         {"gas", "0x1c9c380"}};
  auto sent = rpc.Call("eth_sendTransaction", boost::json::array{tx});
  if (!sent) return rt::Wrap("send standinEmitMany", sent.error());
  if (!sent->is_string()) return rt::New("send standinEmitMany: no transaction hash");
  std::string hashText(sent->as_string());
  // Mined within the deadline (anvil mines it at once; its receipt may lag a little).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  rt::Result<boost::json::value> receipt = rt::New("standinEmitMany was not mined");
  for (;;) {
    receipt = rpc.Call("eth_getTransactionReceipt", boost::json::array{hashText});
    if (!receipt) return rt::Wrap("receipt of standinEmitMany", receipt.error());
    if (receipt->is_object()) break;
    if (std::chrono::steady_clock::now() >= until) return rt::New("standinEmitMany was not mined");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto& r = receipt->as_object();
  if (!r.contains("status") || r.at("status") != "0x1") return rt::New("standinEmitMany reverted");
  EmittedLogs out;
  auto hash = eth::HexDecode(hashText);
  if (!hash || hash->size() != 32) return rt::New("standinEmitMany: malformed transaction hash");
  std::copy(hash->begin(), hash->end(), out.txHash.bytes.begin());
  out.blockNumber = std::stoull(std::string(r.at("blockNumber").as_string()), nullptr, 16);
  return out;
}

}  // namespace tw::testing

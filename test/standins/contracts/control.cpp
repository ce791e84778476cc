#include "test/standins/contracts/control.hpp"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <boost/json.hpp>

#include "internal/platform/eth/abi/abi.hpp"
#include "internal/platform/eth/rlp.hpp"
#include "test/jsonrpc/jsonrpc_client.hpp"

namespace tw::testing {
namespace {

namespace json = boost::json;
namespace abi = eth::abi;

// The artifact of each address-manager key where the two differ.
std::string ArtifactName(std::string_view key) { return key == "ITarnwellStaking" ? "TarnwellStaking" : std::string(key); }

// Takes only JSON strings, read as hexadecimal with or without the 0x prefix, so "0x1a" is 26.
// Text without leading digits and values beyond 64 bits make stoull throw, which becomes an error
// here.
rt::Result<uint64_t> Quantity(const json::value& v, std::string_view what) {
  if (!v.is_string()) return rt::Errorf("{} is not a quantity", what);
  try {
    return std::stoull(std::string(v.as_string()), nullptr, 16);
  } catch (const std::exception&) {
    return rt::Errorf("{} is not a quantity", what);
  }
}

// A missing key and a value that is not a string give the same error; a decoding failure is passed
// on as it is.
rt::Result<eth::Bytes> HexField(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || !v->is_string()) return rt::Errorf("no \"{}\"", key);
  return eth::HexDecode(v->as_string());
}

// The block number is required, while a receipt without a logs array simply yields no logs. One
// malformed log rejects the whole receipt, so callers never see a partial list. Logs and topics
// keep the order of the receipt.
rt::Result<Mined> ParseReceipt(const eth::Hash& hash, const json::object& r) {
  Mined out;
  out.hash = hash;
  const auto* block = r.if_contains("blockNumber");
  if (!block) return rt::New("receipt without a block number");
  auto n = Quantity(*block, "blockNumber");
  if (!n) return n.error();
  out.block = *n;
  if (const auto* logs = r.if_contains("logs"); logs && logs->is_array()) {
    for (const auto& l : logs->as_array()) {
      if (!l.is_object()) return rt::New("receipt log is not an object");
      const auto& lo = l.as_object();
      MinedLog log;
      auto address = HexField(lo, "address");
      auto data = HexField(lo, "data");
      if (!address || address->size() != 20 || !data) return rt::New("malformed receipt log");
      log.address = eth::Address::FromBytes(*address);
      log.data = std::move(*data);
      if (const auto* topics = lo.if_contains("topics"); topics && topics->is_array()) {
        for (const auto& t : topics->as_array()) {
          if (!t.is_string()) return rt::New("malformed receipt log topic");
          auto topic = eth::Hash::Parse(t.as_string());
          if (!topic) return rt::New("malformed receipt log topic");
          log.topics.push_back(*topic);
        }
      }
      out.logs.push_back(std::move(log));
    }
  }
  return out;
}

// The generator is shared by all threads, hence the lock. Addresses are random rather than
// counted, so separate runs against one chain are unlikely to meet on the same recipient.
eth::Address FreshAddress() {
  static std::mutex mu;
  static std::mt19937_64 gen(std::random_device{}());
  std::lock_guard lock(mu);
  eth::Address a;
  for (auto& b : a.bytes) b = static_cast<uint8_t>(gen());
  return a;
}

// A bytes4 value is left-aligned in its 32-byte word, unlike a number: the selector a9059cbb fills
// bytes 0 to 3.
abi::Value Bytes4(const abi::Selector& s) {
  abi::Fixed f;
  std::copy(s.begin(), s.end(), f.word.begin());
  return abi::Value(f);
}

abi::Value Addresses(const std::vector<eth::Address>& list) {
  abi::List out;
  for (const auto& a : list) out.emplace_back(a);
  return abi::Value(std::move(out));
}

// Reads the elements of an ABI list in order with the given accessor, so parallel lists of a round
// keep matching indexes.
template <class T>
std::vector<T> Each(const abi::Value& list, T (*read)(const abi::Value&)) {
  std::vector<T> out;
  for (const auto& v : abi::AsList(list)) out.push_back(read(v));
  return out;
}

// Drops the receipt for setters that only report success or failure; a default rt::Error stands
// for success.
rt::Error ErrorOf(const rt::Result<Mined>& r) { return r ? rt::Error() : r.error(); }

uint8_t AsUint8(const abi::Value& v) { return static_cast<uint8_t>(abi::AsUint64(v)); }

}  // namespace

TxPayload TxPayload::Deploy(eth::Bytes code, eth::Bytes calldata, eth::Bytes extra) {
  return TxPayload{std::move(code), std::move(calldata), std::move(extra)};
}

TxPayload TxPayload::Call(eth::Bytes calldata, eth::Bytes extra) {
  return TxPayload{std::nullopt, std::move(calldata), std::move(extra)};
}

// The item count alone tells the two forms apart: three items for a deployment, two for a call.
// With all fields empty, a call encodes to c2 80 80 and a deployment to c3 80 80 80, because a
// code that is set but empty still takes its place in the list.
eth::Bytes TxPayload::Encode() const {
  eth::rlp::ListBuilder b;
  if (code) b.String(*code);
  return b.String(calldata).String(extra).Finish();
}

rt::Result<Mined> SendUnlocked(const std::string& rpcUrl, const eth::Address& from, const eth::Address& to,
                               const eth::Bytes& input, std::chrono::milliseconds minedTimeout) {
  JsonRpcClient rpc(rpcUrl, std::chrono::seconds(60));
  json::object tx{{"from", from.Hex()}, {"to", to.Hex()}, {"data", eth::HexEncode0x(input)}};
  // The estimate fails on a revert with what the chain said, before anything is sent.
  auto estimate = rpc.Call("eth_estimateGas", json::array{tx});
  if (!estimate) return rt::Wrap("estimate gas", estimate.error());
  auto gas = Quantity(*estimate, "gas estimate");
  if (!gas) return gas.error();
  // A quarter of the estimate plus a flat 50,000 is added, the flat part mattering most for cheap
  // calls. An estimate of 100,000 becomes 100,000 + 25,000 + 50,000 = 175,000, sent as 0x2ab98.
  tx["gas"] = fmt::format("0x{:x}", *gas + *gas / 4 + 50'000);
  auto sent = rpc.Call("eth_sendTransaction", json::array{tx});
  if (!sent) return rt::Wrap("send", sent.error());
  if (!sent->is_string()) return rt::New("send: no transaction hash");
  auto hash = eth::Hash::Parse(sent->as_string());
  if (!hash) return rt::New("send: malformed transaction hash");
  const json::value hashText = sent->as_string();
  // The clock starts after the node has accepted the transaction, so time spent on the estimate
  // and the send does not count against the limit.
  const auto until = std::chrono::steady_clock::now() + minedTimeout;
  for (;;) {
    auto receipt = rpc.Call("eth_getTransactionReceipt", json::array{hashText});
    if (!receipt) return rt::Wrap("receipt", receipt.error());
    // The node answers null until the transaction is mined, so anything but an object means asking
    // again.
    if (receipt->is_object()) {
      const auto& r = receipt->as_object();
      // A receipt alone only proves that the transaction was mined. A reverted one has a receipt
      // as well, and a receipt without a status is treated the same way.
      if (!r.contains("status") || r.at("status") != "0x1") return rt::Errorf("{} reverted", hash->Hex());
      return ParseReceipt(*hash, r);
    }
    // Checked after the poll, so even a zero time-out asks once, and a receipt that arrives in the
    // last poll is still accepted.
    if (std::chrono::steady_clock::now() >= until) return rt::Errorf("{} was not mined", hash->Hex());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a poll of the receipt, not a wait for time
  }
}

StandinControl::StandinControl(std::string rpcUrl, StandinDeployment deployment, std::chrono::milliseconds minedTimeout)
    : rpcUrl_(std::move(rpcUrl)), deployment_(std::move(deployment)), minedTimeout_(minedTimeout) {}

// Defined here because the header only forward-declares Abi, and destroying the cached unique_ptrs
// needs the complete type.
StandinControl::~StandinControl() = default;

// Keys are those of the deployment, which can differ from artifact names: staking is found under
// "ITarnwellStaking", but its artifact is "TarnwellStaking".
rt::Result<eth::Address> StandinControl::Address(std::string_view key) const {
  auto it = deployment_.contracts.find(std::string(key));
  if (it == deployment_.contracts.end()) return rt::Errorf("no stand-in \"{}\" in the deployment", key);
  return it->second;
}

// Loads an ABI once and hands out a pointer into the cache. It stays valid as long as this object,
// since entries are held by unique_ptr and never removed. Failures are not cached, so the next
// call tries the file again. The cache is filled from const methods without a lock, so use one
// control object from one thread at a time.
rt::Result<const abi::Abi*> StandinControl::Artifact(std::string_view name) const {
  if (auto it = abis_.find(name); it != abis_.end()) return it->second.get();
  const auto path = std::filesystem::path(TW_STANDINS_DIR) / "artifacts" / (std::string(name) + ".json");
  std::ifstream in(path);
  if (!in) return rt::Errorf("no artifact {}", path.string());
  std::stringstream text;
  text << in.rdbuf();
  boost::system::error_code ec;
  auto doc = json::parse(text.str(), ec);
  if (ec || !doc.is_object() || !doc.as_object().contains("abi")) return rt::Errorf("artifact {} has no ABI", name);
  // The parser is given only the "abi" member, so that part is turned back into text.
  auto parsed = abi::ParseJson(json::serialize(doc.as_object().at("abi")));
  if (!parsed) return rt::Wrap(fmt::format("ABI of {}", name), parsed.error());
  auto [it, _] = abis_.emplace(std::string(name), std::make_unique<abi::Abi>(std::move(*parsed)));
  return it->second.get();
}

// Goes from an address back to an artifact name, for methods that accept either a named contract
// or a validator wallet. The wallets are not among the named contracts but share a single
// artifact, so they are searched second. An address outside the deployment is an error.
rt::Result<std::string> StandinControl::ArtifactOf(const eth::Address& contract) const {
  for (const auto& [key, address] : deployment_.contracts) {
    if (address == contract) return ArtifactName(key);
  }
  for (const auto& v : deployment_.validators) {
    if (v.wallet == contract) return std::string("ValidatorWallet");
  }
  return rt::Errorf("{} is not a contract of the deployment", contract.Hex());
}

// Packing fails before anything reaches the chain, so a wrong function name or argument list
// leaves no transaction behind. Later errors carry the function name in front of what the node
// reported.
rt::Result<Mined> StandinControl::Send(const eth::Address& contract, std::string_view artifact, std::string_view function,
                                       const std::vector<abi::Value>& args) {
  auto a = Artifact(artifact);
  if (!a) return a.error();
  auto input = (*a)->Pack(function, args);
  if (!input) return rt::Wrap(fmt::format("pack {}", function), input.error());
  auto mined = SendUnlocked(rpcUrl_, deployment_.deployer, contract, *input, minedTimeout_);
  if (!mined) return rt::Wrap(std::string(function), mined.error());
  return mined;
}

// Runs the function without a transaction, so it changes no state and needs no receipt. The same
// ABI entry packs the arguments and decodes the result.
rt::Result<std::vector<abi::Value>> StandinControl::Call(const eth::Address& contract, std::string_view artifact,
                                                         std::string_view function,
                                                         const std::vector<abi::Value>& args) const {
  auto a = Artifact(artifact);
  if (!a) return a.error();
  auto input = (*a)->Pack(function, args);
  if (!input) return rt::Wrap(fmt::format("pack {}", function), input.error());
  JsonRpcClient rpc(rpcUrl_, std::chrono::seconds(60));
  json::object call{{"to", contract.Hex()}, {"data", eth::HexEncode0x(*input)}};
  auto out = rpc.Call("eth_call", json::array{call, "latest"});
  if (!out) return rt::Wrap(std::string(function), out.error());
  if (!out->is_string()) return rt::Errorf("{}: no result", function);
  auto data = eth::HexDecode(out->as_string());
  if (!data) return rt::Wrap(std::string(function), data.error());
  auto values = (*a)->Unpack(function, *data);
  if (!values) return rt::Wrap(fmt::format("unpack {}", function), values.error());
  return std::move(*values);
}

// Sends the transaction and then learns its id from the logs of the receipt, since a mined
// transaction gives no return value to its sender.
rt::Result<AddedTransaction> StandinControl::AddTransaction(const AddTransactionOptions& options) {
  auto main = Address("ConsensusMain");
  if (!main) return main.error();
  AddedTransaction out;
  out.recipient = options.recipient.value_or(FreshAddress());
  // The order follows the parameters of addTransaction; several neighbours are plain numbers, so a
  // swap would still pack without an error.
  const std::vector<abi::Value> args = {options.sender.value_or(deployment_.deployer),
                                        out.recipient,
                                        abi::Value::Uint(options.validators),
                                        abi::Value::Uint(options.maxRotations),
                                        options.payload.Encode(),
                                        abi::Value::Uint(options.validUntil)};
  auto mined = Send(*main, "ConsensusMain", "addTransaction", args);
  if (!mined) return mined.error();
  // Not checked for failure because the successful Send above has already put this ABI in the
  // cache.
  auto a = Artifact("ConsensusMain");
  const auto* created = (*a)->FindEvent("CreatedTransaction");
  const auto* announced = (*a)->FindEvent("NewTransaction");
  bool found = false;
  for (const auto& log : mined->logs) {
    // Logs of other contracts in the same receipt are passed over, and a log without topics has no
    // event id to compare.
    if (log.address != *main || log.topics.empty()) continue;
    if (log.topics[0] == created->id) {
      auto fields = abi::UnpackLog(*created, log.topics, log.data);
      if (!fields || fields->size() != 2) return rt::New("addTransaction: malformed CreatedTransaction");
      out.txId = abi::AsHash((*fields)[0]);
      out.txSlot = abi::AsUint64((*fields)[1]);
      found = true;
    } else if (log.topics[0] == announced->id && log.topics.size() == 4) {
      // Four topics are the event id and three indexed arguments, the last being the activator.
      // Without such a log the activator stays unset, which is not an error.
      out.activator = eth::Address::FromBytes(log.topics[3].Span());
    }
  }
  // CreatedTransaction is the only source of the id and the slot, so unlike NewTransaction it has
  // to be there.
  if (!found) return rt::New("addTransaction emitted no CreatedTransaction");
  out.mined = std::move(*mined);
  return out;
}

rt::Error StandinControl::SubmitAppeal(const eth::Hash& txId) {
  auto main = Address("ConsensusMain");
  if (!main) return main.error();
  return ErrorOf(Send(*main, "ConsensusMain", "submitAppeal", {abi::Value::Hash(txId)}));
}

// All six values are sent each time, so a field left out falls back to its default and not to what
// the chain holds. With only propose and commit set to 20, the call carries 30, 20, 20, 30, 30,
// 30.
rt::Error StandinControl::SetTimeouts(const StepTimeouts& t) {
  auto idleness = Address("Idleness");
  if (!idleness) return idleness.error();
  return ErrorOf(Send(*idleness, "Idleness", "setTimeouts",
              {abi::Value::Uint(t.activate), abi::Value::Uint(t.propose), abi::Value::Uint(t.commit),
               abi::Value::Uint(t.reveal), abi::Value::Uint(t.accept), abi::Value::Uint(t.leaderReveal)}));
}

rt::Error StandinControl::SetSelection(bool weighted, const std::vector<eth::Address>& candidates, uint64_t leader) {
  auto idleness = Address("Idleness");
  if (!idleness) return idleness.error();
  return ErrorOf(Send(*idleness, "Idleness", "standinSetSelection", {weighted, Addresses(candidates), abi::Value::Uint(leader)}));
}

rt::Error StandinControl::SetHangingTransactionMultiple(uint64_t multiple) {
  auto idleness = Address("Idleness");
  if (!idleness) return idleness.error();
  return ErrorOf(Send(*idleness, "Idleness", "setHangingTransactionMultiple", {abi::Value::Uint(multiple)}));
}

// The address is looked up by the interface name and the ABI by the artifact name; both staking
// setters need this pair.
rt::Error StandinControl::SetEpochMinDuration(uint64_t seconds) {
  auto staking = Address("ITarnwellStaking");
  if (!staking) return staking.error();
  return ErrorOf(Send(*staking, "TarnwellStaking", "setEpochMinDuration", {abi::Value::Uint(seconds)}));
}

rt::Error StandinControl::SetEpochZeroMinDuration(uint64_t seconds) {
  auto staking = Address("ITarnwellStaking");
  if (!staking) return staking.error();
  return ErrorOf(Send(*staking, "TarnwellStaking", "setEpochZeroMinDuration", {abi::Value::Uint(seconds)}));
}

rt::Error StandinControl::SetFault(const eth::Address& contract, std::string_view function, FaultMode mode,
                                   eth::Bytes data) {
  auto artifact = ArtifactOf(contract);
  if (!artifact) return artifact.error();
  auto a = Artifact(*artifact);
  if (!a) return a.error();
  // Stays all zero when no function is named, the form used for a fault on the whole contract. A
  // given name is resolved through the ABI first, so a misspelt one fails here and not as a fault
  // that never triggers.
  abi::Selector selector{};
  if (!function.empty()) {
    const auto* m = (*a)->FindMethod(function);
    if (!m) return rt::Errorf("{} has no function {}", *artifact, function);
    selector = m->selector;
  }
  return ErrorOf(Send(contract, *artifact, "standinSetFault",
              {Bytes4(selector), abi::Value::Uint(static_cast<uint8_t>(mode)), std::move(data)}));
}

// Topics and data go out as given, with no check against the ABI. The caller therefore puts the
// event id first and encodes the data itself.
rt::Result<Mined> StandinControl::Emit(const eth::Address& contract, const std::vector<eth::Hash>& topics,
                                       const eth::Bytes& data) {
  auto artifact = ArtifactOf(contract);
  if (!artifact) return artifact.error();
  abi::List t;
  for (const auto& h : topics) t.push_back(abi::Value::Hash(h));
  return Send(contract, *artifact, "standinEmit", {abi::Value(std::move(t)), data});
}

// Reads the contract's full record in one call and copies out the fields tests use. The outputs
// are the transaction record, its rounds, one value that is not read here, and a list of extra
// fields.
rt::Result<StandinTransactionView> StandinControl::Transaction(const eth::Hash& txId) const {
  auto main = Address("ConsensusMain");
  if (!main) return main.error();
  auto out = Call(*main, "ConsensusMain", "standinTransaction", {abi::Value::Hash(txId)});
  if (!out) return out.error();
  if (out->size() != 4) return rt::New("standinTransaction: unexpected outputs");
  const auto& t = abi::AsList((*out)[0]);
  const auto& extra = abi::AsList((*out)[3]);
  // The minimum sizes cover the highest indexes read below, 17 in the record and 3 in the extras.
  // Longer lists are accepted, so fields added at the end do no harm, but one inserted earlier
  // would shift the values unnoticed.
  if (t.size() < 18 || extra.size() < 4) return rt::New("standinTransaction: unexpected record");
  StandinTransactionView v;
  // Indexes are positions in the contract's struct. The gaps, such as 1, 2 and 4, are fields this
  // view leaves out.
  v.result = static_cast<types::TxResult>(AsUint8(t[0]));
  v.status = types::TxStatusFromUint8(AsUint8(t[3]));
  v.sender = abi::AsAddress(t[5]);
  v.recipient = abi::AsAddress(t[6]);
  v.activator = abi::AsAddress(t[7]);
  v.txSlot = abi::AsUint64(t[8]);
  v.epoch = abi::AsUint64(t[11]);
  v.randomSeed = abi::AsHash(t[13]);
  v.txExecutionHash = abi::AsHash(t[14]);
  v.txCalldata = abi::AsBytes(t[16]);
  v.eqBlocksOutputs = abi::AsBytes(t[17]);
  for (const auto& roundValue : abi::AsList((*out)[1])) {
    const auto& r = abi::AsList(roundValue);
    // A round must have exactly 11 fields, a stricter check than for the record. Field 4 is the
    // one not copied.
    if (r.size() != 11) return rt::New("standinTransaction: unexpected round");
    StandinRound round{
        .round = abi::AsUint64(r[0]),
        .leaderIndex = abi::AsUint64(r[1]),
        .votesCommitted = abi::AsUint64(r[2]),
        .votesRevealed = abi::AsUint64(r[3]),
        .rotationsLeft = abi::AsUint64(r[5]),
        .result = static_cast<types::TxResult>(AsUint8(r[6])),
        .validators = Each(r[7], &abi::AsAddress),
        .votes = Each(r[8], &AsUint8),
        .votesHash = Each(r[9], &abi::AsHash),
        .resultHash = Each(r[10], &abi::AsHash),
    };
    v.rounds.push_back(std::move(round));
  }
  v.lastLeader = abi::AsAddress(extra[0]);
  v.windowStart = abi::AsUint64(extra[1]);
  v.everAccepted = abi::AsBool(extra[3]);
  return v;
}

// A lighter read than Transaction for tests that poll: it decodes only the status and the window
// start, without the rounds.
rt::Result<StandinStatusView> StandinControl::Status(const eth::Hash& txId) const {
  auto main = Address("ConsensusMain");
  if (!main) return main.error();
  auto out = Call(*main, "ConsensusMain", "standinStatus", {abi::Value::Hash(txId)});
  if (!out) return out.error();
  if (out->size() != 2) return rt::New("standinStatus: unexpected outputs");
  return StandinStatusView{types::TxStatusFromUint8(AsUint8((*out)[0])), abi::AsUint64((*out)[1])};
}

}  // namespace tw::testing

/*
 * Lets event-router code run without a node. LoadRouterLogs reads the recorded JSON once into a
 * RecordedChain, which then builds the two things a router talks to: Chain() copies its headers
 * and logs into a FakeChain, and Contracts() binds the recorded addresses to the generated log
 * parsers. One mutex guards the maps, query list and hooks of a FakeChain, and its hooks run after
 * that mutex is released. Bad recorded data throws, while failures of chain calls come back as
 * rt::Result.
 */
#include "internal/node/infrastructure/eventrouter/testing/testing.hpp"

#include <boost/json.hpp>

#include "internal/platform/eth/keccak.hpp"
#include "test/vectors/vectors.hpp"

namespace tw::eventrouter::testing {
namespace {

namespace json = boost::json;

template <class T>
T Parsed(const json::value& v, std::string_view key) {
  auto r = T::Parse(tw::testing::Str(v, key));
  if (!r) throw std::runtime_error("router_logs.json: bad " + std::string(key));
  return *r;
}

// Throws when the key is absent or the number does not fit uint64_t exactly, such as -1 or 2.5.
uint64_t Num(const json::value& v, std::string_view key) { return v.as_object().at(key).to_number<uint64_t>(); }

// An absent key, a JSON null and a non-string value all give nullopt; an empty string is still a
// value.
std::optional<std::string> OptStr(const json::value& v, std::string_view key) {
  const auto* f = v.as_object().if_contains(key);
  if (!f || !f->is_string()) return std::nullopt;
  return std::string(f->as_string());
}

// A block number left unset means the latest block, for either end of a range.
uint64_t ToU64(const ethrpc::BlockNumber& b, uint64_t latest) { return b ? static_cast<uint64_t>(*b) : latest; }

}  // namespace

rt::Result<std::shared_ptr<BindingsContracts>> BindingsContracts::New(const eth::Address& main,
                                                                      const eth::Address& staking,
                                                                      const eth::Address& idleness) {
  auto m = bind::Bind(consensusmain::ConsensusMainMetaData, main, nullptr, nullptr, nullptr);
  if (!m) return m.error();
  auto s = bind::Bind(itarnwellstaking::ITarnwellStakingMetaData, staking, nullptr, nullptr, nullptr);
  if (!s) return s.error();
  auto i = bind::Bind(idleness::IdlenessMetaData, idleness, nullptr, nullptr, nullptr);
  if (!i) return i.error();
  return std::make_shared<BindingsContracts>(main, staking, idleness, consensusmain::ConsensusMainFilterer(*m),
                                             itarnwellstaking::ITarnwellStakingFilterer(*s), idleness::IdlenessFilterer(*i));
}

#define TW_FORWARD_PARSE(Ns, Record, Op, Filterer)                                     \
  rt::Result<Ns::Record> BindingsContracts::Op(const bind::RawLog& l) const { return Filterer.Op(l); }
TW_FORWARD_PARSE(consensusmain, ConsensusMainAppealStarted, ParseAppealStarted, mainF_)
TW_FORWARD_PARSE(itarnwellstaking, ITarnwellStakingEpochAdvance, ParseEpochAdvance, stakingF_)
TW_FORWARD_PARSE(itarnwellstaking, ITarnwellStakingEpochFinalize, ParseEpochFinalize, stakingF_)
TW_FORWARD_PARSE(consensusmain, ConsensusMainLeaderIdlenessProcessed, ParseLeaderIdlenessProcessed, mainF_)
TW_FORWARD_PARSE(consensusmain, ConsensusMainNewTransaction, ParseNewTransaction, mainF_)
TW_FORWARD_PARSE(consensusmain, ConsensusMainProcessIdlenessAccepted, ParseProcessIdlenessAccepted, mainF_)
TW_FORWARD_PARSE(itarnwellstaking, ITarnwellStakingSetEpochMinDuration, ParseSetEpochMinDuration, stakingF_)
TW_FORWARD_PARSE(idleness, IdlenessTimeoutsSet, ParseTimeoutsSet, idlenessF_)
TW_FORWARD_PARSE(consensusmain, ConsensusMainTransactionAccepted, ParseTransactionAccepted, mainF_)
TW_FORWARD_PARSE(consensusmain, ConsensusMainTransactionActivated, ParseTransactionActivated, mainF_)
TW_FORWARD_PARSE(consensusmain, ConsensusMainTransactionFinalized, ParseTransactionFinalized, mainF_)
TW_FORWARD_PARSE(idleness, IdlenessTransactionLeaderChanged, ParseTransactionLeaderChanged, idlenessF_)
TW_FORWARD_PARSE(consensusmain, ConsensusMainTransactionLeaderRevealed, ParseTransactionLeaderRevealed, mainF_)
TW_FORWARD_PARSE(consensusmain, ConsensusMainTransactionLeaderRotated, ParseTransactionLeaderRotated, mainF_)
TW_FORWARD_PARSE(consensusmain, ConsensusMainTransactionLeaderTimeout, ParseTransactionLeaderTimeout, mainF_)
TW_FORWARD_PARSE(consensusmain, ConsensusMainTransactionReceiptProposed, ParseTransactionReceiptProposed, mainF_)
TW_FORWARD_PARSE(consensusmain, ConsensusMainTransactionUndetermined, ParseTransactionUndetermined, mainF_)
TW_FORWARD_PARSE(consensusmain, ConsensusMainVoteCommitted, ParseVoteCommitted, mainF_)
TW_FORWARD_PARSE(consensusmain, ConsensusMainVoteRevealed, ParseVoteRevealed, mainF_)
#undef TW_FORWARD_PARSE

void FakeChain::AddHeader(ethrpc::Header h) {
  std::lock_guard lock(mu_);
  // The key is read before h is moved from. A header without a number lands on block 0, and a
  // second header for the same number replaces the first.
  const uint64_t n = h.number.value_or(0);
  headers_[n] = std::move(h);
}

void FakeChain::AddLog(ethrpc::Log l) {
  std::lock_guard lock(mu_);
  const uint64_t n = l.blockNumber;
  // A multimap keeps equal keys in insertion order, so logs of one block are returned in the order
  // they were added.
  logs_.emplace(n, std::move(l));
}

void FakeChain::FillHeaders(uint64_t from, uint64_t to) {
  std::lock_guard lock(mu_);
  for (uint64_t n = from; n <= to; ++n) {
    if (!headers_.contains(n)) headers_[n] = MakeHeader(n);
    // Stops before ++n: with to at the uint64_t maximum, n would wrap to 0 and the loop would
    // never end.
    if (n == to) break;
  }
}

void FakeChain::OnFilterLogs(QueryHook hook) {
  std::lock_guard lock(mu_);
  onQuery_ = std::move(hook);
}

void FakeChain::OnHeaderByNumber(HeaderHook hook) {
  std::lock_guard lock(mu_);
  onHeader_ = std::move(hook);
}

rt::Result<std::vector<ethrpc::Log>> FakeChain::FilterLogs(const rt::Context& ctx, const ethrpc::FilterQuery& query) {
  if (ctx.Done()) return ctx.Err();
  QueryHook hook;
  std::vector<ethrpc::Log> out;
  {
    std::lock_guard lock(mu_);
    // Latest is the highest held header; logs do not count. With headers up to 12 and both ends
    // unset, the query is [12, 12] and a log in block 13 is left out.
    const uint64_t latest = headers_.empty() ? 0 : headers_.rbegin()->first;
    const uint64_t from = ToU64(query.fromBlock, latest);
    const uint64_t to = ToU64(query.toBlock, latest);
    queries_.emplace_back(from, to);
    // Copied so it can run after the lock is released; a hook that calls AddLog or Queries would
    // otherwise deadlock on mu_.
    hook = onQuery_;
    for (auto it = logs_.lower_bound(from); it != logs_.end() && it->first <= to; ++it) {
      const auto& l = it->second;
      if (!query.addresses.empty() &&
          std::find(query.addresses.begin(), query.addresses.end(), l.address) == query.addresses.end()) {
        continue;
      }
      out.push_back(l);
    }
  }
  if (hook) {
    // The query is already recorded and its logs collected, so a failed call still shows in
    // Queries(), and logs the hook adds appear only in later calls.
    if (auto err = hook(query)) return err;
  }
  return out;
}

rt::Result<ethrpc::Header> FakeChain::HeaderByNumber(const rt::Context& ctx, const ethrpc::BlockNumber& block) {
  if (ctx.Done()) return ctx.Err();
  // Counted before the hook and the lookup, so failed calls count too; calls with an ended context
  // do not.
  ++headerCalls_;
  HeaderHook hook;
  std::optional<ethrpc::Header> h;
  uint64_t n = 0;
  {
    std::lock_guard lock(mu_);
    n = ToU64(block, headers_.empty() ? 0 : headers_.rbegin()->first);
    hook = onHeader_;
    if (auto it = headers_.find(n); it != headers_.end()) h = it->second;
  }
  if (hook) {
    // The hook comes before the missing-block check, so its error wins even for a block that is
    // not held.
    if (auto err = hook(n)) return err;
  }
  if (!h) return rt::Errorf("block {} not found", n);
  return *h;
}

std::vector<std::pair<uint64_t, uint64_t>> FakeChain::Queries() const {
  std::lock_guard lock(mu_);
  return queries_;
}

ethrpc::Header MakeHeader(uint64_t number) {
  ethrpc::Header h;
  h.number = number;
  const auto text = "block " + std::to_string(number);
  // Hashing the text, such as "block 7", gives a number the same hash each time. parentHash is not
  // set, so these headers do not link to one another.
  h.hash = eth::Hash::FromBytes(eth::Keccak256(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  h.time = 1'700'000'000 + number;
  return h;
}

const RecordedChain& LoadRouterLogs() {
  // Built on the first call and shared afterwards; C++ makes this initialisation thread-safe. If
  // the loader throws, chain stays uninitialised and the next call tries again.
  static const RecordedChain chain = [] {
    const auto& v = tw::testing::LoadVectors("router_logs.json");
    RecordedChain c;
    for (const auto& [key, addr] : v.as_object().at("addresses").as_object()) {
      auto a = eth::Address::Parse(addr.as_string());
      if (!a) throw std::runtime_error("router_logs.json: bad address");
      c.addresses.emplace(std::string(key), *a);
    }
    c.firstBlock = Num(v, "firstBlock");
    c.lastBlock = Num(v, "lastBlock");
    for (const auto& h : v.as_object().at("headers").as_array()) {
      ethrpc::Header header;
      header.number = Num(h, "number");
      header.hash = Parsed<eth::Hash>(h, "hash");
      header.parentHash = Parsed<eth::Hash>(h, "parentHash");
      header.time = Num(h, "timestamp");
      header.bloom = tw::testing::HexBytes(h, "logsBloom");
      c.headers.push_back(std::move(header));
    }
    for (const auto& l : v.as_object().at("logs").as_array()) {
      RecordedLog r;
      r.log.address = Parsed<eth::Address>(l, "address");
      for (const auto& t : l.as_object().at("topics").as_array()) {
        auto topic = eth::Hash::Parse(t.as_string());
        if (!topic) throw std::runtime_error("router_logs.json: bad topic");
        r.log.topics.push_back(*topic);
      }
      r.log.data = tw::testing::HexBytes(l, "data");
      r.log.blockNumber = Num(l, "blockNumber");
      r.log.txHash = Parsed<eth::Hash>(l, "transactionHash");
      r.log.txIndex = Num(l, "transactionIndex");
      r.log.blockHash = Parsed<eth::Hash>(l, "blockHash");
      r.log.index = Num(l, "logIndex");
      r.log.removed = l.as_object().at("removed").as_bool();
      r.contract = OptStr(l, "contract");
      r.event = OptStr(l, "event");
      c.logs.push_back(std::move(r));
    }
    return c;
  }();
  return chain;
}

std::shared_ptr<FakeChain> RecordedChain::Chain() const {
  // A new chain per call keeps one test's hooks, queries and call counts out of another's.
  auto chain = std::make_shared<FakeChain>();
  for (const auto& h : headers) chain->AddHeader(h);
  for (const auto& l : logs) chain->AddLog(l.log);
  return chain;
}

rt::Result<std::shared_ptr<BindingsContracts>> RecordedChain::Contracts() const {
  // A missing key throws std::out_of_range, while a failed bind comes back as an error. The three
  // arguments share one type, so the compiler would not catch a swapped order.
  return BindingsContracts::New(addresses.at("ConsensusMain"), addresses.at("ITarnwellStaking"), addresses.at("Idleness"));
}

}  // namespace tw::eventrouter::testing

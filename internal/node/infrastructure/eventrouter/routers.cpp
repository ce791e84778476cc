/*
 * Turns the raw logs of one block into typed records and publishes each on the topic of its kind.
 * NewRouters holds the table that binds a kind to its parser, emitting contract and topic, and
 * KindRouter runs the same path for each row: skip logs of other addresses, parse, write a DEBUG
 * line, publish. The Json builder, the Describe overloads and LogJson serve the log lines alone
 * and do not touch what is published. The routers share one broker, one contract client and one
 * logger, and keep nothing from one call to the next.
 */
#include "internal/node/infrastructure/eventrouter/routers.hpp"

#include <fmt/format.h>

#include "internal/platform/eth/uint256.hpp"

namespace tw::eventrouter {
namespace {

using consensusmain::ConsensusMainAppealStarted;
using consensusmain::ConsensusMainLeaderIdlenessProcessed;
using consensusmain::ConsensusMainNewTransaction;
using consensusmain::ConsensusMainTransactionAccepted;
using consensusmain::ConsensusMainTransactionActivated;
using consensusmain::ConsensusMainTransactionFinalized;
using consensusmain::ConsensusMainTransactionLeaderRevealed;
using consensusmain::ConsensusMainTransactionLeaderRotated;
using consensusmain::ConsensusMainTransactionLeaderTimeout;
using consensusmain::ConsensusMainTransactionReceiptProposed;
using consensusmain::ConsensusMainTransactionUndetermined;
using consensusmain::ConsensusMainVoteCommitted;
using consensusmain::ConsensusMainVoteRevealed;
using idleness::IdlenessTimeoutsSet;
using idleness::IdlenessTransactionLeaderChanged;
using itarnwellstaking::ITarnwellStakingEpochAdvance;
using itarnwellstaking::ITarnwellStakingEpochFinalize;
using itarnwellstaking::ITarnwellStakingSetEpochMinDuration;

// A JSON object built field by field, for the DEBUG line's "event".
class Json {
 public:
  // The value goes in as it stands, with no escaping, so a caller must pass text free of quotes,
  // backslashes and control characters. The callers here pass hex strings.
  Json& Str(std::string_view key, std::string_view value) {
    Key(key);
    text_ += '"';
    text_ += value;
    text_ += '"';
    return *this;
  }
  Json& Hash(std::string_view key, const eth::Hash& v) { return Str(key, v.Hex()); }
  Json& Addr(std::string_view key, const eth::Address& v) { return Str(key, v.Hex()); }
  // Narrower integers widen to uint64_t at the call, so a small field prints as a number and not
  // as a character.
  Json& Num(std::string_view key, uint64_t v) {
    Key(key);
    text_ += std::to_string(v);
    return *this;
  }
  // Written as a bare number without quotes. A reader of the log that keeps numbers as doubles
  // loses digits above 2^53.
  Json& Big(std::string_view key, const eth::U256& v) {
    Key(key);
    text_ += v.str();
    return *this;
  }
  Json& Bool(std::string_view key, bool v) {
    Key(key);
    text_ += v ? "true" : "false";
    return *this;
  }
  // An empty list gives [], since the comma comes before each element but the first.
  Json& Addrs(std::string_view key, const std::vector<eth::Address>& v) {
    Key(key);
    text_ += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) text_ += ',';
      text_ += '"' + v[i].Hex() + '"';
    }
    text_ += ']';
    return *this;
  }
  // The text must already be complete JSON. It nests an object or array built elsewhere, such as
  // the topics array of LogJson.
  Json& Raw(std::string_view key, std::string_view json) {
    Key(key);
    text_ += json;
    return *this;
  }
  // Returns a closed copy and leaves text_ open. A builder without fields gives {}.
  logging::RawJson Done() { return logging::RawJson{text_ + '}'}; }

 private:
  void Key(std::string_view key) {
    // The text starts as the single character {, so a size of 1 means no field has been written
    // yet. Num("a", 1) and then Num("b", 2) give {"a":1 and then {"a":1,"b":2, which Done closes.
    text_ += text_.size() > 1 ? "," : "";
    text_ += '"';
    text_ += key;
    text_ += "\":";
  }
  // Key's test for the first field relies on this one opening character.
  std::string text_ = "{";
};

// Where each record came from, for every "event".
Json WithRaw(const bind::RawLog& raw) {
  // The object is returned still open, so that each Describe appends its own fields after these
  // three and closes it with Done.
  Json j;
  j.Num("blockNumber", raw.blockNumber).Hash("transactionHash", raw.txHash).Num("logIndex", raw.index);
  return j;
}

// KindRouter::Handle picks among these overloads by the record's type. A kind without a matching
// overload does not compile once its row is in the table.
logging::RawJson Describe(const ConsensusMainNewTransaction& e) {
  return WithRaw(e.Raw).Hash("txId", e.TxId).Addr("recipient", e.Recipient).Addr("activator", e.Activator).Done();
}
logging::RawJson Describe(const ConsensusMainTransactionActivated& e) {
  return WithRaw(e.Raw).Hash("txId", e.TxId).Addr("leader", e.Leader).Done();
}
logging::RawJson Describe(const ConsensusMainTransactionReceiptProposed& e) {
  return WithRaw(e.Raw).Hash("txId", e.TxId).Addrs("validators", e.Validators).Done();
}
logging::RawJson Describe(const ConsensusMainVoteCommitted& e) {
  return WithRaw(e.Raw).Hash("txId", e.TxId).Addr("validator", e.Validator).Bool("isLastVote", e.IsLastVote).Done();
}
logging::RawJson Describe(const ConsensusMainVoteRevealed& e) {
  return WithRaw(e.Raw)
      .Hash("txId", e.TxId)
      .Addr("validator", e.Validator)
      .Num("voteType", e.VoteType)
      .Bool("isLastVote", e.IsLastVote)
      .Num("result", e.Result)
      .Done();
}
// The records that carry the transaction id alone.
template <class T>
logging::RawJson DescribeTxId(const T& e) {
  // Works for a record type that has Raw and TxId. The named overloads below forward to it, so a
  // new kind still has to be listed explicitly instead of silently losing its other fields.
  return WithRaw(e.Raw).Hash("txId", e.TxId).Done();
}
logging::RawJson Describe(const ConsensusMainTransactionAccepted& e) { return DescribeTxId(e); }
logging::RawJson Describe(const ConsensusMainTransactionFinalized& e) { return DescribeTxId(e); }
logging::RawJson Describe(const ConsensusMainTransactionUndetermined& e) { return DescribeTxId(e); }
logging::RawJson Describe(const ConsensusMainTransactionLeaderTimeout& e) { return DescribeTxId(e); }
logging::RawJson Describe(const ConsensusMainTransactionLeaderRevealed& e) { return DescribeTxId(e); }
logging::RawJson Describe(const ConsensusMainTransactionLeaderRotated& e) {
  return WithRaw(e.Raw).Hash("txId", e.TxId).Addr("newLeader", e.NewLeader).Done();
}
logging::RawJson Describe(const ConsensusMainLeaderIdlenessProcessed& e) {
  return WithRaw(e.Raw).Hash("txId", e.TxId).Addr("oldLeader", e.OldLeader).Addr("newLeader", e.NewLeader).Done();
}
logging::RawJson Describe(const ConsensusMainAppealStarted& e) {
  return WithRaw(e.Raw)
      .Hash("txId", e.TxId)
      .Addr("appellant", e.Appellant)
      .Big("bond", e.Bond)
      .Addrs("validators", e.Validators)
      .Done();
}
logging::RawJson Describe(const IdlenessTransactionLeaderChanged& e) {
  return WithRaw(e.Raw).Hash("txId", e.TxId).Addr("oldLeader", e.OldLeader).Addr("newLeader", e.NewLeader).Done();
}
logging::RawJson Describe(const ITarnwellStakingEpochAdvance& e) { return WithRaw(e.Raw).Big("epoch", e.Epoch).Done(); }
logging::RawJson Describe(const ITarnwellStakingEpochFinalize& e) { return WithRaw(e.Raw).Big("epoch", e.Epoch).Done(); }
logging::RawJson Describe(const ITarnwellStakingSetEpochMinDuration& e) {
  return WithRaw(e.Raw).Big("epochMinDuration", e.EpochMinDuration).Done();
}
// Kept apart because the DEBUG line shows this object twice: nested inside "event" and alone under
// the row's own key.
logging::RawJson Timeouts(const IdlenessTimeoutsSet& e) {
  return Json()
      .Big("activate", e.Activate)
      .Big("propose", e.Propose)
      .Big("commit", e.Commit)
      .Big("reveal", e.Reveal)
      .Big("accept", e.Accept)
      .Done();
}
// LeaderReveal stands beside the nested object, not in it, so it appears in "event" but not under
// the line's "timeouts" key.
logging::RawJson Describe(const IdlenessTimeoutsSet& e) {
  return WithRaw(e.Raw).Raw("timeouts", Timeouts(e).text).Big("leaderReveal", e.LeaderReveal).Done();
}

// A row names its contract by role, and AddressOf turns the role into an address when logs arrive.
enum class Emitter { kMain, kIdleness, kStaking };

// One row of the routers' table.
template <class Record>
struct Kind {
  // The text views of a row own nothing. They must point at storage that outlives the router, as
  // the string literals in NewRouters do.
  std::string_view name;
  // Points at a virtual method of the interface, so the call still reaches the override of
  // whichever client the router was given.
  rt::Result<Record> (ConsensusContracts::*parse)(const bind::RawLog&) const;
  Emitter emitter;
  pubsub::Topic topic;
  std::string_view parseFailed;  // TRACE
  std::string_view publishing;   // DEBUG
  std::string_view key;          // the DEBUG line's third key
  // A plain function pointer, which is enough for TxIdOf and for the table's lambdas because these
  // capture nothing.
  logging::Value (*keyValue)(const Record&);
};

// Serves the rows whose third DEBUG key is "txId"; the epoch, timeouts and duration rows bring
// their own lambda.
template <class Record>
logging::Value TxIdOf(const Record& e) {
  return logging::Value(e.TxId);
}

// Holds what does not depend on the record type, so that it is not repeated for each instantiation
// of KindRouter.
class Base {
 protected:
  Base(std::shared_ptr<pubsub::PubSub> broker, std::shared_ptr<const ConsensusContracts> contracts,
       logging::CtxLoggerPtr logger)
      : pubsub_(std::move(broker)), consensusContracts_(std::move(contracts)), logger_(std::move(logger)) {}

  eth::Address AddressOf(Emitter e) const {
    // There is no default case, which lets a compiler warn when a new Emitter value is not handled
    // here.
    switch (e) {
      case Emitter::kMain:
        return consensusContracts_->GetMainAddress();
      case Emitter::kIdleness:
        return consensusContracts_->GetIdlenessAddress();
      case Emitter::kStaking:
        return consensusContracts_->GetStakingAddress();
    }
    // Reached only for a value outside the enumerators; it also gives every path a return value.
    return {};
  }

  std::shared_ptr<pubsub::PubSub> pubsub_;
  std::shared_ptr<const ConsensusContracts> consensusContracts_;
  logging::CtxLoggerPtr logger_;
};

// One template covers all the kinds, and what differs between them sits in the row. Base is
// inherited privately, so callers see only the Router interface.
template <class Record>
class KindRouter final : public Router, Base {
 public:
  KindRouter(const Kind<Record>& kind, std::shared_ptr<pubsub::PubSub> broker,
             std::shared_ptr<const ConsensusContracts> contracts, logging::CtxLoggerPtr logger)
      : Base(std::move(broker), std::move(contracts), std::move(logger)), kind_(kind) {}

  std::string_view Name() const override { return kind_.name; }

  // Walks the logs in the order given and finishes with one before it parses the next, so records
  // of a kind keep log order, duplicates included. A log that cannot be parsed is passed over. An
  // error from publishing ends the call at once, and the logs after that one are then not
  // published by this router.
  rt::Error Handle(const rt::Context& ctx, uint64_t blockNumber, std::span<const bind::RawLog> logs) override {
    // An empty block leaves before the contract address is looked up and before anything is
    // logged.
    if (logs.empty()) return {};
    // Only the logs of the kind's own contract: another contract may emit a log with the same
    // signature (the idleness contract's TransactionUndetermined has consensus main's).
    const eth::Address from = AddressOf(kind_.emitter);
    for (const auto& log : logs) {
      if (log.address != from) continue;
      // The parser is what tells the kinds of one contract apart, as nothing here looks at the
      // topics. A refusal is therefore ordinary: a VoteCommitted log of the main contract passes
      // the address check of all thirteen kMain routers, and one parser accepts it while the other
      // twelve refuse.
      auto record = ((*consensusContracts_).*kind_.parse)(log);
      if (!record) {
        // Arguments are evaluated before the call, so without this test LogJson would build its
        // text for every refused log even with TRACE switched off.
        if (logger_->IsLevelEnabled(logging::LogLevel::kTrace)) {
          logger_->Trace(ctx, kind_.parseFailed, "error", record.error(), "log", logging::RawJson{LogJson(log)});
        }
        // A refused log is no error of the block; the logs behind it still get their turn.
        continue;
      }
      // This has to stay ahead of the publish, which moves the record away. Describe and keyValue
      // would otherwise read a moved-from object.
      if (logger_->IsLevelEnabled(logging::LogLevel::kDebug)) {
        logger_->Debug(ctx, kind_.publishing, "number", blockNumber, "event", Describe(*record), kind_.key,
                       kind_.keyValue(*record));
      }
      // May block while a watcher's queue is full, which holds back this router's remaining logs
      // rather than dropping any. It returns early with the error when the wait fails.
      TW_RETURN_IF_ERROR(pubsub_->PublishWait(ctx, kind_.topic, pubsub::Message(std::move(*record))));
    }
    return {};
  }

 private:
  // A copy, because the rows in NewRouters are temporaries that are gone once Make returns.
  Kind<Record> kind_;
};

// Callers must name Record: a template argument cannot be deduced from a braced row, but once it
// is given the braces initialise Kind<Record> directly.
template <class Record>
std::shared_ptr<Router> Make(const Kind<Record>& kind, const std::shared_ptr<pubsub::PubSub>& broker,
                             const std::shared_ptr<const ConsensusContracts>& contracts,
                             const logging::CtxLoggerPtr& logger) {
  return std::make_shared<KindRouter<Record>>(kind, broker, contracts, logger);
}

using CC = ConsensusContracts;

}  // namespace

// The position of a row matters, since the tests match routers to their own table by index. A new
// kind needs a row here and a Describe overload above, along with a row in the test's table and a
// higher kKindRouters in the harness, which waits for that many subscriptions.
std::vector<std::shared_ptr<Router>> NewRouters(std::shared_ptr<pubsub::PubSub> broker,
                                                std::shared_ptr<const ConsensusContracts> contracts,
                                                logging::CtxLoggerPtr logger) {
  const auto& b = broker;
  const auto& c = contracts;
  const auto& l = logger;
  // Each row fills the fields of Kind in their declared order. The two messages stand side by side
  // with the same type, so swapping them compiles and shows only in the log. The epoch and
  // duration rows log their key as decimal text, while Describe writes the same value as a bare
  // number inside "event".
  return {
      Make<ConsensusMainNewTransaction>(
          {"txNewTransactionRouter", &CC::ParseNewTransaction, Emitter::kMain, pubsub::kTopicTxNewTransaction,
           "Failed to parse new transaction event", "Publishing new transaction event", "txId",
           &TxIdOf<ConsensusMainNewTransaction>},
          b, c, l),
      Make<ConsensusMainTransactionActivated>(
          {"txActivatedRouter", &CC::ParseTransactionActivated, Emitter::kMain, pubsub::kTopicTxActivated,
           "Failed to parse transaction activated event", "Publishing transaction activated event", "txId",
           &TxIdOf<ConsensusMainTransactionActivated>},
          b, c, l),
      Make<ConsensusMainTransactionReceiptProposed>(
          {"txReceiptProposedRouter", &CC::ParseTransactionReceiptProposed, Emitter::kMain,
           pubsub::kTopicTxReceiptProposed, "Failed to parse transaction receipt proposed event",
           "Publishing transaction receipt proposed event", "txId", &TxIdOf<ConsensusMainTransactionReceiptProposed>},
          b, c, l),
      Make<ConsensusMainVoteCommitted>(
          {"txVoteCommittedRouter", &CC::ParseVoteCommitted, Emitter::kMain, pubsub::kTopicTxVoteCommitted,
           "Failed to parse transaction vote committed event", "Publishing transaction vote committed event", "txId",
           &TxIdOf<ConsensusMainVoteCommitted>},
          b, c, l),
      Make<ConsensusMainVoteRevealed>(
          {"txVoteRevealedRouter", &CC::ParseVoteRevealed, Emitter::kMain, pubsub::kTopicTxVoteRevealed,
           "Failed to parse transaction vote revealed event", "Publishing transaction vote revealed event", "txId",
           &TxIdOf<ConsensusMainVoteRevealed>},
          b, c, l),
      Make<ConsensusMainTransactionFinalized>(
          {"txFinalizedRouter", &CC::ParseTransactionFinalized, Emitter::kMain, pubsub::kTopicTxFinalized,
           "Failed to parse transaction finalized event", "Publishing transaction finalized event", "txId",
           &TxIdOf<ConsensusMainTransactionFinalized>},
          b, c, l),
      Make<ConsensusMainTransactionAccepted>(
          {"txAcceptedRouter", &CC::ParseTransactionAccepted, Emitter::kMain, pubsub::kTopicTxAccepted,
           "Failed to parse transaction accepted event", "Publishing transaction accepted event", "txId",
           &TxIdOf<ConsensusMainTransactionAccepted>},
          b, c, l),
      Make<ConsensusMainTransactionUndetermined>(
          {"txUndeterminedRouter", &CC::ParseTransactionUndetermined, Emitter::kMain, pubsub::kTopicTxUndetermined,
           "Failed to parse transaction undetermined event", "Publishing transaction undetermined event", "txId",
           &TxIdOf<ConsensusMainTransactionUndetermined>},
          b, c, l),
      Make<ConsensusMainTransactionLeaderRotated>(
          {"txLeaderRotatedRouter", &CC::ParseTransactionLeaderRotated, Emitter::kMain,
           pubsub::kTopicTxLeaderRotated, "Failed to parse transaction leader rotated event",
           "Publishing transaction leader rotated event", "txId", &TxIdOf<ConsensusMainTransactionLeaderRotated>},
          b, c, l),
      Make<ConsensusMainTransactionLeaderTimeout>(
          {"txLeaderTimeoutRouter", &CC::ParseTransactionLeaderTimeout, Emitter::kMain,
           pubsub::kTopicTxLeaderTimeout, "Failed to parse transaction leader timeout event",
           "Publishing transaction leader timeout event", "txId", &TxIdOf<ConsensusMainTransactionLeaderTimeout>},
          b, c, l),
      Make<ConsensusMainLeaderIdlenessProcessed>(
          {"txLeaderIdlenessProcessedRouter", &CC::ParseLeaderIdlenessProcessed, Emitter::kMain,
           pubsub::kTopicTxLeaderIdlenessProcessed, "Failed to parse transaction leader idleness processed event",
           "Publishing transaction leader idleness processed event", "txId",
           &TxIdOf<ConsensusMainLeaderIdlenessProcessed>},
          b, c, l),
      Make<ConsensusMainAppealStarted>(
          {"txAppealRouter", &CC::ParseAppealStarted, Emitter::kMain, pubsub::kTopicTxAppealStarted,
           "Failed to parse appeal started event", "Publishing appeal started event", "txId",
           &TxIdOf<ConsensusMainAppealStarted>},
          b, c, l),
      Make<ConsensusMainTransactionLeaderRevealed>(
          {"txLeaderRevealedRouter", &CC::ParseTransactionLeaderRevealed, Emitter::kMain,
           pubsub::kTopicTxLeaderRevealed, "Failed to parse transaction leader revealed event",
           "Publishing transaction leader revealed event", "txId", &TxIdOf<ConsensusMainTransactionLeaderRevealed>},
          b, c, l),
      Make<IdlenessTransactionLeaderChanged>(
          {"txLeaderChangedRouter", &CC::ParseTransactionLeaderChanged, Emitter::kIdleness,
           pubsub::kTopicTxLeaderChanged, "Failed to parse transaction leader changed event",
           "Publishing transaction leader changed event", "txId", &TxIdOf<IdlenessTransactionLeaderChanged>},
          b, c, l),
      Make<ITarnwellStakingEpochAdvance>(
          {"epochAdvanceRouter", &CC::ParseEpochAdvance, Emitter::kStaking, pubsub::kTopicEpochAdvance,
           "Failed to parse epoch advance event", "Publishing epoch advance event", "epoch",
           [](const ITarnwellStakingEpochAdvance& e) { return logging::Value(e.Epoch.str()); }},
          b, c, l),
      Make<ITarnwellStakingEpochFinalize>(
          {"epochFinalizeRouter", &CC::ParseEpochFinalize, Emitter::kStaking, pubsub::kTopicEpochFinalize,
           "Failed to parse epoch finalize event", "Publishing epoch finalize event", "epoch",
           [](const ITarnwellStakingEpochFinalize& e) { return logging::Value(e.Epoch.str()); }},
          b, c, l),
      Make<IdlenessTimeoutsSet>(
          {"timeoutsSetRouter", &CC::ParseTimeoutsSet, Emitter::kIdleness, pubsub::kTopicTimeoutsSet,
           "Failed to parse timeouts set event", "Publishing timeouts set event", "timeouts",
           [](const IdlenessTimeoutsSet& e) { return logging::Value(Timeouts(e)); }},
          b, c, l),
      Make<ITarnwellStakingSetEpochMinDuration>(
          {"setEpochMinDurationRouter", &CC::ParseSetEpochMinDuration, Emitter::kStaking,
           pubsub::kTopicSetEpochMinDuration, "Failed to parse set epoch min duration event",
           "Publishing set epoch min duration event", "epochMinDuration",
           [](const ITarnwellStakingSetEpochMinDuration& e) { return logging::Value(e.EpochMinDuration.str()); }},
          b, c, l),
  };
}

// Numbers are written in decimal, unlike the 0x-prefixed hex quantities of Ethereum's JSON-RPC, so
// the text is meant for reading and not for feeding back to a node.
std::string LogJson(const bind::RawLog& log) {
  // The array is assembled by hand because Json has a list writer for addresses only. A log
  // without topics gives [], and Raw then inserts the result unquoted.
  std::string topics = "[";
  for (size_t i = 0; i < log.topics.size(); ++i) {
    if (i) topics += ',';
    topics += '"' + log.topics[i].Hex() + '"';
  }
  topics += ']';
  return Json()
      .Addr("address", log.address)
      .Raw("topics", topics)
      .Str("data", eth::HexEncode0x(log.data))
      .Num("blockNumber", log.blockNumber)
      .Hash("transactionHash", log.txHash)
      .Num("transactionIndex", log.txIndex)
      .Hash("blockHash", log.blockHash)
      .Num("logIndex", log.index)
      .Bool("removed", log.removed)
      .Done()
      .text;
}

}  // namespace tw::eventrouter

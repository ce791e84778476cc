/*
 * Moves transactions through the deployed contracts by running the Node drive script, then parses
 * its JSON report into typed results. DriveTransaction takes one transaction to a named status,
 * with its options as command-line arguments; DriveSync plays a whole plan, handed over in a file.
 * Both first check the tools, then need at least one wallet that is not a ghost, and both wrap the
 * script's error when it fails. The parsers read hashes and addresses through Field and Take, so
 * the first bad one ends the parse.
 */
#include "test/standins/contracts/drive.hpp"

#include <boost/json.hpp>
#include <fstream>

#include "test/fixtures/tempdir.hpp"

#include "test/standins/contracts/node_tool.hpp"

namespace tw::testing {
namespace {

namespace json = boost::json;

// Works for types with a static Parse that takes text and gives a result, here Hash and Address.
// An absent or non-string value gives one error, text that does not parse another that quotes it.
template <class T>
rt::Result<T> Field(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || !v->is_string()) return rt::Errorf("drive: no \"{}\"", key);
  auto parsed = T::Parse(v->as_string());
  if (!parsed) return rt::Errorf("drive: bad \"{}\": {}", key, std::string_view(v->as_string()));
  return *parsed;
}

// Stores a parsed value or passes its error on, so that each required field is one
// TW_RETURN_IF_ERROR line. On error the target is left as it was.
template <class T>
rt::Error Take(T& into, rt::Result<T> value) {
  if (!value) return value.error();
  into = *value;
  return {};
}

// The top-level hashes and addresses, the steps array, and each step's hash, sender and block are
// required. Status, validators, and a step's name, wallet and index keep their defaults when
// absent or of another JSON type.
rt::Result<DrivenTransaction> ParseDriven(std::string_view text) {
  boost::system::error_code ec;
  auto doc = json::parse(text, ec);
  if (ec || !doc.is_object()) return rt::Errorf("drive: output is not a JSON object: {}", text);
  const auto& o = doc.as_object();
  DrivenTransaction out;
  TW_RETURN_IF_ERROR(Take(out.txId, Field<eth::Hash>(o, "txId")));
  TW_RETURN_IF_ERROR(Take(out.recipient, Field<eth::Address>(o, "recipient")));
  TW_RETURN_IF_ERROR(Take(out.leader, Field<eth::Address>(o, "leader")));
  TW_RETURN_IF_ERROR(Take(out.receiptHash, Field<eth::Hash>(o, "receiptHash")));
  TW_RETURN_IF_ERROR(Take(out.messagesAndOtherFieldsHash, Field<eth::Hash>(o, "messagesAndOtherFieldsHash")));
  if (const auto* s = o.if_contains("status"); s && s->is_string()) out.status = s->as_string();
  if (const auto* vs = o.if_contains("validators"); vs && vs->is_array()) {
    for (const auto& v : vs->as_array()) {
      auto a = v.is_string() ? eth::Address::Parse(v.as_string()) : rt::Result<eth::Address>(rt::New("not a string"));
      if (!a) return rt::New("drive: a validator is not an address");
      out.validators.push_back(*a);
    }
  }
  const auto* steps = o.if_contains("steps");
  if (!steps || !steps->is_array()) return rt::New("drive: no steps");
  for (const auto& v : steps->as_array()) {
    if (!v.is_object()) return rt::New("drive: a step is not an object");
    const auto& so = v.as_object();
    DriveStep step;
    if (const auto* n = so.if_contains("step"); n && n->is_string()) step.step = n->as_string();
    TW_RETURN_IF_ERROR(Take(step.hash, Field<eth::Hash>(so, "hash")));
    TW_RETURN_IF_ERROR(Take(step.sender, Field<eth::Address>(so, "sender")));
    if (const auto* w = so.if_contains("wallet"); w && w->is_string()) {
      eth::Address wallet;
      TW_RETURN_IF_ERROR(Take(wallet, Field<eth::Address>(so, "wallet")));
      step.wallet = wallet;
    }
    if (const auto* i = so.if_contains("validatorIndex"); i && i->is_number()) step.validatorIndex = i->to_number<int>();
    const auto* b = so.if_contains("block");
    if (!b || !b->is_number()) return rt::New("drive: a step has no block");
    step.block = b->to_number<uint64_t>();
    out.steps.push_back(std::move(step));
  }
  return out;
}

std::string ReceiptJson(const DriveReceipt& r) {
  json::object o;
  o["code"] = r.code;
  o["otherFieldsHash"] = r.otherFieldsHash.Hex();
  boost::system::error_code ec;
  auto messages = json::parse(r.messagesJson, ec);
  // Unparsable text becomes an empty array here; DriveTransaction rejects such text before it
  // calls this, so messages are not dropped silently.
  o["messages"] = ec ? json::value(json::array{}) : messages;
  // Sent as a string, since a JavaScript number holds integers exactly only up to about 2^53.
  o["salt"] = r.salt;
  if (r.receiptHash) o["receiptHash"] = r.receiptHash->Hex();
  o["eqBlocksOutputs"] = r.eqBlocksOutputs;
  return json::serialize(o);
}

// Joins the wallets that have an operator to send for them. For A, B and C with B a ghost the
// result is "A,C"; if every validator is a ghost it is empty, which both callers turn into an
// error.
std::string WalletList(const StandinDeployment& deployment) {
  std::string wallets;
  for (const auto& v : deployment.validators) {
    if (v.ghost) continue;
    if (!wallets.empty()) wallets += ",";
    wallets += v.wallet.Hex();
  }
  return wallets;
}

std::string PlanJson(const SyncPlan& plan) {
  json::array txs;
  for (const auto& e : plan.transactions) {
    json::object o;
    o["recipient"] = e.recipient.Hex();
    o["calldata"] = eth::HexEncode0x(e.calldata);
    o["code"] = e.code;
    o["eqBlocksOutputs"] = eth::HexEncode0x(e.eqBlocksOutputs);
    // The key is left out for an entry that stands alone, so ungrouped entries are not gathered
    // under one shared empty name.
    if (e.block) o["block"] = *e.block;
    o["bulk"] = e.bulk;
    txs.push_back(std::move(o));
  }
  json::array finalize;
  for (auto i : plan.finalize) finalize.push_back(i);
  return json::serialize(json::object{{"transactions", std::move(txs)}, {"finalize", std::move(finalize)}});
}

// entries is the number of transactions in the plan. Requiring the same count lets callers match
// results to plan entries by position, so the hash for entry 0 is transactions[0].txId.
rt::Result<DrivenSync> ParseSync(std::string_view text, size_t entries) {
  boost::system::error_code ec;
  auto doc = json::parse(text, ec);
  if (ec || !doc.is_object()) return rt::Errorf("drive: output is not a JSON object: {}", text);
  const auto& o = doc.as_object();
  DrivenSync out;
  const auto* head = o.if_contains("head");
  if (!head || !head->is_number()) return rt::New("drive: no head");
  out.head = head->to_number<uint64_t>();
  const auto* txs = o.if_contains("transactions");
  if (!txs || !txs->is_array() || txs->as_array().size() != entries) return rt::New("drive: not one transaction per plan entry");
  for (const auto& v : txs->as_array()) {
    if (!v.is_object()) return rt::New("drive: a transaction is not an object");
    const auto& to = v.as_object();
    SyncedTransaction t;
    TW_RETURN_IF_ERROR(Take(t.txId, Field<eth::Hash>(to, "txId")));
    TW_RETURN_IF_ERROR(Take(t.recipient, Field<eth::Address>(to, "recipient")));
    const auto* slot = to.if_contains("slot");
    const auto* accepted = to.if_contains("acceptanceBlock");
    if (!slot || !slot->is_number() || !accepted || !accepted->is_number()) return rt::New("drive: a transaction has no slot or block");
    t.slot = slot->to_number<uint64_t>();
    t.acceptanceBlock = accepted->to_number<uint64_t>();
    if (const auto* f = to.if_contains("finalizationBlock"); f && f->is_number()) t.finalizationBlock = f->to_number<uint64_t>();
    out.transactions.push_back(t);
  }
  return out;
}

}  // namespace

rt::Result<DrivenSync> DriveSync(const std::string& rpcUrl, const StandinDeployment& deployment, const SyncPlan& plan) {
  if (!StandinsAvailable()) return rt::Errorf("node or the npm test peers are missing (run scripts/bootstrap)");
  const auto wallets = WalletList(deployment);
  if (wallets.empty()) return rt::New("drive: the deployment has no operated wallet");
  // A plan of hundreds of entries outgrows one command-line argument: it goes in a file.
  TempDir dir;
  // dir sits at function scope so that it outlives the tool run that reads this file.
  const auto file = dir.Path() / "plan.json";
  {
    // The inner scope closes the stream before the script opens the file.
    std::ofstream f(file);
    f << PlanJson(plan);
    if (!f) return rt::New("drive: cannot write the plan");
  }
  // The @ prefix says that the rest is a path to the plan, not the plan itself.
  auto out = internal::RunStandinTool("drive.js", {"--rpc", rpcUrl, "--address-manager", deployment.addressManager.Hex(),
                                                   "--wallets", wallets, "--plan", "@" + file.string(),
                                                   "--deployer", deployment.deployer.Hex()});
  if (!out) return rt::Wrap("drive sync plan", out.error());
  return ParseSync(*out, plan.transactions.size());
}

rt::Result<DrivenTransaction> DriveTransaction(const std::string& rpcUrl, const StandinDeployment& deployment,
                                               const DriveOptions& options) {
  if (!StandinsAvailable()) return rt::Errorf("node or the npm test peers are missing (run scripts/bootstrap)");
  const auto wallets = WalletList(deployment);
  if (wallets.empty()) return rt::New("drive: the deployment has no operated wallet");
  // Checked here because ReceiptJson would turn unparsable messages into none and the transaction
  // would run without them. Valid JSON of another kind, such as {}, is refused too.
  if (boost::system::error_code ec; !json::parse(options.receipt.messagesJson, ec).is_array() || ec) {
    return rt::New("drive: the receipt's messages are not a JSON array");
  }
  std::vector<std::string> args = {"--rpc", rpcUrl,
                                   "--address-manager", deployment.addressManager.Hex(),
                                   "--wallets", wallets,
                                   "--status", options.status,
                                   "--receipt", ReceiptJson(options.receipt),
                                   "--leader", std::to_string(options.leader),
                                   "--outcome", options.outcome,
                                   "--calldata", options.calldata,
                                   "--rotations", std::to_string(options.rotations),
                                   "--deployer", deployment.deployer.Hex()};
  // Zero or less sends no flag, which leaves the round at every operated wallet.
  if (options.validators > 0) {
    args.push_back("--validators");
    args.push_back(std::to_string(options.validators));
  }
  if (options.recipient) {
    args.push_back("--recipient");
    args.push_back(options.recipient->Hex());
  }
  auto out = internal::RunStandinTool("drive.js", args);
  if (!out) return rt::Wrap("drive transaction", out.error());
  return ParseDriven(*out);
}

}  // namespace tw::testing

/*
 * Builds a fixed transaction history together with the result it must leave behind, so that a
 * synced store can be compared with figures computed outside the node. BasicScenario adds each
 * transaction to the plan as encoded call data and records beside it the contract's run count and
 * its writes as JSON text. ExpectedPages splices those texts into one document, hands it to a
 * Python script and parses the pages and roots it prints. Plan and writes are matched by hand, so
 * a change to one needs the other checked.
 */
#include "test/sync/scenario.hpp"

#include <filesystem>
#include <fstream>

#include <boost/json.hpp>

#include "internal/node/entities/consensus.hpp"
#include "internal/node/infrastructure/encoding/encoding.hpp"
#include "internal/node/infrastructure/zelkorcalldata/calldata.hpp"
#include "internal/platform/eth/rlp.hpp"
#include "test/fixtures/tempdir.hpp"
#include "test/support/program.hpp"

namespace tw::testing::sync {
namespace {

namespace cd = zelkorcalldata;
namespace json = boost::json;

eth::Bytes Encoded(const cd::Value& v) {
  auto bytes = cd::Encode(v);
  return bytes ? *bytes : eth::Bytes{};
}

// Serializing escapes the quotes of the program, itself JSON, so it travels as one string value
// and not as a nested object.
std::string CodeWrite(const std::string& program) { return json::serialize(json::object{{"code", program}}); }

// The value keeps its JSON type: key k3 with the number 3 gives {"set":["k3",3]}, while "v1" stays
// a text.
std::string SetWrite(const std::string& key, json::value value) {
  return json::serialize(json::object{{"set", json::array{json::value(key), std::move(value)}}});
}

// Takes the pointer that if_contains returns, so a missing key (null) and a wrong type end in the
// same error. The length must match exactly: Fixed<32> accepts 64 hex digits and refuses 62.
template <size_t N>
rt::Result<std::array<uint8_t, N>> Fixed(const json::value* v) {
  if (!v || !v->is_string()) return rt::New("expected pages: not a hex text");
  auto bytes = eth::HexDecode(v->as_string());
  if (!bytes || bytes->size() != N) return rt::Errorf("expected pages: not {} bytes of hex", N);
  std::array<uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace

eth::Bytes DeployTxData(std::string_view program) {
  // The calldata is an encoded empty map and the extra item an empty string; both are still
  // written, because a deploy has three items where a call has two.
  const std::vector<eth::Bytes> items = {eth::rlp::EncodeString(program), eth::rlp::EncodeString(Encoded(cd::Value(cd::Map{}))),
                                         eth::rlp::EncodeString(std::string_view())};
  return eth::rlp::EncodeList(items);
}

eth::Bytes CallTxData(const std::string& method, cd::Array args) {
  const auto calldata = Encoded(cd::Value(cd::Map{{"method", cd::Value(method)}, {"args", cd::Value(std::move(args))}}));
  const std::vector<eth::Bytes> items = {eth::rlp::EncodeString(calldata), eth::rlp::EncodeString(std::string_view())};
  return eth::rlp::EncodeList(items);
}

eth::Bytes LeaderData() {
  auto data = encoding::EncodeConsensusLeaderPublicData(tw::entities::ConsensusLeaderPublicData{}, 1);
  return data ? *data : eth::Bytes{};
}

std::string StoreProgram() {
  return R"({"toy": 1, "init": [["set", "greeting", "hi"]],)"
         R"( "methods": {"set": [["set", {"arg": 0}, {"arg": 1}]],)"
         R"( "note": [["set", {"arg": 0}, {"arg": 1}], ["emit", ["noted"], {"arg": 1}]]}})";
}

std::string ReaderProgram(const eth::Address& store) {
  return R"({"toy": 1, "init": [], "methods": {"copy": [["read", "v", ")" + store.Hex() +
         R"(", "greeting", "accepted"], ["set", "copied", {"var": "v"}]]}})";
}

Scenario BasicScenario() {
  Scenario s;
  s.store = *eth::Address::Parse("0x00000000000000000000000000000000005701e0");
  s.reader = *eth::Address::Parse("0x00000000000000000000000000000000005ead00");
  const auto eq = LeaderData();
  const auto store = StoreProgram();
  const auto reader = ReaderProgram(s.store);
  // Appends one transaction and counts its run; the calls below leave 4 runs for the store and 2
  // for the reader. The integration test picks transactions by position (1 is the note call, 3 the
  // second of the pair), so an entry inserted earlier shifts what it checks.
  auto entry = [&](const eth::Address& to, eth::Bytes data, std::optional<std::string> block = {}, bool bulk = false) {
    s.plan.transactions.push_back(
        SyncPlanEntry{.recipient = to, .calldata = std::move(data), .eqBlocksOutputs = eq, .block = std::move(block), .bulk = bulk});
    ++s.runs[to];
  };
  entry(s.store, DeployTxData(store));
  s.writes[s.store] = {CodeWrite(store), SetWrite("greeting", "hi")};
  entry(s.store, CallTxData("note", {cd::Value(std::string("k1")), cd::Value(std::string("v1"))}));
  s.writes[s.store].push_back(SetWrite("k1", "v1"));
  s.events = 1;
  // Two acceptances on the store in one block.
  entry(s.store, CallTxData("set", {cd::Value(std::string("k2")), cd::Value(cd::Integer(2))}), "pair");
  entry(s.store, CallTxData("set", {cd::Value(std::string("k3")), cd::Value(cd::Integer(3))}), "pair");
  // The second of the pair was activated before the first was accepted: it ran, and is
  // replayed, on the store's state before the first, so the store's last version has k3 and
  // not k2 (k2 lives only in the version the first wrote).
  s.writes[s.store].push_back(SetWrite("k3", 3));
  // The reader, deployed and run through the bulk path, one block each (the copy is activated
  // in the block of the deploy's acceptance).
  entry(s.reader, DeployTxData(reader), "reader", true);
  entry(s.reader, CallTxData("copy", {}), "copy", true);
  // The copy reads the greeting that the store's deploy set, hence "hi".
  s.writes[s.reader] = {CodeWrite(reader), SetWrite("copied", "hi")};
  // An index into plan.transactions: 0 is the store's deploy.
  s.plan.finalize = {0};
  return s;
}

rt::Result<std::map<eth::Address, ExpectedStorage>> ExpectedPages(const Scenario& s) {
  std::string history = R"({"contracts": {)";
  bool first = true;
  for (const auto& [address, writes] : s.writes) {
    history += (first ? "\"" : ", \"") + address.Hex() + "\": [";
    first = false;
    // Each write is already JSON text and is joined as it is: writes a and b become [a, b].
    for (size_t i = 0; i < writes.size(); ++i) history += (i ? ", " : "") + writes[i];
    history += "]";
  }
  history += "}}";
  TempDir dir;
  const auto file = (dir.Path() / "history.json").string();
  {
    // The inner scope closes the stream, and so flushes the file, before the script reads it.
    std::ofstream f(file);
    f << history;
  }
  std::string script = TW_SOURCE_DIR;
  script += "/test/standins/zelkor/expected_pages.py";
  auto run = testsupport::RunProgram(
      {.binary = TW_PYTHON3, .args = {std::move(script), file}, .env = {}, .cwd = {}, .umask = std::nullopt});
  if (run.status != 0) return rt::Errorf("expected_pages.py failed (status {}): {}", run.status, run.err);
  boost::system::error_code ec;
  auto doc = json::parse(run.out, ec);
  if (ec || !doc.is_object()) return rt::Errorf("expected_pages.py: not a JSON object: {}", run.out);
  std::map<eth::Address, ExpectedStorage> out;
  for (const auto& [key, v] : doc.as_object()) {
    auto address = eth::Address::Parse(key);
    if (!address || !v.is_object()) return rt::Errorf("expected_pages.py: bad entry {}", std::string_view(key));
    ExpectedStorage e;
    auto root = Fixed<32>(v.as_object().if_contains("root"));
    if (!root) return root.error();
    e.root = *root;
    const auto* pages = v.as_object().if_contains("pages");
    if (!pages || !pages->is_array()) return rt::New("expected_pages.py: no pages");
    for (const auto& p : pages->as_array()) {
      if (!p.is_object()) return rt::New("expected_pages.py: a page is not an object");
      // The key is a 32-byte slot and a 4-byte big-endian page number, as ReadPages in the
      // integration test takes it apart: an ending of 00 00 00 02 is page 2, at byte offset 64.
      auto k = Fixed<36>(p.as_object().if_contains("key"));
      auto val = Fixed<32>(p.as_object().if_contains("value"));
      if (!k || !val) return rt::New("expected_pages.py: bad page");
      e.pages.emplace(*k, *val);
    }
    out.emplace(*address, std::move(e));
  }
  return out;
}

}  // namespace tw::testing::sync

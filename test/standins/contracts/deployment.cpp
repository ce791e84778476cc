/*
 * Runs the Node deploy script against a chain and turns the JSON it prints into addresses the
 * tests can use. DeployStandins checks that the tools are installed, builds the arguments, runs
 * the script and hands its output to ParseDeployment. The parser stops at the first missing or
 * malformed address and returns an error, so a caller does not get a partly filled deployment.
 */
#include "test/standins/contracts/deployment.hpp"

#include <unistd.h>

#include <filesystem>

#include <boost/json.hpp>

#include "test/standins/contracts/node_tool.hpp"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

rt::Result<eth::Address> AddressAt(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || !v->is_string()) return rt::Errorf("deployment: no address under \"{}\"", key);
  auto a = eth::Address::Parse(v->as_string());
  if (!a) return rt::Errorf("deployment: \"{}\" is not an address", key);
  return *a;
}

rt::Result<StandinDeployment> ParseDeployment(std::string_view text) {
  boost::system::error_code ec;
  auto doc = json::parse(text, ec);
  if (ec || !doc.is_object()) return rt::Errorf("deployment: output is not a JSON object: {}", text);
  const auto& o = doc.as_object();
  StandinDeployment out;
  // An absent or non-numeric chain id is tolerated and leaves 0, just as an absent validators list
  // further down leaves no validators.
  if (const auto* id = o.if_contains("chainId"); id && id->is_number()) out.chainId = id->to_number<uint64_t>();
  auto deployer = AddressAt(o, "deployer");
  if (!deployer) return deployer.error();
  out.deployer = *deployer;
  auto manager = AddressAt(o, "addressManager");
  if (!manager) return manager.error();
  out.addressManager = *manager;
  const auto* contracts = o.if_contains("contracts");
  if (!contracts || !contracts->is_object()) return rt::New("deployment: no contracts");
  // Each entry must be an address; one bad value rejects the whole deployment.
  for (const auto& [key, _] : contracts->as_object()) {
    auto a = AddressAt(contracts->as_object(), key);
    if (!a) return a.error();
    out.contracts.emplace(std::string(key), *a);
  }
  if (const auto* validators = o.if_contains("validators"); validators && validators->is_array()) {
    for (const auto& v : validators->as_array()) {
      if (!v.is_object()) return rt::New("deployment: a validator is not an object");
      auto wallet = AddressAt(v.as_object(), "wallet");
      auto op = AddressAt(v.as_object(), "operator");
      if (!wallet || !op) return rt::New("deployment: a validator lacks its wallet or operator");
      const auto* ghost = v.as_object().if_contains("ghost");
      // A ghost flag that is absent or not a boolean counts as false, which makes the wallet an
      // operated one for the drive calls.
      out.validators.push_back({*wallet, *op, ghost && ghost->is_bool() && ghost->as_bool()});
    }
  }
  return out;
}

}  // namespace

bool StandinsAvailable() {
  // node must be executable, and the ethers package stands for the whole npm install.
  return ::access(TW_NODE_BINARY, X_OK) == 0 && fs::exists(fs::path(TW_STANDINS_DIR) / "../../peers/node_modules/ethers");
}

rt::Result<StandinDeployment> DeployStandins(const std::string& rpcUrl, const StandinOptions& options) {
  if (!StandinsAvailable()) return rt::Errorf("node or the npm test peers are missing (run scripts/bootstrap)");
  std::vector<std::string> args = {"--rpc", rpcUrl, "--validators", std::to_string(options.validators),
                                   "--ghosts", std::to_string(options.ghosts)};
  if (!options.addressManagerAt.empty()) {
    args.push_back("--address-manager-at");
    args.push_back(options.addressManagerAt);
  }
  auto out = internal::RunStandinTool("deploy.js", args);
  if (!out) return rt::Wrap("deployment", out.error());
  return ParseDeployment(*out);
}

}  // namespace tw::testing

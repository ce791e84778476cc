#pragma once

// A local validator network for end-to-end tests of the consensus duties: anvil mining a block
// a second (once the contracts are set up), the stand-in consensus contracts with one validator wallet per operator (and
// optional ghosts no node acts for), and per validator a stand-in Zelkor manager, its own
// data folder (key store and store), its anvil key imported as the operator, and a node built
// by the dependency container and run by the node's own run sequence, in this process, with
// its own capturing logger.
//
//   auto net = testing::ValidatorNet::Start({.validators = 3});
//   ASSERT_TRUE(net) << net.error().Message();
//   ASSERT_FALSE((*net)->AwaitEach("Starting to validate from block", 120s));
//   auto tx = (*net)->Control().AddTransaction({.payload = testing::TxPayload::Deploy(code, {})});
//   ASSERT_FALSE((*net)->Restart(1));           // same folder, same key, a fresh container
//   (*net)->At(1).Log().Await("Vote revealed", 60s);

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/rt/error.hpp"
#include "test/peers/anvil/anvil.hpp"
#include "test/peers/zelkor/zelkor.hpp"
#include "test/standins/contracts/control.hpp"
#include "test/standins/contracts/deployment.hpp"
#include "test/support/support.hpp"

namespace tw::di {
struct AllFactories;
class AppDependencies;
}  // namespace tw::di
namespace tw::consensus {
struct ConsensusSettings;
}  // namespace tw::consensus

namespace tw::testing {

struct ValidatorNetSettings {
  int validators = 3;  // nodes, each with its wallet; at most six
  int ghosts = 0;      // wallets of random owners: no node acts for them
  // Written to Idleness before any node starts.
  StepTimeouts timeouts = {.activate = 20, .propose = 20, .commit = 20, .reveal = 20, .accept = 20, .leaderReveal = 20};
  // Blocks are mined at this interval once the deployment is set up (which runs on instant
  // mining, four times faster); 0 keeps instant mining.
  uint64_t blockTimeSeconds = 1;
  // Once the deployment is set up the chain's clock is moved this far ahead of the nodes'.
  // anvil answers calls and gas estimates in the latest block, whose time trails the present by
  // up to two seconds (a chain estimates in a block of the present time): a node that takes
  // over a step as its slot begins would otherwise be refused at its estimate.
  uint64_t chainLeadSeconds = 3;
  std::vector<std::string> anvilArgs = {};
  // Called before a validator's container is made (every start, restarts too): swap a
  // factory, wrap the engine's. The index is the validator's.
  std::function<void(int index, di::AllFactories&)> adjustFactories = {};
  // Called on the engine's settings before each validator's engine is built (after
  // adjustFactories, replacing its engine factory): shorter staggers, retries and periods.
  std::function<void(int index, consensus::ConsensusSettings&)> engineSettings = {};
  // consensus.chain_submit_buffer: the time a duty keeps back from its step's end to send its
  // transaction. The node's own 30 s would leave no time to run in the short steps above;
  // empty keeps the node's default.
  std::string chainSubmitBuffer = "5s";
  // logging.level of each validator. The tests read DEBUG lines; a probe of a public node's
  // costs runs at the shipped INFO, as every line a node writes (and this harness keeps) is
  // work on the node's own CPUs.
  std::string logLevel = "DEBUG";
  // YAML appended to each validator's configuration (keys not written by the network).
  std::string extraConfig = {};
  // YAML lines under each validator's node.rpc (indented by four spaces), beside its host and
  // port.
  std::string rpcConfig = {};
  // The chain's HTTP endpoint the nodes are given, from anvil's URL (a proxy in front of it);
  // none: anvil's own.
  std::function<std::string(const std::string& anvilUrl)> chainRpcURL = {};
  // The nodes serve the tarn_ and tarn_dbg_ methods to clients (switched off otherwise).
  bool clientAPI = false;
  // Start every validator at once; otherwise StartValidator(i) starts each.
  bool startValidators = true;
  // The stand-ins' deployment may be changed before the validators start (epochs, selection).
  std::function<rt::Error(StandinControl&)> beforeValidators = {};
};

class ValidatorNet;

// One node of the network.
class Validator {
 public:
  int Index() const { return index_; }
  // Its wallet and operator in the deployment.
  const StandinValidator& Chain() const { return chain_; }
  // The lines of its current (or last) run.
  const testsupport::CaptureLogger& Log() const { return *logs_.back(); }
  // Every run's lines, oldest first (one per start).
  const std::vector<std::shared_ptr<testsupport::CaptureLogger>>& Runs() const { return logs_; }
  ZelkorStandin& Manager() const { return *manager_; }
  // Its data folder (the key store under "keystore", the store under "db").
  const std::string& Folder() const { return folder_; }
  std::string StoreFolder() const { return folder_ + "/db"; }
  // The port of its JSON-RPC listener (on 127.0.0.1), once it has been started.
  int RpcPort() const { return rpcPort_; }
  // The container of the running node, none while it is stopped.
  std::shared_ptr<di::AppDependencies> Container() const;
  bool Running() const;
  // What the last run ended with (empty while it runs or after a clean stop).
  rt::Error LastError() const;

  ~Validator();
  Validator(const Validator&) = delete;
  Validator& operator=(const Validator&) = delete;

 private:
  friend class ValidatorNet;
  struct Run;
  Validator(int index, StandinValidator chain, std::string folder, std::unique_ptr<ZelkorStandin> manager);

  int index_;
  StandinValidator chain_;
  std::string folder_;
  std::unique_ptr<ZelkorStandin> manager_;
  std::vector<std::shared_ptr<testsupport::CaptureLogger>> logs_;
  std::unique_ptr<Run> run_;
  mutable int rpcPort_ = 0;  // written with the configuration
};

class ValidatorNet {
 public:
  static rt::Result<std::unique_ptr<ValidatorNet>> Start(ValidatorNetSettings settings = {});
  // Whether anvil, node with the npm peers and python3 (the Zelkor stand-in) are all there.
  static bool Available();

  // Stops every node (in reverse), their managers, then anvil; the folders go last.
  ~ValidatorNet();
  ValidatorNet(const ValidatorNet&) = delete;
  ValidatorNet& operator=(const ValidatorNet&) = delete;

  Anvil& Chain() const { return *anvil_; }
  std::string RpcUrl() const { return anvil_->Url(); }
  const StandinDeployment& Deployment() const { return deployment_; }
  StandinControl& Control() const { return *control_; }
  size_t Size() const { return validators_.size(); }
  Validator& At(size_t i) const { return *validators_.at(i); }

  // Builds validator i's container on its folder and runs the node; returns once the run is
  // under way (the container's failure, if any, shows in LastError and the log).
  rt::Error StartValidator(size_t i);
  // Ends validator i's run as a shutdown signal would and waits for it; its tasks and store
  // are closed when this returns. The run's error, if it failed.
  rt::Error StopValidator(size_t i);
  // Stop, then start on the same folder with a fresh capturing logger.
  rt::Error Restart(size_t i);

  // Waits until the condition holds; the error names `what` after the deadline.
  static rt::Error Await(const std::function<bool()>& condition, std::chrono::milliseconds deadline,
                         std::string_view what);
  // Waits until every running validator's current run has logged `message`; fails early when
  // a run ended with an error.
  rt::Error AwaitEach(std::string_view message, std::chrono::milliseconds deadline) const;

 private:
  explicit ValidatorNet(ValidatorNetSettings settings) : settings_(std::move(settings)) {}
  rt::Error WriteConfig(const Validator& v) const;

  ValidatorNetSettings settings_;
  std::unique_ptr<Anvil> anvil_;
  StandinDeployment deployment_;
  std::unique_ptr<StandinControl> control_;
  std::string root_;
  std::vector<std::unique_ptr<Validator>> validators_;
};

}  // namespace tw::testing

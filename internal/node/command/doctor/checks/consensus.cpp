#include <cctype>

#include "internal/node/command/common/rollup_settings.hpp"
#include "internal/node/command/doctor/checks/checks.hpp"
#include "internal/node/command/doctor/checks/print.hpp"
#include "internal/node/config/templates.hpp"
#include "internal/node/infrastructure/consensus/bindings/validatorwallet/validatorwallet.hpp"
#include "internal/node/infrastructure/zksync/adapters/bind_backend.hpp"
#include "internal/platform/httpclient/httpclient.hpp"
#include "internal/shared/helpers/yaml/node.hpp"

namespace tw::command::doctor::checks {
namespace {

inline const rt::Sentinel ErrCallerOnly{"the doctor's chain backend only reads"};

// The chain client in the one role the validator-wallet binding needs here: view calls.
class CallerBackend final : public bind::ChainBackend {
 public:
  explicit CallerBackend(std::shared_ptr<ethrpc::EthClient> client) : client_(std::move(client)) {}

  rt::Result<eth::Bytes> CallContract(const rt::Context& ctx, const bind::CallMsg& msg,
                                      std::optional<uint64_t> block) override {
    return client_->CallContract(ctx, zksync::ToRpcCall(msg), Block(block));
  }
  rt::Result<eth::Bytes> CodeAt(const rt::Context& ctx, const eth::Address& account,
                                std::optional<uint64_t> block) override {
    return client_->CodeAt(ctx, account, Block(block));
  }

  rt::Result<bind::Header> HeaderByNumber(const rt::Context&, std::optional<uint64_t>) override { return ErrCallerOnly; }
  rt::Result<eth::Bytes> PendingCodeAt(const rt::Context&, const eth::Address&) override { return ErrCallerOnly; }
  rt::Result<uint64_t> PendingNonceAt(const rt::Context&, const eth::Address&) override { return ErrCallerOnly; }
  rt::Result<eth::U256> SuggestGasPrice(const rt::Context&) override { return ErrCallerOnly; }
  rt::Result<eth::U256> SuggestGasTipCap(const rt::Context&) override { return ErrCallerOnly; }
  rt::Result<uint64_t> EstimateGas(const rt::Context&, const bind::CallMsg&) override { return ErrCallerOnly; }
  rt::Error SendTransaction(const rt::Context&, const bind::SignedTx&) override { return ErrCallerOnly; }
  rt::Result<std::vector<bind::RawLog>> FilterLogs(const rt::Context&, const bind::FilterQuery&) override {
    return ErrCallerOnly;
  }
  rt::Result<std::shared_ptr<bind::Subscription>> SubscribeFilterLogs(const rt::Context&, const bind::FilterQuery&,
                                                                      rt::Chan<bind::RawLog>) override {
    return ErrCallerOnly;
  }

 private:
  static ethrpc::BlockNumber Block(std::optional<uint64_t> block) {
    if (!block) return std::nullopt;
    return eth::BigInt(*block);
  }
  std::shared_ptr<ethrpc::EthClient> client_;
};

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Hex text to an address without validation: an optional "0x", the digits decoded up to the
// first that is not hex, the last 20 bytes kept (left-padded).
eth::Address LenientAddress(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  std::string digits(text);
  if (digits.size() % 2 == 1) digits.insert(digits.begin(), '0');
  eth::Bytes bytes;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    int hi = nibble(digits[i]), lo = nibble(digits[i + 1]);
    if (hi < 0 || lo < 0) break;
    bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return eth::Address::FromBytes(bytes);
}

// The consensus address the texts give, read in order into an empty configuration (a later
// text's key replaces an earlier one).
rt::Result<std::string> loadTemplateConsensusAddress(const std::vector<std::string_view>& texts) {
  std::string address;
  for (std::string_view text : texts) {
    if (text.empty()) continue;
    auto doc = yaml::Parse(text);
    if (!doc) return rt::Wrap("unmarshal yaml config", doc.error());
    const yaml::Node* consensus = doc->Find("consensus");
    const yaml::Node* value = consensus != nullptr ? consensus->Find("consensusaddress") : nullptr;
    if (value != nullptr && value->IsScalar()) address = value->Text();
  }
  return address;
}

bool checkConsensusContract(cli::Command& cmd, const std::string& configured, const std::string& expected,
                            std::string_view network) {
  const bool ok = EqualFold(configured, expected);
  Line(cmd, ok ? "  ✓ Consensus Contract Configuration:" : "  ✗ Consensus Contract Configuration:");
  if (ok) {
    Line(cmd, fmt::format("    ✓ {}: {} (network: {})", "Consensus Address", configured, network));
    Line(cmd, "    All required consensus contracts are correctly configured!");
  } else {
    Line(cmd, fmt::format("    ✗ {}: {} (expected: {} for network: {})", "Consensus Address", configured, expected,
                          network));
    Line(cmd, "    Some required consensus contracts are misconfigured!");
  }
  return ok;
}

bool checkValidatorWallet(cli::Command& cmd, const config::Config& cfg, const DoctorSettings& s) {
  const std::string& operatorText = cfg.Node.OperatorAddress;
  const std::string& walletText = cfg.Node.ValidatorWalletAddress;
  if (operatorText.empty()) {
    Line(cmd, "  ✗ Validator Wallet Configuration:");
    Line(cmd, "    ✗ OperatorAddress not configured (required for validator mode)");
    return false;
  }
  if (walletText.empty()) {
    Line(cmd, "  ✗ Validator Wallet Configuration:");
    Line(cmd, "    ✗ ValidatorWalletAddress not configured (required for validator mode)");
    return false;
  }
  rollup::Rollup connector(logging::NewNoLogger(), common::RollupSettings(cfg.Rollup));
  // One deadline covers the connection and the operator call.
  auto [ctx, cancel] = rt::WithTimeout(cmd.Context(), s.walletTimeout);
  auto client = connector.ConnectZkSyncRPC(ctx);
  if (!client) {
    cancel();
    Printf(cmd, "  ✗ Validator Wallet Configuration:\n");
    Printf(cmd, "    ✗ Failed to connect to Tarnwell Chain RPC: {}\n", client.error().Message());
    Printf(cmd, "    Fix: Ensure Tarnwell Chain is running and accessible at {}\n",
           httpclient::RedactURL(cfg.Rollup.TarnwellChainRpcURL));
    return false;
  }
  const eth::Address operatorAddress = LenientAddress(operatorText);
  const eth::Address walletAddress = LenientAddress(walletText);
  auto wallet = validatorwallet::NewValidatorWallet(walletAddress, std::make_shared<CallerBackend>(*client));
  if (!wallet) {
    cancel();
    Printf(cmd, "  ✗ Validator Wallet Configuration:\n");
    Printf(cmd, "    ✗ Failed to load validator wallet contract: {}\n", wallet.error().Message());
    Printf(cmd, "    Fix: Verify that {} is a valid ValidatorWallet contract address\n", walletText);
    return false;
  }
  bind::CallOpts opts;
  opts.context = ctx;
  auto actual = wallet->Operator(opts);
  cancel();
  if (!actual) {
    Printf(cmd, "  ✗ Validator Wallet Configuration:\n");
    Printf(cmd, "    ✗ Failed to get operator address from validator wallet: {}\n", actual.error().Message());
    Printf(cmd, "    Fix: Ensure the ValidatorWallet contract is deployed and accessible\n");
    return false;
  }
  if (*actual == operatorAddress) {
    Printf(cmd, "  ✓ Validator Wallet Configuration:\n");
    Printf(cmd, "    ✓ ValidatorWallet: {}\n", walletText);
    Printf(cmd, "    ✓ OperatorWallet: {}\n", operatorAddress.Hex());
    Printf(cmd, "    Validator wallet is correctly configured!\n");
    return true;
  }
  Printf(cmd, "  ✗ Validator Wallet Configuration:\n");
  Printf(cmd, "    ✗ Operator Wallet mismatch:\n");
  Printf(cmd, "      Expected: {} (from config)\n", operatorAddress.Hex());
  Printf(cmd, "      Actual:   {} (from ValidatorWallet contract)\n", actual->Hex());
  Printf(cmd, "    Fix: Update operatorAddress in config or deploy ValidatorWallet with correct operator\n");
  return false;
}

}  // namespace

bool CheckConsensus(cli::Command& cmd, const config::Config& cfg, std::string_view network,
                    const DoctorSettings& settings) {
  std::vector<std::string_view> texts = {config::TemplateConfigYAML()};
  if (EqualFold(network, "vantor")) texts.push_back(config::VantorConfigYAML());
  auto expected = loadTemplateConsensusAddress(texts);
  if (!expected) {
    Line(cmd, "  ✗ Consensus Contract Configuration:");
    Printf(cmd, "    ✗ Unable to load template configuration: {}\n", expected.error().Message());
    return false;
  }
  const bool contract = checkConsensusContract(cmd, cfg.Consensus.AddressManager, *expected, network);
  Line(cmd, "");
  if (cfg.Node.Mode != config::kModeValidator) return contract;
  const bool wallet = checkValidatorWallet(cmd, cfg, settings);
  return contract && wallet;
}

}  // namespace tw::command::doctor::checks

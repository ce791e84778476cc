/*
 * Builds the account command tree and carries out its sub-commands on the node wallet. Command
 * makes one Handles and shares it with the closures of all sub-commands; the root's persistent
 * pre-run fills it, and the actions then use h.wallet without a check, so they must not run unless
 * PreRun succeeded. Flags are looked up by name at run time, and the flag setters further down
 * decide which sub-command knows which flag. What the operator reads goes to the command's error
 * stream, while failures are returned to the caller, wrapped with the step that failed.
 */
#include "internal/node/command/account/account.hpp"

#include <fmt/format.h>

#include "internal/node/command/account/export_file.hpp"
#include "internal/node/command/common/common.hpp"
#include "internal/node/config/manager.hpp"
#include "internal/node/di/builders/config/config_builder.hpp"
#include "internal/node/di/container.hpp"
#include "internal/node/infrastructure/wallet/wallet.hpp"
#include "internal/platform/eth/keystore.hpp"

namespace tw::command::account {
namespace {

// These three are returned without a prefix, so the operator sees exactly this text, while
// failures from the wallet come wrapped.
inline const rt::Sentinel ErrPassphraseForExport{"passphrase is required to export the account"};
inline const rt::Sentinel ErrPassphraseForImport{"passphrase is required to import the account"};
inline const rt::Sentinel ErrImportSource{"import path or private key is required"};

constexpr std::string_view kNote =
    "\tNote: After `validatorJoin`ing, you will also need to set `node.validatorWalletAddress` in your config.yaml\n";

using WalletService = services::wallet::ServiceProvider;

// What the pre-run built for the action: the manager that loaded the configuration, the
// dependency container and its wallet service. The container's tasks end with it.
struct Handles {
  // Members are destroyed in reverse order: the wallet reference goes first, then the container,
  // then the manager the container was built with.
  std::shared_ptr<config::Manager> cfgManager;
  std::shared_ptr<di::AppDependencies> container;
  std::shared_ptr<WalletService> wallet;
  ~Handles() {
    // This body runs before the members are released, so the tasks are stopped while the wallet
    // and the manager are still held. The container is null when only help was shown or the
    // pre-run failed before building it.
    if (container) container->StopTasks();
  }
};

// One line: the texts joined by a space.
void Print(const cli::Command& cmd, std::string_view a, std::string_view b = {}) {
  // The error stream keeps these lines apart from the console log, which goes to standard output.
  auto& out = cmd.Err();
  out << a;
  // An empty second text adds no trailing space, and Print(cmd, "") gives a blank line.
  if (!b.empty()) out << " " << b;
  out << "\n";
}

// A flag that the sub-command does not have reads the same as one left at its default: empty here,
// false in Switch. A misspelt name therefore goes unnoticed.
std::string Text(const cli::Command& cmd, std::string_view flag) {
  const cli::Flag* f = cmd.LookupFlag(flag);
  return f != nullptr ? f->StringValue() : std::string();
}

bool Switch(const cli::Command& cmd, std::string_view flag) {
  const cli::Flag* f = cmd.LookupFlag(flag);
  return f != nullptr && f->BoolValue();
}

// export, import and list take no words; any fails before anything is loaded.
rt::Error NoArgs(cli::Command&, const cli::Args& args) {
  // This gives the bare usage error. common::ExactArgs, used by new and show, puts the expected
  // and received counts in front of it.
  return args.empty() ? rt::Error{} : common::ErrCommandUsageError;
}

// The digits come without a 0x prefix; anything that expects one has to add it.
std::string KeyHex(const eth::PrivateKey& key) { return eth::HexEncode(key.Bytes()); }

void PrintInstructions(const cli::Command& cmd, const std::string& address) {
  Print(cmd, "\tTo use this operator account, add the following to your config.yaml:");
  // The format text carries its own line breaks, so it goes straight to the stream; Print would
  // add one more.
  cmd.Err() << fmt::format("\t  node:\n\t    operatorAddress: {}\n", address);
  Print(cmd, "");
  cmd.Err() << kNote;
}

// Runs after the account is already in the wallet, so an error here fails the command but does not
// take the account back. It prints its own closing note, and callers return its result instead of
// going on to PrintInstructions.
rt::Error Setup(const cli::Command& cmd, const logging::LoggerPtr& logger, const std::string& address,
                std::string_view before, std::string_view after) {
  logger->Debug(before, "address", address);
  // This is a second manager that loads the files again; the one in Handles is left as the pre-run
  // loaded it.
  auto manager = builders::BuildConfigManager(logger);
  auto loaded = manager->LoadConfig(cmd.Context(), common::ConfigFiles);
  if (!loaded) return rt::Wrap("failed to load config for setup", loaded.error());
  (*loaded)->Node.OperatorAddress = address;
  // Save writes what this manager holds, so the address has to be assigned first. With several
  // configuration files the last one receives it: for `-c c.yaml -c over.yaml`, over.yaml changes
  // and c.yaml stays as it was.
  if (auto err = manager->Save()) return rt::Wrap("failed to save config with operator address", err);
  Print(cmd, "\tOperator address has been set in config.yaml");
  Print(cmd, "");
  cmd.Err() << kNote;
  logger->Debug(after, "address", address);
  return {};
}

// Writes the account's key file encrypted with the passphrase to target, by way of a private
// staging folder that is removed on every way out.
rt::Result<std::string> Export(const cli::Command& cmd, logging::Logger& logger, WalletService& wallet,
                               const std::string& address, const std::string& passphrase, const std::string& target) {
  auto stage = ExportStage::New(address);
  if (!stage) return rt::Wrap("export account", stage.error());
  // Two secrets are in play: common::Password opens the key in the wallet, and passphrase encrypts
  // the exported copy. The target has not been touched yet, so a wrong wallet password leaves no
  // file there.
  if (auto err = wallet.ExportAccount(cmd.Context(), address, common::Password, passphrase, stage->Path())) {
    return rt::Wrap("export account", err);
  }
  // The returned path can differ from target: when target is a directory such as `out`, the file
  // lands at `out/<address>`. Callers print this path, not the one they were given.
  auto final = CopyToExport(cmd.Context(), logger, stage->Path(), target);
  if (!final) return rt::Wrap("export account", final.error());
  return final;
}

rt::Error RunNew(cli::Command& cmd, const logging::LoggerPtr& logger, Handles& h) {
  const std::string exportPath = Text(cmd, "export");
  const std::string passphrase = Text(cmd, "passphrase");
  // Checked before NewAccount, because a refusal after it would leave an account in the wallet
  // that the operator takes for not created.
  if (!exportPath.empty() && passphrase.empty()) return ErrPassphraseForExport;
  logger->Debug("Starting new account");
  auto created = h.wallet->NewAccount(cmd.Context(), common::Password);
  if (!created) return rt::Wrap("create new operator account", created.error());
  const std::string address = created->account.address.Hex();
  Print(cmd, "");
  Print(cmd, "Operator account created:");
  Print(cmd, "\tOperator address:", address);
  // The private key is shown on request only; it goes to the command's error stream and is not
  // passed to the logger.
  if (Switch(cmd, "print")) Print(cmd, "\tPrivate key:", KeyHex(created->privateKey));
  if (!exportPath.empty()) {
    auto final = Export(cmd, *logger, *h.wallet, address, passphrase, exportPath);
    // The account exists by now and its address has been printed. A failed export ends the command
    // with an error and skips the setup, but the account stays in the wallet.
    if (!final) return final.error();
    Print(cmd, "\tAccount exported to:", *final);
  }
  if (Switch(cmd, "setup")) {
    return Setup(cmd, logger, address, "Setting up operator address in config",
                 "Operator account created and set in config");
  }
  PrintInstructions(cmd, address);
  logger->Debug("Operator account created and added to the wallet", "address", address);
  return {};
}

// The address is known to be non-empty here, because the run step added by setAddressFlag has
// refused an empty one in the pre-run.
rt::Error RunExport(cli::Command& cmd, const cli::Args&, const logging::LoggerPtr& logger, Handles& h) {
  const std::string exportPath = Text(cmd, "path");
  const std::string passphrase = Text(cmd, "passphrase");
  const std::string address = Text(cmd, "address");
  if (!exportPath.empty() && passphrase.empty()) return ErrPassphraseForExport;
  logger->Debug("Starting export account");
  // With --print the key goes to the terminal and the function returns before Export, so no file
  // is written, even if --path was given too. A passphrase is not needed unless --path is present.
  if (Switch(cmd, "print")) {
    auto key = h.wallet->GetPrivateKey(cmd.Context(), address, common::Password);
    if (!key) return rt::Wrap("get private key", key.error());
    Print(cmd, "");
    Print(cmd, "Account exported:");
    Print(cmd, "\tAddress:", address);
    Print(cmd, "\tPrivate key:", KeyHex(*key));
    Print(cmd, "");
    return {};
  }
  auto final = Export(cmd, *logger, *h.wallet, address, passphrase, exportPath);
  if (!final) return final.error();
  Print(cmd, "");
  Print(cmd, "Account exported:");
  // The address is echoed as the operator typed it, so a lower-case address stays lower case,
  // unlike in new and import, which print the form that Hex gives.
  Print(cmd, "\tAddress:", address);
  Print(cmd, "\tExported to:", *final);
  Print(cmd, "");
  logger->Debug("Account exported");
  return {};
}

// The address of an import, or of the account a refused import found already in the store
// when quiet allows that.
rt::Result<std::string> Imported(const rt::Result<eth::Account>& result, bool quiet) {
  if (result) return result->address.Hex();
  // Wrapping keeps the cause reachable, which is what lets rt::Is and rt::As look through it
  // below.
  rt::Error err = rt::Wrap("import account", result.error());
  // With quiet, a repeated import counts as a success and yields the address of the account
  // already stored. If the error does not carry that account, it falls through and is returned
  // like any other failure.
  if (quiet && rt::Is(err, wallet::ErrAccountAlreadyExists)) {
    if (const auto* exists = rt::As<eth::AccountExistsError>(err)) return exists->Existing().address.Hex();
  }
  return err;
}

rt::Error RunImport(cli::Command& cmd, const cli::Args&, const logging::LoggerPtr& logger, Handles& h) {
  const std::string importPath = Text(cmd, "path");
  const std::string privateKey = Text(cmd, "private-key");
  const std::string passphrase = Text(cmd, "passphrase");
  const bool quiet = Switch(cmd, "quiet");
  // Both checks come before the first import, so bad input changes nothing in the wallet. The
  // passphrase matters for the key file alone; a raw key needs none.
  if (importPath.empty() && privateKey.empty()) return ErrImportSource;
  if (!importPath.empty() && passphrase.empty()) return ErrPassphraseForImport;
  logger->Debug("Starting import account");

  // Both sources are imported when both are given, the file first; the key's account is the
  // one reported, and a failure of either fails the command.
  std::vector<rt::Error> failures;
  std::string address;
  if (!importPath.empty()) {
    // The passphrase opens the file, and common::Password protects the key once it is in the
    // wallet. A failure is collected instead of returned, so that the raw key below still gets its
    // turn.
    auto got = Imported(h.wallet->ImportAccount(cmd.Context(), passphrase, common::Password, importPath), quiet);
    if (got) address = *got;
    else failures.push_back(got.error());
  }
  if (!privateKey.empty()) {
    auto got = Imported(h.wallet->ImportAccountECDSA(cmd.Context(), privateKey, common::Password), quiet);
    if (got) address = *got;
    else failures.push_back(got.error());
  }
  // One failure is enough to end here with no success text, yet an import that worked is kept.
  // With a bad file and a good key, the key's account is in the wallet although the command fails.
  if (!failures.empty()) return rt::Join(std::move(failures));

  Print(cmd, "");
  Print(cmd, "Operator account imported:");
  Print(cmd, "\tOperator address:", address);
  if (Switch(cmd, "setup")) {
    return Setup(cmd, logger, address, "Setting up operator address in config",
                 "Operator account imported and set in config");
  }
  PrintInstructions(cmd, address);
  logger->Debug("Operator account imported", "address", address);
  return {};
}

rt::Error RunShow(cli::Command& cmd, const cli::Args& args, const logging::LoggerPtr& logger, Handles& h) {
  // The index is in range because ExactArgs(1) has turned away any other count before the action
  // runs.
  const std::string& address = args.at(0);
  logger->Debug("Starting show account", "address", address);
  auto accounts = h.wallet->GetAccounts();
  if (!accounts) return rt::Wrap("get accounts from wallet", accounts.error());
  bool found = false;
  for (const auto& a : *accounts) {
    // Compares text with the form Hex gives, so the letter case counts: the same address in lower
    // case is reported as not found.
    if (a.address.Hex() == address) {
      found = true;
      break;
    }
  }
  // Coming before GetPrivateKey, this gives an unknown address a plain message that names it.
  if (!found) return rt::Errorf("account {} not found in wallet", address);
  auto key = h.wallet->GetPrivateKey(cmd.Context(), address, common::Password);
  if (!key) return rt::Wrap("get private key", key.error());
  Print(cmd, "");
  Print(cmd, "Account details:");
  Print(cmd, "\tAddress:", address);
  Print(cmd, "\tPrivate key:", KeyHex(*key));
  Print(cmd, "");
  logger->Debug("Account details displayed successfully");
  return {};
}

rt::Error RunList(cli::Command& cmd, const cli::Args&, const logging::LoggerPtr& logger, Handles& h) {
  logger->Debug("Starting list accounts");
  auto accounts = h.wallet->GetAccounts();
  if (!accounts) return rt::Wrap("get accounts from wallet", accounts.error());
  Print(cmd, "");
  Print(cmd, "Accounts in node wallet:");
  // The loop that follows prints nothing for an empty wallet, so this line stands in for it.
  if (accounts->empty()) Print(cmd, "\tNo accounts found");
  for (const auto& a : *accounts) Print(cmd, "\tAddress:", a.address.Hex());
  Print(cmd, "");
  Print(cmd, "Current configuration:");
  const std::string& op = h.cfgManager->GetConfig()->Node.OperatorAddress;
  // Both branches yield a std::string, here a temporary that lives until Print returns, so the
  // view Print takes stays valid for the call.
  Print(cmd, "\tOperator address:", op.empty() ? "[not configured]" : op);
  Print(cmd, "");
  logger->Debug("Accounts listed successfully");
  return {};
}

// The pre-run of every sub-command: flags and environment, then the configuration and the
// wallet service.
rt::Error PreRun(cli::Command& cmd, const cli::Args& args, cli::Command& accountCmd, common::Reader& reader,
                 const logging::LoggerPtr& logger, Handles& h) {
  // The bare account command prints help, so it must work with a broken configuration and without
  // a chain. The test is by address: cmd is the command being run, accountCmd the root.
  if (&cmd == &accountCmd) return {};
  // Added before the PersistentPreRunE call, ahead of the LoadConfig that uses the configuration
  // paths.
  common::RegisterRunStep(cmd, common::ConfigAbsolutePathPersistentPreRunEMiddleware);
  // Flag problems end the command here, before a file is loaded or the chain is contacted.
  if (auto err = common::PersistentPreRunE(cmd, args, reader)) return err;
  h.cfgManager = builders::BuildConfigManager(logger);
  auto loaded = h.cfgManager->LoadConfig(cmd.Context(), common::ConfigFiles);
  if (!loaded) return rt::Wrap("load config", loaded.error());
  // Stored in the handles before the wallet is asked for, so that if building the wallet fails,
  // the Handles destructor still stops the container's tasks.
  h.container = di::NewAppDependencies(logger, h.cfgManager);
  // Building the wallet service needs the chain, so every sub-command, even list, fails when the
  // node cannot reach it.
  auto wallet = h.container->Services().Wallet(cmd.Context());
  if (!wallet) return rt::Wrap("account command", wallet.error());
  h.wallet = *wallet;
  return {};
}

using Action = std::function<rt::Error(cli::Command&, const cli::Args&)>;

// The action is called after PreRun, so it may capture the handles while they are still empty.
std::shared_ptr<cli::Command> Sub(std::string use, std::string shortText, Action action) {
  auto cmd = cli::Command::New(std::move(use), std::move(shortText));
  cmd->SetHelpFunc(common::CustomHelpFunc);
  cmd->RunE = std::move(action);
  return cmd;
}

rt::Error setCommonFlags(cli::Command& cmd) {
  if (auto err = common::SetConfigFlag(cmd)) return rt::Wrap("set common flags", err);
  if (auto err = common::SetPasswordFlag(cmd)) return rt::Wrap("set password flags", err);
  if (auto err = common::SetDebugFlag(cmd)) return rt::Wrap("set debug flags", err);
  return {};
}

// Used by list. It leaves out the password flag because listing opens no key; show decrypts one
// and therefore takes setCommonFlags.
rt::Error setShowFlags(cli::Command& cmd) {
  if (auto err = common::SetConfigFlag(cmd)) return rt::Wrap("set show flags", err);
  if (auto err = common::SetDebugFlag(cmd)) return rt::Wrap("set debug flags", err);
  return {};
}

void setPrintPrivateKey(cli::Command& cmd) {
  cmd.PersistentFlags().Bool("print", 0, false, "Set to true to print the private key of the new account.");
}

// The name is a parameter because new calls this flag --export while export calls it --path;
// RunNew and RunExport look it up under those names.
void setExportFlag(cli::Command& cmd, std::string name) {
  cmd.PersistentFlags().String(std::move(name), 0, "",
                               "Path to the file to export account encrypted with the given passphrase.");
}

// The passphrase belongs to the file being exported or imported and is separate from the wallet
// password set by setCommonFlags.
void setNewPassphrase(cli::Command& cmd) {
  cmd.PersistentFlags().String("passphrase", 0, "", "Passphrase for the account store in the file encrypted.");
}

void setSetupFlag(cli::Command& cmd) {
  cmd.PersistentFlags().Bool("setup", 0, false, "Setup the account as the node validator by updating config.yaml.");
}

void setAddressFlag(cli::Command& cmd) {
  cmd.PersistentFlags().String("address", 'a', "", "Address of the account.");
  // The check is a run step, so a missing address is reported before the configuration is loaded.
  // An explicit empty value is refused in the same way.
  common::RegisterRunStep(cmd, [](cli::Command& c, const cli::Args&) -> rt::Error {
    return Text(c, "address").empty() ? rt::New("address is required") : rt::Error{};
  });
}

// Neither flag is required by itself; RunImport insists on at least one and accepts both.
void setImportFlags(cli::Command& cmd) {
  cmd.PersistentFlags().String("path", 0, "", "Path to the JSONKey file with account encrypted with the given passphrase.");
  cmd.PersistentFlags().String("private-key", 0, "", "Private key to import.");
}

void setQuietFlag(cli::Command& cmd) {
  cmd.PersistentFlags().Bool("quiet", 0, false, "If true, do not failed if the account already exists.");
}

}  // namespace

rt::Result<std::shared_ptr<cli::Command>> Command(logging::LoggerPtr logger) {
  // The closures share ownership, so the handles last as long as the command tree; when the tree
  // is released, the destructor stops the container's tasks.
  auto handles = std::make_shared<Handles>();
  auto reader = std::make_shared<common::Reader>();
  auto root = cli::Command::New("account", "Manage operator accounts within the node wallet");
  root->RunE = [](cli::Command& self, const cli::Args& args) -> rt::Error {
    self.PrintHelp(args);
    return {};
  };
  // A raw pointer, because a shared one held by root's own closure would form a cycle: root would
  // never be freed, and neither would the handles. It is valid whenever the closure runs, since
  // the closure lives inside root.
  cli::Command* rootPtr = root.get();
  root->PersistentPreRunE = [rootPtr, reader, logger, handles](cli::Command& cmd, const cli::Args& args) {
    return PreRun(cmd, args, *rootPtr, *reader, logger, *handles);
  };

  auto newCmd = Sub("new",
                    "Create a new operator account by generating the private key. The operator account is added to the "
                    "node wallet.",
                    [logger, handles](cli::Command& c, const cli::Args&) { return RunNew(c, logger, *handles); });
  newCmd->ArgsCheck = common::ExactArgs(0);
  // A failure to register flags gives up the whole tree, so the caller gets either a complete
  // command or an error.
  if (auto err = setCommonFlags(*newCmd)) return err;
  setPrintPrivateKey(*newCmd);
  setExportFlag(*newCmd, "export");
  setNewPassphrase(*newCmd);
  setSetupFlag(*newCmd);

  auto exportCmd = Sub("export", "Export any operator account added to the node wallet into a file.",
                       [logger, handles](cli::Command& c, const cli::Args& a) { return RunExport(c, a, logger, *handles); });
  exportCmd->ArgsCheck = NoArgs;
  if (auto err = setCommonFlags(*exportCmd)) return err;
  setAddressFlag(*exportCmd);
  setExportFlag(*exportCmd, "path");
  setNewPassphrase(*exportCmd);
  setPrintPrivateKey(*exportCmd);

  auto importCmd = Sub("import", "Import an operator account into the node wallet.",
                       [logger, handles](cli::Command& c, const cli::Args& a) { return RunImport(c, a, logger, *handles); });
  importCmd->ArgsCheck = NoArgs;
  if (auto err = setCommonFlags(*importCmd)) return err;
  setImportFlags(*importCmd);
  setNewPassphrase(*importCmd);
  setSetupFlag(*importCmd);
  setQuietFlag(*importCmd);

  auto showCmd = Sub("show <address>", "Display details for a specific operator account (WARNING: prints private key)",
                     [logger, handles](cli::Command& c, const cli::Args& a) { return RunShow(c, a, logger, *handles); });
  showCmd->ArgsCheck = common::ExactArgs(1);
  // Show needs the password flag because it decrypts the private key it displays.
  if (auto err = setCommonFlags(*showCmd)) return err;

  auto listCmd = Sub("list", "List all operator accounts in the wallet and configuration status",
                     [logger, handles](cli::Command& c, const cli::Args& a) { return RunList(c, a, logger, *handles); });
  listCmd->ArgsCheck = NoArgs;
  if (auto err = setShowFlags(*listCmd)) return err;

  for (auto& c : {newCmd, exportCmd, importCmd, showCmd, listCmd}) root->AddCommand(c);
  return root;
}

}  // namespace tw::command::account

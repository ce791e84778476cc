/*
 * Builds the doctor command and runs its checks against the loaded configuration. Command wires up
 * the flags and a handler; when invoked, the handler runs the shared pre-run steps, loads the
 * configuration and calls the check groups in a fixed order. The groups print to the command's
 * error stream and return booleans, from which one closing verdict and the command's error are
 * made.
 */
#include "internal/node/command/doctor/doctor.hpp"

#include "internal/node/command/common/common.hpp"
#include "internal/node/command/doctor/checks/print.hpp"
#include "internal/node/config/manager.hpp"
#include "internal/node/di/builders/config/config_builder.hpp"

namespace tw::command::doctor {
namespace {

// Serves both as the flag's default and as the fallback in Run, so the two cannot drift apart.
constexpr std::string_view kDefaultNetwork = "pellit";

void setBuildFlags(cli::Command& cmd) {
  cmd.PersistentFlags().String("network", 'N', std::string(kDefaultNetwork), "Network to validate against (pellit, vantor)");
}

rt::Result<std::shared_ptr<config::Config>> loadConfig(const rt::Context& ctx, const logging::LoggerPtr& logger) {
  auto manager = builders::BuildConfigManager(logger);
  return manager->LoadConfig(ctx, common::ConfigFiles);
}

// A failed pre-run step or configuration load returns at once, before any report text is printed.
// After that point no failed group ends the run early.
rt::Error Run(cli::Command& cmd, const cli::Args& args, common::Reader& reader, const logging::LoggerPtr& logger,
              const checks::DoctorSettings& settings) {
  // Has to be registered before the PersistentPreRunE call below, which is where registered steps
  // take effect.
  common::RegisterRunStep(cmd, common::ConfigAbsolutePathPersistentPreRunEMiddleware);
  if (auto err = common::PersistentPreRunE(cmd, args, reader)) return err;
  auto cfg = loadConfig(cmd.Context(), logger);
  if (!cfg) return rt::Wrap("load config", cfg.error());
  const cli::Flag* network = cmd.LookupFlag("network");
  // The name is passed on exactly as typed; no case folding or validation happens here.
  const std::string networkText = network != nullptr ? network->StringValue() : std::string(kDefaultNetwork);

  checks::Line(cmd, "Running diagnostic checks...");
  checks::Line(cmd, "");
  checks::Line(cmd, "Checking Tarnwell Chain connectivity:");
  const bool chain = checks::CheckTarnwellChain(cmd, **cfg, settings);
  checks::Line(cmd, "");
  checks::Line(cmd, "Checking consensus contract configuration:");
  const bool consensus = checks::CheckConsensus(cmd, **cfg, networkText, settings);
  checks::Line(cmd, "");
  checks::Line(cmd, "Checking Zelkor configuration:");
  const bool zelkor = checks::CheckZelkor(cmd, **cfg, settings);
  checks::Line(cmd, "");
  if (chain && consensus && zelkor) {
    checks::Line(cmd, "All configuration checks passed!");
    return {};
  }
  checks::Line(cmd, "Some configuration checks failed. Please review your configuration.");
  // The details are already in the report, so the error only says that validation failed.
  return ErrValidationFailed;
}

}  // namespace

rt::Result<std::shared_ptr<cli::Command>> Command(logging::LoggerPtr logger, checks::DoctorSettings settings) {
  auto cmd = cli::Command::New("doctor", "Run diagnostic checks on the node");
  cmd->ArgsCheck = common::ExactArgs(0);
  cmd->SetHelpFunc(common::CustomHelpFunc);
  if (auto err = common::SetConfigFlag(*cmd)) return rt::Wrap("set config flag", err);
  setBuildFlags(*cmd);
  auto reader = std::make_shared<common::Reader>();
  // The handler holds its own references to the reader and logger and a copy of the settings,
  // because it runs after Command has returned.
  cmd->RunE = [reader, logger, settings](cli::Command& self, const cli::Args& args) {
    return Run(self, args, *reader, logger, settings);
  };
  return cmd;
}

}  // namespace tw::command::doctor

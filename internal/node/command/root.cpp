/*
 * Builds the command tree of the node's binary and hands it back to the caller without running it.
 * The logger is passed to the run, account and doctor builders, while the version command just
 * prints the build values.
 */
#include "internal/node/command/root.hpp"

#include "internal/node/buildinfo/buildinfo.hpp"
#include "internal/node/command/account/account.hpp"
#include "internal/node/command/doctor/doctor.hpp"
#include "internal/node/command/node/run.hpp"

namespace tw::command {
namespace {

std::shared_ptr<cli::Command> VersionCommand() {
  auto cmd = cli::Command::New("version", "Print version information");
  cmd->RunE = [](cli::Command& self, const cli::Args&) -> rt::Error {
    self.Println("Tarnwell Node");
    self.Println("Version:  " + std::string(buildinfo::Version));
    self.Println("Protocol:  " + std::string(buildinfo::ProtocolVersion));
    self.Println("Commit:  " + std::string(buildinfo::Commit));
    self.Println("Date:  " + std::string(buildinfo::Date));
    return {};
  };
  return cmd;
}

}  // namespace

rt::Result<std::shared_ptr<cli::Command>> RootCommand(logging::LoggerPtr logger) {
  auto root = cli::Command::New("tarnwell-node", "Tarnwell Node CLI");
  root->Long = "Command-line interface for managing Tarnwell Node.";

  // A builder can fail, so its result is tested before it is dereferenced; the first error is
  // wrapped and returned, and the half-built tree is dropped.
  auto run = node::RunCommand(logger);
  if (!run) return rt::Wrap("error creating node command", run.error());
  root->AddCommand(*run);
  auto account = account::Command(logger);
  if (!account) return rt::Wrap("error creating validator command", account.error());
  root->AddCommand(*account);
  auto doctor = doctor::Command(logger);
  if (!doctor) return rt::Wrap("error creating doctor command", doctor.error());
  root->AddCommand(*doctor);
  // VersionCommand returns the command itself and not a result, so it needs no check.
  root->AddCommand(VersionCommand());
  return root;
}

}  // namespace tw::command

#include "internal/node/command/doctor/doctor.hpp"

namespace tw::command::doctor {

rt::Result<std::shared_ptr<cli::Command>> Command(logging::LoggerPtr) {
  auto cmd = cli::Command::New("doctor", "Run diagnostic checks on the node");
  cmd->RunE = [](cli::Command&, const cli::Args&) -> rt::Error { return ErrChecksNotBuilt; };
  return cmd;
}

}  // namespace tw::command::doctor

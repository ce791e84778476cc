#include "internal/node/command/account/account.hpp"

namespace tw::command::account {

rt::Result<std::shared_ptr<cli::Command>> Command(logging::LoggerPtr) {
  // Without sub-commands yet, "account" prints its help.
  return cli::Command::New("account", "Manage operator accounts");
}

}  // namespace tw::command::account

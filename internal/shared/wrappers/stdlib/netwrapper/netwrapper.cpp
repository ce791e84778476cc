/*
 * Opens listeners through the platform's http layer and, for network "unix", removes the socket
 * file on closing.
 */
#include "internal/shared/wrappers/stdlib/netwrapper/netwrapper.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tw::netwrapper {

rt::Result<std::unique_ptr<Listener>> NetListenerFactory::Listen(std::string_view network, std::string_view address) {
  auto l = http::Listen(network, address);
  if (!l) return l.error();
  return std::unique_ptr<Listener>(std::make_unique<NetListener>(std::move(*l), std::string(network)));
}

rt::Error NetListener::Close() {
  rt::Error err = listener_->Close();
  // Only the first Close unlinks, so a repeated one cannot delete a file that a newer listener has
  // put there.
  if (network_ == "unix" && !closed_.exchange(true)) {
    // A file already gone is fine, and a close error takes precedence over an unlink error.
    if (::unlink(listener_->Addr().c_str()) != 0 && errno != ENOENT && !err) {
      err = rt::Errorf("remove {}: {}", listener_->Addr(), std::strerror(errno));
    }
  }
  return err;
}

}  // namespace tw::netwrapper

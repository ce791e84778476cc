#pragma once

// A thin seam over the operating system's listen call, so that callers (the VM integration's
// host-call socket) can be given another factory in tests.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/http/socket.hpp"
#include "internal/platform/rt/error.hpp"

namespace tw::netwrapper {

using Conn = http::Conn;

// Accept, Addr and Close.
using Listener = http::Listener;

class ListenerFactory {
 public:
  virtual ~ListenerFactory() = default;
  // network "tcp", "tcp4", "tcp6" or "unix"; errors as the system gave them.
  virtual rt::Result<std::unique_ptr<Listener>> Listen(std::string_view network, std::string_view address) = 0;
};

// Accept and Addr pass straight to the system listener; closing a Unix listener also
// removes its socket file (once, however often Close is called).
class NetListener final : public Listener {
 public:
  NetListener(std::unique_ptr<http::Listener> listener, std::string network)
      : listener_(std::move(listener)), network_(std::move(network)) {}
  rt::Result<std::unique_ptr<Conn>> Accept() override { return listener_->Accept(); }
  std::string Addr() const override { return listener_->Addr(); }
  rt::Error Close() override;

 private:
  std::unique_ptr<http::Listener> listener_;
  std::string network_;
  std::atomic<bool> closed_{false};
};

class NetListenerFactory final : public ListenerFactory {
 public:
  rt::Result<std::unique_ptr<Listener>> Listen(std::string_view network, std::string_view address) override;
};

}  // namespace tw::netwrapper

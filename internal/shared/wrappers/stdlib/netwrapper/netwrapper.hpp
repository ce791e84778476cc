#pragma once

// A thin seam over the operating system's listen call, so that callers (the VM integration's
// host-call socket) can be given another factory in tests.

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

// Accept, Addr and Close pass straight to the system listener.
class NetListener final : public Listener {
 public:
  explicit NetListener(std::unique_ptr<http::Listener> listener) : listener_(std::move(listener)) {}
  rt::Result<std::unique_ptr<Conn>> Accept() override { return listener_->Accept(); }
  std::string Addr() const override { return listener_->Addr(); }
  rt::Error Close() override { return listener_->Close(); }

 private:
  std::unique_ptr<http::Listener> listener_;
};

class NetListenerFactory final : public ListenerFactory {
 public:
  rt::Result<std::unique_ptr<Listener>> Listen(std::string_view network, std::string_view address) override;
};

}  // namespace tw::netwrapper

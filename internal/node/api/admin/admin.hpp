#pragma once

// The admin API's handlers and routes: the signing endpoint Zelkor calls back during runs,
// the block at which the event router stops, and the block from which validation starts. The
// role check runs on the admin server (server::AdminRoleCheck).

#include <cstdint>
#include <memory>
#include <span>

#include "internal/node/infrastructure/server/echo_server.hpp"
#include "internal/platform/eth/types.hpp"
#include "internal/platform/eth/uint256.hpp"

namespace tw::admin {

// The event router, as the stop handler uses it.
class EventRouter {
 public:
  virtual ~EventRouter() = default;
  virtual rt::Error SetUntilBlock(const eth::BigInt& block) = 0;
};

// The consensus service, as the start handler uses it.
class Starter {
 public:
  virtual ~Starter() = default;
  virtual bool IsValidator() = 0;
  virtual rt::Error StartValidatingFrom(const rt::Context& ctx, const eth::BigInt& block) = 0;
};

// The node's signer: a personal-message signature, 65 bytes r, s, v (v 27 or 28).
class Signer {
 public:
  virtual ~Signer() = default;
  virtual rt::Result<eth::Bytes> SignMessage(const rt::Context& ctx, std::span<const uint8_t> message) const = 0;
};

// POST "/admin/stop": {"blockNumber": text} -> 200, empty body.
std::shared_ptr<server::EchoHandler> NewStopAtBlockHandler(std::shared_ptr<EventRouter> router);
// POST "/admin/start-validating": {"blockNumber": text} -> 200, empty body.
std::shared_ptr<server::EchoHandler> NewStartValidatingHandler(std::shared_ptr<Starter> starter);
// POST "/admin/zelkor/sign": the raw body -> 200, "application/octet-stream", 65 bytes. A body
// longer than maxBodyBytes (when above 0) is answered 413 "request body exceeds %d bytes".
std::shared_ptr<server::EchoHandler> NewZelkorSignHandler(std::shared_ptr<const Signer> signer, int64_t maxBodyBytes);

// Adds POST "/admin/stop", "/admin/start-validating" and "/admin/zelkor/sign", in this order.
void RegisterRoutes(server::EchoServer& s, std::shared_ptr<server::EchoHandler> stop,
                    std::shared_ptr<server::EchoHandler> start, std::shared_ptr<server::EchoHandler> sign);

}  // namespace tw::admin

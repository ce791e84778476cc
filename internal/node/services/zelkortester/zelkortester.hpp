#pragma once

// The start-up self-test: deploys a small built-in contract whose constructor uses both the
// LLM and the Web module and checks their answers, with a writer that discards every store
// write, so that the node proves the whole Zelkor stack works before it opens its APIs.

#include <memory>
#include <span>

#include "internal/node/infrastructure/zelkorglue/zelkor.hpp"
#include "internal/platform/logging/logger.hpp"

namespace tw::zelkortester {

// The built-in contract, embedded at build time.
std::span<const uint8_t> SelfTestContract();

// The deploy transaction of the self-test.
zelkorglue::Transaction SelfTestTransaction(rt::WallTime now);

class Service {
 public:
  Service(std::shared_ptr<zelkorglue::Zelkor> zelkor, logging::CtxLoggerPtr logger)
      : zelkor_(std::move(zelkor)), logger_(std::move(logger)) {}

  // Three attempts; the last attempt's error when all fail.
  rt::Error TestZelkor(const rt::Context& ctx);

 private:
  std::shared_ptr<zelkorglue::Zelkor> zelkor_;
  logging::CtxLoggerPtr logger_;
};

}  // namespace tw::zelkortester

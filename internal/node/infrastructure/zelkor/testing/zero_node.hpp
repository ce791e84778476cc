#pragma once

#include <algorithm>
#include <span>
#include <vector>

#include "internal/node/infrastructure/zelkor/run.hpp"

namespace tw::zelkor::testing {

// A node for runs that need nothing of it: chain calls answer empty, balances are 0 and every
// storage read is zeroes.
class ZeroNode final : public NodeInterface {
 public:
  rt::Result<std::vector<uint8_t>> CallEth(const rt::Context&, const eth::Address&, std::span<const uint8_t>) override {
    return std::vector<uint8_t>{};
  }
  rt::Result<eth::U256> GetBalance(const rt::Context&, const eth::Address&) override { return eth::U256(0); }
  rt::Error StorageRead(const rt::Context&, StorageType, const eth::Address&, const eth::Hash&, uint32_t,
                        std::span<uint8_t> buffer) override {
    std::fill(buffer.begin(), buffer.end(), 0);
    return {};
  }
};

}  // namespace tw::zelkor::testing

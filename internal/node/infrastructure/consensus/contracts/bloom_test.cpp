#include "internal/node/infrastructure/consensus/contracts/bloom.hpp"

#include <array>

#include <gtest/gtest.h>

#include "internal/platform/eth/bloom.hpp"

namespace tw::contracts {
namespace {

eth::Address Addr(uint8_t b) {
  eth::Address a;
  a.bytes.fill(b);
  return a;
}
eth::Hash Id(uint8_t b) {
  eth::Hash h;
  h.bytes.fill(b);
  return h;
}

TEST(BloomMatchesQueryTest, AddressesThenIds) {
  std::array<uint8_t, eth::kLogsBloomSize> bloom{};
  eth::LogsBloomAdd(bloom, Addr(1).Span());
  eth::LogsBloomAdd(bloom, Id(7).Span());
  struct Case {
    const char* name;
    std::vector<eth::Address> addresses;
    std::vector<eth::Hash> ids;
    bool want;
  };
  const std::vector<Case> cases = {
      {"no addresses, whatever the ids", {}, {Id(7)}, false},
      {"address absent", {Addr(2)}, {Id(7)}, false},
      {"address present, no ids", {Addr(2), Addr(1)}, {}, true},
      {"address and one id present", {Addr(1)}, {Id(8), Id(7)}, true},
      {"address present, ids absent", {Addr(1)}, {Id(8)}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(bloomMatchesQuery(bloom, c.addresses, c.ids), c.want) << c.name;
}

TEST(BloomMatchesQueryTest, ABloomOfAnotherLengthMatches) {
  const std::vector<eth::Address> addresses = {Addr(1)};
  EXPECT_TRUE(bloomMatchesQuery({}, addresses, {}));
  EXPECT_TRUE(bloomMatchesQuery(std::vector<uint8_t>(255), addresses, {}));
}

}  // namespace
}  // namespace tw::contracts

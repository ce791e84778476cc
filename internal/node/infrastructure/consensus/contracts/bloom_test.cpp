/*
 * Builds a bloom that holds one address and one topic and checks the answers against it case by
 * case, then checks that a bloom of the wrong length never rules a block out.
 */
#include "internal/node/infrastructure/consensus/contracts/bloom.hpp"

#include <array>

#include <gtest/gtest.h>

#include "internal/node/infrastructure/consensus/contracts/fakes_test.hpp"
#include "internal/platform/eth/bloom.hpp"

namespace tw::contracts {
namespace {

using fakes::Addr;
using fakes::Topic;

TEST(BloomMatchesQueryTest, AddressesThenIds) {
  std::array<uint8_t, eth::kLogsBloomSize> bloom{};
  eth::LogsBloomAdd(bloom, Addr(1).Span());
  // The cases take address 2 and topic 8 as absent, which holds because neither has all its bits
  // among those set here.
  eth::LogsBloomAdd(bloom, Topic(7).Span());
  struct Case {
    const char* name;
    std::vector<eth::Address> addresses;
    std::vector<eth::Hash> ids;
    bool want;
  };
  const std::vector<Case> cases = {
      {"no addresses, whatever the ids", {}, {Topic(7)}, false},
      {"address absent", {Addr(2)}, {Topic(7)}, false},
      {"address present, no ids", {Addr(2), Addr(1)}, {}, true},
      {"address and one id present", {Addr(1)}, {Topic(8), Topic(7)}, true},
      {"address present, ids absent", {Addr(1)}, {Topic(8)}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(bloomMatchesQuery(bloom, c.addresses, c.ids), c.want) << c.name;
}

TEST(BloomMatchesQueryTest, ABloomOfAnotherLengthMatches) {
  const std::vector<eth::Address> addresses = {Addr(1)};
  EXPECT_TRUE(bloomMatchesQuery({}, addresses, {}));
  // Neither bloom has a bit set, so the length check alone makes them match.
  EXPECT_TRUE(bloomMatchesQuery(std::vector<uint8_t>(255), addresses, {}));
}

}  // namespace
}  // namespace tw::contracts

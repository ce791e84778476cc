/*
 * Checks the log bloom functions against a filter produced by an independent implementation. The
 * same address and topic are first looked up in the decoded reference, then added to an empty
 * filter that must come out byte for byte equal to it.
 */
#include "internal/platform/eth/bloom.hpp"

#include <array>

#include <gtest/gtest.h>

#include "internal/platform/eth/types.hpp"

namespace tw::eth {
namespace {

// A bloom holding one address and one topic, built by ethers' keccak256 in a separate script.
constexpr char kAddress[] = "0x5fbdb2315678afecb367f032d93f642f64180aa3";
constexpr char kTopic[] = "0xf250caa116f9eac0e4e82d403f131ce0a520b6c232dbcbe270b3729b0aaca09e";
constexpr char kBloom[] =
    "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "000000000010000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "000000401000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "000000000200000000000002000000000000000000000000000000000000000000000000000000000000000000000000"
    "000000400000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "00000000000000000000000000000000";

TEST(LogsBloomTest, MembershipAgainstAReferenceBloom) {
  const auto bloom = *HexDecode(kBloom);
  ASSERT_EQ(bloom.size(), kLogsBloomSize);
  EXPECT_TRUE(LogsBloomContains(bloom, Address::Parse(kAddress)->Span()));
  EXPECT_TRUE(LogsBloomContains(bloom, Hash::Parse(kTopic)->Span()));
  EXPECT_FALSE(LogsBloomContains(bloom, Hash{}.Span()));
  // The filter is one byte short with every bit set, so only a size check can make the lookup
  // fail.
  EXPECT_FALSE(LogsBloomContains(std::vector<uint8_t>(255, 0xff), Hash{}.Span()));

  std::array<uint8_t, kLogsBloomSize> built{};
  LogsBloomAdd(built, Address::Parse(kAddress)->Span());
  LogsBloomAdd(built, Hash::Parse(kTopic)->Span());
  // Full equality also catches stray extra bits, which the membership checks above would not
  // notice.
  EXPECT_EQ(std::vector<uint8_t>(built.begin(), built.end()), bloom);
}

}  // namespace
}  // namespace tw::eth

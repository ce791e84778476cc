/*
 * Tests both hash functions on fixed digests, and the Keccak code also against Crypto++ and a set
 * of reference digests. The incremental hasher is compared with the one-shot function over many
 * ways of cutting the input, since the block boundary handling is where the two differ.
 */
#include "internal/platform/eth/keccak.hpp"

#include <gtest/gtest.h>

#include "internal/platform/eth/types.hpp"
#include "test/vectors/vectors.hpp"

#include <boost/json.hpp>
#include <cryptopp/keccak.h>

namespace tw::eth {
namespace {

TEST(KeccakTest, KnownAnswers) {
  struct Case {
    std::string input;
    std::string digest;
  };
  const std::vector<Case> cases = {
      {"", "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"},
      {"abc", "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45"},
      {"transfer(address,uint256)", "a9059cbb2ab09eb219583f4a59a5d0623ade346d962bcd4e46b11da047c9049b"},
  };
  for (const auto& c : cases) EXPECT_EQ(HexEncode(Keccak256(c.input)), c.digest) << c.input;
}

TEST(KeccakTest, Sha3KnownAnswers) {
  struct Case {
    std::string input;
    std::string digest;
  };
  const std::vector<Case> cases = {
      {"", "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
      {"abc", "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
  };
  for (const auto& c : cases) EXPECT_EQ(HexEncode(Sha3_256(c.input)), c.digest) << c.input;
}

TEST(KeccakTest, IncrementalEqualsOneShotAcrossBlockBoundaries) {
  std::vector<uint8_t> data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  // The lengths surround one block of 136 bytes and include exactly two blocks. The split at a
  // third gives an empty first piece for lengths 0 and 1, and 333 plus 667 bytes for 1000.
  for (size_t len : {0u, 1u, 135u, 136u, 137u, 272u, 1000u}) {
    Keccak256Hasher h;
    std::span<const uint8_t> s(data.data(), len);
    h.Update(s.first(len / 3));
    h.Update(s.subspan(len / 3));
    EXPECT_EQ(h.Final(), Keccak256(s)) << len;
  }
}

// Our sponge and permutation against Crypto++'s Keccak-256 on every length up to three blocks,
// fed whole and in pieces of several sizes (piece boundaries inside and across lanes and
// blocks), with the hasher reused after each Final.
TEST(KeccakTest, MatchesCryptoppOnEveryLengthAndPieceSize) {
  // 417 bytes, so the lengths run a little past the third block boundary.
  std::vector<uint8_t> data(3 * 136 + 9);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 17);
  // Declared outside the loops on purpose: state left over from one Final would spoil the next
  // digest.
  Keccak256Hasher h;
  for (size_t len = 0; len <= data.size(); ++len) {
    std::span<const uint8_t> s(data.data(), len);
    CryptoPP::Keccak_256 ref;
    ref.Update(s.data(), s.size());
    Hash32 want;
    ref.Final(want.data());
    ASSERT_EQ(Keccak256(s), want) << len;
    for (size_t piece : {1u, 3u, 8u, 13u, 135u, 136u, 137u}) {
      // The last piece is cut short, so 10 bytes in pieces of 3 arrive as 3, 3, 3 and 1. For
      // length 0 there is no Update at all and Final must still give the empty digest.
      for (size_t at = 0; at < len; at += piece) h.Update(s.subspan(at, std::min(piece, len - at)));
      ASSERT_EQ(h.Final(), want) << len << " in pieces of " << piece;
    }
  }
}

// Lengths around the 136-byte rate and a 1 MiB input, against ethers' digests.
TEST(KeccakTest, MatchesReferenceDigests) {
  for (const auto& c : testing::LoadVectors("eth.json").at("keccak").as_array()) {
    size_t len = static_cast<size_t>(c.at("len").to_number<uint64_t>());
    std::vector<uint8_t> data(len);
    // The vectors store only a length and a digest, so this formula has to match the one used to
    // produce them.
    for (size_t i = 0; i < len; ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
    EXPECT_EQ(HexEncode0x(Keccak256(data)), testing::Str(c, "digest")) << len;
  }
}

}  // namespace
}  // namespace tw::eth

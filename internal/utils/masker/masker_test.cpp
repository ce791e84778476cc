#include "internal/utils/masker/masker.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tw::masker {
namespace {

TEST(Masker, PasswordHidesTheLength) {
  std::set<size_t> lengths;
  for (int i = 0; i < 200; ++i) {
    std::string masked = Default().Password("s3cr3t!!");
    EXPECT_EQ(masked.find_first_not_of('*'), std::string::npos);
    lengths.insert(masked.size());
  }
  EXPECT_EQ(lengths, (std::set<size_t>{11, 12, 13, 14}));
  EXPECT_EQ(Default().Password(""), "");
}

TEST(Masker, URLKeepsSchemeHostAndPortOnly) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://user:pw@rpc.example.org:8545/v1/KEY?token=x#f", "https://rpc.example.org:8545"},
      {"wss://rpc.example.org/ws/apikey", "wss://rpc.example.org"},
      {"http://127.0.0.1:3999", "http://127.0.0.1:3999"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Default().URL(c.in), c.want) << c.in;
  // Something that is no URL shows nothing of itself.
  std::string opaque = Default().URL("not a url with key");
  EXPECT_EQ(opaque.find_first_not_of('*'), std::string::npos);
}

TEST(Masker, UnknownRuleFails) {
  auto got = Default().String("nope", "x");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(rt::Is(got.error(), ErrFailedToMaskType));
}

}  // namespace
}  // namespace tw::masker

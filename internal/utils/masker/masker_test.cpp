#include "internal/utils/masker/masker.hpp"

#include <gtest/gtest.h>

#include <set>

#include "internal/platform/httpclient/httpclient.hpp"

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

// URLs as they appear in the error texts that get logged: malformed ones most of all. Neither
// the log masker nor the client's redaction may show anything of a userinfo, path or query.
TEST(Masker, HostileURLsShowNoSecretThroughEitherRedaction) {
  struct Case {
    const char* in;
    const char* masked;    // masker::Default().URL
    const char* redacted;  // httpclient::RedactURL
  } cases[] = {
      {"http://user:pa?ss@host/", "<unparseable url>", "<unparseable url>"},
      {"http://user:pa#ss@host:8545/", "<unparseable url>", "<unparseable url>"},
      {"http://user:pa/ss@host/", "<unparseable url>", "<unparseable url>"},
      {"http://user:12/34@host/", "<unparseable url>", "<unparseable url>"},
      {"https://user:p@ss@rpc.example.org:8545/v1/KEY", "https://rpc.example.org:8545", "https://rpc.example.org:8545"},
      {"https://user:pw@rpc.example.org/v1/KEY?token=x#f", "https://rpc.example.org", "https://rpc.example.org:443"},
      {"wss://rpc.example.org/ws/apikey", "wss://rpc.example.org", "wss://rpc.example.org:443"},
      {"HTTP://Host:8545?token=secret", "http://Host:8545", "http://Host:8545"},
      {"http://[::1]:3999/x", "http://[::1]:3999", "http://[::1]:3999"},
      {"http://[fe80::1%25eth0]/", "http://[fe80::1%25eth0]", "http://[fe80::1%25eth0]:80"},
      {"http://[::1", "<unparseable url>", "<unparseable url>"},
      {"http://[::1]x/", "<unparseable url>", "<unparseable url>"},
      {"http://host:99999/", "<unparseable url>", "<unparseable url>"},
      {"http://host:port@/", "<unparseable url>", "<unparseable url>"},
      {"http://user:secret@/path", "<unparseable url>", "<unparseable url>"},
      {"http://:secret@host", "http://host", "http://host:80"},
      {"http://host/path@x", "<unparseable url>", "<unparseable url>"},
      {"user:secret@host://x", "<unparseable url>", "<unparseable url>"},
      {"://secret@host", "<unparseable url>", "<unparseable url>"},
      {"http://se cret@host/", "http://host", "http://host:80"},
      {"http://host name/", "<unparseable url>", "<unparseable url>"},
      {"http://secret\\@host/", "http://host", "http://host:80"},
      {"http://user:pass%40word@host:1/", "http://host:1", "http://host:1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Default().URL(c.in), c.masked) << c.in;
    EXPECT_EQ(httpclient::RedactURL(c.in), c.redacted) << c.in;
  }
}

TEST(Masker, UnknownRuleFails) {
  auto got = Default().String("nope", "x");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(rt::Is(got.error(), ErrFailedToMaskType));
}

}  // namespace
}  // namespace tw::masker

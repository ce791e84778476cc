/*
 * Checks that the node logger's marshalers turn identifier, seed and proof fields into hex, by
 * logging each value through the wrapped logger and reading it back from a capturing one. One
 * table pairs a key and a value with the expected text, and covers values of the wrong shape as
 * well.
 */
#include "internal/node/command/node/run.hpp"

#include <gtest/gtest.h>

#include <array>

#include "test/support/support.hpp"

namespace tw::command::node {
namespace {

TEST(NodeKeyMarshalers, PrintIdentifiersAsHex) {
  testsupport::CaptureLogger log;
  auto logger = WithNodeKeyMarshalers(log.Logger());
  std::array<uint8_t, 32> id{};
  // The marks at opposite ends of the two ids show up a reversed byte order or a dropped leading
  // zero byte: other must print as 0x00ff and not as 0xff.
  id[0] = 0xAB;
  id[31] = 0x01;
  std::array<uint8_t, 32> other{};
  other[1] = 0xFF;
  const std::string idHex = "0xab00000000000000000000000000000000000000000000000000000000000001";
  const std::string otherHex = "0x00ff000000000000000000000000000000000000000000000000000000000000";
  std::vector<std::array<uint8_t, 32>> ids = {id, other};
  std::vector<std::array<uint8_t, 4>> shortIDs = {{1, 2, 3, 4}};

  struct Case {
    std::string key;
    logging::Value value;
    std::string want;
  };
  std::vector<Case> cases = {
      {"txID", id, idHex},
      {"txId", id, idHex},
      {"seed", id, idHex},
      {"txID", std::vector<uint8_t>{1, 2}, "0x0102"},  // not 32 bytes: as it is
      {"txID", "text", "text"},
      {"vrfProof", std::vector<uint8_t>{0xDE, 0xAD}, "0xdead"},
      {"txIDs", ids, "[\"" + idHex + "\",\"" + otherHex + "\"]"},
      {"txIds", ids, "[\"" + idHex + "\",\"" + otherHex + "\"]"},
      {"txIds", std::vector<std::array<uint8_t, 32>>{}, "[]"},
      {"txIDs", shortIDs, "[\"0x01020304\"]"},  // not a list of 32-byte ids: as it is
      {"txIDs", int64_t{7}, "7"},
  };
  for (const auto& c : cases) {
    log.Clear();
    logger->Info("line", c.key, c.value);
    auto lines = log.Find("line");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].Get(c.key), c.want) << c.key;
  }
}

}  // namespace
}  // namespace tw::command::node

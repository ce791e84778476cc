/*
 * Pins the names, numbers and error texts of the consensus value types. Tables of cases cover
 * values inside and just beyond the name tables, and the status check is compared by its full
 * message, so a reordered name or changed wording fails here.
 */
#include "internal/node/infrastructure/consensus/types/types.hpp"

#include <gtest/gtest.h>

namespace tw::types {
namespace {

TEST(TxStatusTest, NamesAndBytes) {
  struct Case {
    uint8_t raw;
    std::string name;
    TxStatus fromRaw;
  };
  // 14 is the last named status and 15 the first without a name; 255 is the largest byte.
  const std::vector<Case> cases = {
      {0, "Uninitialized", TxStatus::Uninitialized},  {1, "Pending", TxStatus::Pending},
      {5, "Accepted", TxStatus::Accepted},            {11, "ReadyToFinalize", TxStatus::ReadyToFinalize},
      {14, "LeaderRevealing", TxStatus::LeaderRevealing}, {15, "", TxStatus::Uninitialized},
      {255, "", TxStatus::Uninitialized},
  };
  for (const auto& c : cases) {
    // The cast makes the trace show a number, since a uint8_t may print as a character.
    SCOPED_TRACE(int(c.raw));
    EXPECT_EQ(String(static_cast<TxStatus>(c.raw)), c.name);
    EXPECT_EQ(TxStatusFromUint8(c.raw), c.fromRaw);
  }
  // Each of the 15 valid bytes must survive the round trip, which also catches a table that is too
  // short.
  for (uint8_t raw = 0; raw < 15; ++raw) EXPECT_EQ(Uint8(TxStatusFromUint8(raw)), raw);
  EXPECT_EQ(fmt::format("current status: {}", TxStatus::Committing), "current status: Committing");
}

TEST(TxResultTest, Names) {
  EXPECT_EQ(String(TxResult::Idle), "Idle");
  EXPECT_EQ(String(TxResult::NoMajority), "NoMajority");
  // 6 is one past NoMajority, the last named result.
  EXPECT_EQ(String(static_cast<TxResult>(6)), "");
  EXPECT_EQ(Uint8(TxResult::DeterministicViolation), 4);
}

TEST(IsDataInStatusTest, WantedLists) {
  dbcommon::TxID id;
  // Byte 31 is the last one, so the id's text ends in "ab" after 62 zeros.
  id.bytes[31] = 0xab;
  const std::string idText = "0x" + std::string(62, '0') + "ab";
  struct Case {
    TxStatus status;
    std::vector<TxStatus> wanted;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {TxStatus::Uninitialized, {}, ""},
      {TxStatus::Accepted, {}, ""},
      {TxStatus::Revealing, {TxStatus::Committing, TxStatus::Revealing}, ""},
      {TxStatus::Committing, {TxStatus::Committing, TxStatus::Committing}, ""},
      {TxStatus::Accepted,
       {TxStatus::Committing, TxStatus::Revealing},
       "transaction " + idText + " status is not yet: [Committing Revealing] but is Accepted"},
      {TxStatus::Pending, {TxStatus::Finalized, TxStatus::Finalized},
       "transaction " + idText + " status is not yet: [Finalized Finalized] but is Pending"},
  };
  for (const auto& c : cases) {
    rt::Error err = IsDataInStatus(id, c.status, c.wanted);
    // A success has an empty message, so one comparison covers accepted and refused cases.
    EXPECT_EQ(err.Message(), c.error);
  }
}

}  // namespace
}  // namespace tw::types

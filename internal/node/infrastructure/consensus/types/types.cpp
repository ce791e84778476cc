/*
 * Translates consensus status and result numbers into names, and checks a status against a wanted
 * list. The name tables carry the range checks, and the error text is built from the same names.
 */
#include "internal/node/infrastructure/consensus/types/types.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace tw::types {
namespace {

// Indexed by the enum's number, so the order must match TxStatus. The size is also the limit for
// valid raw bytes.
constexpr std::array<std::string_view, 15> kStatusNames = {
    "Uninitialized", "Pending",      "Proposing",       "Committing",        "Revealing",
    "Accepted",      "Undetermined", "Finalized",       "Canceled",          "AppealRevealing",
    "AppealCommitting", "ReadyToFinalize", "ValidatorsTimeout", "LeaderTimeout", "LeaderRevealing",
};

constexpr std::array<std::string_view, 6> kResultNames = {
    "Idle", "MajorityAgree", "MajorityDisagree", "MajorityTimeout", "DeterministicViolation", "NoMajority",
};

}  // namespace

std::string String(TxStatus s) {
  const auto i = static_cast<size_t>(s);
  // An enum can hold a number without a name, so the index is checked first: 14 gives
  // "LeaderRevealing", 15 an empty string.
  return i < kStatusNames.size() ? std::string(kStatusNames[i]) : std::string();
}

std::string String(TxResult r) {
  const auto i = static_cast<size_t>(r);
  return i < kResultNames.size() ? std::string(kResultNames[i]) : std::string();
}

TxStatus TxStatusFromUint8(uint8_t raw) {
  // An unknown byte such as 15 cannot be told apart from a real 0 afterwards.
  return raw < kStatusNames.size() ? static_cast<TxStatus>(raw) : TxStatus::Uninitialized;
}

std::string StatusList(const std::vector<TxStatus>& statuses) {
  std::string out = "[";
  for (size_t i = 0; i < statuses.size(); ++i) {
    if (i) out += ' ';
    out += String(statuses[i]);
  }
  out += ']';
  return out;
}

rt::Error IsDataInStatus(const dbcommon::TxID& txID, TxStatus status, const std::vector<TxStatus>& wanted) {
  if (wanted.empty() || std::ranges::find(wanted, status) != wanted.end()) return {};
  return rt::Errorf("transaction {} status is not yet: {} but is {}", txID.String(), StatusList(wanted), String(status));
}

}  // namespace tw::types

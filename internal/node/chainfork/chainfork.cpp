/*
 * Decides by comparing times which side of a network change applies. IsFeatureEnabled parses the
 * activation text on each call and panics if it is malformed; TxValueInMessage and
 * StoragePagesLimit pass it their own constants. No state is kept, so the same time gets the same
 * answer whenever it is asked.
 */
#include "internal/node/chainfork/chainfork.hpp"

#include <optional>
#include <string>

#include "internal/platform/rt/panic.hpp"

namespace tw::chainfork {
namespace {

// Needs exactly n decimal digits at pos. A sign, a space or a text that is too short gives
// nullopt.
std::optional<int> Digits(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)".
std::optional<Time> ParseRFC3339(std::string_view s) {
  auto year = Digits(s, 0, 4), month = Digits(s, 5, 2), day = Digits(s, 8, 2);
  auto hour = Digits(s, 11, 2), minute = Digits(s, 14, 2), second = Digits(s, 17, 2);
  // A parsed second proves that s has at least 19 characters, so the separators are indexed only
  // after that test.
  if (!year || !month || !day || !hour || !minute || !second || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                     std::chrono::day(static_cast<unsigned>(*day))};
  // Second 60, a leap second, is accepted and rolls into the next minute.
  if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  size_t pos = 19;
  nanoseconds frac{0};
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int64_t scale = 100000000;
    size_t start = pos;
    // For .25 this adds 200000000 and 50000000 ns. After nine digits scale is 0, so finer digits
    // are read but add nothing.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      frac += nanoseconds((s[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  minutes offset{0};
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    auto oh = Digits(s, pos + 1, 2), om = Digits(s, pos + 4, 2);
    if (!oh || !om || s[pos + 3] != ':') return std::nullopt;
    offset = hours(*oh) + minutes(*om);
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // Subtracting the offset gives UTC: 12:00:00+02:00 becomes 10:00:00Z.
  return sys_days(ymd) + hours(*hour) + minutes(*minute) + seconds(*second) + frac - offset;
}

}  // namespace

bool IsFeatureEnabled(std::string_view activation, Time blockTime) {
  auto at = ParseRFC3339(activation);
  if (!at) rt::Panic("invalid feature activation time " + std::string(activation));
  return blockTime >= *at;
}

bool TxValueInMessage(Time txCreated) { return IsFeatureEnabled(kTxValueInMessageActivation, txCreated); }

uint64_t StoragePagesLimit(Time messageTime) {
  return IsFeatureEnabled(kStoragePagesLimitActivation, messageTime) ? kStoragePagesLimitAfter
                                                                     : kStoragePagesLimitBefore;
}

}  // namespace tw::chainfork

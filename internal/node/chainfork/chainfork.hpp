#pragma once

// Behaviour that changed on the network at a fixed instant, switched by block time.

#include <chrono>
#include <cstdint>
#include <string_view>

namespace tw::chainfork {

using Time = std::chrono::system_clock::time_point;

// From this instant (compared with a transaction's creation time) a run's message carries the
// transaction's value; before it, the value 0.
inline constexpr std::string_view kTxValueInMessageActivation = "2026-04-03T09:54:15Z";
// From this instant (compared with the time of the run's message) a run may use 655360
// storage pages; before it, 1000.
inline constexpr std::string_view kStoragePagesLimitActivation = "2026-05-10T00:00:00Z";

inline constexpr uint64_t kStoragePagesLimitBefore = 1000;
inline constexpr uint64_t kStoragePagesLimitAfter = 655360;

// True when blockTime is at or after the activation instant (RFC 3339). An activation text
// that is not RFC 3339 is a programming error and panics.
bool IsFeatureEnabled(std::string_view activation, Time blockTime);

bool TxValueInMessage(Time txCreated);
uint64_t StoragePagesLimit(Time messageTime);

}  // namespace tw::chainfork

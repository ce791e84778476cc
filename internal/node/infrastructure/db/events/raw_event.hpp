#pragma once

// One contract event as the contract VM produces it: exactly 4 topic slots of 32 bytes (slots
// the event does not use are zero) and a data blob.

#include <array>
#include <cstdint>
#include <vector>

namespace tw::events {

struct RawEvent {
  std::array<std::array<uint8_t, 32>, 4> Topics{};
  std::vector<uint8_t> Blob;
  bool operator==(const RawEvent&) const = default;
};

}  // namespace tw::events

#pragma once

// A message body read from a peer grows as its bytes come: a declared length is only a claim,
// so what is reserved before the bytes are there stays small, whatever the peer declares.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tw::http {

// What a body gets before its bytes come.
inline constexpr size_t kFirstBodyReserve = 16 << 10;

// Room for the first bytes of a body of the declared length (0: none declared).
inline void ReserveFirstBody(std::string& body, uint64_t declared) {
  if (declared > 0) body.reserve(static_cast<size_t>(std::min<uint64_t>(declared, kFirstBodyReserve)));
}

// Appends data, the room doubling as the body grows but never past the declared length
// (bound; 0 when none was declared).
inline void AppendBody(std::string& body, std::string_view data, uint64_t bound) {
  const size_t need = body.size() + data.size();
  if (need > body.capacity()) {
    uint64_t want = std::max<uint64_t>(need, 2 * static_cast<uint64_t>(body.capacity()));
    if (bound > 0) want = std::min<uint64_t>(want, std::max<uint64_t>(bound, need));
    body.reserve(static_cast<size_t>(want));
  }
  body.append(data);
}

}  // namespace tw::http

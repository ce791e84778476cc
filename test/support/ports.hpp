#pragma once

// Loopback ports for servers that a test starts and that must be told their port up front (a
// node's config, a child's flag).
//
// A port bound at 0 and released comes from the kernel's ephemeral range, where every outgoing
// connection on the machine also takes its source port: under load another test's client often
// holds it by the time the server binds it ("address already in use"). These ports come from
// below that range instead, and each is claimed by a lock file held for the life of the process
// (released by the kernel however the process ends), so concurrent test processes never hand
// out the same one.
//
//   uint16_t rpc = testsupport::ReservePort();

#include <cstdint>

#include "internal/platform/rt/error.hpp"

namespace tw::testsupport {

// A port on 127.0.0.1 that nobody listens on and no other test process has reserved. Fails
// only when the whole range is taken.
rt::Result<uint16_t> TryReservePort();
// The same, aborting the test program when the range is exhausted.
uint16_t ReservePort();

}  // namespace tw::testsupport

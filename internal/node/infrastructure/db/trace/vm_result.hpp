#pragma once

// The outcome of one contract run, as the execution-trace repository stores it.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/node/infrastructure/db/dbcommon/ids.hpp"
#include "internal/node/infrastructure/db/dbcommon/writer.hpp"
#include "internal/node/infrastructure/db/events/raw_event.hpp"
#include "internal/platform/eth/types.hpp"

namespace tw::trace {

// One message a run submits (the validator wallet's submitted-message tuple). Value and
// SaltNonce are 256-bit numbers, 32 bytes big-endian.
struct SubmittedMessage {
  uint8_t MessageType = 0;
  eth::Address Recipient;
  std::array<uint8_t, 32> Value{};
  std::vector<uint8_t> Data;
  bool OnAcceptance = false;
  std::array<uint8_t, 32> SaltNonce{};
  bool operator==(const SubmittedMessage&) const = default;
};

struct VMResult {
  uint8_t Kind = 0;  // the result code; 0 is success
  std::vector<uint8_t> ReturnData;
  std::vector<std::vector<uint8_t>> EqOutputs;
  std::vector<SubmittedMessage> Messages;
  std::vector<events::RawEvent> Events;
  std::vector<dbcommon::StorageStateItem> StorageDeltas;
  std::string Stdout;
  std::string Stderr;
  // The VM log: each entry the JSON text of one object.
  std::vector<std::string> ZelkorLog;
  std::array<uint8_t, 32> StorageProof{};
  std::chrono::nanoseconds RunTime{0};
  std::optional<uint32_t> NondetDisagreementCallNo;
  bool operator==(const VMResult&) const = default;
};

// A trace the state sync owes (see Repository::MarkOwed): the round, and the block that applied it.
struct OwedTrace {
  dbcommon::TxUID uid;
  uint64_t block = 0;
};

}  // namespace tw::trace
